#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/qxzebmanagerinterface.h"

namespace quorvix::test {

// A local transparent TCP relay on 127.0.0.1 (ephemeral port) that carries every accepted
// link to one target, standing in for the acceleration engine's proxy.
class TcpRelay {
 public:
  TcpRelay(std::string targetHost, int targetPort);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  bool start();
  void stop();
  int port() const { return m_port; }
  // Links accepted so far.
  int acceptedCount() const { return m_accepted.load(); }
  // Closes every relayed link (both sides).
  void dropLinks();

 private:
  void run();
  int connectTarget();

  std::string m_targetHost;
  int m_targetPort;
  int m_listener = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_drop{false};
  std::atomic<int> m_accepted{0};
  std::thread m_thread;
};

// An acceleration manager for tests: hands out a chosen proxy port, records what it was
// asked, and reports proxy outcomes to its listeners like the real manager does.
class TestZebManager : public QXZebManagerInterface {
 public:
  void setTcpProxyPort(int port);
  uint16_t getTcpProxyPort(const std::string& host, int port) override;
  uint16_t getHttpProxyPort(const std::string& url) override;
  void addListener(QXZebManagerListener* listener) override;
  void removeListener(QXZebManagerListener* listener) override;
  // The proxy path needs no chains: the relay port is set directly.
  void clear() override {}
  void enable(bool) override {}
  bool isEnabled() override { return true; }
  void setAppId(const std::string&) override {}
  void setRestChain(const std::string&, int, int) override {}
  void setIMChain(const std::string&, int, int) override {}
  void start() override {}

  // Calls onTcpProxyConnectedFailed / onTcpProxyConnectedSuccess on every listener.
  void reportProxyFailed(int port);
  void reportProxySucceeded(int port);

  int proxyPortRequests() const;
  std::vector<std::pair<std::string, int>> requests() const;
  size_t listenerCount() const;

 private:
  mutable std::recursive_mutex m_mutex;
  int m_proxyPort = 0;
  std::vector<std::pair<std::string, int>> m_requests;
  std::vector<QXZebManagerListener*> m_listeners;
};

}  // namespace quorvix::test
