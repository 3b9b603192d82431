#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/runtime/commons/ip.h"
#include "engine/runtime/commons/stream_buffer.h"
#include "engine/transport/shim/event_engine.h"

namespace kelto {
namespace shim {
namespace libevent {

// One outgoing TCP connection: liveness timer (idle time-out with reconnect, ping), 4096-byte reads and a stream
// slicer that cuts the bytes into the caller's messages.
class tcp_client : public connect_listener, public tcp_listener {
 public:
  static constexpr size_t kReadChunk = 4096;
  static constexpr size_t kStreamCapacity = 10 * 1024 * 1024;
  // The liveness check runs every 500 s: the idle time-out is examined that rarely.
  static constexpr uint64_t kLivenessIntervalMs = 500000;
  static constexpr uint32_t kPingIntervalSec = 4;
  static constexpr uint32_t kDefaultTimeoutSec = 10;
  static constexpr int kNotConnected = -14;

  enum status : uint32_t { kIdle = 0, kConnecting = 1, kConnected = 2 };

  struct connection_info {
    commons::ip::sockaddr_t remote{};
    bufferevent* handle = nullptr;
    uint32_t last_activity = 0;
    uint32_t status = kIdle;
    uint32_t last_ping = 0;
  };

  tcp_client(std::shared_ptr<transport::LogInterface> log, event_engine& engine, const commons::ip::sockaddr_t& remote,
             tcp_client_callbacks&& callbacks, bool check_timeout);
  ~tcp_client() override;

  // True when a connect was started or one is under way.
  bool connect();
  bool is_connected() const { return info_.status == kConnected; }
  int send_buffer(const char* data, uint32_t length);
  // The send queue's counts over the client's life; bytes of a connection that closed count as sent.
  transport::WriteQueueCounts write_queue() const;
  // Closes at once; with `deferred`, a client closed inside its own read keeps its buffers until the read unwinds.
  void close(bool deferred);
  void set_timeout(uint32_t seconds) { timeout_ = seconds; }

  // Ends a client owned by `owner`: deleted now, or when its read or timer callback unwinds if one is running.
  static void release(std::unique_ptr<tcp_client> owner);

  void on_connect(bufferevent* bev, short events) override;
  void on_read(bufferevent* bev) override;
  void on_write(bufferevent* bev) override;
  void on_event(bufferevent* bev, short events) override;
  // The liveness check at `now` seconds.
  void on_timer(uint32_t now);

 private:
  static uint32_t now_seconds();
  void on_data(const char* data, size_t length);
  void check_ping(uint32_t now);
  void check_connection(uint32_t now);

  event_engine& engine_;
  std::unique_ptr<char[]> read_buffer_;
  std::unique_ptr<commons::stream_buffer> stream_;
  std::unique_ptr<event_timer> timer_;
  connection_info info_;
  tcp_client_callbacks callbacks_;
  uint32_t timeout_ = kDefaultTimeoutSec;
  uint64_t queued_total_ = 0;
  bool closed_ = true;
  bool check_timeout_;
  bool deferred_ = false;
  bool in_callback_ = false;
  bool released_ = false;
  std::shared_ptr<transport::LogInterface> log_;
};

}  // namespace libevent
}  // namespace shim
}  // namespace kelto
