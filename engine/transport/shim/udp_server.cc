/*
 * Binds a UDP socket to the event loop, takes incoming bursts with one receive call and gathers
 * outgoing datagrams into a batch that is sent later in the loop or as soon as it is full.
 * event_udp owns the descriptor and its read event, while udp_server adds the optional proxy
 * header, the MTU check and the port lent by an allocator. bind must succeed before anything can
 * be sent; close flushes the batch, gives the port back and drops the socket, after which bind can
 * be called again.
 */
#include "engine/transport/shim/udp_server.h"

#include <event2/event.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelto {
namespace shim {
namespace libevent {

using transport::kLogError;
using transport::kLogInfo;
using transport::kLogWarning;

// A failure to create or bind the socket leaves event_ null, so get_fd answers -1, which is how
// the caller learns of it. On success `address` and `port` are overwritten with what the kernel
// really bound, such as the number it picked for port 0.
event_udp::event_udp(std::shared_ptr<transport::LogInterface> log, event_base* base,
                     std::function<void(int fd)>&& readable, int family, std::string& address, uint16_t& port,
                     uint64_t retries)
    : readable_(std::move(readable)), log_(std::move(log)) {
  size_t length = 0;
  commons::ip::sockaddr_t bind_address{};
  const int fd = create_socket(family, address, port, length, bind_address);
  if (fd < 0 || !base) {
    if (fd >= 0) ::close(fd);
    return;
  }
  bool bound = false;
  // `retries` counts tries, not extra ones: from port 5000 with 3, the ports 5000, 5001 and 5002
  // are tried, and with 0 none is. The port moves on after each failure, so it is written into the
  // address on every pass.
  for (uint64_t left = retries; left > 0; --left) {
    if (family == AF_INET) bind_address.v4.sin_port = htons(port);
    if (family == AF_INET6) bind_address.v6.sin6_port = htons(port);
    if (::bind(fd, &bind_address.sa, static_cast<socklen_t>(length)) == 0) {
      bound = true;
      break;
    }
    const int error = errno;
    write_log(log_, kLogWarning, "try %u to bind on port %u failed, err=%d '%s'", static_cast<unsigned>(left),
              static_cast<unsigned>(port), error, std::strerror(error));
    ++port;
  }
  if (!bound) {
    ::close(fd);
    return;
  }
  commons::ip::sockaddr_t bound_address{};
  socklen_t bound_length = sizeof(bound_address);
  if (::getsockname(fd, &bound_address.sa, &bound_length) == 0) {
    address = commons::ip::address_to_ip(bound_address);
    port = commons::ip::address_to_port(bound_address);
  }
  event_ = event_new(base, fd, EV_READ | EV_PERSIST, event_udp_callback, this);
  event_add(event_, nullptr);
}

event_udp::~event_udp() {
  if (!event_) return;
  // The event is the only holder of the descriptor, so it is read out before the event is freed.
  // The event leaves the loop before the descriptor closes, so the loop never watches a closed
  // one.
  const int fd = event_get_fd(event_);
  event_del(event_);
  event_free(event_);
  ::close(fd);
}

int event_udp::get_fd() const { return event_ ? event_get_fd(event_) : -1; }

void event_udp::event_udp_callback(int fd, short flags, void* self) {
  auto* udp = static_cast<event_udp*>(self);
  if (flags != EV_READ) {
    write_log(udp->log_, kLogWarning, "event_udp_callback, unexpected event %x", static_cast<unsigned>(flags));
    return;
  }
  if (udp->readable_) udp->readable_(fd);
}

udp_server::udp_server(std::shared_ptr<transport::LogInterface> log, event_engine& engine,
                       udp_server_callbacks&& callbacks)
    : engine_(engine), callbacks_(std::move(callbacks)), log_(std::move(log)) {}

udp_server::~udp_server() {
  // Set while on_data is delivering a burst: it tells that frame, through a flag on its stack, not
  // to touch the members again.
  if (destroyed_ != nullptr) *destroyed_ = true;
  close();
}

bool udp_server::bind(int family, const std::string& address, uint16_t port, uint64_t retries) {
  // The allocator is asked only when the caller leaves the port open. Without one, port 0 goes on
  // to the kernel, which chooses.
  if (port == 0 && allocator_) {
    if (!allocator_->alloc_port(port)) return false;
    lent_ = true;
    // Kept apart from the bound port, because retries may move past it: if 5000 was lent and 5001
    // got bound, close must give back 5000.
    lent_port_ = port;
  }
  std::string bound_address = address;
  uint16_t bound_port = port;
  auto socket = engine_.udp_bind([this](int fd) { on_data(fd); }, family, bound_address, bound_port, retries);
  if (!socket || socket->get_fd() < 0) {
    // Gives the lent port back, and also drops a socket left from an earlier bind.
    close();
    return false;
  }
  socket_ = std::move(socket);
  fd_ = socket_->get_fd();
  local_ = commons::ip::to_address(bound_address, bound_port);
  // local_ must carry the requested family and the bound port even when converting the address
  // text yields another family.
  if (local_.sa.sa_family != family) {
    local_.sa.sa_family = static_cast<sa_family_t>(family);
    if (family == AF_INET) local_.v4.sin_port = htons(bound_port);
    if (family == AF_INET6) local_.v6.sin6_port = htons(bound_port);
  }
  return true;
}

// Binding to a device is not offered: every call is refused and changes nothing.
bool udp_server::bind_device(const std::string&, int, uint64_t) { return false; }

void udp_server::on_data(int fd) {
  // One call takes a burst of datagrams instead of one per readable event; they are delivered in arrival order.
  for (size_t i = 0; i < kReceiveBatch; ++i) {
    // The headers are rebuilt for each call, because the kernel overwrites the address length and
    // the flags with its results.
    slots_[i] = {buffer_ + i * kReceiveSlotSize, kReceiveSlotSize};
    messages_[i] = {};
    messages_[i].msg_hdr.msg_name = &sources_[i];
    messages_[i].msg_hdr.msg_namelen = sizeof(sources_[i]);
    messages_[i].msg_hdr.msg_iov = &slots_[i];
    messages_[i].msg_hdr.msg_iovlen = 1;
  }
  // MSG_TRUNC: a datagram larger than its slot reports its real length, so it is refused as above the MTU.
  const int count = ::recvmmsg(fd, messages_, kReceiveBatch, MSG_TRUNC, nullptr);
  if (count < 0) {
    const int error = errno;
    // A transient failure means no datagram; only real errors close the endpoint.
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return;
    write_log(log_, kLogWarning, "failed to receive data on udp %p, err=%d '%s'. socket closed",
              static_cast<void*>(this), error, std::strerror(error));
    // Closed before on_error, so the callback finds no socket and can bind again; no member is
    // used once it returns.
    close();
    if (callbacks_.on_error) callbacks_.on_error(this, error);
    return;
  }
  bool destroyed = false;
  // on_data can be nested through a callback. The destructor sees only the innermost flag, so the
  // enclosing one is remembered here and set by hand when the object is gone.
  bool* outer = destroyed_;
  destroyed_ = &destroyed;
  for (int i = 0; i < count; ++i) {
    size_t length = messages_[i].msg_len;
    if (length <= 2) {
      write_log(log_, kLogWarning, "udp server received %u bytes, too short", static_cast<unsigned>(length));
      continue;
    }
    const char* data = static_cast<const char*>(slots_[i].iov_base);
    commons::ip::sockaddr_t from = sources_[i];
    if (length > kReceiveSlotSize) {
      on_datagram(from, data, length);  // refused above the MTU, never read
      continue;
    }
    // Moves `data` past the header and puts the real peer into `from`, so the MTU check sees the
    // payload alone: 1410 received bytes count as 1400.
    if (proxy_ && !proxy_->on_recv_data(data, length, from)) continue;
    on_datagram(from, data, length);
    // A callback may destroy or close the endpoint: the rest of the burst is then dropped.
    if (destroyed) {
      if (outer != nullptr) *outer = true;
      return;
    }
    if (fd_ != fd) break;
  }
  // The flag dies with this frame; a destructor that ran later would otherwise write through a
  // dangling pointer.
  destroyed_ = outer;
}

void udp_server::on_datagram(const commons::ip::sockaddr_t& from, const char* data, size_t length) {
  if (length > mtu_) {
    write_log(log_, kLogWarning, "udp_server receive %u packet > MTU, dismiss", static_cast<unsigned>(length));
    return;
  }
  if (callbacks_.on_data) callbacks_.on_data(this, from, data, length);
}

// 0 means the datagram was accepted, not that it has left. A refusal found while flushing is
// returned by a later call, so a negative errno may belong to an earlier datagram, possibly to
// another address.
int udp_server::send_buffer(const commons::ip::sockaddr_t& to, const char* data, size_t length) {
  if (length > mtu_) return kTooLarge;
  // What a send on the closed descriptor would have answered.
  if (fd_ < 0) return -EBADF;
  const commons::ip::sockaddr_t* destination = &to;
  // Declared outside the block below, because `data` points into it until the batch has copied it
  // or sendto has returned.
  char wrapped[kProxyBufferSize];
  if (proxy_) {
    size_t wrapped_length = length;
    if (!proxy_->on_send_data(wrapped, sizeof(wrapped), to, data, wrapped_length)) return kTooLarge;
    destination = &proxy_->address();
    data = wrapped;
    length = wrapped_length;
  }
  if (flush_event_ == nullptr) {
    // Watches no descriptor and no time-out; it fires only through event_active.
    flush_event_ = event_new(engine_.base(), -1, 0, &udp_server::flush_callback, this);
    // Without a loop to defer to, every datagram goes out at once.
    if (flush_event_ == nullptr) {
      const int sent = engine_.sendto(fd_, *destination, data, length);
      if (sent > 0) return 0;
      return errno != 0 ? -errno : kUnknownError;
    }
  }
  if (!batch_.Queue(*destination, data, length)) return kTooLarge;
  // Only the first datagram of a batch wakes the event, and the later ones ride along. Of 40 sends
  // in a row, the 32nd fills the batch and flushes it at once, and the last 8 wait for the event.
  if (batch_.size() == 1) event_active(flush_event_, EV_WRITE, 0);
  if (batch_.full()) flush();
  // Taken and cleared together, so each stored refusal is reported once.
  const int refusal = unreported_refusal_;
  unreported_refusal_ = 0;
  return refusal != 0 ? -refusal : 0;
}

void udp_server::flush_callback(int, short, void* self) { static_cast<udp_server*>(self)->flush(); }

void udp_server::flush() {
  if (batch_.empty() || fd_ < 0) return;
  // Read beforehand, because Flush empties the batch.
  const size_t queued = batch_.size();
  const UdpSendBatch::FlushResult result = batch_.Flush(fd_);
  if (result.failed == 0) return;
  send_failures_ += result.failed;
  // The first refusal is kept until send_buffer reports it. The fallback is stored negated, so
  // that send_buffer's own negation gives kUnknownError back.
  if (unreported_refusal_ == 0) unreported_refusal_ = result.first_error != 0 ? result.first_error : -kUnknownError;
  write_log(log_, kLogWarning, "udp server sent %u of %u datagrams, err=%d '%s'", static_cast<unsigned>(result.sent),
            static_cast<unsigned>(queued), result.first_error, std::strerror(result.first_error));
}

int udp_server::set_socket_buffer_size(int bytes) {
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) != 0) {
    const int error = errno;
    write_log(log_, kLogError, "set_socket_buffer_size error: setsockopt rx buffer to %d, err=%d '%s'", bytes, error,
              std::strerror(error));
    return -error;
  }
  // The receive size is already in force here, so a failure leaves the two directions set
  // differently.
  if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)) != 0) {
    const int error = errno;
    write_log(log_, kLogError, "set_socket_buffer_size error: setsockopt tx buffer to %d, err=%d '%s'", bytes, error,
              std::strerror(error));
    return -error;
  }
  // The kernel may grant other than asked: Linux caps at its rmem_max/wmem_max and reports twice what it grants.
  int granted_rx = 0;
  int granted_tx = 0;
  socklen_t length = sizeof(granted_rx);
  ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &granted_rx, &length);
  length = sizeof(granted_tx);
  ::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &granted_tx, &length);
  write_log(log_, kLogInfo, "udp socket buffers: asked %d, granted rx %d tx %d", bytes, granted_rx, granted_tx);
  return 0;
}

