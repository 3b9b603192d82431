#pragma once
// A TCP echo server on 127.0.0.1 standing in for an upstream of the local proxies. Each client gets its bytes back;
// when a client half-closes, the rest is echoed and then the write side is shut. Runs its own thread with bounded
// waits, records every client's source port and the bytes received, and stops in its destructor.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelto {
namespace testing {

class TcpEchoPeer {
 public:
  TcpEchoPeer();
  ~TcpEchoPeer();
  TcpEchoPeer(const TcpEchoPeer&) = delete;
  TcpEchoPeer& operator=(const TcpEchoPeer&) = delete;

  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // Every byte received, over all clients, in arrival order.
  std::string received() const;
  std::vector<uint16_t> client_ports() const;

 private:
  struct Client {
    int fd;
    std::string pending;
    bool read_closed;
  };
  void Run();

  uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> running_{true};
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  std::string received_;
  std::vector<uint16_t> client_ports_;
  std::thread thread_;
};

}  // namespace testing
}  // namespace kelto
