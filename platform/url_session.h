#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/url_error.h"

namespace plat {

struct URLRequest {
  std::string url;
  std::string method;  // empty: GET
  // Sent as given, in order; the transport adds no Content-Type of its own.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when non-empty
  double timeoutSeconds = 0;  // 0 or less: the session's request timeout
};

// How a task ended. `status` is the HTTP status, 0 when no response arrived.
struct URLResult {
  long status = 0;
  std::string body;      // data tasks: the response body
  std::string filePath;  // download tasks: the temporary file, removed once the completion returns
  std::optional<URLError> error;
};

struct URLSessionConfiguration {
  // Non-zero: every http and https request goes through the HTTP proxy on 127.0.0.1 at this port.
  uint16_t proxyPort = 0;
  double requestTimeoutSeconds = 120;
  // A data task whose answer grows beyond this fails with kURLErrorBadServerResponse.
  size_t maxResponseBytes = 4 * 1024 * 1024;
};

class URLSession;

// One transfer of a session. Its progress observers and completion run on the session's thread,
// never inside the call that adds or removes an observer.
class URLSessionTask {
 public:
  // (expected bytes, bytes so far); the expected count is 0 while unknown.
  using Progress = std::function<void(int64_t, int64_t)>;

  // Observers of the sent and received byte counters; each hears only changes, and one added after
  // its counter moved (even after the end) hears the latest count once, soon after it was added.
  // An observer may add or remove observers of its task. Replacing an observer does not wait for
  // a call of the old one in progress. The session's thread calls each counter's observer at most
  // once per round, so one added to a counter whose observer this round already called waits for
  // the next round: observers that keep adding observers never hold the thread from other tasks.
  void observeSent(Progress progress);
  void observeReceived(Progress progress);
  // Stops both observers; no call is made after it returns, and a count still owed to them is
  // dropped. Off the session's thread it first lets a call of this task's observer already in
  // progress end (and waits for nothing else), so an observer must not wait for the thread that
  // removes it. An observer added before the completion runs hears the latest count before it,
  // unless it was added to a counter whose observer the last round before the completion already
  // called; one added before the task started hears every count.
  void removeObservers();
  // Starts a task made suspended; nothing for one already started.
  void resume();
  // Ends the transfer; the completion runs once with kURLErrorCancelled unless it already ran. A
  // suspended task ends without sending anything.
  void cancel();

  struct State;
  URLSessionTask(std::shared_ptr<URLSession> session, std::shared_ptr<State> state);

 private:
  void observe(bool sent, Progress progress);

  std::shared_ptr<URLSession> session_;  // keeps a session that was let go running until its tasks end
  std::shared_ptr<State> state_;
};

// A URL session over one curl multi handle driven by a thread of its own. Connections stay in
// the handle's pool, so requests to one host reuse them. Every transfer verifies the peer and
// its host name against TrustStore; only http and https are spoken and proxies of the
// environment are ignored. A session lives while its owner or any of its tasks holds it; its
// end cancels what still runs.
class URLSession : public std::enable_shared_from_this<URLSession> {
 public:
  using Completion = std::function<void(const URLResult&)>;

  static std::shared_ptr<URLSession> create(const URLSessionConfiguration& configuration);
  ~URLSession();
  URLSession(const URLSession&) = delete;
  URLSession& operator=(const URLSession&) = delete;

  const URLSessionConfiguration& configuration() const { return configuration_; }

  // Suspended: the task starts on resume(), so observers added before it hear every count; one
  // neither resumed nor cancelled sends nothing and never completes.
  enum class Start { Now, Suspended };

  std::shared_ptr<URLSessionTask> dataTask(URLRequest request, Completion completion, Start start = Start::Now);
  // The answer goes to a temporary file whose path the completion receives.
  std::shared_ptr<URLSessionTask> downloadTask(URLRequest request, Completion completion,
                                               Start start = Start::Now);
  // A data transfer run to its end on the calling thread, for a caller that would only wait for a
  // task: no hand-over to the session's thread and back. Its connections stay in a pool of the
  // session (apart from the tasks' pool), so one thread's requests to a host reuse them.
  URLResult perform(URLRequest request);

  // For tests, process-wide: while on, a task handed to its session (made with Start::Now, or
  // resumed) is run to its end before that call returns, its completion included, as on a host that
  // holds the caller up until the transfer ended. The wait is bounded by the request's timeout and
  // 10 s more; a task handed over on the session's own thread is not waited for.
  static void setFinishTransfersOnStart(bool on);

  struct Engine;

 private:
  friend class URLSessionTask;
  explicit URLSession(const URLSessionConfiguration& configuration);
  std::shared_ptr<URLSessionTask> makeTask(URLRequest request, Completion completion, bool download, Start start);

  URLSessionConfiguration configuration_;
  std::shared_ptr<Engine> engine_;
};

}  // namespace plat
