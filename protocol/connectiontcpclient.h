#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "protocol/connectiontcpbase.h"
#include "protocol/namelookup.h"

namespace quorvix {
namespace protocol {

// The message-sync client link: non-blocking connect under a time-out with a backup server,
// optional TLS, and a local acceleration proxy with a direct fallback.
class ConnectionTCPClient : public ConnectionTCPBase {
 public:
  ConnectionTCPClient(const std::string& host, int port);
  ConnectionTCPClient(ConnectionDataHandler* handler, const std::string& host, int port);
  ~ConnectionTCPClient() override;

  ConnectionError connect(int timeoutSeconds, bool quiet, bool tls) override;
  // Also runs the direct redial that a failed proxy left for the reading thread.
  ConnectionError recv(int timeoutMicroseconds) override;
  ConnectionBase* newInstance() override;
  // Takes no lock of this connection: the redial runs in the next recv().
  void onTcpProxyConnectedFailed(const int& port) override;

  // One length-prefixed reply of at most kMaxReplyLength bytes, read whole within the
  // time-out; out gets the body up to its first zero byte. Never calls the handler.
  ConnectionError sync_recv(std::string& out, int timeoutMicroseconds);
  // From any thread: a dial or a sync_recv() in progress ends at once with a failure, and so does
  // every later one. For links of one exchange; nothing undoes it.
  void abort();

  static constexpr uint32_t kMaxReplyLength = 1024 * 1024;
  // Port tried when the server is given without one.
  static constexpr int kHostOnlyPort = 433;
  static constexpr int kDefaultConnectTimeoutSeconds = 40;
  static constexpr int kProxyFallbackTimeoutSeconds = 10;

 private:
  // The manager's proxy port for host:port; 0 to connect directly. Call without holding our locks.
  uint16_t proxyPortFor(const std::string& host, int port);
  // Both return a connected socket, or -4 refused/other, -5 host not found, -6 time-out.
  // A non-zero proxyPort sends the link through the local proxy on 127.0.0.1.
  int connectSocket(const std::string& host, int port, int timeoutSeconds, uint16_t proxyPort);
  int connectSocket(const std::string& host, int timeoutSeconds, uint16_t proxyPort);
  // Closes the proxied socket and connects again directly; reports to the handler like connect().
  ConnectionError redialDirect();
  // The addresses of host:port: 0, or -5 not found or not answered within the time-out, -4 halted.
  int lookUp(const std::string& host, int port, int timeoutSeconds, std::vector<ResolvedAddress>* out);
  // 0 on success, -1 with errno set on failure.
  int connectNonBlocking(const ResolvedAddress& address, int socket, int timeoutSeconds,
                         const std::string& serverName);
  // Reads exactly `length` bytes before the deadline (monotonic ms, -1 none).
  bool readExact(char* buffer, size_t length, long long deadlineMillis);

  std::atomic<int> m_failedProxyPort{0};  // set by the manager's thread, redialled by the reader
  // Under m_stateMutex: a dial in progress (run without our locks) and its thread.
  bool m_dialing = false;
  std::thread::id m_dialThread;
  std::condition_variable_any m_dialDone;
};

}  // namespace protocol
}  // namespace quorvix
