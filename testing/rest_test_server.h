// Loopback REST peer for the core's REST calls: an HTTP/1.1 server on 127.0.0.1 with an
// ephemeral port, plain or over TLS with the shared test server certificate, that answers
// from per-path scripts and records every request it receives.
#ifndef QX_TESTING_REST_TEST_SERVER_H
#define QX_TESTING_REST_TEST_SERVER_H

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorvix {
namespace test {
struct TestCertificates;
}
namespace testing {

class RestTestServer {
 public:
  // One scripted answer: status, body and how long to wait before answering.
  struct Answer {
    int status = 200;
    std::string body;
    int delayMs = 0;
  };

  // One part of a multipart form body.
  struct Part {
    std::string name;
    std::string fileName;
    std::string contentType;
    std::string content;
  };

  // What the peer received, as it arrived: the method, the request target as sent
  // (percent escapes kept), every header in order and the body (for a multipart form,
  // its parts in place of the body). A target in absolute form (through an HTTP proxy) is
  // served, and recorded in rawPath, by its path and query.
  struct Received {
    std::string method;
    std::string rawPath;
    std::string absoluteTarget;  // the target as sent when it was in absolute form, else ""
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::vector<Part> parts;
    int clientPort = 0;  // the client's side of the connection that carried it

    // Value of the first header with that name (case-insensitive); "" when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
  };

  enum class Mode { Http, Https };

  // In the TLS mode the certificates (the shared set when none) must outlive the peer.
  explicit RestTestServer(Mode mode = Mode::Http, const test::TestCertificates* certs = nullptr);
  ~RestTestServer();
  RestTestServer(const RestTestServer&) = delete;
  RestTestServer& operator=(const RestTestServer&) = delete;

  // How long start() waits for its listening thread to begin (long: it returns as soon as the thread runs,
  // and a crowded host can hold a new thread back for seconds), and how long a held thread waits for stop().
  static constexpr std::chrono::milliseconds kStartBound{60000};
  static constexpr std::chrono::milliseconds kHoldBound{60000};

  // Before start: serve many requests on one connection, as a real REST host does, instead of
  // closing each connection after its first answer.
  void setKeepAlive(bool keepAlive);
  // Binds 127.0.0.1 on an ephemeral port and serves on a thread of its own; waits at most `bound` for
  // that thread to begin. False when the bind failed or the thread did not begin in time; the server is
  // then ended by stop() or the destructor as any other.
  bool start(std::chrono::milliseconds bound = kStartBound);
  // Ends the server whatever state it reached: closes the listening socket (so a listening thread that
  // has not begun yet ends as soon as it runs), wakes held answers and joins the thread. The destructor
  // calls it.
  void stop();
  // Before start, for tests: the listening thread begins only once stop() has closed the listening
  // socket (or after kHoldBound), as the thread of a host stalled past start()'s bound may.
  void holdListeningThreadUntilStop();

  int port() const;
  // "http://127.0.0.1:PORT", or "https://127.0.0.1:PORT" in the TLS mode.
  std::string baseUrl() const;

  // Appends an answer to the queue of one raw path (for example "/org/app/token").
  // Served routes: POST /{org}/{app}/token, POST /{org}/{app}/users, GET /{org}/{app}/security,
  // GET /{org}/{app}/users/{u}/resources, DELETE /{org}/{app}/users/{u}/disconnect[/{res}],
  // GET of any path ending in /server.json (the server list), GET and PUT of
  // /{org}/{app}/users/{u} and of /{org}/{app}/users/{u}/notification[/...] (up to two
  // further segments), POST /{org}/{app}/push/report, and POST of the log routes
  // /quorvix/logger/chatfiles and /quorvix/logger/devicelogs, and GET /files/{name}.
  // A delay of kNeverAnswer holds the answer until the peer stops; one of kUntilReleased holds it
  // until releaseHeld() (or stop(), or at most kHoldBound).
  // A request on a route whose queue is empty is answered 500 "no scripted answer";
  // any other path or method is answered 404.
  static constexpr int kNeverAnswer = 3600 * 1000;
  static constexpr int kUntilReleased = -1;
  void enqueue(const std::string& rawPath, int status, const std::string& body, int delayMs = 0);
  void enqueue(const std::string& rawPath, const Answer& answer);
  // Lets every answer held by kUntilReleased whose request has arrived go out.
  void releaseHeld();
  // Drops the answers still queued for a raw path; its next request meets an empty queue.
  void dropQueued(const std::string& rawPath);

  std::vector<Received> received() const;
  std::size_t receivedCount() const;
  void clearReceived();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing
}  // namespace quorvix

#endif  // QX_TESTING_REST_TEST_SERVER_H
