#pragma once

// An HTTP/1.1 peer on 127.0.0.1 standing in for the upload and configuration servers the engine's HTTP client talks
// to, plain or over TLS. It serves one connection at a time on its own thread, records each request as it arrived
// (request line, headers in order, raw body bytes) and answers with the next scripted reply, then closes the
// connection; a scripted close ends the connection without any answer. Misbehaviours on demand: a silent peer that
// reads the request and never answers, a stalled one that never reads at all, and a flood of body bytes.
// Its TLS certificate is the test authority's "localhost"/127.0.0.1 leaf, or on request one signed by nobody.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/engine/test_ca.h"

namespace kelto {
namespace testing {

struct HttpReply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool close_without_answer = false;
  bool silent = false;       // record the request, answer nothing, keep the connection until the client leaves
  bool stalled = false;      // read nothing, answer nothing, keep the connection until the client leaves
  size_t flood_bytes = 0;    // a body of this many bytes ("0123456789" repeated), announced by Content-Length

  static HttpReply ok(std::string body) {
    HttpReply reply;
    reply.body = std::move(body);
    return reply;
  }
  static HttpReply with_status(int status, std::string reason, std::string body = "") {
    HttpReply reply;
    reply.status = status;
    reply.reason = std::move(reason);
    reply.body = std::move(body);
    return reply;
  }
  // The request is read and recorded, then the connection closes with nothing written.
  static HttpReply closing() {
    HttpReply reply;
    reply.close_without_answer = true;
    return reply;
  }
  static HttpReply silent_after_request() {
    HttpReply reply;
    reply.silent = true;
    return reply;
  }
  // Not even the request is read, so it is not recorded; stalled() counts these connections.
  static HttpReply never_reading() {
    HttpReply reply;
    reply.stalled = true;
    return reply;
  }
  // 200 with `bytes` body bytes, written until they are out or the client leaves.
  static HttpReply flood(size_t bytes) {
    HttpReply reply;
    reply.flood_bytes = bytes;
    return reply;
  }
  HttpReply& with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

struct HttpRecord {
  std::string request_line;  // without its CRLF
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value under the name, compared without case; "" when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

class HttpTestPeer {
 public:
  enum class Mode { kPlain, kTls, kTlsUntrusted };

  explicit HttpTestPeer(Mode mode = Mode::kTls);
  ~HttpTestPeer();
  HttpTestPeer(const HttpTestPeer&) = delete;
  HttpTestPeer& operator=(const HttpTestPeer&) = delete;

  uint16_t port() const { return port_; }
  // Queued replies are used in order; a request finding none gets 500 "No Reply".
  void enqueue(HttpReply reply);
  std::vector<HttpRecord> requests() const;
  // True once `count` requests were recorded; false when the time ran out first.
  bool wait_for_requests(size_t count, std::chrono::milliseconds limit) const;
  int accepted() const { return accepted_.load(); }
  int failed_handshakes() const { return failed_handshakes_.load(); }
  int stalled() const { return stalled_.load(); }
  // Connections the client closed while the peer was silent or stalled.
  int abandoned() const { return abandoned_.load(); }
  // Body bytes of flood replies that the client accepted before it left.
  size_t flood_bytes_written() const { return flood_written_.load(); }

 private:
  class Connection;
  void run();
  void serve(Connection& connection);
  // Holds the connection until the client closes it or the peer stops.
  void hold(Connection& connection, bool reading);

  Mode mode_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  TestLeaf leaf_;
  std::atomic<bool> running_{true};
  std::atomic<int> accepted_{0};
  std::atomic<int> failed_handshakes_{0};
  std::atomic<int> stalled_{0};
  std::atomic<int> abandoned_{0};
  std::atomic<size_t> flood_written_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::deque<HttpReply> replies_;
  std::vector<HttpRecord> requests_;
  std::thread thread_;
};

}  // namespace testing
}  // namespace kelto
