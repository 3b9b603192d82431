#include "protocol/connectiontcpclient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include "protocol/connectionlistener.h"
#include "protocol/namelookup.h"

namespace quorvix {
namespace protocol {
namespace {

long long nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Microseconds to a poll time-out in milliseconds, rounded up; negative waits without limit.
int pollMillis(long long micros) {
  if (micros < 0) return -1;
  long long ms = (micros + 999) / 1000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// A dial's time-out in seconds as a poll time-out; 0 and below wait without limit.
int waitMillis(int timeoutSeconds) {
  return timeoutSeconds <= 0 ? -1 : (timeoutSeconds > INT_MAX / 1000 ? INT_MAX : timeoutSeconds * 1000);
}

int remainingMillis(long long deadline) {
  if (deadline < 0) return -1;
  long long left = deadline - nowMillis();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

std::string addressText(const struct sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(&address);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  }
  return std::string(text) + ":" + std::to_string(port);
}

}  // namespace

ConnectionTCPClient::ConnectionTCPClient(const std::string& host, int port)
    : ConnectionTCPClient(nullptr, host, port) {}

ConnectionTCPClient::ConnectionTCPClient(ConnectionDataHandler* handler, const std::string& host,
                                         int port)
    : ConnectionTCPBase(handler, host, port) {}

ConnectionTCPClient::~ConnectionTCPClient() = default;

void ConnectionTCPClient::abort() {
  m_aborted = true;
  signalInterrupt();
}

ConnectionBase* ConnectionTCPClient::newInstance() {
  return new ConnectionTCPClient(m_handler, m_host, m_port);
}

ConnectionError ConnectionTCPClient::connect(int timeoutSeconds, bool quiet, bool tls) {
  // The manager may call this connection back under its own lock, so it is asked before ours are taken.
  const uint16_t primaryProxyPort = proxyPortFor(m_host, m_port == -1 ? kHostOnlyPort : m_port);
  const uint16_t backupProxyPort =
      m_backupHost.empty() ? 0 : proxyPortFor(m_backupHost, m_backupPort == -1 ? kHostOnlyPort : m_backupPort);
  int timeout = 0;
  {
    std::unique_lock<util::Mutex> state(m_stateMutex);
    // One dial at a time; a second caller waits for its outcome. The dialling thread itself
    // (a listener calling back from the certificate check) gets no second dial.
    if (m_dialing && m_dialThread == std::this_thread::get_id()) return kConnNotConnected;
    m_dialDone.wait(state, [this] { return !m_dialing; });
    std::lock_guard<util::Mutex> send(m_sendMutex);
    m_useTls = tls;
    if (m_handler == nullptr && !quiet) return kConnNotConnected;
    if (m_socket.load() >= 0) {
      if (m_state.load() > kStateDisconnected) return kConnNoError;
      closeSocket();
    }
    timeout = timeoutSeconds == -1 ? kDefaultConnectTimeoutSeconds : timeoutSeconds;
    m_state = kStateConnecting;
    // A disconnect() that arrives while we dial stays in force once the link is up.
    m_stopped = false;
    m_dialing = true;
    m_dialThread = std::this_thread::get_id();
  }

  // Dialled without our locks: the TLS certificate check calls the handler's listeners, which
  // may call back into this connection from their own threads.
  int socket = m_port == -1 ? connectSocket(m_host, timeout, primaryProxyPort)
                            : connectSocket(m_host, m_port, timeout, primaryProxyPort);
  if (socket < 0 && !m_backupHost.empty() && !interrupted()) {
    log(kLogError, "connect(): first channel fail, use backup server");
    socket = m_port != -1 ? connectSocket(m_backupHost, m_backupPort, timeout, backupProxyPort)
                          : connectSocket(m_backupHost, timeout, backupProxyPort);
  }
  if (m_backupHost.empty()) log(kLogError, "connect(): backup server is empty");

  bool abandoned = false;
  bool halted = false;
  {
    std::lock_guard<util::Mutex> state(m_stateMutex);
    std::lock_guard<util::Mutex> send(m_sendMutex);
    m_dialing = false;
    m_dialThread = std::thread::id();
    // Looked at under the send lock: a halt() that returned has seen this dial end or never begin.
    halted = interrupted();
    if (socket >= 0 && (halted || m_state.load() != kStateConnecting)) {
      // The owner ended the dial, or cleanup() tore the link down while we dialled.
      abandoned = !halted;
      freeDialSession();
      ::close(socket);
      socket = -1;
    } else if (socket >= 0) {
      {
        std::lock_guard<util::Mutex> ssl(m_sslMutex);
        m_sslContext = m_dialContext;
        m_ssl = m_dialSsl;
        m_dialContext = nullptr;
        m_dialSsl = nullptr;
      }
      m_socket = socket;
      m_state = kStateConnected;
    }
  }
  m_dialDone.notify_all();
  if (abandoned) {
    log(kLogError, "connect(): link torn down while connecting");
    return kConnNotConnected;
  }

  if (socket < 0) {
    ConnectionError code = kConnUserDisconnected;
    if (halted) {
      log(kLogError, "connect(): dial ended by its owner");
    } else if (socket == -6) {
      log(kLogError, "connect(): connect timeout");
      code = kConnTimeout;
    } else if (socket == -5) {
      log(kLogError, "connect(): host not found");
      code = kConnHostNotFound;
    } else {
      log(kLogError, socket == -4 ? "connect(): connection refused" : "connect(): Unkown error condition");
      code = kConnRefused;
    }
    if (!quiet && m_handler != nullptr) m_handler->handleDisconnect(this, code);
    return code;
  }
  if (!quiet && m_handler != nullptr) m_handler->handleConnect(this);
  return kConnNoError;
}

uint16_t ConnectionTCPClient::proxyPortFor(const std::string& host, int port) {
  std::shared_ptr<QXZebManagerInterface> manager = m_useProxy ? getZebManager() : nullptr;
  if (!manager || host.empty()) return 0;
  return manager->getTcpProxyPort(host, port);
}

int ConnectionTCPClient::connectSocket(const std::string& host, int timeoutSeconds, uint16_t proxyPort) {
  log(kLogDebug, "connectSocket() ");
  if (host.empty()) return -5;
  int socket = connectSocket(host, kHostOnlyPort, timeoutSeconds, proxyPort);
  return socket >= 0 ? socket : -4;
}

int ConnectionTCPClient::connectSocket(const std::string& host, int port, int timeoutSeconds,
                                       uint16_t proxyPort) {
  std::string node = host;
  int targetPort = port;
  m_proxyPort = proxyPort;
  if (proxyPort != 0) {
    log(kLogInfo, "connectSocket(): use zeb proxy port:" + std::to_string(proxyPort));
    node = "127.0.0.1";
    targetPort = proxyPort;
  }

  if (interrupted()) return -4;
  std::vector<ResolvedAddress> addresses;
  const int found = lookUp(node, targetPort, timeoutSeconds, &addresses);
  if (found != 0) return found;

  int connected = -1;
  bool lastWasTimeout = false;
  for (ResolvedAddress& a : addresses) {
    int socket = getSocket(a.family, a.socktype, a.protocol);
    if (socket < 0) {
      lastWasTimeout = false;
      continue;
    }
    if (a.family == AF_INET6) {
      auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&a.address);
      if (in6->sin6_port == 0) in6->sin6_port = htons(static_cast<uint16_t>(targetPort));
    }
    log(kLogInfo, "connectSocket(): start to connecting...");
    // The server name for TLS is the real host, also when the link goes through the proxy.
    if (connectNonBlocking(a, socket, timeoutSeconds, host) == 0) {
      connected = socket;
      break;
    }
    int error = errno;
    lastWasTimeout = error == ETIMEDOUT;
    log(kLogError, "connectSocket(): " + node + " error: " + std::strerror(error));
    freeDialSession();
    ::close(socket);
  }
  log(kLogInfo, "connectSocket(): connect finished");
  if (connected < 0) return lastWasTimeout ? -6 : -4;

