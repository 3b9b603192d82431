/*
 * Sends and receives datagrams on a UDP socket bound through the event engine, optionally by way
 * of a proxy that needs a header on each datagram. bind() and bind_device() end in check(), which
 * records the socket and local address for later calls. receive() strips the proxy header, filters
 * by size and hands the payload to the data callback. In the other direction send_message() packs
 * a message and send_buffer() adds the header.
 */
#include "engine/utils/net/udp_server.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "engine/utils/log/log_service.h"
#include "engine/utils/log/trace.h"
#include "engine/utils/tools/tools.h"

namespace kelto {
namespace commons {
namespace libevent {

udp_server::udp_server(event_engine& engine, udp_server_callbacks&& callbacks)
    : engine_(engine), callbacks_(std::move(callbacks)), buffer_(new char[kReceiveBufferSize]) {
  std::memset(&local_address_, 0, sizeof(local_address_));
}

udp_server::~udp_server() { close(); }

void udp_server::close() {
  unsigned short port = ip::address_to_port(local_address_);
  if (allocator_ && port != 0) allocator_->give_back(port);
  udp_.reset();
  socket_ = -1;
}

bool udp_server::bind(int family, const std::string& ip, unsigned short port, unsigned long tries) {
  std::string bound_ip = ip;
  unsigned short bound_port = port;
  // For port 0 an allocator, if there is one, supplies the port, and the bind fails when it has
  // none to give.
  if (bound_port == 0 && allocator_ && !allocator_->take(bound_port)) return false;
  udp_ = engine_.udp_bind([this](int fd) { receive(fd); }, family, bound_ip, bound_port, tries);
  return check(family, bound_ip, bound_port);
}

bool udp_server::bind_device(const std::string& device, int family, unsigned long tries) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Declared inside the loop so that each attempt starts with an empty ip and port 0. Once a
    // bind succeeds, the result of check() is final and no further attempt is made.
    std::string ip;
    unsigned short port = 0;
    udp_ = engine_.udp_bind_device([this](int fd) { receive(fd); }, device, family, ip, port, tries);
    if (udp_) return check(family, ip, port);
  }
  return false;
}

bool udp_server::check(int family, const std::string& ip, unsigned short port) {
  if (!udp_) return false;
  int fd = udp_->fd();
  if (fd < 0) {
    close();
    return false;
  }
  socket_ = fd;
  local_address_ = ip::to_address(ip, port);
  // When ip converts to another family than the one asked for, the family is overwritten and the
  // port stored in the matching field: port 5000 with AF_INET6 gives sin6_port = htons(5000).
  if (local_address_.sa.sa_family != family) {
    local_address_.sa.sa_family = static_cast<sa_family_t>(family);
    if (family == AF_INET) local_address_.v4.sin_port = htons(port);
    if (family == AF_INET6) local_address_.v6.sin6_port = htons(port);
  }
  return true;
}

void udp_server::receive(int fd) {
  utils::KL_Trace_Object trace(utils::kTraceNetworkIo, "udp_server::receive");
  ip::sockaddr_t from;
  std::memset(&from, 0, sizeof(from));
  socklen_t from_length = sizeof(from);
  // Reads one datagram per call into buffer_, which the next call overwrites, so the data callback
  // must copy whatever it keeps.
  ssize_t received = ::recvfrom(fd, buffer_.get(), kReceiveBufferSize, 0, &from.sa, &from_length);
  if (received < 0) {
    int error = socket_error();
    // Nothing waiting, or interrupted: the socket is fine.
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return;
    // An ICMP answer to an earlier send: the socket is fine, say it once.
    if (error == ECONNREFUSED || error == EHOSTUNREACH) {
      if (!unreachable_logged_) {
        unreachable_logged_ = true;
        log(kLogWarn, "udp %p peer unreachable, err=%d '%s'", static_cast<void*>(this), error,
            socket_error_to_string(error).c_str());
      }
      return;
    }
    log(kLogWarn, "failed to receive data on udp %p, err=%d '%s'. socket closed", static_cast<void*>(this), error,
        socket_error_to_string(error).c_str());
    // With an error callback, whether to close is its decision; without one the socket is closed
    // here.
    if (callbacks_.error) {
      callbacks_.error(this, error);
    } else {
      close();
    }
    return;
  }
  size_t length = static_cast<size_t>(received);
  engine_.inc_rx_bytes(length + kHeaderOverhead);
  if (length <= 2) {
    log(kLogWarn, "udp server received %u bytes, too short", static_cast<unsigned>(length));
    return;
  }
  const char* data = buffer_.get();
  if (proxy_) {
    if (length <= kProxyHeaderSize) return;
    // recvfrom() gave the proxy's address, so from is rebuilt with the IPv4 sender named in the
    // header: address at bytes 4 to 7, port at 8 and 9, both in network order.
    std::memset(&from, 0, sizeof(from));
    from.v4.sin_family = AF_INET;
    std::memcpy(&from.v4.sin_addr.s_addr, data + 4, 4);
    std::memcpy(&from.v4.sin_port, data + 8, 2);
    data += kProxyHeaderSize;
    length -= kProxyHeaderSize;
  }
  utils::KL_Trace_Object deliver(utils::kTraceNetworkIo, "udp_server::deliver");
  // Measured after the proxy header is gone, so the limit applies to the payload alone.
  if (length > max_datagram_) {
    log(kLogWarn, "udp_server receive %u packet > MTU, dismiss", static_cast<unsigned>(length));
    engine_.inc_exceed_mtu_packets();
  } else if (callbacks_.data && !callbacks_.data(this, from, data, length)) {
    engine_.inc_damaged_packets();
  }
}

int udp_server::send_buffer(const ip::sockaddr_t& to, const char* data, size_t length) {
  if (length > max_datagram_) return kTooLarge;
  int sent;
  if (proxy_) {
    // Keeps header plus payload within the fixed-size frame on the stack.
    if (length + kProxyHeaderSize > kMaxProxiedDatagram) return kProxiedTooLarge;
    char frame[kMaxProxiedDatagram];
    std::memcpy(frame, &proxy_->connection_id, 4);
    std::memcpy(frame + 4, &to.v4.sin_addr.s_addr, 4);
    std::memcpy(frame + 8, &to.v4.sin_port, 2);
    std::memcpy(frame + kProxyHeaderSize, data, length);
    sent = event_engine::sendto(socket_, proxy_->address, frame, length + kProxyHeaderSize);
  } else {
    sent = event_engine::sendto(socket_, to, data, length);
  }
  if (sent < 0) {
    // errno is read at once, before another call can change it, and negated so that a failure
    // differs from the 0 of success.
    int error = errno;
    return error ? -error : kUnknownSendError;
  }
  engine_.inc_tx_bytes(static_cast<unsigned long>(sent) + kHeaderOverhead);
  return 0;
}

int udp_server::send_message(const ip::sockaddr_t& to, const packet& message, size_t& sent) {
  utils::KL_Trace_Object trace(utils::kTraceNetworkIo, "udp_server::send_message");
  packer p;
  message.pack(p);
  // Set before both failure paths, so it holds the packed size even when nothing goes out.
  sent = p.length();
  if (p.failed()) return kTooLarge;
  return send_buffer(to, p.data(), p.length());
}

int udp_server::send_message(const ip::sockaddr_t& to, const packet& message) {
  size_t sent = 0;
  return send_message(to, message, sent);
}

int udp_server::set_socket_buffer_size(int size) {
  if (setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
    int error = socket_error();
    log(kLogError, "set_socket_buffer_size error: setsockopt rx buffer to %d, err=%d '%s'", size, error,
        socket_error_to_string(error).c_str());
    return -error;
  }
  if (setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0) {
    int error = socket_error();
    log(kLogError, "set_socket_buffer_size error: setsockopt tx buffer to %d, err=%d '%s'", size, error,
        socket_error_to_string(error).c_str());
    // The receive size set above stays in force when this second step fails.
    return -error;
  }
  // The kernel may grant other than asked: Linux caps at its rmem_max/wmem_max and reports twice what it grants.
  int granted_rx = 0;
  int granted_tx = 0;
  socklen_t length = sizeof(granted_rx);
  ::getsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &granted_rx, &length);
  // getsockopt() writes the length back, so it is set again before reuse.
  length = sizeof(granted_tx);
  ::getsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &granted_tx, &length);
  log(kLogInfo, "udp socket buffers: asked %d, granted rx %d tx %d", size, granted_rx, granted_tx);
  return 0;
}

}  // namespace libevent
}  // namespace commons
}  // namespace kelto
