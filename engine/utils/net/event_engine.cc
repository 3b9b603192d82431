/*
 * Runs one libevent event base that fires timers, reports readable UDP sockets and carries TCP
 * connections. libevent calls the static functions with a raw pointer given at registration, and
 * they pass the event to the timer, socket or listener behind it, which must stay alive that long.
 * A TCP connection begins in tcp_connect with a connect listener and moves to a tcp_listener
 * through set_tcp_listener.
 */
#include "engine/utils/net/event_engine.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "engine/utils/log/log_service.h"
#include "engine/utils/log/trace.h"
#include "engine/utils/tools/tools.h"

namespace kelto {
namespace commons {
namespace libevent {

event_timer::event_timer(io_engine_base::timer_callback callback, event_base* base, unsigned long long ms, bool repeat)
    : callback_(std::move(callback)) {
  utils::KL_Trace_Object trace(utils::kTraceTimers, "event_timer");
  // With EV_PERSIST the timer repeats at the same interval; without it, it fires once and idles
  // until schedule is called again.
  event_ = event_new(base, -1, repeat ? EV_PERSIST : 0, &event_timer::on_fire, this);
  schedule(ms);
}

event_timer::~event_timer() {
  if (event_) {
    event_del(event_);
    event_free(event_);
  }
}

// 1500 ms becomes 1 s and 500000 us. Adding a pending event replaces its old timeout, so this also
// restarts a running timer.
void event_timer::schedule(unsigned long long ms) {
  if (!event_) return;
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(ms / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  event_add(event_, &timeout);
}

void event_timer::cancel() {
  if (event_) event_del(event_);
}

void event_timer::on_fire(evutil_socket_t, short, void* self) {
  utils::KL_Trace_Object trace(utils::kTraceTimers, "event_timer::on_fire");
  auto* timer = static_cast<event_timer*>(self);
  if (timer->callback_) timer->callback_(timer);
}

event_udp::event_udp(callback on_readable, event_base* base, int family, std::string& ip, unsigned short& port,
                     unsigned long tries)
    : callback_(std::move(on_readable)) {
  size_t length = 0;
  // The family counts only when ip is neither valid IPv6 nor IPv4 text; otherwise the address
  // parsed from ip also sets the socket's family.
  ip::sockaddr_t address = ip::initialize_address(family, length);
  if (ipv6::is_valid(ip)) {
    address = ip::to_address(ip, 0);
  } else if (ip::is_ipv4(ip)) {
    address = ip::to_address(ip, 0);
  }
  int fd = ::socket(address.sa.sa_family, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) {
    int error = socket_error();
    log(kLogError, "create socket failed, err=%d '%s'", error, socket_error_to_string(error).c_str());
    return;
  }
  evutil_make_socket_nonblocking(fd);
  bool bound = false;
  // Port 5000 with 3 tries attempts 5000, 5001 and 5002; with 0 tries nothing is bound. Failed
  // attempts advance the caller's port variable too.
  while (tries > 0) {
    if (ip::is_ipv6(address)) {
      address.v6.sin6_port = htons(port);
    } else {
      address.v4.sin_port = htons(port);
    }
    if (::bind(fd, &address.sa, ip::length_from_address(address)) == 0) {
      bound = true;
      break;
    }
    int error = socket_error();
    log(kLogWarn, "try %u to bind on port %u failed, err=%d '%s'", static_cast<unsigned>(tries),
        static_cast<unsigned>(port), error, socket_error_to_string(error).c_str());
    ++port;
    --tries;
  }
  // With event_ left null, fd() gives -1 and the destructor closes nothing, so the socket has to
  // be closed here.
  if (!bound) {
    ::close(fd);
    return;
  }
  ip::sockaddr_t local;
  socklen_t local_length = sizeof(local);
  std::memset(&local, 0, sizeof(local));
  // Port 0 lets the system choose, so the port really bound is read back for the caller.
  if (getsockname(fd, &local.sa, &local_length) == 0) {
    ip = ip::from_address(local);
    port = ip::address_to_port(local);
  }
  // Not edge-triggered: the callback runs again while datagrams remain unread, so one that reads
  // nothing keeps the loop busy.
  event_ = event_new(base, fd, EV_READ | EV_PERSIST, &event_udp::on_event, this);
  if (!event_) {
    ::close(fd);
    return;
  }
  event_add(event_, nullptr);
}

event_udp::~event_udp() {
  if (!event_) return;
  // Only the event stores the descriptor, so fetch it first. Closing comes last, so the base never
  // watches a closed descriptor.
  int fd = static_cast<int>(event_get_fd(event_));
  event_del(event_);
  event_free(event_);
  ::close(fd);
}

int event_udp::fd() const { return event_ ? static_cast<int>(event_get_fd(event_)) : -1; }

void event_udp::on_event(evutil_socket_t fd, short events, void* self) {
  utils::KL_Trace_Object trace(utils::kTraceNetworkIo, "event_udp::on_event");
  if (events != EV_READ) {
    log(kLogWarn, "event_udp_callback, unexpected event %x", static_cast<unsigned>(events));
    return;
  }
  auto* udp = static_cast<event_udp*>(self);
  if (udp->callback_) udp->callback_(static_cast<int>(fd));
}

event_engine::event_engine(bool thread_safe_connections)
    : connection_options_(thread_safe_connections ? BEV_OPT_THREADSAFE : 0) {
  if (std::signal(SIGHUP, SIG_IGN) == SIG_ERR) log(kLogError, "ignore SIGHUP failed.");
  // Must precede creating the base, which gets its locks at creation; break_loop needs them when
  // called from another thread.
  evthread_use_pthreads();
  event_config* config = event_config_new();
  if (config) {
    event_config_set_flag(config, EVENT_BASE_FLAG_PRECISE_TIMER);
    base_ = event_base_new_with_config(config);
    event_config_free(config);
  }
  // Construction still completes: base_ stays null and is_valid() reports false, which callers
  // must check.
  if (!base_) {
    int error = socket_error();
    log(kLogFatal, "cannot initialize network engine, err=%d '%s'", error, socket_error_to_string(error).c_str());
  }
}

// Timers, UDP sockets and connections made on this base must be destroyed first, since their
// clean-up still uses it.
event_engine::~event_engine() {
  if (base_) event_base_free(base_);
}

void event_engine::run() {
  if (base_) event_base_loop(base_, 0);
}

// Stops the loop after the callback now running. A call made before run is lost, because starting
// the loop clears the request.
void event_engine::break_loop() {
  if (base_) event_base_loopbreak(base_);
}

// A base starts with one priority, so n below 2 changes nothing. Call this before the loop runs:
// libevent refuses while events are active.
void event_engine::set_priorities(int n) {
  if (n < 2 || !base_) return;
  event_base_priority_init(base_, n);
}

std::unique_ptr<timer_base> event_engine::create_timer(timer_callback callback, unsigned long long ms, bool repeat) {
  return std::make_unique<event_timer>(std::move(callback), base_, ms, repeat);
}

void event_engine::reset_bytes() {
  tx_bytes_ = rx_bytes_ = tx_packets_ = rx_packets_ = 0;
  last_rx_bytes_ = 0;
  damaged_packets_ = exceed_mtu_packets_ = 0;
}

// The send methods here do not count; the code moving the data reports each packet.
void event_engine::inc_tx_bytes(unsigned long n) {
  tx_bytes_ += n;
  ++tx_packets_;
}

void event_engine::inc_rx_bytes(unsigned long n) {
  rx_bytes_ += n;
  ++rx_packets_;
  last_rx_bytes_ = static_cast<uint16_t>(n);
}

std::unique_ptr<event_udp> event_engine::udp_bind(event_udp::callback on_readable, int family, std::string& ip,
                                                  unsigned short& port, unsigned long tries) {
  return std::make_unique<event_udp>(std::move(on_readable), base_, family, ip, port, tries);
}

std::unique_ptr<event_udp> event_engine::udp_bind_device(event_udp::callback, const std::string&, int, std::string&,
                                                         unsigned short&, unsigned long) {
  return nullptr;
}

// The listener hears the outcome later through on_connect. No read or write callback is set until
// set_tcp_listener is called.
bufferevent* event_engine::tcp_connect(const ip::sockaddr_t& address, connect_listener* listener) {
  if (!base_) return nullptr;
  bufferevent* connection = bufferevent_socket_new(base_, -1, connection_options_ | BEV_OPT_CLOSE_ON_FREE);
  if (!connection) return nullptr;
  bufferevent_setcb(connection, nullptr, nullptr, &event_engine::on_connect_event, listener);
  ip::sockaddr_t target = address;
  if (bufferevent_socket_connect(connection, &target.sa, static_cast<int>(ip::length_from_address(address))) < 0) {
    bufferevent_free(connection);
    return nullptr;
  }
  return connection;
}

void event_engine::on_connect_event(bufferevent* connection, short events, void* listener) {
  static_cast<connect_listener*>(listener)->on_connect(connection, events);
  // Freed only after the listener returns, so on end of stream or error the listener must neither
  // close the connection nor keep its pointer. A successful connect leaves it open.
  if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) bufferevent_free(connection);
}

int event_engine::set_tcp_listener(bufferevent* connection, tcp_listener* listener) {
  if (!connection) return -1;
  bufferevent_setcb(connection, &event_engine::on_read, &event_engine::on_write, &event_engine::on_event, listener);
  return bufferevent_enable(connection, EV_READ | EV_WRITE);
}

void event_engine::on_read(bufferevent* connection, void* listener) {
  static_cast<tcp_listener*>(listener)->on_read(connection);
}

void event_engine::on_write(bufferevent* connection, void* listener) {
  static_cast<tcp_listener*>(listener)->on_write(connection);
}

void event_engine::on_event(bufferevent* connection, short events, void* listener) {
  static_cast<tcp_listener*>(listener)->on_event(connection, events);
  // The same ownership rule holds here: a listener calling close for these events would free the
  // connection twice.
  if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) bufferevent_free(connection);
}

void event_engine::close(bufferevent* connection) {
  if (connection) bufferevent_free(connection);
}

int event_engine::send_buffer(bufferevent* connection, const char* data, size_t length) {
  if (!connection) return kSendFailed;
  // A peer that stops reading must not grow the queue without end.
  const size_t queued = evbuffer_get_length(bufferevent_get_output(connection));
  // With 1,000,000 bytes queued, 48,576 more reach exactly 1,048,576 and pass, while 48,577 fail.
  // An empty queue takes a message of any size.
  if (queued != 0 && queued + length > kWriteHighWaterBytes) return kSendFailed;
  if (bufferevent_write(connection, data, length) != 0) return kSendFailed;
  return static_cast<int>(length);
}

int event_engine::send_message(bufferevent* connection, const packet& message) {
  packer p;
  message.pack(p);
  if (p.failed()) return kSendFailed;
  return send_buffer(connection, p.data(), p.length());
}

// These bytes can overtake those still queued by send_buffer. The socket may take fewer than
// length, or return -1; the rest is not retried.
int event_engine::flush_out(bufferevent* connection, const char* data, size_t length) {
  if (!connection) return kSendFailed;
  evutil_socket_t fd = bufferevent_getfd(connection);
  if (fd < 0) return kSendFailed;
  return static_cast<int>(::send(fd, data, length, MSG_NOSIGNAL));
}

int event_engine::flush_out(bufferevent* connection, const packet& message) {
  packer p;
  message.pack(p);
  if (p.failed()) return kSendFailed;
  return flush_out(connection, p.data(), p.length());
}

int event_engine::sendto(int fd, const ip::sockaddr_t& address, const char* data, size_t length) {
  utils::KL_Trace_Object trace(utils::kTraceNetworkIo, "event_engine::sendto");
  ssize_t sent = ::sendto(fd, data, length, MSG_NOSIGNAL, &address.sa, ip::length_from_address(address));
  if (sent < 1) {
    int error = socket_error();
    log(kLogDebug, "send datagram failed %d on socket %u to %s", error, static_cast<unsigned>(fd),
        ip::to_desensitize_string(address).c_str());
    // Logging may have changed errno, which callers read for the cause.
    errno = error;
    return kSendFailed;
  }
  return static_cast<int>(sent);
}

}  // namespace libevent
}  // namespace commons
}  // namespace kelto
