#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "protocol/connectionerror.h"

namespace quorvix {
namespace protocol {

class ConnectionDataHandler;
class LogSink;

enum ConnectionState : int32_t {
  kStateDisconnected = 0,
  kStateConnecting = 1,
  kStateConnected = 2,
};

// One message-sync link. Reports its events to its owner through ConnectionDataHandler.
// The owner sets the servers before connect(); a connection object is reused for every
// reconnect.
class ConnectionBase {
 public:
  explicit ConnectionBase(ConnectionDataHandler* handler) : m_handler(handler) {}
  virtual ~ConnectionBase() = default;
  ConnectionBase(const ConnectionBase&) = delete;
  ConnectionBase& operator=(const ConnectionBase&) = delete;

  // 0 on success, else the ConnectionError already reported to the handler (unless quiet).
  // A time-out of -1 means the default of 40 seconds.
  virtual ConnectionError connect(int timeoutSeconds, bool quiet, bool tls) = 0;
  // The owner decides whether the server's chain (DER, leaf first) is acceptable.
  virtual bool verifyServerCert(const std::vector<std::string>& derCertificates) = 0;
  // Waits up to the time-out (-1: no limit) and reads once; 0 when nothing came or the wait was woken.
  virtual ConnectionError recv(int timeoutMicroseconds) = 0;
  // Ends the current or next recv() wait early, from any thread; wakes are not lost when early.
  virtual void wakeReceive() = 0;
  // Writes all of data, after a 4-byte big-endian length when prefixLength is set.
  virtual bool send(const std::string& data, bool prefixLength) = 0;
  // From any thread: a dial under way (connect or TLS handshake) ends at once, reported as
  // kConnUserDisconnected, and until resume() every dial ends so and no write leaves. Returns once
  // no write is in progress, so nothing goes out after it.
  virtual void halt() = 0;
  // Lets dials and writes go again after halt().
  virtual void resume() = 0;
  // Reads until the link ends or reading is stopped; returns the reason.
  virtual ConnectionError receive() = 0;
  // Stops reading; the socket stays open until cleanup().
  virtual void disconnect() = 0;
  // Closes the socket and resets the state and counters.
  virtual void cleanup() = 0;
  virtual void setLogInstance(LogSink* sink) = 0;
  virtual void getStatistics(long& received, long& sent) = 0;
  // A new connection with the same handler and primary server; the caller owns it.
  virtual ConnectionBase* newInstance() = 0;

  ConnectionDataHandler* handler() const { return m_handler; }
  void setHandler(ConnectionDataHandler* handler) { m_handler = handler; }
  int state() const { return m_state.load(); }

  // Written by the owner before connect().
  void setServer(const std::string& host, int port) {
    m_host = host;
    m_port = port;
  }
  void setBackupServer(const std::string& host, int port) {
    m_backupHost = host;
    m_backupPort = port;
  }
  const std::string& host() const { return m_host; }
  int port() const { return m_port; }
  const std::string& backupHost() const { return m_backupHost; }
  int backupPort() const { return m_backupPort; }

 protected:
  ConnectionDataHandler* m_handler = nullptr;
  LogSink* m_logSink = nullptr;
  std::atomic<int32_t> m_state{kStateDisconnected};
  std::string m_host;
  int32_t m_port = -1;  // -1: no port given
  std::string m_backupHost;  // empty: no backup
  int32_t m_backupPort = -1;
};

}  // namespace protocol
}  // namespace quorvix
