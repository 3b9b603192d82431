/*
 * Two loopback peers, each driven by one thread whose polls are short enough for the destructor to
 * stop it by clearing running_. FramedTcpServer serves all its connections together: it gathers
 * each one's bytes, cuts complete frames off the front, records them and echoes them if asked. Its
 * clients_ and pending_ are parallel vectors, changed together under the mutex. Socks5ProxyPeer
 * serves one client at a time, going through greeting, request and scripted reply before it relays
 * or just reads until the end.
 */
#include "testing/engine/tcp_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "engine/runtime/commons/packet.h"
#include "testing/engine/loopback_sockets.h"

namespace kelto {
namespace testing {
namespace {

constexpr int kPollMs = 20;

// Reads exactly n bytes within the peer's life; false when the connection ends or the peer stops.
bool read_exactly(int fd, size_t n, std::string& out, const std::atomic<bool>& running) {
  out.clear();
  char buffer[256];
  while (out.size() < n && running) {
    pollfd waiting{fd, POLLIN, 0};
    // A time-out or an interrupted poll only leads back to the check of running, so a silent
    // client cannot hold up the destructor.
    if (poll(&waiting, 1, kPollMs) <= 0) continue;
    // Asks for no more than is still missing, so bytes sent ahead stay in the socket for the next
    // read.
    ssize_t got = recv(fd, buffer, std::min(sizeof(buffer), n - out.size()), 0);
    if (got <= 0) return false;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out.size() == n;
}

}  // namespace

// thread_ is the last member declared, so the mutex, the vectors and the flags exist before run
// touches them.
FramedTcpServer::FramedTcpServer(bool echo)
    : listen_fd_(listen_loopback(&port_)), echo_(echo), thread_([this] { run(); }) {}

FramedTcpServer::~FramedTcpServer() {
  running_ = false;
  thread_.join();
  close_all();
  close(listen_fd_);
}

void FramedTcpServer::run() {
  char buffer[4096];
  while (running_) {
    std::vector<pollfd> waiting{{listen_fd_, POLLIN, 0}};
    {
      // The lock covers only the copying of the descriptors; poll runs without it, so callers of
      // send_all or frames do not wait for the time-out.
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : clients_) waiting.push_back({fd, POLLIN, 0});
    }
    if (poll(waiting.data(), waiting.size(), kPollMs) <= 0) continue;
    if (waiting[0].revents & POLLIN) {
      int client = accept(listen_fd_, nullptr, nullptr);
      if (client >= 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        clients_.push_back(client);
        // Keeps pending_ in step with clients_: the same index means the same connection.
        pending_.emplace_back();
        ++accepted_;
      }
    }
    for (size_t i = 1; i < waiting.size(); ++i) {
      if (!(waiting[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int fd = waiting[i].fd;
      ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      std::lock_guard<std::mutex> lock(mutex_);
      // Looked up again because close_all may have emptied the list since the descriptors were
      // copied.
      auto it = std::find(clients_.begin(), clients_.end(), fd);
      if (it == clients_.end()) continue;
      size_t index = static_cast<size_t>(it - clients_.begin());
      if (n <= 0) {
        close(fd);
        clients_.erase(it);
        pending_.erase(pending_.begin() + static_cast<long>(index));
        continue;
      }
      std::string& pending = pending_[index];
      pending.append(buffer, static_cast<size_t>(n));
      int size;
      // A positive result is the length of the frame at the front; anything else ends the cutting
      // until more bytes come. With 15 bytes pending and a result of 10, ten are recorded and five
      // stay for the next pass.
      while ((size = commons::slice_frame(pending.data(), pending.size())) > 0) {
        frames_.push_back(pending.substr(0, static_cast<size_t>(size)));
        if (echo_) send(fd, pending.data(), static_cast<size_t>(size), MSG_NOSIGNAL);
        pending.erase(0, static_cast<size_t>(size));
      }
    }
  }
}

std::vector<std::string> FramedTcpServer::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

int FramedTcpServer::open_connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(clients_.size());
}

// The mutex is held across the sends, so run cannot close one of these descriptors meanwhile.
void FramedTcpServer::send_all(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int fd : clients_) send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void FramedTcpServer::close_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int fd : clients_) close(fd);
  clients_.clear();
  pending_.clear();
}

Socks5ProxyPeer::Socks5ProxyPeer(Socks5Script script)
    : listen_fd_(listen_loopback(&port_)), script_(std::move(script)), thread_([this] { run(); }) {}

Socks5ProxyPeer::~Socks5ProxyPeer() {
  running_ = false;
  thread_.join();
  close(listen_fd_);
}

std::string Socks5ProxyPeer::greeting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return greeting_;
}

std::string Socks5ProxyPeer::request() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return request_;
}

// The next client waits in the listen queue until serve returns. Closing the client is left to
// this loop, so serve can return from any step.
void Socks5ProxyPeer::run() {
  while (running_) {
    pollfd waiting{listen_fd_, POLLIN, 0};
    if (poll(&waiting, 1, kPollMs) <= 0) continue;
    int client = accept(listen_fd_, nullptr, nullptr);
    if (client < 0) continue;
    ++accepted_;
    serve(client);
    close(client);
  }
}

// Expects fixed sizes: a 3-byte greeting is version, method count and one method, and a 10-byte
// request is four header bytes, an IPv4 address and a port. A client that offers more methods or a
// host name does not fit these reads.
void Socks5ProxyPeer::serve(int client) {
  std::string bytes;
  if (!read_exactly(client, 3, bytes, running_)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    greeting_ = bytes;
  }
  send(client, script_.greeting_reply.data(), script_.greeting_reply.size(), MSG_NOSIGNAL);
  if (!read_exactly(client, 10, bytes, running_)) {
    client_closed_ = true;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    request_ = bytes;
  }
  int upstream = -1;
  if (script_.relay) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    std::memcpy(&target.sin_addr.s_addr, bytes.data() + 4, 4);
    std::memcpy(&target.sin_port, bytes.data() + 8, 2);
    upstream = socket(AF_INET, SOCK_STREAM, 0);
    // Connecting comes before the reply, so when the destination refuses, the client sees its
    // connection close instead of the scripted answer.
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
      close(upstream);
      return;
    }
  }
  if (script_.connect_reply.empty()) return;
  send(client, script_.connect_reply.data(), script_.connect_reply.size(), MSG_NOSIGNAL);
  char buffer[4096];
  while (running_) {
    pollfd waiting[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    // Without a relay only the first slot is polled; the client's bytes are then read and dropped
    // until it closes.
    if (poll(waiting, upstream >= 0 ? 2 : 1, kPollMs) <= 0) continue;
    if (waiting[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(client, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        client_closed_ = true;
        break;
      }
      if (upstream >= 0) send(upstream, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
    if (upstream >= 0 && (waiting[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = recv(upstream, buffer, sizeof(buffer), 0);
      // The upstream ending also stops the relay, but leaves client_closed_ as it was, since the
      // client did not close.
      if (n <= 0) break;
      send(client, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
  }
  if (upstream >= 0) close(upstream);
}

}  // namespace testing
}  // namespace kelto
