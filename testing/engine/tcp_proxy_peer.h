#pragma once

// A loopback TCP proxy server of server type 5 on 127.0.0.1: answers the login, allocates links,
// relays UDP links' datagrams and TCP links' streams to their loopback destinations, answers pings
// and configuration messages, optionally over TLS with a leaf of the test authority ("localhost").
// It records every frame it receives; faults come from its script.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kelto {
namespace testing {

struct TcpProxyScript {
  uint32_t join_code = 0;
  std::string wan_ip = "203.0.113.7";
  // Allocation answer code; non-zero refuses every allocation.
  uint16_t allocation_code = 0;
  bool answer_pings = true;
  bool tls = false;

  static TcpProxyScript ok() { return TcpProxyScript(); }
  static TcpProxyScript over_tls() {
    TcpProxyScript script;
    script.tls = true;
    return script;
  }
  static TcpProxyScript refusing_login(uint32_t code) {
    TcpProxyScript script;
    script.join_code = code;
    return script;
  }
  static TcpProxyScript silent_to_pings() {
    TcpProxyScript script;
    script.answer_pings = false;
    return script;
  }
};

class TcpProxyPeer {
 public:
  explicit TcpProxyPeer(TcpProxyScript script = TcpProxyScript::ok());
  ~TcpProxyPeer();
  uint16_t port() const { return port_; }
  // Every frame received from clients, whole, in order.
  std::vector<std::string> frames() const;
  // The uris of the received frames, in order.
  std::vector<uint16_t> uris() const;
  int accepted() const { return accepted_.load(); }
  // Writes raw bytes to every client.
  void send_to_clients(const std::string& bytes);
  void close_clients();
  // Holds answers to allocation requests until released.
  void hold_allocations(bool hold) { hold_allocations_ = hold; }

 private:
  struct Link {
    int client_fd;
    bool udp;
    int fd;
  };
  void run();
  void on_frame(int client_fd, const std::string& frame);
  void write_frame(int fd, const std::string& frame);
  void drop_client(int fd);
  void accept_client();
  // Bytes read from a client: > 0 data, 0 nothing yet, < 0 gone.
  ssize_t read_client(int fd, char* buffer, size_t size);

  TcpProxyScript script_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> running_{true};
  std::atomic<bool> hold_allocations_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  std::vector<int> clients_;
  SSL_CTX* tls_ = nullptr;
  std::map<int, SSL*> sessions_;
  std::map<int, std::string> pending_;
  std::map<uint16_t, Link> links_;
  uint16_t next_link_ = 1;
  std::vector<std::string> frames_;
  std::thread thread_;
};

}  // namespace testing
}  // namespace kelto
