#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/runtime/commons/ip.h"
#include "engine/runtime/commons/packet.h"
#include "engine/utils/net/event_engine.h"

namespace kelto {
namespace testing {
class UdpServerPeer;
}  // namespace testing

namespace commons {

class udp_server_base;

struct udp_server_callbacks {
  // False marks the datagram as damaged.
  std::function<bool(udp_server_base*, const ip::sockaddr_t& from, const char* data, size_t length)> data;
  std::function<void(udp_server_base*, int error)> error;
};

// Hands out local ports; supplied by the caller.
class port_allocator {
 public:
  virtual ~port_allocator() = default;
  // Fills the port; false refuses.
  virtual bool take(unsigned short& port) = 0;
  virtual void give_back(unsigned short port) = 0;
};

// The UDP proxy a server sends through; supplied by the caller.
struct socks5_client {
  ip::sockaddr_t address;
  // Written into the proxy header as held here.
  uint32_t connection_id = 0;
};

class udp_server_base {
 public:
  virtual ~udp_server_base() = default;
  virtual void close() = 0;
  virtual void set_port_allocator(std::shared_ptr<port_allocator> allocator) = 0;
  // Not owned; null removes the proxy.
  virtual void set_proxy_server(const socks5_client* proxy) = 0;
  virtual void set_callbacks(udp_server_callbacks&& callbacks) = 0;
  virtual bool bind(int family, const std::string& ip, unsigned short port, unsigned long tries) = 0;
  virtual bool bind_device(const std::string& device, int family, unsigned long tries) = 0;
  virtual int send_message(const ip::sockaddr_t& to, const packet& message) = 0;
  virtual int send_message(const ip::sockaddr_t& to, const packet& message, size_t& sent) = 0;
  virtual int send_buffer(const ip::sockaddr_t& to, const char* data, size_t length) = 0;
  virtual ip::sockaddr_t local_address() const = 0;
  virtual bool binded() const = 0;
  virtual int set_socket_buffer_size(int size) = 0;
  virtual void set_max_buffer_size(size_t size) = 0;
  virtual int get_socket_fd() const = 0;
};

namespace libevent {

// A datagram endpoint on a worker's engine: receives one datagram at a time into a 64 KiB buffer,
// drops datagrams that are too short or above its maximum, and sends directly or through a UDP proxy
// that prefixes a 10-byte header (connection id, IPv4 address, port). Runs on the engine's thread.
class udp_server : public udp_server_base {
 public:
  static constexpr size_t kReceiveBufferSize = 65536;
  static constexpr size_t kDefaultMaxDatagram = 1500;
  static constexpr size_t kProxyHeaderSize = 10;
  static constexpr size_t kMaxProxiedDatagram = 2048;
  // IPv4 and UDP headers, counted with every datagram.
  static constexpr unsigned long kHeaderOverhead = 28;
  static constexpr int kTooLarge = -7;
  static constexpr int kProxiedTooLarge = -55;
  static constexpr int kUnknownSendError = -22;

  udp_server(event_engine& engine, udp_server_callbacks&& callbacks);
  ~udp_server() override;

  void close() override;
  void set_port_allocator(std::shared_ptr<port_allocator> allocator) override { allocator_ = std::move(allocator); }
  void set_proxy_server(const socks5_client* proxy) override { proxy_ = proxy; }
  void set_callbacks(udp_server_callbacks&& callbacks) override { callbacks_ = std::move(callbacks); }
  // A server that is already bound is closed by its caller first.
  bool bind(int family, const std::string& ip, unsigned short port, unsigned long tries) override;
  // Not available on this platform: always false.
  bool bind_device(const std::string& device, int family, unsigned long tries) override;
  int send_message(const ip::sockaddr_t& to, const packet& message) override;
  int send_message(const ip::sockaddr_t& to, const packet& message, size_t& sent) override;
  // 0, -7 above the maximum, -55 when proxied above 2048 bytes, else minus the system error.
  int send_buffer(const ip::sockaddr_t& to, const char* data, size_t length) override;
  ip::sockaddr_t local_address() const override { return local_address_; }
  bool binded() const override { return udp_ != nullptr; }
  int set_socket_buffer_size(int size) override;
  void set_max_buffer_size(size_t size) override { max_datagram_ = size; }
  int get_socket_fd() const override { return socket_; }

 private:
  friend class ::kelto::testing::UdpServerPeer;

  void receive(int fd);
  bool check(int family, const std::string& ip, unsigned short port);

  event_engine& engine_;
  std::unique_ptr<event_udp> udp_;
  int socket_ = -1;
  udp_server_callbacks callbacks_;
  std::unique_ptr<char[]> buffer_;
  ip::sockaddr_t local_address_;
  const socks5_client* proxy_ = nullptr;
  std::shared_ptr<port_allocator> allocator_;
  size_t max_datagram_ = kDefaultMaxDatagram;
  bool unreachable_logged_ = false;
};

}  // namespace libevent
}  // namespace commons
}  // namespace kelto
