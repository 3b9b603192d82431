/*
 * Exchanges datagrams over one loopback socket on the caller's thread. Arrivals are captured only
 * while Drain runs, directly or through WaitFor, and they add up over the peer's life. If the
 * socket could not be opened, sends fail and the waiting loops are skipped.
 */
#include "testing/engine/raw_udp_peer.h"

#include "testing/engine/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace kelto::testing {

RawPeer::RawPeer() { fd_ = OpenLoopbackUdpSocket(&port_); }

RawPeer::~RawPeer() {
  if (fd_ >= 0) close(fd_);
}

bool RawPeer::SendTo(uint16_t port, const std::string& bytes) {
  if (fd_ < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
         static_cast<ssize_t>(bytes.size());
}

bool RawPeer::SendTo(uint16_t port, const std::vector<uint8_t>& bytes) {
  return SendTo(port, std::string(bytes.begin(), bytes.end()));
}

size_t RawPeer::Drain() {
  size_t count = 0;
  // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut short.
  char buffer[65536];
  while (fd_ >= 0) {
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // An empty datagram returns 0 and still counts; only a negative result ends the loop.
    if (n < 0) break;
    received_.push_back(Datagram{ntohs(from.sin_port), std::string(buffer, static_cast<size_t>(n))});
    ++count;
  }
  return count;
}

bool RawPeer::WaitFor(size_t count, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  Drain();
  while (received_.size() < count && fd_ >= 0) {
    // Worked out afresh each round so early arrivals don't extend the wait: with a 100 ms limit
    // and a datagram at 60 ms, the next poll gets at most 40.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()));
    Drain();
  }
  return received_.size() >= count;
}

}  // namespace kelto::testing
