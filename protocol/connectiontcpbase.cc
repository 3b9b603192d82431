/*
 * Runs a TCP link, plain or under TLS, from handshake through reading and writing to teardown, and
 * leaves connect(), recv() and newInstance() to subclasses. sslConnect() parks a finished session
 * in m_dialContext and m_dialSsl; reads and writes go through m_ssl, so the session must be
 * installed there first. receive() loops over recv() until an error code or m_stopped ends it,
 * while send() writes whole frames under m_sendMutex. Locks nest in the order state, send, ssl.
 * Two eventfds cut polls short: one wakes a reader, the other breaks off dials once halt() has set
 * its flag.
 */
#include "protocol/connectiontcpbase.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "protocol/connectionlistener.h"

namespace quorvix {
namespace protocol {
namespace {

// A socket BIO whose writes carry MSG_NOSIGNAL: a peer that has gone away must give an
// error, not a SIGPIPE that ends the process.
int bioFd(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int bioWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(bioFd(bio), data, static_cast<size_t>(length), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    // Without the retry flag SSL_get_error() would report SSL_ERROR_SYSCALL instead of
    // SSL_ERROR_WANT_WRITE, and a full socket buffer would end the link.
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(n);
}

int bioRead(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(bioFd(bio), data, static_cast<size_t>(length), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(bio);
  }
  return static_cast<int>(n);
}

long bioCtrl(BIO* bio, int cmd, long, void* ptr) {
  switch (cmd) {
    case BIO_C_GET_FD:
      if (ptr != nullptr) *static_cast<int*>(ptr) = bioFd(bio);
      return bioFd(bio);
    // OpenSSL flushes after its handshake messages and takes 0 as failure. Nothing is buffered
    // here, so 1 is the true answer.
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

// The descriptor stays -1 until sslConnect() stores the real one. BIO_set_init is required because
// OpenSSL refuses to read or write through an uninitialised BIO.
int bioCreate(BIO* bio) {
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(-1)));
  BIO_set_init(bio, 1);
  return 1;
}

int bioDestroy(BIO*) { return 1; }  // the connection closes the socket itself

// Built once, on first use, and kept for the life of the process. If creation fails the null is
// kept too, and sslConnect() then fails on its BIO check.
BIO_METHOD* noSignalSocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "message-sync socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, bioWrite);
      BIO_meth_set_read(m, bioRead);
      BIO_meth_set_ctrl(m, bioCtrl);
      BIO_meth_set_create(m, bioCreate);
      BIO_meth_set_destroy(m, bioDestroy);
    }
    return m;
  }();
  return method;
}

// Tells whether a host may go into the TLS server name extension, which carries DNS names and not
// addresses. The buffer has the IPv6 size, so either parse fits.
bool isIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Adds 1 to the counter, which keeps the eventfd readable until it is drained. A signal sent
// before the poll starts is therefore still seen by it.
void signalEventFd(int fd) {
  if (fd < 0) return;
  const uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;  // a full counter is readable all the same
}

// One read resets the counter to zero, so several signals collapse into one wake. The descriptors
// are non-blocking, so reading an empty counter returns at once.
void drainEventFd(int fd) {
  uint64_t count;
  ssize_t n = ::read(fd, &count, sizeof count);
  (void)n;
}

// Waits for the socket's events or for the eventfd beside it (none when -1), retrying on EINTR. Returns
// what poll does; `socketReady` and `fdReady` tell which woke it.
int pollBeside(int socket, short events, int eventFd, int timeoutMillis, bool& socketReady, bool& fdReady) {
  struct pollfd pfd[2] = {{socket, events, 0}, {eventFd, POLLIN, 0}};
  const nfds_t count = eventFd >= 0 ? 2 : 1;
  int rc;
  do {
    rc = ::poll(pfd, count, timeoutMillis);
  } while (rc < 0 && errno == EINTR);
  // Any event counts, including POLLERR and POLLHUP, so the caller goes on to read or write and
  // gets the actual error from that call.
  socketReady = rc > 0 && pfd[0].revents != 0;
  fdReady = rc > 0 && count == 2 && (pfd[1].revents & POLLIN) != 0;
  return rc;
}

// Waits for the socket; 1 ready, 0 time-out, -1 error. A negative time-out waits without limit.
int waitFor(int socket, short events, int timeoutMillis) {
  struct pollfd pfd = {socket, events, 0};
  int rc;
  do {
    rc = ::poll(&pfd, 1, timeoutMillis);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return rc;
  return 1;
}

}  // namespace

ConnectionTCPBase::ConnectionTCPBase(const std::string& host, int port)
    : ConnectionTCPBase(nullptr, host, port) {}

// An eventfd that cannot be created stays -1; signalEventFd() and pollBeside() both accept that,
// at the price of waits that no signal can cut short.
ConnectionTCPBase::ConnectionTCPBase(ConnectionDataHandler* handler, const std::string& host,
                                     int port)
    : ConnectionBase(handler),
      m_buffer(static_cast<size_t>(kBufferSize) + 1, 0),
      m_wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      m_interruptFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  m_host = host;
  m_port = port;
  if (std::shared_ptr<QXZebManagerInterface> manager = getZebManager()) {
    manager->addListener(this);
    m_zebManager = manager;
    m_useProxy = true;
  }
  OPENSSL_init_ssl(0, nullptr);
}

