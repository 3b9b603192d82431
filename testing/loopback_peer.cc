/*
 * Runs a scripted server on the loopback interface. One thread accepts links and gives each its
 * own worker, which performs the TLS handshake if a context is set, runs the script on a PeerLink
 * and closes the socket. PeerLink borrows the socket and TLS state from the worker, and its
 * reading methods all build on one bounded read. The open descriptors and the workers are kept
 * under the mutex, so that stopping can wake blocked scripts and then join their threads.
 */
#include "testing/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace quorvix::test {
namespace {

// Uses the steady clock, so a change of the system time cannot stretch or cut a deadline.
long long nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int PeerLink::readOnce(char* buffer, size_t length, int timeoutMillis) {
  // Bytes already decrypted inside the TLS object do not make the socket readable; polling for
  // them would time out although data is there.
  if (m_ssl == nullptr || SSL_pending(m_ssl) == 0) {
    struct pollfd pfd = {m_fd, POLLIN, 0};
    if (::poll(&pfd, 1, timeoutMillis) <= 0) return -1;
  }
  if (m_ssl == nullptr) {
    ssize_t n = ::recv(m_fd, buffer, length, MSG_DONTWAIT);
    return n < 0 ? -1 : static_cast<int>(n);
  }
  // poll may have seen only part of a TLS record, in which case this call blocks for the rest; the
  // receive time-out set in acceptLoop bounds that.
  int n = SSL_read(m_ssl, buffer, static_cast<int>(length));
  if (n > 0) return n;
  int error = SSL_get_error(m_ssl, n);
  ERR_clear_error();
  // A client may drop the connection without the TLS closing message. When that shows as a system
  // error with errno 0, it counts as closed as well.
  if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno == 0)) return 0;
  return -1;
}

bool PeerLink::write(const std::string& bytes) {
  if (bytes.empty()) return true;
  if (m_ssl != nullptr) {
    // Unless partial writes are enabled, SSL_write reports success only for the whole buffer, so
    // one call is enough and any other count is a failure.
    int n = SSL_write(m_ssl, bytes.data(), static_cast<int>(bytes.size()));
    ERR_clear_error();
    return n == static_cast<int>(bytes.size());
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool PeerLink::readExact(std::string& out, size_t n, int timeoutMillis) {
  out.clear();
  // The deadline is fixed once and each read gets only the time left, so a client that trickles
  // bytes cannot extend the wait.
  const long long deadline = nowMillis() + timeoutMillis;
  std::vector<char> buffer(std::max<size_t>(n, 1));
  while (out.size() < n) {
    long long left = deadline - nowMillis();
    if (left <= 0) return false;
    // Asks for the missing bytes only: with 4 of 10 read it requests 6, and whatever follows stays
    // for the next call. On failure, out keeps what had arrived.
    int got = readOnce(buffer.data(), n - out.size(), static_cast<int>(left));
    if (got == 0) return false;
    if (got < 0) {
      if (m_ssl != nullptr) continue;  // handshake-only records; poll again
      return false;
    }
    out.append(buffer.data(), static_cast<size_t>(got));
  }
  return true;
}

// Makes a single read, so a message that arrives in pieces may come back in part.
std::string PeerLink::readSome(int timeoutMillis, size_t max) {
  std::vector<char> buffer(max);
  int got = readOnce(buffer.data(), max, timeoutMillis);
  return got > 0 ? std::string(buffer.data(), static_cast<size_t>(got)) : std::string();
}

bool PeerLink::waitClosed(int timeoutMillis) {
  const long long deadline = nowMillis() + timeoutMillis;
  char buffer[4096];
  for (;;) {
    long long left = deadline - nowMillis();
    if (left <= 0) return false;
    int got = readOnce(buffer, sizeof buffer, static_cast<int>(left));
    if (got == 0) return true;
    // -1 covers both a time-out and an error. After a reset the socket still polls as ready, while
    // after a time-out it does not.
    if (got < 0 && m_ssl == nullptr) {
      struct pollfd pfd = {m_fd, POLLIN, 0};
      if (::poll(&pfd, 1, 0) > 0) return true;  // reset by the client
    }
  }
}

LoopbackPeer::LoopbackPeer(Script script, SSL_CTX* tls) : m_script(std::move(script)), m_tls(tls) {}

LoopbackPeer::~LoopbackPeer() { stop(); }

bool LoopbackPeer::start(bool ipv6) {
  m_listener = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listener < 0) return false;
  int one = 1;
  ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Large enough for either address family. The zeroed port asks the kernel for a free one, which
  // getsockname reports below.
  struct sockaddr_storage storage;
  std::memset(&storage, 0, sizeof storage);
  socklen_t length;
  if (ipv6) {
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    length = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<struct sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *in;
  }
  if (::bind(m_listener, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(m_listener, 16) != 0 ||
      ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    ::close(m_listener);
    m_listener = -1;
    return false;
  }
  m_port = ipv6 ? ntohs(reinterpret_cast<struct sockaddr_in6*>(&storage)->sin6_port)
                : ntohs(reinterpret_cast<struct sockaddr_in*>(&storage)->sin_port);
  m_acceptThread = std::thread(&LoopbackPeer::acceptLoop, this);
  return true;
}

void LoopbackPeer::stop() {
  m_stop = true;
  // Joined before the lists are touched, so no worker or descriptor can be added afterwards.
  if (m_acceptThread.joinable()) m_acceptThread.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int fd : m_open) ::shutdown(fd, SHUT_RDWR);  // wakes scripts blocked on the link
    // The workers are moved out so that they are joined without the mutex; each one needs it to
    // finish serve, and joining under the lock would deadlock.
    workers.swap(m_workers);
  }
  for (auto& t : workers) t.join();
  if (m_listener >= 0) ::close(m_listener);
  m_listener = -1;
}

std::string LoopbackPeer::lastServerName() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_serverName;
}

void LoopbackPeer::acceptLoop() {
  while (!m_stop) {
    struct pollfd pfd = {m_listener, POLLIN, 0};
    if (::poll(&pfd, 1, 20) <= 0) continue;
    int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++m_accepted;
    struct timeval timeout = {5, 0};  // bounds a TLS handshake with a client that went quiet
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // The descriptor and its worker are entered under one lock, so stop sees both or neither.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open.push_back(fd);
    m_workers.emplace_back(&LoopbackPeer::serve, this, fd);
  }
}

void LoopbackPeer::serve(int fd) {
  // The TLS library writes with plain write(); a client that went away must not end the
  // test process. Only this thread is shielded, so client code stays exposed to SIGPIPE.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  SSL* ssl = nullptr;
  bool ok = true;
  if (m_tls != nullptr) {
    ssl = SSL_new(m_tls);
    ok = ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1;
    ERR_clear_error();
    if (ok) {
      ++m_handshakesDone;
      // The name belongs to the TLS object, so it is copied while that object exists.
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      std::lock_guard<std::mutex> lock(m_mutex);
      m_serverName = name != nullptr ? name : "";
    } else {
      ++m_handshakesFailed;
    }
  }
  // After a failed handshake the script does not run; only the failure counter shows the attempt.
  if (ok) {
    PeerLink link(fd, ssl);
    m_script(link);
  }
  if (ssl != nullptr) {
    if (ok) SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
  }
  // Held until after the close. Otherwise stop could shut down a descriptor number that the kernel
  // had already given to another socket.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_open.erase(std::remove(m_open.begin(), m_open.end(), fd), m_open.end());
  ::close(fd);
}

}  // namespace quorvix::test