  struct sockaddr_storage local;
  struct sockaddr_storage peer;
  socklen_t localLength = sizeof local;
  socklen_t peerLength = sizeof peer;
  std::memset(&local, 0, sizeof local);
  std::memset(&peer, 0, sizeof peer);
  ::getsockname(connected, reinterpret_cast<struct sockaddr*>(&local), &localLength);
  ::getpeername(connected, reinterpret_cast<struct sockaddr*>(&peer), &peerLength);
  log(kLogError, "connectSocket() OK: fd: " + std::to_string(connected) + " Client:" +
                     addressText(local) + " Server: " + addressText(peer));
  return connected;
}

int ConnectionTCPClient::lookUp(const std::string& host, int port, int timeoutSeconds,
                                std::vector<ResolvedAddress>* out) {
  if (NameLookup::numeric(host, port, out)) return 0;
  // The system resolver cannot be interrupted: the lookup runs on a helper of its own, and a dial that
  // is halted or runs out of time leaves it there, so the next dial never waits behind it.
  std::shared_ptr<NameLookup> lookup = NameLookup::start(host, port);
  if (!lookup->done()) {
    const int ready = waitUnlessInterrupted(lookup->fd(), POLLIN, waitMillis(timeoutSeconds));
    if (ready < 0) return -4;
    if (ready == 0) {
      log(kLogError, "connectSocket(): name lookup of " + host + " timed out");
      return -5;
    }
  }
  return lookup->take(out) ? 0 : -5;
}

int ConnectionTCPClient::connectNonBlocking(const ResolvedAddress& address, int socket,
                                            int timeoutSeconds, const std::string& serverName) {
  const int flags = ::fcntl(socket, F_GETFL, 0);
  if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
  if (interrupted()) {
    errno = ECANCELED;
    return -1;
  }

  if (::connect(socket, reinterpret_cast<const struct sockaddr*>(&address.address), address.length) != 0) {
    if (errno != EINPROGRESS) return -1;
    // The interrupt is polled beside the socket: a dial halt() or abort() ends does not wait out its time-out.
    const int rc = waitUnlessInterrupted(socket, POLLIN | POLLOUT, waitMillis(timeoutSeconds));
    if (rc < 0) {
      if (interrupted()) errno = ECANCELED;
      return -1;
    }
    if (rc == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) return -1;
    if (pending != 0) {
      errno = pending;
      return -1;
    }
  }

  if (m_useTls) {
    if (sslConnect(socket, timeoutSeconds, serverName) < 1) {
      if (errno == 0 || errno == EAGAIN || errno == ETIMEDOUT) errno = ECONNABORTED;
      return -1;
    }
    // A TLS socket stays non-blocking: reader and writer take turns on the session and
    // neither may block inside it.
    return 0;
  }
  if (::fcntl(socket, F_SETFL, flags) < 0) return -1;
  return 0;
}

ConnectionError ConnectionTCPClient::recv(int timeoutMicroseconds) {
  const int failedProxyPort = m_failedProxyPort.exchange(0);
  if (failedProxyPort != 0 && failedProxyPort == static_cast<int>(m_proxyPort.load())) return redialDirect();
  int result;
  {
    std::lock_guard<util::Mutex> state(m_stateMutex);
    const int socket = m_socket.load();
    if (m_stopped || socket < 0 || m_state.load() != kStateConnected) return kConnNotConnected;
    int ready = 1;
    // Bytes already inside the TLS layer do not make the socket readable.
    if (!(m_useTls && hasPendingTlsBytes())) {
      ready = waitReadableOrWoken(socket, pollMillis(timeoutMicroseconds));
      if (ready == 0) return kConnNoError;
    }
    result = ready > 0 ? readOnce(m_buffer.data(), m_bufferSize) : -1;
    if (result == -2) return kConnNoError;
    if (result > 0) m_bytesReceived += result;
  }
  if (result <= 0) return readFailed(result);
  if (m_handler != nullptr) {
    m_handler->handleReceivedData(this, std::string(m_buffer.data(), static_cast<size_t>(result)));
  }
  return kConnNoError;
}

bool ConnectionTCPClient::readExact(char* buffer, size_t length, long long deadlineMillis) {
  size_t got = 0;
  while (got < length) {
    if (!(m_useTls && hasPendingTlsBytes())) {
      int ready = waitUnlessInterrupted(m_socket.load(), POLLIN, remainingMillis(deadlineMillis));
      if (ready <= 0) return false;
    }
    size_t want = length - got;
    int n = readOnce(buffer + got, want > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(want));
    if (n == -2) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

ConnectionError ConnectionTCPClient::sync_recv(std::string& out, int timeoutMicroseconds) {
  std::lock_guard<util::Mutex> state(m_stateMutex);
  const int socket = m_socket.load();
  if (m_stopped || socket < 0 || m_state.load() != kStateConnected) return kConnNotConnected;
  const long long deadline =
      timeoutMicroseconds < 0 ? -1 : nowMillis() + pollMillis(timeoutMicroseconds);
  if (!(m_useTls && hasPendingTlsBytes())) {
    const int ready = waitUnlessInterrupted(socket, POLLIN, pollMillis(timeoutMicroseconds));
    if (interrupted()) return kConnNotConnected;
    if (ready <= 0) return kConnNoError;
  }
  unsigned char prefix[4];
  if (!readExact(reinterpret_cast<char*>(prefix), sizeof prefix, deadline)) return kConnNotConnected;
  const uint32_t length = (static_cast<uint32_t>(prefix[0]) << 24) |
                          (static_cast<uint32_t>(prefix[1]) << 16) |
                          (static_cast<uint32_t>(prefix[2]) << 8) | prefix[3];
  if (length == 0) return kConnStreamClosed;
  if (length > kMaxReplyLength) return kConnNotConnected;
  std::string body(length, '\0');
  if (!readExact(&body[0], length, deadline)) return kConnNotConnected;
  m_bytesReceived += static_cast<int64_t>(length);
  out.assign(body.c_str());
  return kConnNoError;
}

void ConnectionTCPClient::onTcpProxyConnectedFailed(const int& port) {
  log(kLogInfo, "onTcpProxyConnectedFailed port:" + std::to_string(port));
  if (!m_useProxy || port != static_cast<int>(m_proxyPort.load())) return;
  // The manager's thread may hold the manager's lock: take none of ours here and leave the
  // blocking redial to the reading thread.
  m_useProxy = false;
  m_failedProxyPort = port;
  wakeReceive();
}

ConnectionError ConnectionTCPClient::redialDirect() {
  {
    std::lock_guard<util::Mutex> state(m_stateMutex);
    std::lock_guard<util::Mutex> send(m_sendMutex);
    if (m_socket.load() >= 0) {
      closeSocket();
      m_state = kStateDisconnected;
    }
  }
  return connect(kProxyFallbackTimeoutSeconds, false, m_useTls);
}

}  // namespace protocol
}  // namespace quorvix
