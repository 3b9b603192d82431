#pragma once

// Loopback UDP peers on 127.0.0.1 ephemeral ports, each on its own thread with bounded waits,
// stopped by the destructor.
// UdpEchoPeer stands in for a remote UDP endpoint: it sends every datagram back and records it.
// UdpProxyPeer stands in for the engine's UDP proxy: from the client it takes datagrams with the
// 10-byte header (connection id, IPv4 address, port), strips it and forwards the payload to that
// address; datagrams coming back get the header with their source prepended. It records both.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sockaddr_in;

namespace kelto {
namespace testing {

// The address 127.0.0.1 with a port.
sockaddr_in loopback_address(uint16_t port);
// A UDP socket bound on 127.0.0.1 to the port (0 for an ephemeral one), or -1; the port bound is
// stored through bound_port when given.
int bind_loopback_udp(uint16_t port, uint16_t* bound_port);

class UdpEchoPeer {
 public:
  UdpEchoPeer();
  ~UdpEchoPeer();
  uint16_t port() const { return port_; }
  std::vector<std::string> received() const;
  // Sends raw bytes to a port on 127.0.0.1.
  void send_to(uint16_t port, const std::string& bytes);

 private:
  void run();
  uint16_t port_ = 0;
  int fd_ = -1;
  std::atomic<bool> running_{true};
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::thread thread_;
};

class UdpProxyPeer {
 public:
  UdpProxyPeer();
  ~UdpProxyPeer();
  uint16_t port() const { return port_; }
  // Datagrams from the client, header included.
  std::vector<std::string> from_client() const;
  // Sends raw bytes to the last client seen.
  void send_to_client(const std::string& bytes);
  size_t relayed_back() const { return relayed_back_.load(); }
  // Control frames of the relay itself, addressed to its own port behind the header or sent bare: the
  // handler gets each frame and its non-empty answer goes back in the same form.
  void set_control_handler(std::function<std::string(const std::string&)> handler);

 private:
  void run();
  uint16_t port_ = 0;
  int client_fd_ = -1;
  int relay_fd_ = -1;
  std::atomic<bool> running_{true};
  std::atomic<size_t> relayed_back_{0};
  std::function<std::string(const std::string&)> control_handler_;
  mutable std::mutex mutex_;
  std::vector<std::string> from_client_;
  std::string client_address_;
  uint32_t connection_id_ = 0;
  std::thread thread_;
};

}  // namespace testing
}  // namespace kelto
