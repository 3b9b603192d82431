#pragma once

#include <event2/event.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/runtime/commons/ip.h"
#include "engine/runtime/commons/packet.h"
#include "engine/utils/net/io_engine.h"

namespace kelto {
namespace commons {
namespace libevent {

// A timer on the engine's event base.
class event_timer : public timer_base {
 public:
  event_timer(io_engine_base::timer_callback callback, event_base* base, unsigned long long ms, bool repeat);
  ~event_timer() override;
  void schedule(unsigned long long ms) override;
  void cancel() override;

 private:
  static void on_fire(evutil_socket_t, short, void* self);

  event* event_ = nullptr;
  io_engine_base::timer_callback callback_;
};

// A bound non-blocking UDP socket with its persistent read event; the event is null when no
// socket could be bound. Destruction frees the event and closes the socket.
class event_udp {
 public:
  using callback = std::function<void(int fd)>;

  // Tries ports port, port + 1, ... for `tries` attempts; ip and port are updated to the address bound.
  event_udp(callback on_readable, event_base* base, int family, std::string& ip, unsigned short& port,
            unsigned long tries);
  ~event_udp();
  event_udp(const event_udp&) = delete;
  event_udp& operator=(const event_udp&) = delete;

  // -1 when there is no event.
  int fd() const;

 private:
  static void on_event(evutil_socket_t fd, short events, void* self);

  event* event_ = nullptr;
  callback callback_;
};

// The libevent event loop of one worker: timers, UDP sockets, TCP connections and traffic counters.
class event_engine : public io_engine_base {
 public:
  static constexpr int kSendFailed = -14;
  // Bytes a connection may hold unsent; a write that would pass it fails, unless the queue is empty.
  static constexpr size_t kWriteHighWaterBytes = 1024 * 1024;

  // thread_safe_connections gives every TCP connection libevent's own locks.
  explicit event_engine(bool thread_safe_connections);
  ~event_engine() override;
  event_engine(const event_engine&) = delete;
  event_engine& operator=(const event_engine&) = delete;

  void run() override;
  bool is_valid() const override { return base_ != nullptr; }
  void break_loop() override;
  void set_priorities(int n) override;
  std::unique_ptr<timer_base> create_timer(timer_callback callback, unsigned long long ms, bool repeat) override;
  void reset_bytes() override;
  void inc_tx_bytes(unsigned long n) override;
  void inc_rx_bytes(unsigned long n) override;
  void inc_damaged_packets() override { ++damaged_packets_; }
  void inc_exceed_mtu_packets() override { ++exceed_mtu_packets_; }
  uint64_t tx_bytes() const override { return tx_bytes_; }
  uint64_t rx_bytes() const override { return rx_bytes_; }
  uint16_t last_rx_bytes() const override { return last_rx_bytes_; }
  uint64_t tx_packets() const override { return tx_packets_; }
  uint64_t rx_packets() const override { return rx_packets_; }
  uint64_t damaged_packets() const override { return damaged_packets_; }
  uint64_t exceed_mtu_packets() const override { return exceed_mtu_packets_; }

  event_base* base() const { return base_; }

  // Never null; the result is unbound when no try succeeded.
  std::unique_ptr<event_udp> udp_bind(event_udp::callback on_readable, int family, std::string& ip,
                                      unsigned short& port, unsigned long tries);
  // Binding to a named device is not available on this platform: always null.
  std::unique_ptr<event_udp> udp_bind_device(event_udp::callback on_readable, const std::string& device, int family,
                                             std::string& ip, unsigned short& port, unsigned long tries);
  // A non-blocking connect; null when it cannot start.
  bufferevent* tcp_connect(const ip::sockaddr_t& address, connect_listener* listener);
  // Routes read, write and event notifications to the listener and enables reading and writing.
  int set_tcp_listener(bufferevent* connection, tcp_listener* listener);
  // Frees the connection and closes its socket; null is ignored.
  void close(bufferevent* connection);
  // Queues bytes: the length, or -14 (also when the peer stopped reading and the queue is at its high-water mark).
  int send_buffer(bufferevent* connection, const char* data, size_t length);
  int send_message(bufferevent* connection, const packet& message);
  // Writes straight to the connection's socket, bypassing its queue: the write's result.
  int flush_out(bufferevent* connection, const char* data, size_t length);
  int flush_out(bufferevent* connection, const packet& message);
  // One datagram: the byte count, or -14 (errno tells why).
  static int sendto(int fd, const ip::sockaddr_t& address, const char* data, size_t length);

 private:
  static void on_connect_event(bufferevent* connection, short events, void* listener);
  static void on_read(bufferevent* connection, void* listener);
  static void on_write(bufferevent* connection, void* listener);
  static void on_event(bufferevent* connection, short events, void* listener);

  event_base* base_ = nullptr;
  int connection_options_ = 0;
  uint64_t tx_bytes_ = 0;
  uint64_t rx_bytes_ = 0;
  uint64_t tx_packets_ = 0;
  uint64_t rx_packets_ = 0;
  uint16_t last_rx_bytes_ = 0;
  uint64_t damaged_packets_ = 0;
  uint64_t exceed_mtu_packets_ = 0;
};

}  // namespace libevent
}  // namespace commons
}  // namespace kelto
