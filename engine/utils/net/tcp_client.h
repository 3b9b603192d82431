#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/runtime/commons/ip.h"
#include "engine/runtime/commons/packet.h"
#include "engine/runtime/commons/stream_buffer.h"
#include "engine/utils/net/event_engine.h"
#include "engine/utils/net/socks5_client_connection.h"
#include "engine/utils/net/udp_server.h"

namespace kelto {
namespace commons {

class tcp_client_base;

struct tcp_client_callbacks {
  std::function<void(tcp_client_base*, bool connected)> connect_result;
  // Bytes consumed from the start (0: more needed, negative: error), as the stream buffer expects.
  std::function<int(tcp_client_base*, const char* data, size_t length)> data;
  std::function<void(tcp_client_base*)> socket_error;
  std::function<void(tcp_client_base*)> keep_alive;
};

enum session_status : uint32_t { kIdle = 0, kConnecting = 1, kConnected = 2 };

class tcp_client_base {
 public:
  virtual ~tcp_client_base() = default;
  virtual void set_timeout(unsigned seconds) = 0;
  virtual bool is_connected() const = 0;
  virtual bool is_closed() const = 0;
  virtual bool connect() = 0;
  virtual void close(bool release_after_read) = 0;
  virtual void set_proxy_server(const socks5_client* proxy) = 0;
  virtual void set_callbacks(tcp_client_callbacks&& callbacks) = 0;
  virtual int send_message(const packet& message) = 0;
  virtual int send_buffer(const char* data, unsigned length) = 0;
  virtual int flush_out(const packet& message) = 0;
  virtual int flush_out(const char* data, unsigned length) = 0;
  virtual std::string remote_addr() const = 0;
  virtual ip::sockaddr_t remote_socket_address() const = 0;
  virtual std::string remote_ip() const = 0;
  virtual unsigned short remote_port() const = 0;
};

namespace libevent {

// A TCP connection to one remote address on a worker's engine, direct or through a SOCKS5 proxy.
// Received bytes go through a stream buffer to the data callback; a housekeeping timer runs the
// keep-alive and, with auto-reconnect, closes and redials a connection silent past its time-out.
// Runs on the engine's thread. A callback that wants the client gone during a read calls
// close(true): the read handler then deletes the client, which must have been made with new.
class tcp_client : public tcp_client_base, public connect_listener, public tcp_listener {
 public:
  static constexpr unsigned long long kHousekeepingPeriodMs = 500000;
  static constexpr size_t kReadBufferSize = 4096;
  static constexpr size_t kStreamCapacity = 0xA00000;
  static constexpr unsigned kDefaultTimeoutSeconds = 10;
  static constexpr uint32_t kKeepAliveSeconds = 4;
  // TCP and IP headers, counted once per read event and per send.
  static constexpr unsigned long kHeaderOverhead = 40;
  static constexpr int kNotSent = -14;

  tcp_client(event_engine& engine, const ip::sockaddr_t& remote, tcp_client_callbacks&& callbacks,
             bool auto_reconnect, unsigned long long housekeeping_period_ms = kHousekeepingPeriodMs);
  ~tcp_client() override;

  void set_timeout(unsigned seconds) override { timeout_ = seconds; }
  bool is_connected() const override { return status_ == kConnected; }
  bool is_closed() const override { return connection_ == nullptr; }
  bool connect() override;
  void close(bool release_after_read) override;
  void set_proxy_server(const socks5_client* proxy) override;
  void set_callbacks(tcp_client_callbacks&& callbacks) override { callbacks_ = std::move(callbacks); }
  int send_message(const packet& message) override;
  int send_buffer(const char* data, unsigned length) override;
  int flush_out(const packet& message) override;
  int flush_out(const char* data, unsigned length) override;
  std::string remote_addr() const override { return ip::to_string(remote_); }
  ip::sockaddr_t remote_socket_address() const override { return remote_; }
  std::string remote_ip() const override { return ip::from_address(remote_); }
  unsigned short remote_port() const override { return ip::address_to_port(remote_); }

  void on_connect(bufferevent* connection, short events) override;
  void on_read(bufferevent* connection) override;
  void on_write(bufferevent*) override {}
  void on_event(bufferevent* connection, short events) override;

  // One housekeeping tick: keep-alive, then the time-out check. The timer calls it every period.
  void housekeeping();
  bool has_housekeeping() const { return timer_ != nullptr; }
  session_status status() const { return status_; }

 private:
  void connected(bool result);
  void receive(const char* data, size_t length);
  std::string masked_remote() const { return ip::to_desensitize_string(remote_); }
  int socket_of(bufferevent* connection) const;

  event_engine& engine_;
  std::unique_ptr<char[]> read_buffer_;
  std::unique_ptr<stream_buffer> stream_;
  std::unique_ptr<timer_base> timer_;
  std::unique_ptr<socks5_client_connection> proxy_;
  ip::sockaddr_t remote_;
  bufferevent* connection_ = nullptr;
  uint32_t last_activity_ = 0;
  session_status status_ = kIdle;
  uint32_t last_ping_ = 0;
  tcp_client_callbacks callbacks_;
  unsigned timeout_ = kDefaultTimeoutSeconds;
  bool closed_ = true;
  bool auto_reconnect_;
  bool release_after_read_ = false;
  // A connection the proxy refused inside a read notification, freed once that notification returns.
  bufferevent* refused_ = nullptr;
};

}  // namespace libevent
}  // namespace commons
}  // namespace kelto
