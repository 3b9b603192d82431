#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvix::test {

// Stands in for the acceleration engine's local HTTP proxy: a forward proxy on 127.0.0.1
// (ephemeral port) that takes absolute-form requests ("GET http://host:port/path HTTP/1.1")
// and CONNECT tunnels, relays them to loopback targets only, and records each request line.
class HttpProxyPeer {
 public:
  HttpProxyPeer() = default;
  ~HttpProxyPeer();
  HttpProxyPeer(const HttpProxyPeer&) = delete;
  HttpProxyPeer& operator=(const HttpProxyPeer&) = delete;

  bool start();
  void stop();
  int port() const { return port_; }
  // Request lines as they arrived, without the line break.
  std::vector<std::string> requestLines() const;

 private:
  struct Link;
  void run();
  void openLink(Link& link);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

}  // namespace quorvix::test
