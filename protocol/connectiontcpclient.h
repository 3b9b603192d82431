#pragma once

#include <string>

#include "protocol/connectiontcpbase.h"

struct addrinfo;

namespace quorvix {
namespace protocol {

// The message-sync client link: non-blocking connect under a time-out with a backup server,
// optional TLS, and a local acceleration proxy with a direct fallback.
class ConnectionTCPClient : public ConnectionTCPBase {
 public:
  ConnectionTCPClient(const std::string& host, int port);
  ConnectionTCPClient(ConnectionDataHandler* handler, const std::string& host, int port);
  ~ConnectionTCPClient() override = default;

  ConnectionError connect(int timeoutSeconds, bool quiet, bool tls) override;
  ConnectionError recv(int timeoutMicroseconds) override;
  ConnectionBase* newInstance() override;
  void onTcpProxyConnectedFailed(const int& port) override;

  // One length-prefixed reply of at most kMaxReplyLength bytes, read whole within the
  // time-out; out gets the body up to its first zero byte. Never calls the handler.
  ConnectionError sync_recv(std::string& out, int timeoutMicroseconds);

  static constexpr uint32_t kMaxReplyLength = 1024 * 1024;
  // Port tried when the server is given without one.
  static constexpr int kHostOnlyPort = 433;
  static constexpr int kDefaultConnectTimeoutSeconds = 40;
  static constexpr int kProxyFallbackTimeoutSeconds = 10;

 private:
  // Both return a connected socket, or -4 refused/other, -5 host not found, -6 time-out.
  int connectSocket(const std::string& host, int port, int timeoutSeconds);
  int connectSocket(const std::string& host, int timeoutSeconds);
  // 0 on success, -1 with errno set on failure.
  int connectNonBlocking(const struct addrinfo* address, int socket, int timeoutSeconds,
                         const std::string& serverName);
  // Reads exactly `length` bytes before the deadline (monotonic ms, -1 none).
  bool readExact(char* buffer, size_t length, long long deadlineMillis);
};

}  // namespace protocol
}  // namespace quorvix
