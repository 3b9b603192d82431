/*
 * Copies TCP bytes between clients on a loopback port and one target, and answers proxy port
 * questions with a number set beforehand. One thread polls the listener and both sides of each
 * link, opens the target connection when a client arrives and passes on whatever is readable.
 * Other threads steer that loop through atomic flags, so links are closed on the loop's thread
 * alone. The manager is separate state behind its own mutex; the two meet only through the port
 * number a caller hands over.
 */
#include "testing/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorvix::test {
namespace {

// A stream socket may take fewer bytes than offered, so this loops until all are sent.
// MSG_NOSIGNAL turns a write to a closed peer into a false return instead of a SIGPIPE that would
// end the process.
bool sendAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

TcpRelay::TcpRelay(std::string targetHost, int targetPort)
    : m_targetHost(std::move(targetHost)), m_targetPort(targetPort) {}

TcpRelay::~TcpRelay() { stop(); }

bool TcpRelay::start() {
  m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listener < 0) return false;
  struct sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed sin_port lets the kernel choose a free port, which getsockname then reads back.
  // Listening starts before the thread does, so a client may connect as soon as start() returns
  // true.
  if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(m_listener, 16) != 0 ||
      ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(m_listener);
    m_listener = -1;
    return false;
  }
  m_port = ntohs(address.sin_port);
  m_thread = std::thread(&TcpRelay::run, this);
  return true;
}

void TcpRelay::stop() {
  m_stop = true;
  // Joined before the listener is closed, since the loop still polls and accepts on that
  // descriptor.
  if (m_thread.joinable()) m_thread.join();
  if (m_listener >= 0) ::close(m_listener);
  m_listener = -1;
}

// Only asks for the drop: the loop closes the links at the start of its next round, so they may
// still be open when this returns.
void TcpRelay::dropLinks() { m_drop = true; }

int TcpRelay::connectTarget() {
  struct sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(m_targetPort));
  // Accepts numeric IPv4 text only; a name such as "localhost" is not looked up and gives -1.
  if (inet_pton(AF_INET, m_targetHost.c_str(), &address.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void TcpRelay::run() {
  std::vector<std::pair<int, int>> links;  // client side, target side
  std::vector<char> buffer(16384);
  while (!m_stop) {
    if (m_drop.exchange(false)) {
      for (auto& link : links) {
        ::close(link.first);
        ::close(link.second);
      }
      links.clear();
    }
    std::vector<struct pollfd> fds;
    fds.push_back({m_listener, POLLIN, 0});
    for (auto& link : links) {
      fds.push_back({link.first, POLLIN, 0});
      fds.push_back({link.second, POLLIN, 0});
    }
    // The 20 ms limit is what lets an idle loop notice the stop and drop flags.
    int rc = ::poll(fds.data(), fds.size(), 20);
    if (rc <= 0) continue;
    if (fds[0].revents & POLLIN) {
      int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        // Counted before the target is tried, so a client that is closed because the target cannot
        // be reached counts too.
        ++m_accepted;
        int target = connectTarget();
        if (target < 0) {
          ::close(client);
        } else {
          links.emplace_back(client, target);
        }
      }
    }
    std::vector<size_t> dead;
    // Walks the polled entries rather than links, as a link accepted in this round has no entry
    // yet. Link k sits at fds[1 + 2k] and fds[2 + 2k]: for i = 2, link 1 has entries 3 and 4.
    for (size_t i = 0; i + 1 < fds.size(); i += 2) {
      const size_t link = i / 2;
      for (int side = 0; side < 2; ++side) {
        const struct pollfd& p = fds[1 + i + static_cast<size_t>(side)];
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        int to = side == 0 ? links[link].second : links[link].first;
        ssize_t n = ::recv(p.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // The end of either side, or a failed send, ends the whole link. The break keeps a link
        // from being listed as dead twice.
        if (n <= 0 || !sendAll(to, buffer.data(), static_cast<size_t>(n))) {
          dead.push_back(link);
          break;
        }
      }
    }
    // Erased from the highest index down, so the smaller indexes still waiting in dead stay right.
    for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
      ::close(links[*it].first);
      ::close(links[*it].second);
      links.erase(links.begin() + static_cast<long>(*it));
    }
  }
  for (auto& link : links) {
    ::close(link.first);
    ::close(link.second);
  }
}

void TestZebManager::setTcpProxyPort(int port) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_proxyPort = port;
}

uint16_t TestZebManager::getTcpProxyPort(const std::string& host, int port) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_requests.emplace_back(host, port);
  // Keeps the low 16 bits: 70000 would be answered as 4464.
  return static_cast<uint16_t>(m_proxyPort & 0xffff);
}

uint16_t TestZebManager::getHttpProxyPort(const std::string&) { return 0; }

void TestZebManager::addListener(QXZebManagerListener* listener) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_listeners.push_back(listener);
}

void TestZebManager::removeListener(QXZebManagerListener* listener) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Removes every entry of this listener, so one that was added twice is gone after one call.
  m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener), m_listeners.end());
}

void TestZebManager::reportProxyFailed(int port) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Iterates over a copy because a callback may add or remove listeners, which would invalidate
  // iterators into m_listeners. The recursive mutex lets such a callback re-enter on this thread,
  // while other threads wait until the round is over.
  std::vector<QXZebManagerListener*> listeners = m_listeners;
  for (QXZebManagerListener* l : listeners) l->onTcpProxyConnectedFailed(port);
}

void TestZebManager::reportProxySucceeded(int port) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  std::vector<QXZebManagerListener*> listeners = m_listeners;
  for (QXZebManagerListener* l : listeners) l->onTcpProxyConnectedSuccess(port);
}

int TestZebManager::proxyPortRequests() const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return static_cast<int>(m_requests.size());
}

std::vector<std::pair<std::string, int>> TestZebManager::requests() const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_requests;
}

size_t TestZebManager::listenerCount() const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_listeners.size();
}

}  // namespace quorvix::test