ConnectionTCPBase::~ConnectionTCPBase() {
  // First, so the manager cannot call back into a half-destroyed object.
  if (std::shared_ptr<QXZebManagerInterface> manager = m_zebManager.lock()) {
    manager->removeListener(this);
  }
  // The call resolves to this class's cleanup(), since any derived part is already destroyed. It
  // does not touch a parked dial session, hence the separate freeDialSession().
  cleanup();
  freeDialSession();
  if (m_wakeFd >= 0) ::close(m_wakeFd);
  if (m_interruptFd >= 0) ::close(m_interruptFd);
}

void ConnectionTCPBase::log(LogLevel level, const std::string& message) {
  if (m_logSink != nullptr) m_logSink->log(level, kLogAreaConnection, message);
}

// Without a handler nobody can accept the chain, so the answer is false and the handshake fails.
bool ConnectionTCPBase::verifyServerCert(const std::vector<std::string>& derCertificates) {
  return m_handler != nullptr && m_handler->handleVerifyServerCert(derCertificates);
}

void ConnectionTCPBase::setLogInstance(LogSink* sink) { m_logSink = sink; }

// Both counters restart at zero with cleanup(). The sent count holds payload bytes only, without
// the 4-byte length prefixes.
void ConnectionTCPBase::getStatistics(long& received, long& sent) {
  received = static_cast<long>(m_bytesReceived.load());
  sent = static_cast<long>(m_bytesSent.load());
}

void ConnectionTCPBase::wakeReceive() { signalEventFd(m_wakeFd); }

int ConnectionTCPBase::waitReadableOrWoken(int socket, int timeoutMillis) {
  bool ready = false;
  bool woken = false;
  const int rc = pollBeside(socket, POLLIN, m_wakeFd, timeoutMillis, ready, woken);
  if (rc <= 0) return rc;
  // The wake is consumed even when the socket is readable as well. With both, the result is 1; a
  // wake alone gives 0, the same as a time-out.
  if (woken) drainEventFd(m_wakeFd);
  return ready ? 1 : 0;
}

void ConnectionTCPBase::signalInterrupt() { signalEventFd(m_interruptFd); }

