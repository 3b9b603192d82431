#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelto::testing {

// A plain UDP socket on 127.0.0.1 (ephemeral port) that stands in for a misbehaving or scripted
// peer: it sends crafted bytes and captures whatever comes back. It owns no thread; every wait is
// bounded.
class RawPeer {
 public:
  RawPeer();
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }

  // Sends one datagram to 127.0.0.1:port; false when the send fails.
  bool SendTo(uint16_t port, const std::string& bytes);
  bool SendTo(uint16_t port, const std::vector<uint8_t>& bytes);
  // Moves every datagram already waiting into received() without blocking; returns how many.
  size_t Drain();
  // Waits up to timeout_ms for the total captured count to reach `count`.
  bool WaitFor(size_t count, int timeout_ms);

  struct Datagram {
    uint16_t from_port;
    std::string bytes;
  };
  const std::vector<Datagram>& received() const { return received_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<Datagram> received_;
};

}  // namespace kelto::testing
