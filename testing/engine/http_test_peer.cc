/*
 * Answers one HTTP request per connection, one connection at a time, on a thread of its own. Each
 * accepted client goes through the handshake, then serve() parses its request, records it and
 * sends the next queued reply, so replies must be queued before the requests they answer. The
 * queue and the records are shared with the test under mutex_, and recorded_ wakes whoever waits
 * for a request. The waits are cut into short polls that look at running_, which lets the
 * destructor join the thread.
 */
#include "testing/engine/http_test_peer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "testing/engine/loopback_sockets.h"
#include "testing/engine/test_ca.h"

namespace kelto {
namespace testing {
namespace {

// Milliseconds of one wait before running_ is looked at again. As a socket timeout it becomes 0
// seconds and 20 * 1000 = 20000 microseconds.
constexpr int kPollMs = 20;

}  // namespace

// One accepted connection, plain or TLS, read in short polls so the peer can stop at any time.
class HttpTestPeer::Connection {
 public:
  Connection(int fd, SSL_CTX* ctx, const std::atomic<bool>& running)
      : fd_(fd), ssl_(ctx == nullptr ? nullptr : SSL_new(ctx)), running_(running) {
    // With these timeouts a blocked recv or send fails with EAGAIN after one poll, also underneath
    // OpenSSL, and would_block() turns that into a retry.
    struct timeval tv {0, kPollMs * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (ssl_ != nullptr) SSL_set_fd(ssl_, fd_);
  }
  ~Connection() {
    if (ssl_ != nullptr) {
      // Sends the close notice, so a TLS client can tell a finished answer from a cut one; the
      // client's own notice is not awaited.
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    close(fd_);
  }

  // Retries SSL_accept() as long as it only lacks bytes. A stop during the handshake also gives
  // false, which run() counts as a failed handshake.
  bool handshake(const std::atomic<bool>& running) {
    if (ssl_ == nullptr) return true;
    while (running) {
      const int r = SSL_accept(ssl_);
      if (r == 1) return true;
      if (!would_block(r)) return false;
    }
    return false;
  }

  // Bytes read; 0 when the connection ended or failed; -1 when nothing came within one poll.
  int read(char* buffer, int size) {
    const int n = ssl_ != nullptr ? SSL_read(ssl_, buffer, size) : static_cast<int>(recv(fd_, buffer, size, 0));
    if (n > 0) return n;
    return would_block(n) ? -1 : 0;
  }

  // Bytes written before the client left.
  size_t write_all(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const int left = static_cast<int>(bytes.size() - done);
      const int n = ssl_ != nullptr ? SSL_write(ssl_, bytes.data() + done, left)
                                    : static_cast<int>(send(fd_, bytes.data() + done, left, MSG_NOSIGNAL));
      if (n <= 0) {
        // Nothing was written, so the retry passes the same pointer and length, as SSL_write()
        // expects after a would-block.
        if (would_block(n) && running_) continue;
        return done;
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

  // True once the client closed its side; waits at most one poll and reads nothing.
  bool client_left() {
    // POLLRDHUP reports the client's shutdown even while unread bytes are waiting, so they can
    // stay in the kernel.
    pollfd p{fd_, POLLRDHUP, 0};
    return poll(&p, 1, kPollMs) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

 private:
  // Must follow the failed call directly, before errno or OpenSSL's error queue changes. The queue
  // is cleared after SSL_get_error() has used it, so the next call starts without old entries.
  bool would_block(int result) {
    if (ssl_ == nullptr) return result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    const int error = SSL_get_error(ssl_, result);
    ERR_clear_error();
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ||
           (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

  int fd_;
  SSL* ssl_;
  const std::atomic<bool>& running_;
};

// Names match regardless of case and the first match wins. A missing header gives the same empty
// string as an empty one; has_header() tells them apart.
std::string HttpRecord::header(const std::string& name) const {
  for (const auto& entry : headers) {
    if (strcasecmp(entry.first.c_str(), name.c_str()) == 0) return entry.second;
  }
  return "";
}

bool HttpRecord::has_header(const std::string& name) const {
  for (const auto& entry : headers) {
    if (strcasecmp(entry.first.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

HttpTestPeer::HttpTestPeer(Mode mode) : mode_(mode), listen_fd_(listen_loopback(&port_)) {
  if (mode_ == Mode::kTls) leaf_ = TestCa::SharedServerLeaf();
  if (mode_ == Mode::kTlsUntrusted) leaf_ = TestCa::SelfSigned({"localhost", {"DNS:localhost", "IP:127.0.0.1"}});
  // Started last, because run() reads the mode, the leaf and the listening socket.
  thread_ = std::thread([this] { run(); });
}

HttpTestPeer::~HttpTestPeer() {
  running_ = false;
  // Joined before the listener closes, so the thread never waits on a closed descriptor.
  thread_.join();
  close(listen_fd_);
}

void HttpTestPeer::enqueue(HttpReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_.push_back(std::move(reply));
}

std::vector<HttpRecord> HttpTestPeer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool HttpTestPeer::wait_for_requests(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Compares the number of requests held, not new arrivals: with two already recorded, waiting for
  // 2 returns at once.
  return recorded_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

void HttpTestPeer::run() {
  // Null in plain mode, which makes each Connection skip TLS. Declared outside the loop, so it
  // outlives the connections made from it.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(
      mode_ == Mode::kPlain ? nullptr : ServerContext(leaf_), SSL_CTX_free);
  while (running_) {
    if (!wait_readable(listen_fd_, running_, kPollMs)) return;
    const int client = accept(listen_fd_, nullptr, nullptr);
    if (client < 0) continue;
    ++accepted_;
    Connection connection(client, ctx.get(), running_);
    if (!connection.handshake(running_)) {
      ++failed_handshakes_;
      continue;
    }
    serve(connection);
  }
}

// Keeps the connection open without an answer until the client leaves or the peer stops; only the
// former counts as abandoned. With `reading`, arriving bytes are discarded and the end shows as a
// read of 0; without it, they stay unread.
void HttpTestPeer::hold(Connection& connection, bool reading) {
  char buffer[4096];
  while (running_) {
    if (reading ? connection.read(buffer, sizeof(buffer)) == 0 : connection.client_left()) {
      ++abandoned_;
      return;
    }
  }
}

void HttpTestPeer::serve(Connection& connection) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Decided before a byte is read, so a stalled request is not recorded. The lock is released
    // before hold(), which may last as long as the client stays while the test needs the mutex.
    if (!replies_.empty() && replies_.front().stalled) {
      replies_.pop_front();
      lock.unlock();
      ++stalled_;
      hold(connection, false);
      return;
    }
  }
  std::string data;
  char buffer[4096];
  size_t head_end = std::string::npos;
  size_t body_length = 0;
  HttpRecord record;
  while (running_) {
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
      size_t line_end = data.find("\r\n");
      record.request_line = data.substr(0, line_end);
      const size_t space = record.request_line.find(' ');
      record.method = record.request_line.substr(0, space);
      // For "GET /a HTTP/1.1" the first space is at 3 and the last at 6, so the target starts at 4
      // and has 6 - 3 - 1 = 2 characters.
      record.target = record.request_line.substr(space + 1, record.request_line.rfind(' ') - space - 1);
      // line_end stands on the line break before the next header. In "GET / HTTP/1.1" followed by
      // "A: b" it goes from 14 to 20, which is head_end, and the loop stops; without headers it
      // starts there.
      while (line_end < head_end) {
        const size_t next = data.find("\r\n", line_end + 2);
        const std::string line = data.substr(line_end + 2, next - line_end - 2);
        const size_t colon = line.find(':');
        const size_t value_start = line.find_first_not_of(' ', colon + 1);
        record.headers.emplace_back(line.substr(0, colon),
                                    value_start == std::string::npos ? "" : line.substr(value_start));
        line_end = next;
      }
      // A missing header parses as 0, so such a request is complete at the blank line.
      body_length = std::strtoul(record.header("Content-Length").c_str(), nullptr, 10);
    }
    // The 4 is the blank line's own length: with head_end at 20 and a body of 5, 29 bytes must be
    // in.
    if (head_end != std::string::npos && data.size() >= head_end + 4 + body_length) break;
    const int n = connection.read(buffer, sizeof(buffer));
    if (n == 0) return;
    if (n > 0) data.append(buffer, static_cast<size_t>(n));
  }
  if (!running_) return;
  record.body = data.substr(head_end + 4, body_length);
  HttpReply reply = HttpReply::with_status(500, "No Reply");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the answer goes out, so a client that has its reply finds its request
    // already in requests().
    requests_.push_back(record);
    if (!replies_.empty()) {
      reply = std::move(replies_.front());
      replies_.pop_front();
    }
  }
  recorded_.notify_all();
  if (reply.close_without_answer) return;
  if (reply.silent) {
    hold(connection, true);
    return;
  }
  const size_t body_size = reply.flood_bytes != 0 ? reply.flood_bytes : reply.body.size();
  std::string answer = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
  for (const auto& header : reply.headers) answer += header.first + ": " + header.second + "\r\n";
  answer += "Content-Length: " + std::to_string(body_size) + "\r\nConnection: close\r\n\r\n";
  if (reply.flood_bytes == 0) {
    connection.write_all(answer + reply.body);
    return;
  }
  if (connection.write_all(answer) != answer.size()) return;
  std::string chunk;
  while (chunk.size() < 64 * 1024) chunk += "0123456789";
  size_t left = reply.flood_bytes;
  // The chunk grows by tens past 65536 and ends at 65540 bytes, so a flood of 100000 goes out as
  // 65540 and then 34460.
  while (left > 0 && running_) {
    const std::string piece = chunk.substr(0, std::min(left, chunk.size()));
    const size_t written = connection.write_all(piece);
    // Counts a partly written piece too, so the total includes what was sent before the client
    // left.
    flood_written_ += written;
    if (written != piece.size()) return;
    left -= written;
  }
}

}  // namespace testing
}  // namespace kelto
