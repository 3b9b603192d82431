/*
 * Relays HTTP proxy traffic on one background thread that polls the listener and both sockets of
 * every link. A link first gathers client bytes until the head is complete; openLink then picks
 * the target, answers or rewrites the request, and switches the link to plain byte relaying in
 * both directions. A link that is finished is only flagged during a poll round and destroyed at
 * its end, which closes its sockets. Other threads share the recorded request lines under the
 * mutex and end the loop through an atomic flag.
 */
#include "testing/http_proxy_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace quorvix::test {

namespace {

constexpr size_t kMaxHead = 64 * 1024;

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a vanished peer into an
// error result instead of a SIGPIPE. On false, part of the data may already be out.
bool sendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Connects to host:port when the host is a loopback name; -1 otherwise.
int connectLoopback(const std::string& host, int port) {
  // The name is compared, not resolved, so both spellings lead to the IPv4 loopback address below.
  if (host != "127.0.0.1" && host != "localhost") return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// "host:port" into its parts; false without a valid port.
bool splitHostPort(const std::string& text, std::string& host, int& port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  // atoi gives 0 when no digits follow the colon, and the range check then refuses it.
  // "localhost:8080" splits into "localhost" and 8080.
  port = std::atoi(text.c_str() + colon + 1);
  return port > 0 && port < 65536;
}

}  // namespace

struct HttpProxyPeer::Link {
  int client = -1;
  int target = -1;
  std::string head;
  bool relaying = false;
  // Set at any point of a poll round but acted on at its end, so references to the link stay valid
  // until then.
  bool closed = false;

  ~Link() {
    if (client >= 0) ::close(client);
    if (target >= 0) ::close(target);
  }
};

HttpProxyPeer::~HttpProxyPeer() { stop(); }

bool HttpProxyPeer::start() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at zero, so the kernel picks a free one and getsockname writes it back into
  // addr.
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener_);
    listener_ = -1;
    return false;
  }
  port_ = ntohs(addr.sin_port);
  // The thread starts last because run reads listener_ at once.
  thread_ = std::thread([this] { run(); });
  return true;
}

void HttpProxyPeer::stop() {
  // The flag comes first, then the join, then the close, so the loop never polls a descriptor that
  // is already closed.
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

std::vector<std::string> HttpProxyPeer::requestLines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

// Reads the request line once the head is complete, then opens the tunnel or forwards the
// request in origin form.
void HttpProxyPeer::openLink(Link& link) {
  // run calls this only after finding the blank line, so a line break is sure to be there.
  size_t end = link.head.find("\r\n");
  std::string line = link.head.substr(0, end);
  {
    // The line is recorded before any check, so malformed and refused requests show up too.
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  size_t sp1 = line.find(' ');
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) {
    link.closed = true;
    return;
  }
  std::string method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string host;
  int port = 0;
  if (method == "CONNECT") {
    if (splitHostPort(target, host, port)) link.target = connectLoopback(host, port);
    if (link.target < 0) {
      sendAll(link.client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      link.closed = true;
      return;
    }
    sendAll(link.client, "HTTP/1.1 200 Connection established\r\n\r\n");
    // Bytes behind the head already belong to the tunnel; they are kept and sent to the target
    // below.
    link.head = link.head.substr(link.head.find("\r\n\r\n") + 4);
  } else {
    const std::string scheme = "http://";
    size_t slash = target.find('/', scheme.size());
    if (target.compare(0, scheme.size(), scheme) == 0 && slash != std::string::npos &&
        splitHostPort(target.substr(scheme.size(), slash - scheme.size()), host, port)) {
      link.target = connectLoopback(host, port);
    }
    if (link.target < 0) {
      sendAll(link.client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      link.closed = true;
      return;
    }
    link.head = method + " " + target.substr(slash) + line.substr(sp2) + link.head.substr(end);
  }
  // From here on client bytes pass through as they are, so later requests on the same link are
  // neither rewritten nor recorded.
  link.relaying = true;
  if (!link.head.empty() && !sendAll(link.target, link.head)) link.closed = true;
  link.head.clear();
}

void HttpProxyPeer::run() {
  std::vector<std::unique_ptr<Link>> links;
  char buffer[16384];
  while (!stop_.load()) {
    std::vector<pollfd> fds;
    fds.push_back({listener_, POLLIN, 0});
    for (const auto& link : links) {
      fds.push_back({link->client, POLLIN, 0});
      // poll skips a negative descriptor. The placeholder keeps two entries per link, which the
      // index arithmetic below relies on.
      fds.push_back({link->relaying ? link->target : -1, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), 20) < 0) break;
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        links.push_back(std::make_unique<Link>());
        links.back()->client = fd;
      }
    }
    // Link k owns entries 2k+1 and 2k+2: for i = 2 that is link 1 with entries 3 and 4. A link
    // accepted just above has no entries and waits for the next round.
    for (size_t i = 0; i + 1 < fds.size() && i / 2 < links.size(); i += 2) {
      Link& link = *links[i / 2];
      const pollfd& fromClient = fds[1 + i];
      const pollfd& fromTarget = fds[2 + i];
      if (fromClient.revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(link.client, buffer, sizeof buffer, 0);
        if (n <= 0) {
          link.closed = true;
        } else if (link.relaying) {
          if (!sendAll(link.target, std::string(buffer, static_cast<size_t>(n)))) link.closed = true;
        } else {
          link.head.append(buffer, static_cast<size_t>(n));
          if (link.head.find("\r\n\r\n") != std::string::npos) {
            openLink(link);
          } else if (link.head.size() > kMaxHead) {
            link.closed = true;
          }
        }
      }
      if (!link.closed && (fromTarget.revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::recv(link.target, buffer, sizeof buffer, 0);
        if (n <= 0 || !sendAll(link.client, std::string(buffer, static_cast<size_t>(n)))) link.closed = true;
      }
    }
    // Runs backwards so that an erase does not shift links still to be checked.
    for (size_t i = links.size(); i-- > 0;) {
      if (links[i]->closed) links.erase(links.begin() + static_cast<long>(i));
    }
  }
}

}  // namespace quorvix::test
