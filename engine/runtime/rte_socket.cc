/*
 * Wraps system sockets in small heap records for C callers. An address record holds raw address
 * bytes and a host-order port, and is turned into a system socket address when connecting.
 * Creating a socket opens the descriptor that the later calls use, and destroying the record
 * closes it. Failures show up as null, 0 or -1, with the reason left in errno when a system call
 * was what failed.
 */
#include "engine/runtime/rte_socket.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "engine/runtime/commons/ip.h"
#include "engine/runtime/rte_platform.h"

namespace ip = kelto::commons::ip;

extern "C" {

rte_socket_addr_t* rte_socket_addr_create(const char* text, uint16_t port) {
  if (text == nullptr) return nullptr;
  // A text parses as one family at most, so the order of the tries decides nothing.
  const ip::sockaddr_t parsed = ip::to_address(text, port);
  if (!ip::is_ipv4(parsed) && !ip::is_ipv6(parsed)) return nullptr;
  rte_socket_addr_t* address = static_cast<rte_socket_addr_t*>(rte_malloc(sizeof(rte_socket_addr_t)));
  // An IPv4 address fills 4 of the 16 bytes, so clearing first leaves the other 12 as zeros.
  memset(address, 0, sizeof(*address));
  address->family = parsed.sa.sa_family;
  if (ip::is_ipv4(parsed)) {
    memcpy(address->address, &parsed.v4.sin_addr, sizeof(parsed.v4.sin_addr));
  } else {
    memcpy(address->address, &parsed.v6.sin6_addr, sizeof(parsed.v6.sin6_addr));
  }
  address->port = port;
  return address;
}

void rte_socket_addr_destroy(rte_socket_addr_t* address) { rte_free(address); }

rte_socket_t* rte_socket_create(int domain, int type, int protocol) {
  int system_type;
  if (type == RTE_SOCKET_TYPE_STREAM) {
    system_type = SOCK_STREAM;
  } else if (type == RTE_SOCKET_TYPE_DATAGRAM) {
    system_type = SOCK_DGRAM;
  } else {
    return nullptr;
  }
  // SOCK_CLOEXEC sets the flag as the descriptor is opened, so a program started by another thread
  // at that moment cannot inherit it.
  const int fd = ::socket(domain, system_type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return nullptr;
  rte_socket_t* socket = static_cast<rte_socket_t*>(rte_malloc(sizeof(rte_socket_t)));
  socket->domain = static_cast<uint32_t>(domain);
  socket->protocol = static_cast<uint32_t>(protocol);
  socket->type = static_cast<uint32_t>(type);
  socket->fd = fd;
  return socket;
}

void rte_socket_destroy(rte_socket_t* socket) {
  if (socket == nullptr) return;
  if (socket->fd >= 0) ::close(socket->fd);
  rte_free(socket);
}

int rte_socket_connect(rte_socket_t* socket, const rte_socket_addr_t* address) {
  // The address family is compared with the domain given at creation. This exit leaves errno
  // untouched, so rte_socket_error would report an older failure.
  if (socket == nullptr || address == nullptr || address->family != socket->domain) return 0;
  size_t length = 0;
  ip::sockaddr_t target = ip::initialize_address(static_cast<int>(address->family), length);
  if (ip::is_ipv4(target)) {
    memcpy(&target.v4.sin_addr, address->address, sizeof(target.v4.sin_addr));
    // The record keeps host order and the system wants network order, hence the conversion here
    // and for IPv6 below.
    target.v4.sin_port = htons(static_cast<uint16_t>(address->port));
  } else if (ip::is_ipv6(target)) {
    memcpy(&target.v6.sin6_addr, address->address, sizeof(target.v6.sin6_addr));
    target.v6.sin6_port = htons(static_cast<uint16_t>(address->port));
  } else {
    return 0;
  }
  return ::connect(socket->fd, &target.sa, static_cast<socklen_t>(length)) == 0;
}

int64_t rte_socket_send(rte_socket_t* socket, const void* data, size_t size) {
  // A stream may take fewer bytes than asked, so the caller has to compare the result with size
  // and send the rest.
  if (socket == nullptr) return -1;
  // A peer that went away must not raise SIGPIPE in the host process.
  return ::send(socket->fd, data, size, MSG_NOSIGNAL);
}

int64_t rte_socket_recv(rte_socket_t* socket, void* data, size_t size) {
  if (socket == nullptr) return -1;
  // On a stream, 0 for a nonzero size means that the peer has closed its side; it is not an error.
  return ::recv(socket->fd, data, size, 0);
}

rte_string_t* rte_socket_peer_addr_port(rte_socket_t* socket, uint16_t* port) {
  if (socket == nullptr) return nullptr;
  ip::sockaddr_t peer;
  memset(&peer, 0, sizeof(peer));
  socklen_t length = sizeof(peer);
  if (::getpeername(socket->fd, &peer.sa, &length) != 0) return nullptr;
  if (!ip::is_ipv4(peer) && !ip::is_ipv6(peer)) return nullptr;
  // Written only on success, and callers may pass null. On a little-endian machine port 80 arrives
  // here as 20480 until the caller applies ntohs.
  if (port != nullptr) *port = ip::is_ipv4(peer) ? peer.v4.sin_port : peer.v6.sin6_port;
  const std::string text = ip::from_address(peer);
  // The text goes in as an argument and not as the format, so a percent sign in it stays literal.
  return rte_string_create_with_value("%s", text.c_str());
}

// Read it right after the failing call, since later library calls may overwrite errno.
int rte_socket_error(void) { return errno; }

}  // extern "C"
