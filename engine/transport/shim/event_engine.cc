/*
 * Runs timers, UDP sockets and TCP connections on the libevent base borrowed from a run loop. A
 * TCP connection starts in tcp_connect() with a connect_listener, and set_tcp_listener() then
 * swaps in the callbacks for data. The static callbacks turn libevent's void pointer back into the
 * listener and forward the event. After an EOF or error event they free the bufferevent
 * themselves, so a listener must forget its pointer then and must not call close() on it.
 */
#include "engine/transport/shim/event_engine.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/util.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/transport/shim/tcp_client.h"
#include "engine/transport/shim/udp_server.h"

namespace kelto {
namespace shim {
namespace libevent {

using transport::kLogError;

void write_log(const std::shared_ptr<transport::LogInterface>& log, transport::LogLevel level, const char* format,
               ...) {
  if (!log) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  // The finished text goes through "%s" so that percent signs in it are not read as formats again.
  // Text beyond 1023 characters is cut off.
  log->Write(level, "%s", line);
}

event_timer::event_timer(std::function<void(event_timer*)>&& callback, event_base* base, uint64_t interval_ms,
                         bool repeat)
    : callback_(std::move(callback)) {
  // With descriptor -1 the event can fire only by its timeout. EV_PERSIST keeps it pending, so
  // libevent arms the same interval again after each expiry.
  if (base) event_ = event_new(base, -1, EV_READ | (repeat ? EV_PERSIST : 0), timer_callback, this);
  schedule(interval_ms);
}

event_timer::~event_timer() {
  if (event_) {
    event_del(event_);
    event_free(event_);
  }
}

void event_timer::schedule(uint64_t interval_ms) {
  if (!event_) return;
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. Adding an
  // event that is already pending replaces its old timeout.
  timeval tv{static_cast<time_t>(interval_ms / 1000), static_cast<suseconds_t>((interval_ms % 1000) * 1000)};
  event_add(event_, &tv);
}

void event_timer::timer_callback(int, short, void* timer) {
  auto* self = static_cast<event_timer*>(timer);
  if (self->callback_) self->callback_(self);
}

int create_socket(int family, std::string address, uint16_t port, size_t& address_length,
                  commons::ip::sockaddr_t& address_out) {
  // Starts from the family's default address, which stays in place unless the text is an IP. The
  // length is set only here, from the family, so an IP text must belong to that same family.
  address_out = commons::ip::initialize_address(family, address_length);
  if (commons::ip::is_ipv6(address) || commons::ip::is_ipv4(address)) {
    address_out = commons::ip::to_address(address, port);
  }
  const int fd = ::socket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) return -1;
  evutil_make_socket_nonblocking(fd);
  return fd;
}

// The static initializer runs once, with the first engine, and changes SIGPIPE handling for the
// whole process. A null loop is only logged; the engine still exists, and base() returns null.
event_engine::event_engine(std::shared_ptr<transport::LogInterface> log, rte_runloop_t* loop, bool threadsafe)
    : loop_(loop), options_(threadsafe ? BEV_OPT_THREADSAFE : 0), log_(std::move(log)) {
  // A write to a reset peer must not end the process.
  static const bool sigpipe_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)sigpipe_ignored;
  if (!loop_) {
    const int error = errno;
    write_log(log_, kLogError, "cannot initialize network engine, err=%d '%s'", error, std::strerror(error));
  }
}

event_engine::~event_engine() {
  loop_ = nullptr;
  log_.reset();
}

event_base* event_engine::base() const {
  // The run loop's raw handle is used as an event_base, so the loop must be built on libevent.
  return loop_ ? static_cast<event_base*>(rte_runloop_get_raw(loop_)) : nullptr;
}

std::unique_ptr<event_timer> event_engine::create_timer(std::function<void(event_timer*)>&& callback,
                                                        uint64_t interval_ms, bool repeat) {
  return std::make_unique<event_timer>(std::move(callback), base(), interval_ms, repeat);
}

std::unique_ptr<udp_server> event_engine::create_udp_server(udp_server_callbacks&& callbacks) {
  return std::make_unique<udp_server>(log_, *this, std::move(callbacks));
}

std::unique_ptr<tcp_client> event_engine::create_tcp_client(const commons::ip::sockaddr_t& remote,
                                                            tcp_client_callbacks&& callbacks, bool check_timeout) {
  return std::make_unique<tcp_client>(log_, *this, remote, std::move(callbacks), check_timeout);
}

std::unique_ptr<event_udp> event_engine::udp_bind(std::function<void(int fd)>&& readable, int family,
                                                  std::string& address, uint16_t& port, uint64_t retries) {
  return std::make_unique<event_udp>(log_, base(), std::move(readable), family, address, port, retries);
}

std::unique_ptr<event_udp> event_engine::udp_bind_device(std::function<void(int fd)>&&, const std::string&, int,
                                                         std::string&, uint16_t&, uint64_t) {
  // Unlike udp_bind(), this returns null, so a caller must test the result before using it.
  return nullptr;
}

bufferevent* event_engine::tcp_connect(const commons::ip::sockaddr_t& address, connect_listener* listener) {
  event_base* b = base();
  if (!b) return nullptr;
  // With descriptor -1, libevent creates the socket during connect; BEV_OPT_CLOSE_ON_FREE makes
  // freeing the bufferevent close it too.
  bufferevent* bev = bufferevent_socket_new(b, -1, BEV_OPT_CLOSE_ON_FREE | options_);
  if (!bev) return nullptr;
  // The listener is borrowed and must outlive the bufferevent, or last until set_tcp_listener()
  // replaces it.
  bufferevent_setcb(bev, nullptr, nullptr, connect_callback, listener);
  if (bufferevent_socket_connect(bev, &address.sa, static_cast<int>(commons::ip::length_from_address(address))) < 0) {
    bufferevent_free(bev);
    return nullptr;
  }
  return bev;
}

void event_engine::set_tcp_listener(bufferevent* bev, tcp_listener* listener) {
  // The callbacks are replaced before reading is enabled, so the first bytes already find their
  // listener.
  bufferevent_setcb(bev, tcp_read_callback, tcp_write_callback, tcp_event_callback, listener);
  bufferevent_enable(bev, EV_READ | EV_WRITE);
}

void event_engine::close(bufferevent* bev) {
  if (!bev) return;
  bufferevent_disable(bev, EV_READ | EV_WRITE);
  // Freeing also closes the socket, and bytes still in the output queue may never be sent.
  bufferevent_free(bev);
}

int event_engine::send_buffer(bufferevent* bev, const char* data, size_t length) {
  if (!bev) return kNotSent;
  // A peer that stops reading must not grow the queue without end.
  const size_t queued = evbuffer_get_length(bufferevent_get_output(bev));
  // With 1000000 bytes queued, 100000 more would pass the limit of 1048576 and are refused. An
  // empty queue takes a write of any size, since a message above the limit could otherwise never
  // be sent.
  if (queued != 0 && queued + length > kWriteHighWaterBytes) return kNotSent;
  if (bufferevent_write(bev, data, length) != 0) return kNotSent;
  // The whole length means that the bytes were copied into the queue, not that they reached the
  // peer. There are no partial writes.
  return static_cast<int>(length);
}

size_t event_engine::queued_bytes(bufferevent* bev) {
  return bev ? evbuffer_get_length(bufferevent_get_output(bev)) : 0;
}

int event_engine::sendto(int fd, const commons::ip::sockaddr_t& to, const char* data, size_t length) {
  const ssize_t sent = ::sendto(fd, data, length, MSG_NOSIGNAL, &to.sa, commons::ip::length_from_address(to));
  // Nothing is queued or retried here: a full socket buffer gives kNotSent, and so does an empty
  // datagram, because its result is 0.
  return sent > 0 ? static_cast<int>(sent) : kNotSent;
}

void event_engine::connect_callback(bufferevent* bev, short events, void* listener) {
  static_cast<connect_listener*>(listener)->on_connect(bev, events);
  // Runs after the listener, which still gets a valid pointer. A successful connect leaves the
  // bufferevent alive.
  if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) bufferevent_free(bev);
}

void event_engine::tcp_read_callback(bufferevent* bev, void* listener) { static_cast<tcp_listener*>(listener)->on_read(bev); }

// With libevent's default low-water mark of 0, this fires when the output queue has drained.
void event_engine::tcp_write_callback(bufferevent* bev, void* listener) {
  static_cast<tcp_listener*>(listener)->on_write(bev);
}

void event_engine::tcp_event_callback(bufferevent* bev, short events, void* listener) {
  static_cast<tcp_listener*>(listener)->on_event(bev, events);
  // An event without EOF or error, such as a timeout, leaves the bufferevent alive, so closing it
  // is then up to the listener.
  if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) bufferevent_free(bev);
}

}  // namespace libevent
}  // namespace shim
}  // namespace kelto
