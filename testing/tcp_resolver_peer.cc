/*
 * Plays a TCP resolver on a loopback port, speaking frames made of a four-byte big-endian length
 * and a body. One thread accepts a connection, counts it, reads one request frame, records it and
 * then replies or misbehaves as the mode chosen at start() says. Connections are served one after
 * another, so a client that is held keeps later ones waiting in the backlog. The reply settings,
 * the records and the connection count are shared with the calling threads under one mutex, and
 * waits are cut into short polls so that stop() can join soon.
 */
#include "testing/tcp_resolver_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace quorvix {
namespace testing {

namespace {

// Longest single poll, and so roughly how long a waiting thread takes to notice stopping_.
constexpr int kPollStepMs = 20;
constexpr std::size_t kMaxRequest = 64 * 1024;

bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Most significant byte first: a length of 300 (0x012c) becomes the bytes 00 00 01 2c.
std::string header(uint32_t length) {
  std::string h(4, '\0');
  h[0] = static_cast<char>((length >> 24) & 0xff);
  h[1] = static_cast<char>((length >> 16) & 0xff);
  h[2] = static_cast<char>((length >> 8) & 0xff);
  h[3] = static_cast<char>(length & 0xff);
  return h;
}

}  // namespace

TcpResolverPeer::~TcpResolverPeer() { stop(); }

bool TcpResolverPeer::start(Mode mode) {
  // A peer that is already started keeps its current mode; the argument counts again only after
  // stop().
  if (listenFd_ >= 0) return true;
  mode_ = mode;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    return false;
  }
  listenFd_ = fd;
  port_ = ntohs(address.sin_port);
  // A bound socket that never listens answers every connect with a reset.
  if (mode_ == Mode::kRefuse) return true;
  if (::listen(fd, 16) != 0) {
    stop();
    return false;
  }
  // Cleared before the thread exists, because an earlier stop() leaves it set and serve() would
  // return at once.
  stopping_ = false;
  thread_ = std::thread([this] { serve(); });
  return true;
}

void TcpResolverPeer::stop() {
  stopping_ = true;
  // The thread is joined before the socket is closed, as serve() polls that descriptor. In the
  // refusing mode there is no thread and only the socket is closed.
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
}

// Taken up by the next request that has been read in full, since handle() copies the reply only
// then.
void TcpResolverPeer::setReply(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  reply_ = text;
}

void TcpResolverPeer::setOversizedLength(uint32_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  oversizedLength_ = length;
}

std::size_t TcpResolverPeer::connectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

std::vector<std::string> TcpResolverPeer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Counts accepted connections, not requests: when this returns true, the latest request may not
// yet be in requests().
bool TcpResolverPeer::waitForConnections(std::size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return connections_ >= count; });
}

std::string TcpResolverPeer::replyFor(const std::string& listDocument, int status, const std::string& cmd,
                                      const std::string& type) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("cmd");
  writer.String(cmd.c_str(), static_cast<rapidjson::SizeType>(cmd.size()));
  writer.Key("status");
  writer.Int(status);
  writer.Key("payload");
  writer.StartObject();
  writer.Key("type");
  writer.String(type.c_str(), static_cast<rapidjson::SizeType>(type.size()));
  writer.Key("body");
  // The list document goes in as a JSON string, not as a nested object, so its quotes are escaped:
  // {"a":1} is written as "{\"a\":1}". A reader has to parse twice.
  writer.String(listDocument.c_str(), static_cast<rapidjson::SizeType>(listDocument.size()));
  writer.EndObject();
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

void TcpResolverPeer::serve() {
  while (!stopping_) {
    pollfd pfd = {listenFd_, POLLIN, 0};
    int rc = ::poll(&pfd, 1, kPollStepMs);
    if (rc <= 0) continue;
    int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++connections_;
    }
    cv_.notify_all();
    handle(client);
    ::close(client);
  }
}

// Here n is the total size out should reach, including what it already holds. The time limit
// covers the whole call, and on failure the bytes read so far stay in out.
bool TcpResolverPeer::readExact(int fd, std::string& out, std::size_t n, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[4096];
  while (out.size() < n) {
    if (stopping_ || std::chrono::steady_clock::now() >= deadline) return false;
    pollfd pfd = {fd, POLLIN, 0};
    if (::poll(&pfd, 1, kPollStepMs) <= 0) continue;
    std::size_t want = n - out.size();
    ssize_t got = ::recv(fd, buffer, want < sizeof buffer ? want : sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

void TcpResolverPeer::handle(int client) {
  if (mode_ == Mode::kAcceptAndClose) return;

  std::string raw;
  if (!readExact(client, raw, 4, 3000)) return;
  uint32_t length = (static_cast<uint32_t>(static_cast<unsigned char>(raw[0])) << 24) |
                    (static_cast<uint32_t>(static_cast<unsigned char>(raw[1])) << 16) |
                    (static_cast<uint32_t>(static_cast<unsigned char>(raw[2])) << 8) |
                    static_cast<uint32_t>(static_cast<unsigned char>(raw[3]));
  // raw already holds the header, hence 4 + length: for a 10-byte body the target is 14 and 10
  // more are read. A length above kMaxRequest is refused before any of its body is read.
  bool complete = length <= kMaxRequest && readExact(client, raw, 4 + length, 3000);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded with its header even when incomplete, so a test can see what did arrive. A
    // connection that ends within the first four bytes leaves no record.
    requests_.push_back(raw);
  }
  if (!complete) return;

  std::string reply;
  uint32_t oversized;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reply = reply_;
    oversized = oversizedLength_;
  }
  switch (mode_) {
    case Mode::kAnswer:
      writeAll(client, header(static_cast<uint32_t>(reply.size())) + reply);
      break;
    case Mode::kShortFrame:
      // The header promises the full reply but only half follows before the connection closes: for
      // 10 bytes it says 10 and 5 are sent.
      writeAll(client, header(static_cast<uint32_t>(reply.size())) + reply.substr(0, reply.size() / 2));
      break;
    case Mode::kOversizedHeader:
      // Announces the configured length whatever it is, while the body is just two bytes.
      writeAll(client, header(oversized) + "{}");
      break;
    case Mode::kSilent: {
      // Hold the connection until the client gives up.
      char byte;
      while (!stopping_) {
        pollfd pfd = {client, POLLIN, 0};
        if (::poll(&pfd, 1, kPollStepMs) <= 0) continue;
        // Incoming bytes are read and thrown away; only the client's close, a socket error or
        // stop() ends the wait.
        ssize_t got = ::recv(client, &byte, 1, 0);
        if (got <= 0 && !(got < 0 && errno == EINTR)) break;
      }
      break;
    }
    // Neither mode gets this far: refusing starts no thread, and accept-and-close returns at the
    // top.
    case Mode::kRefuse:
    case Mode::kAcceptAndClose:
      break;
  }
}

}  // namespace testing
}  // namespace quorvix
