#pragma once

// A loopback UDP name server: answers A and AAAA queries for the names it was given and NXDOMAIN for others.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelto {
namespace testing {

class DnsResponder {
 public:
  DnsResponder();
  ~DnsResponder();

  // Answers for a name; addresses are texts of either family.
  void AddHost(const std::string& name, const std::vector<std::string>& addresses);
  // The name is answered NXDOMAIN from now on.
  void RemoveHost(const std::string& name);
  uint16_t port() const { return port_; }
  // "127.0.0.1:port", as a name-server text.
  std::string server() const;
  // Names asked for, in order, with their query types.
  std::vector<std::pair<std::string, uint16_t>> queries() const;

  // Queries for the name are taken but not answered until ReleaseHeld(), which answers them in order.
  void HoldAnswersFor(const std::string& name);
  void ReleaseHeld();
  // Queries taken and not yet answered.
  size_t held() const;
  // Waits (bounded) until `count` queries for the name have come.
  bool WaitForQueries(const std::string& name, size_t count, std::chrono::milliseconds bound) const;

 private:
  struct Held {
    std::vector<uint8_t> query;
    sockaddr_storage from;
    socklen_t from_length;
  };
  void Serve();
  // The name asked for, lower case; empty for a query too short to read.
  static std::string QueryName(const uint8_t* query, size_t length);
  std::vector<uint8_t> Answer(const uint8_t* query, size_t length);

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> hosts_;
  std::vector<std::pair<std::string, uint16_t>> queries_;
  mutable std::condition_variable queried_;
  std::vector<std::string> holding_;
  std::vector<Held> held_;
  std::thread thread_;
};

}  // namespace testing
}  // namespace kelto