int ConnectionTCPBase::waitUnlessInterrupted(int socket, short events, int timeoutMillis) {
  using Clock = std::chrono::steady_clock;
  // A fixed deadline keeps stale wakes from stretching the wait: with a time-out of 20 ms and a
  // stale wake after 5 ms, the next poll gets about 15 ms. For a negative time-out the deadline is
  // not used.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMillis, 0));
  for (;;) {
    if (interrupted()) return -1;
    int wait = timeoutMillis;
    if (timeoutMillis >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    bool ready = false;
    bool woken = false;
    const int rc = pollBeside(socket, events, m_interruptFd, wait, ready, woken);
    // Interruption is tested before readiness, so a halted dial ends even when its socket has just
    // become ready.
    if (rc < 0 || interrupted()) return -1;
    if (ready) return 1;
    if (rc == 0) return 0;
    // The flag is set before the signal: with neither set now, this wake is one a resume() lifted.
    drainEventFd(m_interruptFd);
  }
}

// The flag must be set before the signal, because the woken waiter looks at the flag to tell a
// real interrupt from a stale one. send() tests the same flag under m_sendMutex, so a writer that
// gets the lock later sees it and writes nothing.
void ConnectionTCPBase::halt() {
  m_halted = true;
  signalInterrupt();
  // Taken once, so a write that began before the flag was set has finished when this returns.
  std::lock_guard<util::Mutex> send(m_sendMutex);
}

// Leaves the eventfd signalled; the next waitUnlessInterrupted() drains it. m_aborted is not
// cleared, so after an abort interrupted() stays true.
void ConnectionTCPBase::resume() { m_halted = false; }

void ConnectionTCPBase::disconnect() {
  // A reader waiting in recv() holds the state lock; wake it so the stop does not wait out its time-out.
  wakeReceive();
  std::lock_guard<util::Mutex> state(m_stateMutex);
  m_stopped = true;
}

// May be called repeatedly: with no socket or session left, closeSocket() does nothing more.
// m_halted is left as it is, so a halt outlasts the teardown.
void ConnectionTCPBase::cleanup() {
  log(kLogInfo, "cleanup() " + std::to_string(m_socket.load()));
  std::lock_guard<util::Mutex> state(m_stateMutex);
  std::lock_guard<util::Mutex> send(m_sendMutex);
  closeSocket();
  m_state = kStateDisconnected;
  m_stopped = true;
  m_bytesReceived = 0;
  m_bytesSent = 0;
}

void ConnectionTCPBase::closeSocket() {
  {
    std::lock_guard<util::Mutex> ssl(m_sslMutex);
    if (m_ssl != nullptr || m_sslContext != nullptr) {
      if (m_ssl != nullptr) {
        SSL_SESSION* session = SSL_get_session(m_ssl);
        if (session != nullptr && m_sslContext != nullptr) SSL_CTX_remove_session(m_sslContext, session);
        // Sends close_notify without waiting for the peer's answer. It has to come before the
        // descriptor is closed below, as the session still writes through it.
        SSL_shutdown(m_ssl);
        SSL_free(m_ssl);
      }
      SSL_CTX_free(m_sslContext);
      m_ssl = nullptr;
      m_sslContext = nullptr;
      // The OpenSSL error queue belongs to the thread; entries left in it would make a later
      // SSL_get_error() misjudge another call.
      ERR_clear_error();
    }
  }
  // The exchange hands the descriptor to one caller and shows -1 to other threads before the
  // close, so it cannot be closed twice.
  int socket = m_socket.exchange(-1);
  if (socket < 0) return;
  log(kLogInfo, "closeSocket() " + std::to_string(socket));
  if (::close(socket) != 0) {
    // Saved first, since building the message and logging may change errno.
    int error = errno;
    log(kLogError, "closeSocket() failed. errno: " + std::to_string(error) + ": " + std::strerror(error));
  }
}

int ConnectionTCPBase::getSocket(int family, int type, int protocol) {
  int socket = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (socket < 0) {
    int error = errno;
    log(kLogError, "getSocket(): getSocket( " + std::to_string(family) + ", " + std::to_string(type) +
                       ", " + std::to_string(protocol) + " ) failed. errno: " + std::to_string(error) +
                       ": " + std::strerror(error));
    return -4;
  }
  // Makes a blocking send() give up after 5 seconds. With nothing written it fails with EAGAIN;
  // otherwise it returns a short count, which writeAll() handles.
  struct timeval sendTimeout = {kSendTimeoutSeconds, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
  log(kLogDebug, "getSocket(): " + std::to_string(socket));
  return socket;
}

// Takes the place of OpenSSL's own certificate check during the handshake: 1 lets it go on, 0 ends
// it. `arg` is the connection that sslConnect() registered.
int ConnectionTCPBase::verifyCallback(X509_STORE_CTX* store, void* arg) {
  auto* self = static_cast<ConnectionTCPBase*>(arg);
  if (self == nullptr) return 0;
  int error = X509_STORE_CTX_get_error(store);
  if (error != X509_V_OK) {
    self->log(kLogError, "X509_STORE_CTX error. error code: " + std::to_string(error));
    return 0;
  }
  // Builds the chain; whether it is trusted is for the listeners to say.
  (void)X509_verify_cert(store);
  // Both stacks are borrowed from the store context and must not be freed here.
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);
  if (sent == nullptr || sk_X509_num(sent) <= 0) {
    self->log(kLogError, "no certificates from the server.");
    return 0;
  }
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
  if (chain == nullptr) {
    self->log(kLogError, "not found validated chain pointer .");
    return 0;
  }
  std::vector<std::string> der;
  const int count = sk_X509_num(sent);
  // Stops at the shorter of the two lists: 3 certificates sent and a built chain of 2 yield 2
  // entries. The order is that of the chain, leaf first.
  for (int i = 0; i < count && i < sk_X509_num(chain); ++i) {
    // Given a null pointer, i2d_X509() allocates the buffer itself, so it is freed once copied
    // into the string.
    unsigned char* bytes = nullptr;
    int length = i2d_X509(sk_X509_value(chain, i), &bytes);
    if (length <= 0) continue;
    der.emplace_back(reinterpret_cast<char*>(bytes), static_cast<size_t>(length));
    OPENSSL_free(bytes);
  }
  return self->verifyServerCert(der) ? 1 : 0;
}

int ConnectionTCPBase::sslConnect(int socket, int timeoutSeconds, const std::string& serverName) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = context != nullptr ? SSL_new(context) : nullptr;
  BIO* bio = ssl != nullptr && noSignalSocketMethod() != nullptr ? BIO_new(noSignalSocketMethod()) : nullptr;
  // Catches a failure at any of the three steps above; the free functions accept null, so whatever
  // was created is released.
  if (bio == nullptr) {
    log(kLogError, "create ssl point fail ");
    SSL_free(ssl);
    SSL_CTX_free(context);
    ERR_clear_error();
    return -1;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(socket)));
  // The verify mode is read from the context when the session is made, so set it there too.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(context, verifyCallback, this);
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  // Frames carry their own length, so a close without close_notify truncates nothing unseen.
  SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // The session now owns the BIO, used for both directions, and SSL_free() releases it. The socket
  // stays open then, because bioDestroy() does not close it.
  SSL_set_bio(ssl, bio, bio);
  if (!serverName.empty() && !isIpLiteral(serverName)) {
    SSL_set_tlsext_host_name(ssl, serverName.c_str());
  }
  SSL_set_connect_state(ssl);
  // Drops a session left from an earlier dial before its pointers are overwritten.
  freeDialSession();
  m_dialContext = context;
  m_dialSsl = ssl;

  // The budget counts rounds, not measured time: each costs 20 ms even if its wait ended sooner.
  // One second gives 1000, 980 and so on down to 20, where the test below 21 stops the loop after
  // 50 handshake steps.
  long budget = static_cast<long>(timeoutSeconds) * 1000;
  int result = 0;
  int error = SSL_ERROR_NONE;
  for (;;) {
    result = SSL_do_handshake(ssl);
    error = SSL_get_error(ssl, result);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) break;
    // One step per 20 ms at most.
    waitUnlessInterrupted(socket, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, 20);
    if (interrupted() || budget < 21) break;
    budget -= 20;
  }
  log(kLogDebug, "sslConnect: after do while, handshakeErrorCode : " + std::to_string(result));
  if (result == 1 && error == SSL_ERROR_NONE) {
    log(kLogDebug, "sslConnect success, millistimeout : " + std::to_string(budget));
    return 1;
  }
  log(kLogError, "sslConnect fail, millistimeout : " + std::to_string(budget));
  // Frees `ssl` and `context` through the members that point to them, so the locals must not be
  // used after this.
  freeDialSession();
  ERR_clear_error();
  return -1;
}

