#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kelto {
namespace commons {

struct socks5_client;
class tcp_client_base;

// The SOCKS5 client handshake (version 5, no authentication, IPv4 destinations) of one TCP client.
// State runs idle -> greeting sent -> connect request sent -> established, back to idle on refusal.
class socks5_client_connection {
 public:
  enum State { kIdle = 0, kGreetingSent = 1, kRequestSent = 2, kEstablished = 3 };
  static constexpr size_t kConnectReplySize = 10;
  static constexpr int kBusy = -1;

  explicit socks5_client_connection(const socks5_client* proxy) : proxy_(proxy) {}

  // Sends the greeting through the client: 0, -1 when busy, or the client's send failure.
  int connect(tcp_client_base* client, std::function<void(bool)> result);
  // Takes proxy bytes; returns how many belong to the handshake (the rest is the client's data).
  size_t on_data(const char* data, size_t length);
  State state() const { return state_; }
  const socks5_client* proxy() const { return proxy_; }

 private:
  size_t expected_reply_ = kConnectReplySize;
  const socks5_client* proxy_;
  tcp_client_base* client_ = nullptr;
  std::function<void(bool)> result_;
  State state_ = kIdle;
};

}  // namespace commons
}  // namespace kelto