int udp_server::set_socket_ip_tos(bool on) {
  // Off writes a zero type of service rather than leaving the last value in place.
  const int tos = on ? kIpTosOn : 0;
  if (::setsockopt(fd_, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) != 0) {
    const int error = errno;
    write_log(log_, kLogError, "set_ip_tos error: setsockopt ip tos to %d, err=%d '%s'", tos, error,
              std::strerror(error));
    return -error;
  }
  return 0;
}

void udp_server::close() {
  // What this loop turn queued still leaves, as it would have without the batch.
  flush();
  // Freeing the event also cancels a pending activation, so flush_callback cannot run later with a
  // destroyed server. The next send creates a new one.
  if (flush_event_ != nullptr) {
    event_free(flush_event_);
    flush_event_ = nullptr;
  }
  // A refusal on this socket says nothing about the next one.
  unreported_refusal_ = 0;
  // close also runs from failed binds, receive errors and the destructor. lent_ makes the return
  // happen once, since by a second time the port may have been lent to someone else.
  if (allocator_ && lent_) allocator_->free_port(lent_port_);
  lent_ = false;
  // Destroys the event_udp, which closes the descriptor. The -1 then makes send_buffer answer
  // -EBADF and ends a burst still being delivered.
  socket_.reset();
  fd_ = -1;
}

}  // namespace libevent
}  // namespace shim
}  // namespace kelto
