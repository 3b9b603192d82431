#pragma once

// Loopback TCP peers on 127.0.0.1 ephemeral ports, each on its own thread with bounded waits,
// stopped by the destructor.
// FramedTcpServer stands in for an engine protocol server: it cuts what it receives into frames by
// their u16 little-endian total length, records them, and echoes them or stays silent on request.
// Its echo can stop at chosen offsets of the echoed stream, each held back until the test releases it,
// so a client sees a message split at a known byte.
// Socks5ProxyPeer stands in for a SOCKS5 proxy: it answers the greeting and the connect request
// with scripted bytes of any shape, records what it got, and then relays to the requested IPv4
// destination.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelto {
namespace testing {

class FramedTcpServer {
 public:
  explicit FramedTcpServer(bool echo = true);
  ~FramedTcpServer();
  uint16_t port() const { return port_; }
  std::vector<std::string> frames() const;
  int accepted() const { return accepted_.load(); }
  int open_connections() const;
  // Writes raw bytes to every open connection.
  void send_all(const std::string& bytes);
  void close_all();
  // The echo stops each time the echoed stream reaches one of these offsets (ascending); for one connection.
  void split_echo_at(std::vector<size_t> offsets);
  // Lets the echo go on to the next offset, or to its end.
  void release_echo();
  size_t echoed_bytes() const;

 private:
  void run();
  void flush_echo_locked();
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  bool echo_;
  std::atomic<bool> running_{true};
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  std::vector<int> clients_;
  std::vector<std::string> pending_;
  std::vector<std::string> frames_;
  std::vector<size_t> splits_;
  size_t echoed_ = 0;
  int echo_fd_ = -1;
  std::string held_;
  std::thread thread_;
};

struct Socks5Script {
  std::string greeting_reply = std::string("\x05\x00", 2);
  // Sent as one write right after the connect request; empty closes the connection instead.
  std::string connect_reply = std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  // Relay to the destination once the reply is sent.
  bool relay = true;

  static Socks5Script ok() { return Socks5Script(); }
  static Socks5Script with_greeting_reply(std::string bytes) {
    Socks5Script script;
    script.greeting_reply = std::move(bytes);
    return script;
  }
  static Socks5Script with_connect_reply(std::string bytes, bool relay = false) {
    Socks5Script script;
    script.connect_reply = std::move(bytes);
    script.relay = relay;
    return script;
  }
};

class Socks5ProxyPeer {
 public:
  explicit Socks5ProxyPeer(Socks5Script script = Socks5Script::ok());
  ~Socks5ProxyPeer();
  uint16_t port() const { return port_; }
  std::string greeting() const;
  std::string request() const;
  int accepted() const { return accepted_.load(); }
  // True once the proxy has seen its client close the connection.
  bool client_closed() const { return client_closed_.load(); }

 private:
  void run();
  void serve(int client);
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  Socks5Script script_;
  std::atomic<bool> running_{true};
  std::atomic<int> accepted_{0};
  std::atomic<bool> client_closed_{false};
  mutable std::mutex mutex_;
  std::string greeting_;
  std::string request_;
  std::thread thread_;
};

}  // namespace testing
}  // namespace kelto
