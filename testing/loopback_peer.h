#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvix::test {

// One accepted link of a LoopbackPeer, plain or TLS. Every wait is bounded.
class PeerLink {
 public:
  PeerLink(int fd, SSL* ssl) : m_fd(fd), m_ssl(ssl) {}
  bool write(const std::string& bytes);
  // Exactly n bytes within the time-out, or false.
  bool readExact(std::string& out, size_t n, int timeoutMillis);
  // What arrives within the time-out (at most max bytes); empty on time-out or close.
  std::string readSome(int timeoutMillis, size_t max = 65536);
  // True when the client closes within the time-out; data read meanwhile is dropped.
  bool waitClosed(int timeoutMillis);
  int fd() const { return m_fd; }
  bool tls() const { return m_ssl != nullptr; }

 private:
  int readOnce(char* buffer, size_t length, int timeoutMillis);  // >0, 0 closed, -1 none/error
  int m_fd;
  SSL* m_ssl;
};

// A minimal loopback server: listens on 127.0.0.1 (or ::1) on an ephemeral port and runs the
// script on its own thread for each accepted link, after the TLS handshake when a context is
// given. Stops by itself on destruction; scripts must use bounded waits.
class LoopbackPeer {
 public:
  using Script = std::function<void(PeerLink&)>;

  // The context, when given, stays owned by the caller and must outlive the peer.
  explicit LoopbackPeer(Script script, SSL_CTX* tls = nullptr);
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  bool start(bool ipv6 = false);
  void stop();
  int port() const { return m_port; }
  int accepted() const { return m_accepted.load(); }
  int handshakesDone() const { return m_handshakesDone.load(); }
  int handshakesFailed() const { return m_handshakesFailed.load(); }
  // Server name the client sent in its TLS hello, of the last handshake.
  std::string lastServerName() const;

 private:
  void acceptLoop();
  void serve(int fd);

  Script m_script;
  SSL_CTX* m_tls;
  int m_listener = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_accepted{0};
  std::atomic<int> m_handshakesDone{0};
  std::atomic<int> m_handshakesFailed{0};
  std::thread m_acceptThread;
  mutable std::mutex m_mutex;
  std::vector<std::thread> m_workers;
  std::vector<int> m_open;
  std::string m_serverName;
};

}  // namespace quorvix::test
