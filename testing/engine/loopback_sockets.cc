/*
 * Makes IPv4 sockets on the loopback address for UDP and TCP, and waits on them in slices so
 * another thread can end the wait.
 */
#include "testing/engine/loopback_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelto {
namespace testing {
namespace {

int bound_socket(int type, uint16_t* port) {
  int fd = socket(AF_INET, type, 0);
  if (type == SOCK_STREAM) {
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  }
  // The port stays 0, so bind lets the kernel choose one; getsockname then reads back the choice,
  // in network byte order.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (port) *port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

int bind_loopback(uint16_t* port) { return bound_socket(SOCK_DGRAM, port); }

int bind_loopback_at(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
  // A failed bind leaves the socket open, so it is closed before -1 is returned.
  close(fd);
  return -1;
}

int listen_loopback(uint16_t* port) {
  const int fd = bound_socket(SOCK_STREAM, port);
  listen(fd, 8);
  return fd;
}

// UDP and TCP ports are separate spaces, so the probe binds the same type the caller will use.
uint16_t unused_loopback_port(int type) {
  uint16_t port = 0;
  close(bound_socket(type, &port));
  return port;
}

// The flag is read once per slice: with slice_ms 100, clearing it ends an idle wait within about
// 100 ms.
bool wait_readable(int fd, const std::atomic<bool>& running, int slice_ms) {
  while (running) {
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, slice_ms) > 0) return true;
  }
  return false;
}

}  // namespace testing
}  // namespace kelto
