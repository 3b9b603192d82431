#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/runtime/commons/ip.h"
#include "engine/runtime/rte_runloop.h"
#include "engine/transport/transport_delegate.h"

struct event;
struct event_base;
struct bufferevent;

namespace kelto {
namespace shim {
namespace libevent {

class udp_server;
class tcp_client;
class event_udp;

// A timer on the run loop's event base, scheduled from construction; destroying it cancels it.
class event_timer {
 public:
  event_timer(std::function<void(event_timer*)>&& callback, event_base* base, uint64_t interval_ms, bool repeat);
  ~event_timer();
  event_timer(const event_timer&) = delete;
  event_timer& operator=(const event_timer&) = delete;
  void schedule(uint64_t interval_ms);

 private:
  static void timer_callback(int, short, void* timer);

  event* event_ = nullptr;
  std::function<void(event_timer*)> callback_;
};

struct udp_server_callbacks {
  // Whether the datagram was taken.
  std::function<bool(udp_server*, const commons::ip::sockaddr_t& from, const char* data, size_t length)> on_data;
  // errno after a receive failure closed the endpoint.
  std::function<void(udp_server*, int error)> on_error;
};

struct tcp_client_callbacks {
  std::function<void(tcp_client*, bool connected)> on_connect;
  // Bytes of complete messages at the front, 0 for more bytes, negative on error.
  std::function<int(tcp_client*, const char* data, size_t length)> on_data;
  std::function<void(tcp_client*)> on_error;
  std::function<void(tcp_client*)> on_ping;
};

class connect_listener {
 public:
  virtual ~connect_listener() = default;
  virtual void on_connect(bufferevent* bev, short events) = 0;
};

class tcp_listener {
 public:
  virtual ~tcp_listener() = default;
  virtual void on_read(bufferevent* bev) = 0;
  virtual void on_write(bufferevent* bev) = 0;
  virtual void on_event(bufferevent* bev, short events) = 0;
};

// Writes one line to `log` when there is one.
void write_log(const std::shared_ptr<transport::LogInterface>& log, transport::LogLevel level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// A non-blocking UDP socket of `family` and the address to bind (the given IP text, else the wildcard); -1 on failure.
int create_socket(int family, std::string address, uint16_t port, size_t& address_length,
                  commons::ip::sockaddr_t& address_out);

// Factory over the event base of a host's run loop; owns none of what it makes.
class event_engine {
 public:
  static constexpr int kNotSent = -14;
  // Bytes a connection may hold unsent; a write that would pass it fails, unless the queue is empty.
  static constexpr size_t kWriteHighWaterBytes = 1024 * 1024;

  event_engine(std::shared_ptr<transport::LogInterface> log, rte_runloop_t* loop, bool threadsafe);
  ~event_engine();
  event_engine(const event_engine&) = delete;
  event_engine& operator=(const event_engine&) = delete;

  std::unique_ptr<event_timer> create_timer(std::function<void(event_timer*)>&& callback, uint64_t interval_ms,
                                            bool repeat);
  std::unique_ptr<udp_server> create_udp_server(udp_server_callbacks&& callbacks);
  std::unique_ptr<tcp_client> create_tcp_client(const commons::ip::sockaddr_t& remote, tcp_client_callbacks&& callbacks,
                                                bool check_timeout);
  // Never null: a failed bind gives an event_udp without a descriptor.
  std::unique_ptr<event_udp> udp_bind(std::function<void(int fd)>&& readable, int family, std::string& address,
                                      uint16_t& port, uint64_t retries);
  // This engine offers no binding to a device.
  std::unique_ptr<event_udp> udp_bind_device(std::function<void(int fd)>&& readable, const std::string& device,
                                             int family, std::string& address, uint16_t& port, uint64_t retries);
  bufferevent* tcp_connect(const commons::ip::sockaddr_t& address, connect_listener* listener);
  void set_tcp_listener(bufferevent* bev, tcp_listener* listener);
  void close(bufferevent* bev);
  int send_buffer(bufferevent* bev, const char* data, size_t length);
  // Bytes waiting in the connection's send queue; 0 for null.
  static size_t queued_bytes(bufferevent* bev);
  int sendto(int fd, const commons::ip::sockaddr_t& to, const char* data, size_t length);

  event_base* base() const;

 private:
  static void connect_callback(bufferevent* bev, short events, void* listener);
  static void tcp_read_callback(bufferevent* bev, void* listener);
  static void tcp_write_callback(bufferevent* bev, void* listener);
  static void tcp_event_callback(bufferevent* bev, short events, void* listener);

  rte_runloop_t* loop_;
  uint32_t options_;
  std::shared_ptr<transport::LogInterface> log_;
};

}  // namespace libevent
}  // namespace shim
}  // namespace kelto
