#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <sys/socket.h>

#include "engine/runtime/commons/ip.h"
#include "engine/transport/shim/event_engine.h"
#include "engine/transport/shim/port_allocator.h"
#include "engine/transport/shim/socks5_client.h"
#include "engine/transport/shim/udp_send_batch.h"

namespace kelto {
namespace shim {
namespace libevent {

// A bound UDP socket and its readable event; without a descriptor when creation or every bind try failed.
class event_udp {
 public:
  event_udp(std::shared_ptr<transport::LogInterface> log, event_base* base, std::function<void(int fd)>&& readable,
            int family, std::string& address, uint16_t& port, uint64_t retries);
  ~event_udp();
  event_udp(const event_udp&) = delete;
  event_udp& operator=(const event_udp&) = delete;
  int get_fd() const;

 private:
  static void event_udp_callback(int fd, short flags, void* self);

  event* event_ = nullptr;
  std::function<void(int fd)> readable_;
  std::shared_ptr<transport::LogInterface> log_;
};

// One UDP endpoint: 64 KiB receive buffer, MTU 1500 both ways, optional SOCKS5 relay header.
class udp_server {
 public:
  static constexpr size_t kReceiveBufferSize = 65536;
  static constexpr uint64_t kMtu = 1500;
  static constexpr size_t kProxyBufferSize = 2048;
  static constexpr int kTooLarge = -7;
  static constexpr int kUnknownError = -22;
  static constexpr int kIpTosOn = 160;
  // Datagrams taken by one receive call: the receive buffer is cut into this many slots, each well above the MTU.
  static constexpr size_t kReceiveBatch = 16;
  static constexpr size_t kReceiveSlotSize = kReceiveBufferSize / kReceiveBatch;

  udp_server(std::shared_ptr<transport::LogInterface> log, event_engine& engine, udp_server_callbacks&& callbacks);
  ~udp_server();
  udp_server(const udp_server&) = delete;
  udp_server& operator=(const udp_server&) = delete;

  void set_port_allocator(const std::shared_ptr<port_allocator>& allocator) { allocator_ = allocator; }
  // Port 0 takes one from the allocator (the system's choice without one).
  bool bind(int family, const std::string& address, uint16_t port, uint64_t retries);
  bool bind_device(const std::string& device, int family, uint64_t retries);
  void on_data(int fd);
  // 0 when queued, -7 above the MTU. Queued datagrams go out together before the loop waits again, or at once when
  // the batch is full; the kernel's refusals are counted in send_failures(). The first refusal is also returned once,
  // as minus its errno: by the call whose full batch met it, else by the next call, whose own datagram is still
  // queued.
  int send_buffer(const commons::ip::sockaddr_t& to, const char* data, size_t length);
  // Sends what is queued now.
  void flush();
  uint64_t send_failures() const { return send_failures_; }
  const UdpSendBatch& send_batch() const { return batch_; }
  int set_socket_buffer_size(int bytes);
  int set_socket_ip_tos(bool on);
  // Returns the port to the allocator and closes the socket.
  void close();

  void set_proxy(socks5_client* proxy) { proxy_ = proxy; }
  int get_fd() const { return fd_; }
  bool binded() const { return socket_ != nullptr && fd_ >= 0; }
  const commons::ip::sockaddr_t& local_address() const { return local_; }

 private:
  void on_datagram(const commons::ip::sockaddr_t& from, const char* data, size_t length);
  static void flush_callback(int fd, short flags, void* self);

  event_engine& engine_;
  std::unique_ptr<event_udp> socket_;
  int fd_ = -1;
  udp_server_callbacks callbacks_;
  char buffer_[kReceiveBufferSize];
  mmsghdr messages_[kReceiveBatch];
  iovec slots_[kReceiveBatch];
  commons::ip::sockaddr_t sources_[kReceiveBatch];
  // Raised by the destructor while a batch is being delivered, so that a callback may destroy the endpoint.
  bool* destroyed_ = nullptr;
  commons::ip::sockaddr_t local_{};
  socks5_client* proxy_ = nullptr;
  std::shared_ptr<port_allocator> allocator_;
  // The allocator's port this socket holds (0 in a 0-0 range means an ephemeral port), returned on close.
  bool lent_ = false;
  uint16_t lent_port_ = 0;
  uint64_t mtu_ = kMtu;
  UdpSendBatch batch_;
  // Made on the first send; activated when the batch gets its first datagram, so it runs after the callbacks of
  // this loop turn and before the loop waits.
  event* flush_event_ = nullptr;
  uint64_t send_failures_ = 0;
  // errno of the first refusal since the last send_buffer returned one; 0 when none waits.
  int unreported_refusal_ = 0;
  std::shared_ptr<transport::LogInterface> log_;
};

}  // namespace libevent
}  // namespace shim
}  // namespace kelto