void ConnectionTCPBase::freeDialSession() {
  SSL_free(m_dialSsl);
  SSL_CTX_free(m_dialContext);
  m_dialSsl = nullptr;
  m_dialContext = nullptr;
}

// Decrypted bytes held in the session do not make the socket readable. Reading 8192 bytes of a
// 16384-byte record leaves 8192 that a poll would not announce.
bool ConnectionTCPBase::hasPendingTlsBytes() {
  std::lock_guard<util::Mutex> lock(m_sslMutex);
  return m_ssl != nullptr && SSL_pending(m_ssl) > 0;
}

int ConnectionTCPBase::readOnce(char* buffer, int length) {
  if (!m_useTls) {
    // MSG_DONTWAIT keeps this read from blocking whatever mode the socket is in; the waiting is
    // done separately by poll.
    ssize_t n = ::recv(m_socket.load(), buffer, static_cast<size_t>(length), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return -2;
    return n < 0 ? -1 : static_cast<int>(n);
  }
  std::lock_guard<util::Mutex> lock(m_sslMutex);
  if (m_ssl == nullptr) return -1;
  ERR_clear_error();
  // Cleared so that SSL_ERROR_SYSCALL can be split below: errno still 0 means the peer closed,
  // anything else is a real error.
  errno = 0;
  int n = SSL_read(m_ssl, buffer, length);
  if (n > 0) return n;
  switch (SSL_get_error(m_ssl, n)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return -2;  // a partial record, or only handshake messages: nothing for the caller yet
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_SYSCALL:
      return errno == 0 ? 0 : -1;
    default:
      ERR_clear_error();
      // A TLS protocol error need not set errno, yet readFailed() logs it, so it gets a meaningful
      // value.
      if (errno == 0) errno = EPROTO;
      return -1;
  }
}

// Expects the caller to hold m_sendMutex, as send() does, so that frames from different threads do
// not mix.
bool ConnectionTCPBase::writeAll(const char* data, size_t length) {
  const int socket = m_socket.load();
  size_t written = 0;
  while (written < length) {
    if (!m_useTls) {
      const auto start = std::chrono::steady_clock::now();
      ssize_t n = ::send(socket, data + written, length - written, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // includes the send time-out (EAGAIN)
      written += static_cast<size_t>(n);
      // A short write that took the whole send time-out: the peer has stopped reading.
      if (written < length &&
          std::chrono::steady_clock::now() - start >= std::chrono::seconds(kSendTimeoutSeconds)) {
        errno = EAGAIN;
        return false;
      }
      continue;
    }
    int n;
    int error;
    {
      // The session lock covers just the SSL_write() call. Waiting happens after its release, so
      // the reader can use the session while this writer is stalled.
      std::lock_guard<util::Mutex> lock(m_sslMutex);
      if (m_ssl == nullptr) return false;
      ERR_clear_error();
      n = SSL_write(m_ssl, data + written, static_cast<int>(length - written));
      error = n > 0 ? SSL_ERROR_NONE : SSL_get_error(m_ssl, n);
    }
    if (n > 0) {
      written += static_cast<size_t>(n);
    } else if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
      // After either WANT result `written` is unchanged, so the next SSL_write() repeats the same
      // pointer and length, as OpenSSL demands of a retry. WANT_READ can occur because TLS may
      // need a message from the peer before it can write.
      int ready = waitFor(socket, error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN,
                          kSendTimeoutSeconds * 1000);
      if (ready == 0) errno = EAGAIN;
      if (ready <= 0) return false;
    } else {
      ERR_clear_error();
      if (errno == 0) errno = EPROTO;
      return false;
    }
  }
  return true;
}

bool ConnectionTCPBase::send(const std::string& data, bool prefixLength) {
  int socket;
  bool ok;
  int error = 0;
  {
    std::lock_guard<util::Mutex> lock(m_sendMutex);
    socket = m_socket.load();
    // Refusals here return false without closing the link or telling the handler.
    if (m_halted || data.empty() || socket < 0 || m_state.load() != kStateConnected) return false;
    if (prefixLength) {
      // Most significant byte first: a payload of 300 bytes (0x12C) gets the prefix 00 00 01 2C.
      uint32_t length = static_cast<uint32_t>(data.size());
      const char prefix[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                              static_cast<char>(length >> 8), static_cast<char>(length)};
      if (!writeAll(prefix, sizeof prefix)) return false;
    }
    ok = writeAll(data.data(), data.size());
    // Kept for the log line further down, since cleanup() and logging can overwrite errno.
    error = errno;
    if (ok) m_bytesSent += static_cast<int64_t>(data.size());
  }
  if (ok) return true;
  log(kLogInfo, "ConnectionTCPBase::send m_socket: " + std::to_string(socket));
  // Part of a frame may already be out, so the stream cannot be continued. The call stands outside
  // the block because cleanup() takes the state lock before m_sendMutex; calling it with
  // m_sendMutex held would reverse that order.
  cleanup();
  log(kLogError, "send(): send() failed. errno: " + std::to_string(error) + ": " + std::strerror(error));
  if (m_handler != nullptr) m_handler->handleDisconnect(this, kConnIoError);
  return false;
}

// Takes a readOnce() result of 0 or -1. For -1, errno must still be the one from that read. An
// error closes the socket here, while a close by the peer leaves it open until cleanup().
ConnectionError ConnectionTCPBase::readFailed(int result) {
  ConnectionError code = kConnStreamClosed;
  if (result < 0) {
    int error = errno;
    log(kLogError, "recv(): recv() failed. errno: " + std::to_string(error) + ": " + std::strerror(error));
    cleanup();
    code = kConnIoError;
  } else {
    // The peer is gone: stop reading so the close is reported once.
    m_stopped = true;
  }
  if (m_handler != nullptr) m_handler->handleDisconnect(this, code);
  return code;
}

ConnectionError ConnectionTCPBase::receive() {
  if (m_socket.load() < 0) return kConnNotConnected;
  for (;;) {
    if (m_stopped) return kConnNotConnected;
    // One second, in microseconds. A time-out comes back as kConnNoError, so the loop looks at
    // m_stopped again at least that often on an idle link.
    ConnectionError code = recv(1000000);
    if (code != kConnNoError) return code;
  }
}

// Just logs; neither m_proxyPort nor m_useProxy changes on this event or on the failure below.
void ConnectionTCPBase::onTcpProxyConnectedSuccess(const int& port) {
  log(kLogInfo, "onTcpProxyConnectedSuccess port:" + std::to_string(port));
}

void ConnectionTCPBase::onTcpProxyConnectedFailed(const int& port) {
  log(kLogInfo, "onTcpProxyConnectedFailed port:" + std::to_string(port));
}

}  // namespace protocol
}  // namespace quorvix
