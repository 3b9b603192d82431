#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/connectionbase.h"
#include "protocol/logsink.h"
#include "protocol/mutex.h"
#include "protocol/qxzebmanagerinterface.h"

namespace quorvix {
namespace protocol {

// Socket, TLS session, writer and teardown shared by the TCP connections.
class ConnectionTCPBase : public ConnectionBase, public QXZebManagerListener {
 public:
  ConnectionTCPBase(const std::string& host, int port);
  ConnectionTCPBase(ConnectionDataHandler* handler, const std::string& host, int port);
  ~ConnectionTCPBase() override;

  bool verifyServerCert(const std::vector<std::string>& derCertificates) override;
  bool send(const std::string& data, bool prefixLength) override;
  void halt() override;
  void resume() override;
  ConnectionError receive() override;
  void disconnect() override;
  void wakeReceive() override;
  void cleanup() override;
  void setLogInstance(LogSink* sink) override;
  void getStatistics(long& received, long& sent) override;

  void onTcpProxyConnectedSuccess(const int& port) override;
  void onTcpProxyConnectedFailed(const int& port) override;

  bool useTls() const { return m_useTls; }
  uint16_t proxyPort() const { return m_proxyPort.load(); }
  bool useProxy() const { return m_useProxy.load(); }

  static constexpr int kBufferSize = 8192;
  // Longest a stalled peer may hold a writer.
  static constexpr int kSendTimeoutSeconds = 5;

 protected:
  void log(LogLevel level, const std::string& message);
  // Closes the socket (and TLS session); callers hold m_stateMutex and m_sendMutex.
  void closeSocket();
  // Socket of the family, with the send time-out set; -4 on failure.
  int getSocket(int family, int type, int protocol);
  // TLS client handshake on a connected non-blocking socket; 1 on success (the session waits in
  // m_dialContext/m_dialSsl for the dialling thread to install it), -1 on failure (freed).
  int sslConnect(int socket, int timeoutSeconds, const std::string& serverName);
  // Reads up to `length` bytes once: >0 bytes, 0 peer closed, -1 error, -2 nothing yet.
  int readOnce(char* buffer, int length);
  // Frees a session left by sslConnect() that was never installed.
  void freeDialSession();
  // Waits until the socket is readable or a wake arrives (which it consumes): 1 readable,
  // 0 time-out or woken, -1 error. A negative time-out waits without limit.
  int waitReadableOrWoken(int socket, int timeoutMillis);
  // A dial, or a wait for one exchange's reply, must end now: halt() or abort() came.
  bool interrupted() const { return m_halted.load() || m_aborted.load(); }
  // Writes m_interruptFd, which every dial and reply wait polls beside its socket.
  void signalInterrupt();
  // Waits for the events on the socket: 1 ready, 0 time-out, -1 error or interrupted(). A negative
  // time-out waits without limit.
  int waitUnlessInterrupted(int socket, short events, int timeoutMillis);
  // True when bytes wait inside the TLS layer and the socket need not be polled.
  bool hasPendingTlsBytes();
  // Writes all bytes; false on failure (errno tells why).
  bool writeAll(const char* data, size_t length);
  ConnectionError readFailed(int result);

  static int verifyCallback(X509_STORE_CTX* store, void* arg);

  util::Mutex m_sendMutex;
  util::Mutex m_stateMutex;
  util::Mutex m_sslMutex;  // serialises calls into the TLS session between reader and writer
  std::vector<char> m_buffer;
  std::atomic<int> m_socket{-1};
  int m_wakeFd = -1;  // eventfd polled beside the socket by recv()
  // Polled beside the socket by dials and reply waits; written by halt() and abort(). A wake that a
  // resume() has since made stale is read away by the wait that finds it.
  int m_interruptFd = -1;
  std::atomic<bool> m_halted{false};   // checked under m_sendMutex by every write
  std::atomic<bool> m_aborted{false};  // set by abort() for good
  std::atomic<int64_t> m_bytesReceived{0};
  std::atomic<int64_t> m_bytesSent{0};
  int32_t m_bufferSize = kBufferSize;
  std::atomic<bool> m_stopped{true};
  std::atomic<uint16_t> m_proxyPort{0};
  std::atomic<bool> m_useProxy{false};
  std::atomic<bool> m_useTls{false};
  SSL_CTX* m_sslContext = nullptr;
  SSL* m_ssl = nullptr;
  // The session being set up; only the dialling thread touches it, without any lock.
  SSL_CTX* m_dialContext = nullptr;
  SSL* m_dialSsl = nullptr;
  std::weak_ptr<QXZebManagerInterface> m_zebManager;  // the manager we registered with
};

}  // namespace protocol
}  // namespace quorvix
