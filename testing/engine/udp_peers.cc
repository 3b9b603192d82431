/*
 * Provides two UDP peers on loopback, each served by its own thread. One echoes datagrams; the
 * other relays between a client and the destinations named in a ten-byte header, and can answer
 * control messages through a handler. The threads record what arrives under a mutex, and tests
 * read copies. Destructors clear running_, join, and only then close the sockets, since the thread
 * uses them until it ends.
 */
#include "testing/engine/udp_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "testing/engine/loopback_sockets.h"

namespace kelto {
namespace testing {
namespace {

constexpr int kPollMs = 20;

}  // namespace

sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Port 0 lets the system choose; getsockname then tells which port it took. On failure the result
// is -1, no socket stays open and bound_port is left untouched.
int bind_loopback_udp(uint16_t port, uint16_t* bound_port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address = loopback_address(port);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (bound_port) *bound_port = ntohs(address.sin_port);
  return fd;
}

// The thread starts during member initialization, which follows declaration order, so thread_ must
// stay declared after everything run uses.
UdpEchoPeer::UdpEchoPeer() : fd_(bind_loopback(&port_)), thread_([this] { run(); }) {}

UdpEchoPeer::~UdpEchoPeer() {
  running_ = false;
  thread_.join();
  close(fd_);
}

void UdpEchoPeer::run() {
  // Larger than any UDP payload over IPv4, so no datagram is cut short.
  std::vector<char> buffer(65536);
  while (running_) {
    pollfd waiting{fd_, POLLIN, 0};
    if (poll(&waiting, 1, kPollMs) <= 0) continue;
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) continue;
    {
      // Recorded before the echo goes out, so a test that has received the echo will also find the
      // datagram in received().
      std::lock_guard<std::mutex> lock(mutex_);
      received_.emplace_back(buffer.data(), static_cast<size_t>(n));
    }
    sendto(fd_, buffer.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
  }
}

std::vector<std::string> UdpEchoPeer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void UdpEchoPeer::send_to(uint16_t port, const std::string& bytes) {
  sockaddr_in to = loopback_address(port);
  sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

UdpProxyPeer::UdpProxyPeer()
    : client_fd_(bind_loopback(&port_)), relay_fd_(bind_loopback(nullptr)), thread_([this] { run(); }) {}

UdpProxyPeer::~UdpProxyPeer() {
  running_ = false;
  thread_.join();
  close(client_fd_);
  close(relay_fd_);
}

void UdpProxyPeer::run() {
  std::vector<char> buffer(65536);
  while (running_) {
    pollfd waiting[2] = {{client_fd_, POLLIN, 0}, {relay_fd_, POLLIN, 0}};
    if (poll(waiting, 2, kPollMs) <= 0) continue;
    if (waiting[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      ssize_t n = recvfrom(client_fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n >= 0) {
        // Held to the end of this block, including the handler's call. A handler that calls
        // from_client, send_to_client or set_control_handler on this peer would deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        from_client_.emplace_back(buffer.data(), static_cast<size_t>(n));
        // The latest sender becomes the client. The stored size also shows whether there has been
        // one yet.
        client_address_.assign(reinterpret_cast<char*>(&from), sizeof(from));
        uint16_t total = 0;
        if (n >= 2) std::memcpy(&total, buffer.data(), 2);
        // A datagram whose first two bytes equal its own length is a control message sent without
        // a relay header: on a little-endian machine, 12 bytes starting 0c 00 qualify. An empty
        // answer sends nothing.
        if (control_handler_ && n >= 6 && total == n) {
          std::string answer = control_handler_(std::string(buffer.data(), static_cast<size_t>(n)));
          if (!answer.empty()) {
            sendto(client_fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
          }
          // Skips the relay socket for this round; a reply waiting there stays readable and the
          // next poll reports it.
          continue;
        }
        uint16_t port = 0;
        // Relay header: connection id in bytes 0 to 3, IPv4 address in 4 to 7, port in 8 and 9,
        // both in network order. Payload starts at byte 10, so a bare header is ignored.
        if (n > 10) std::memcpy(&port, buffer.data() + 8, 2);
        // A payload addressed to the proxy's own port goes to the handler without its header; only
        // the port is compared. The answer gets the same ten bytes in front.
        if (control_handler_ && n > 10 && port == htons(port_)) {
          std::string answer = control_handler_(std::string(buffer.data() + 10, static_cast<size_t>(n) - 10));
          if (!answer.empty()) {
            answer.insert(0, buffer.data(), 10);
            sendto(client_fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
          }
          continue;
        }
        if (n > 10) {
          std::memcpy(&connection_id_, buffer.data(), 4);
          sockaddr_in to{};
          to.sin_family = AF_INET;
          std::memcpy(&to.sin_addr.s_addr, buffer.data() + 4, 4);
          std::memcpy(&to.sin_port, buffer.data() + 8, 2);
          // Sent from the relay socket, so the destination's replies arrive there and not among
          // client datagrams.
          sendto(relay_fd_, buffer.data() + 10, static_cast<size_t>(n) - 10, 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof(to));
        }
      }
    }
    if (waiting[1].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      // Receiving at offset 10 leaves room for the header: a 5-byte reply goes out as 15 bytes
      // without being moved.
      ssize_t n = recvfrom(relay_fd_, buffer.data() + 10, buffer.size() - 10, 0, reinterpret_cast<sockaddr*>(&from),
                           &length);
      std::lock_guard<std::mutex> lock(mutex_);
      if (n >= 0 && client_address_.size() == sizeof(sockaddr_in)) {
        // Replies carry the id of the last relayed datagram, and the header now names the reply's
        // source instead of a destination.
        std::memcpy(buffer.data(), &connection_id_, 4);
        std::memcpy(buffer.data() + 4, &from.sin_addr.s_addr, 4);
        std::memcpy(buffer.data() + 8, &from.sin_port, 2);
        sendto(client_fd_, buffer.data(), static_cast<size_t>(n) + 10, 0,
               reinterpret_cast<const sockaddr*>(client_address_.data()), sizeof(sockaddr_in));
        ++relayed_back_;
      }
    }
  }
}

// Waits while a handler is running. An empty handler turns control handling off, and such
// datagrams are then treated as relay traffic.
void UdpProxyPeer::set_control_handler(std::function<std::string(const std::string&)> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  control_handler_ = std::move(handler);
}

std::vector<std::string> UdpProxyPeer::from_client() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return from_client_;
}

void UdpProxyPeer::send_to_client(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Until a client has sent something there is no address to send to, so the bytes are dropped.
  if (client_address_.size() != sizeof(sockaddr_in)) return;
  sendto(client_fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(client_address_.data()),
         sizeof(sockaddr_in));
}

}  // namespace testing
}  // namespace kelto
