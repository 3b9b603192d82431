#include "platform/url_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/loopback_peer.h"
#include "testing/rest_test_server.h"
#include "testing/returns_within.h"

namespace plat {
namespace {

using quorvix::test::LoopbackPeer;
using quorvix::test::PeerLink;
using quorvix::testing::RestTestServer;
using Counts = std::vector<std::pair<int64_t, int64_t>>;

constexpr auto kBound = std::chrono::seconds(20);
// How long a completion waits for its host's lock: short, so a removal that waits for the
// completion ends the test soon.
constexpr auto kHostWait = std::chrono::seconds(2);

// What an observer heard and on which threads. Waits are bounded, so a call that never comes fails.
class Heard {
 public:
  void record(int64_t expected, int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.emplace_back(expected, now);
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
  }
  URLSessionTask::Progress recorder() {
    return [this](int64_t expected, int64_t now) { record(expected, now); };
  }
  bool waitFor(size_t calls) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kBound, [&] { return counts_.size() >= calls; });
  }
  Counts counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  Counts counts_;
  std::vector<std::thread::id> threads_;
};

// A task runs from the moment it is made, so its caller may add an observer only after the
// transfer ended: the observer still hears where the counter stands, once, from the session's
// thread.
TEST(URLSessionTaskTest, AnObserverAddedAfterTheTransferEndedHearsTheFinalCount) {
  RestTestServer server;
  ASSERT_TRUE(server.start());
  const std::string body(50000, 'a');
  server.enqueue("/files/a.bin", 200, body);
  server.enqueue("/quorvix/logger/chatfiles", 200, "{}");
  auto session = URLSession::create(URLSessionConfiguration{});

  struct Case {
    const char* name;
    URLRequest request;
    bool download;
    bool observeSent;
  };
  URLRequest get;
  get.url = server.baseUrl() + "/files/a.bin";
  URLRequest post;
  post.url = server.baseUrl() + "/quorvix/logger/chatfiles";
  post.method = "POST";
  post.headers = {{"Content-Type", "application/octet-stream"}};
  post.body = body;
  const Case cases[] = {{"download", get, true, false}, {"upload", post, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<long> ended;
    auto completion = [&ended](const URLResult& result) { ended.set_value(result.status); };
    auto task = c.download ? session->downloadTask(c.request, completion) : session->dataTask(c.request, completion);
    auto status = ended.get_future();
    ASSERT_EQ(std::future_status::ready, status.wait_for(std::chrono::seconds(60)));
    EXPECT_EQ(200, status.get());
    Heard heard;
    if (c.observeSent) {
      task->observeSent(heard.recorder());
    } else {
      task->observeReceived(heard.recorder());
    }
    ASSERT_TRUE(heard.waitFor(1));
    // Once removed, nothing more comes: what was heard by then is all.
    task->removeObservers();
    EXPECT_EQ((Counts{{50000, 50000}}), heard.counts());
    EXPECT_NE(std::this_thread::get_id(), heard.threads().at(0));
  }
}

// Objects a deadlocked thread still uses; kept for the rest of the process.
void leaveBehind(std::vector<std::shared_ptr<void>> objects) {
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  kept->insert(kept->end(), objects.begin(), objects.end());
}

enum class LateObserver { WaitsForTheAddingCall, RemovesTheObservers };

struct LateObserverCase {
  const char* name;
  bool held;  // the transfer still runs, its counter at 0 of an unknown size
  LateObserver observer;
  Counts heard;
};

// One round: a transfer, then an observer added on a thread of its own once the counter moved.
// `stuck` tells that the adding call or the observer never returned.
void lateObserverRound(const LateObserverCase& c, RestTestServer& server, const LoopbackPeer& holder,
                       const std::shared_ptr<URLSession>& session, bool& stuck) {
  URLRequest request;
  if (c.held) {
    request.url = "http://127.0.0.1:" + std::to_string(holder.port()) + "/files/held";
  } else {
    server.enqueue("/files/a.bin", 200, std::string(50000, 'a'));
    request.url = server.baseUrl() + "/files/a.bin";
  }
  auto ended = std::make_shared<std::promise<long>>();
  std::future<long> status = ended->get_future();
  std::shared_ptr<URLSessionTask> task =
      session->downloadTask(request, [ended](const URLResult& result) { ended->set_value(result.status); });
  if (c.held) {
    // A first observer shows the counter moved; the one under test comes after.
    auto moved = std::make_shared<std::promise<void>>();
    auto first = std::make_shared<std::once_flag>();
    std::future<void> movedNow = moved->get_future();
    task->observeReceived([moved, first](int64_t, int64_t) { std::call_once(*first, [&] { moved->set_value(); }); });
    ASSERT_EQ(std::future_status::ready, movedNow.wait_for(kBound));
  } else {
    ASSERT_EQ(std::future_status::ready, status.wait_for(std::chrono::seconds(60)));
    ASSERT_EQ(200, status.get());
  }

  auto heard = std::make_shared<Heard>();
  auto added = std::make_shared<std::promise<void>>();
  std::shared_future<void> addingReturned = added->get_future().share();
  auto waitedForTheAdder = std::make_shared<std::atomic<bool>>(true);
  URLSessionTask* raw = task.get();
  auto observer = [c, heard, addingReturned, waitedForTheAdder, raw](int64_t expected, int64_t now) {
    if (c.observer == LateObserver::WaitsForTheAddingCall) {
      if (addingReturned.wait_for(std::chrono::seconds(5)) != std::future_status::ready) *waitedForTheAdder = false;
    } else {
      raw->removeObservers();
    }
    heard->record(expected, now);
  };
  auto adder = std::make_shared<std::thread::id>();
  const bool returned = quorvix::testing::returnsWithin([adder, raw, observer, added] {
    *adder = std::this_thread::get_id();
    raw->observeReceived(observer);
    added->set_value();
  }, kBound);
  if (!returned || !heard->waitFor(1)) {
    stuck = true;
    leaveBehind({session, task, heard});
    FAIL() << (returned ? "the observer was never called" : "adding the observer did not return");
  }
  if (c.held) {
    task->cancel();
    ASSERT_EQ(std::future_status::ready, status.wait_for(kBound));
    EXPECT_EQ(0, status.get());
  }
  task->removeObservers();
  EXPECT_EQ(c.heard, heard->counts());
  EXPECT_TRUE(*waitedForTheAdder) << "the observer ran inside the call that added it";
  EXPECT_NE(*adder, heard->threads().at(0));
}

int failures() { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); }

// A late observer is called from the session's thread, never inside the call that adds it and
// never under a lock of the task: so one that waits until the adding call has returned, or one
// that removes its task's observers, returns, and the session goes on. Late means after the
// transfer ended, or while it is held open after its counter moved. Each case runs 100 times;
// every wait is bounded, so a deadlock fails the case instead of hanging the test.
TEST(URLSessionTaskTest, ALateObserverMayWaitForTheCallThatAddedItOrRemoveTheObservers) {
  RestTestServer server;
  ASSERT_TRUE(server.start());
  // Reads the request and answers nothing until the client goes.
  LoopbackPeer holder([](PeerLink& link) {
    link.readSome(10000);
    link.waitClosed(60000);
  });
  ASSERT_TRUE(holder.start());
  const LateObserverCase cases[] = {
      {"after the end, waits for the adding call", false, LateObserver::WaitsForTheAddingCall, {{50000, 50000}}},
      {"after the end, removes the observers", false, LateObserver::RemovesTheObservers, {{50000, 50000}}},
      {"held, waits for the adding call", true, LateObserver::WaitsForTheAddingCall, {{0, 0}}},
      {"held, removes the observers", true, LateObserver::RemovesTheObservers, {{0, 0}}},
  };
  for (const LateObserverCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = URLSession::create(URLSessionConfiguration{});
    const int before = failures();
    for (int round = 0; round < 100 && failures() == before; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      bool stuck = false;
      lateObserverRound(c, server, holder, session, stuck);
      if (stuck) break;
    }
  }
}

// What a completion saw, shared with the session's thread so a test that gave up early leaves
// nothing dangling behind.
struct Ended : std::enable_shared_from_this<Ended> {
  std::promise<long> status;
  std::future<long> future = status.get_future();
  URLSession::Completion completion() {
    return [self = shared_from_this()](const URLResult& result) { self->status.set_value(result.status); };
  }
  bool within(std::chrono::seconds bound) { return future.wait_for(bound) == std::future_status::ready; }
};

// A download of 50,000 bytes from the REST peer, run to its end, so its received counter moved
// before any observer comes; null (after a failure) when it did not end with 200.
std::shared_ptr<URLSessionTask> endedDownload(RestTestServer& server, URLSession& session) {
  server.enqueue("/files/a.bin", 200, std::string(50000, 'a'));
  URLRequest request;
  request.url = server.baseUrl() + "/files/a.bin";
  auto ended = std::make_shared<Ended>();
  std::shared_ptr<URLSessionTask> task = session.downloadTask(request, ended->completion());
  if (!ended->within(std::chrono::seconds(60))) {
    ADD_FAILURE() << "the download did not end";
    return nullptr;
  }
  const long status = ended->future.get();
  if (status != 200) {
    ADD_FAILURE() << "the download ended with " << status;
    return nullptr;
  }
  return task;
}

// A session with a task whose download of 50,000 bytes ran to its end.
class URLSessionEndedTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    task = endedDownload(server, *session);
    ASSERT_TRUE(task);
  }

  RestTestServer server;
  std::shared_ptr<URLSession> session = URLSession::create(URLSessionConfiguration{});
  std::shared_ptr<URLSessionTask> task;
};

// A host that drops finished tasks from its table under one lock of its own: while task B's
// completion waits for that lock, the host, holding it, adds an observer to task A, whose counter
// already moved, and removes it again. Removing waits for no other task's work, so B's completion
// gets the lock; the count A's removed observer was owed is dropped, not paid later.
TEST_F(URLSessionEndedTaskTest, RemovingObserversDoesNotWaitForAnotherTasksCompletion) {
  server.enqueue("/files/b.bin", 200, "b");
  server.enqueue("/files/c.bin", 200, "c");
  std::shared_ptr<URLSessionTask> taskA = task;

  // The host's lock over its table, held by the host from here on.
  struct Host {
    std::mutex mutex;
    std::condition_variable released;
    bool tableHeld = true;
    std::promise<void> entered;
    std::promise<bool> tookTheLock;
  };
  auto host = std::make_shared<Host>();
  std::future<void> entered = host->entered.get_future();
  std::future<bool> tookTheLock = host->tookTheLock.get_future();
  URLRequest request;
  request.url = server.baseUrl() + "/files/b.bin";
  std::shared_ptr<URLSessionTask> taskB = session->dataTask(request, [host](const URLResult&) {
    host->entered.set_value();
    std::unique_lock<std::mutex> lock(host->mutex);
    const bool took = host->released.wait_for(lock, kHostWait, [&host] { return !host->tableHeld; });
    if (took) host->tableHeld = true;
    host->tookTheLock.set_value(took);
  });
  ASSERT_EQ(std::future_status::ready, entered.wait_for(kBound));

  auto heard = std::make_shared<Heard>();
  const auto start = std::chrono::steady_clock::now();
  taskA->observeReceived(heard->recorder());
  taskA->removeObservers();
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    host->tableHeld = false;
  }
  host->released.notify_all();
  ASSERT_EQ(std::future_status::ready, tookTheLock.wait_for(kBound));
  EXPECT_TRUE(tookTheLock.get()) << "removing the observer waited for B's completion";
  EXPECT_LT(waited, std::chrono::milliseconds(kHostWait).count()) << "ms spent removing the observer";

  // A later task's completion comes after the session's thread turned to A's owed count.
  request.url = server.baseUrl() + "/files/c.bin";
  auto c = std::make_shared<Ended>();
  std::shared_ptr<URLSessionTask> taskC = session->dataTask(request, c->completion());
  ASSERT_TRUE(c->within(kBound));
  EXPECT_EQ(200, c->future.get());
  EXPECT_TRUE(heard->counts().empty());
}

// Removing off the session's thread lets a call of the task's observer that is in progress end
// first: once it returns, the caller may free what the observer uses.
TEST_F(URLSessionEndedTaskTest, RemovingObserversLetsACallInProgressEndFirst) {
  struct Call {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> returned{false};
  };
  auto call = std::make_shared<Call>();
  std::future<void> entered = call->entered.get_future();
  task->observeReceived([call](int64_t, int64_t) {
    call->entered.set_value();
    call->released.wait_for(kBound);
    call->returned = true;
  });
  ASSERT_EQ(std::future_status::ready, entered.wait_for(kBound));
  std::future<bool> removed = std::async(std::launch::async, [task = task, call] {
    task->removeObservers();
    return call->returned.load();
  });
  // The call holds on: removing does not return meanwhile.
  EXPECT_EQ(std::future_status::timeout, removed.wait_for(std::chrono::milliseconds(300)));
  call->release.set_value();
  ASSERT_EQ(std::future_status::ready, removed.wait_for(kBound));
  EXPECT_TRUE(removed.get()) << "removing returned while the observer's call was in progress";
}

// The last observer calls before a completion go on while calls add observers: one added just
// before the completion runs (here from the call made last, on a counter already passed) still
// hears the latest count, and before the completion. The late observer that starts it is paid
// just before the cancelled task ends; rounds make sure of that order at least once.
TEST(URLSessionTaskTest, AnObserverAddedJustBeforeTheCompletionHearsTheLatestCountFirst) {
  // Reads each request, tells so, and answers nothing until the client goes.
  struct Requests {
    std::mutex mutex;
    std::condition_variable cv;
    int read = 0;
    bool waitFor(int count) {
      std::unique_lock<std::mutex> lock(mutex);
      return cv.wait_for(lock, kBound, [&] { return read >= count; });
    }
  };
  auto requests = std::make_shared<Requests>();
  LoopbackPeer holder([requests](PeerLink& link) {
    if (!link.readSome(10000).empty()) {
      std::lock_guard<std::mutex> lock(requests->mutex);
      ++requests->read;
      requests->cv.notify_all();
    }
    link.waitClosed(60000);
  });
  ASSERT_TRUE(holder.start());
  auto session = URLSession::create(URLSessionConfiguration{});
  URLRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(holder.port()) + "/files/held";
  const int before = failures();
  for (int round = 0; round < 20 && failures() == before; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    struct Events {
      std::mutex mutex;
      std::vector<std::string> lines;
      std::promise<void> completed;
      void add(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
      }
    };
    auto events = std::make_shared<Events>();
    std::future<void> completed = events->completed.get_future();
    std::shared_ptr<URLSessionTask> task = session->dataTask(request, [events](const URLResult& result) {
      events->add("completion " + std::to_string(result.error ? result.error->code : 0));
      events->completed.set_value();
    });
    URLSessionTask* raw = task.get();
    auto moved = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    std::future<void> movedNow = moved->get_future();
    raw->observeReceived([moved, once](int64_t, int64_t) { std::call_once(*once, [&] { moved->set_value(); }); });
    ASSERT_EQ(std::future_status::ready, movedNow.wait_for(kBound));
    ASSERT_TRUE(requests->waitFor(round + 1));
    // The transfer waits for its answer. A late observer cancels the task and hands over to
    // another, which adds an observer of the sent counter just before the completion.
    auto last = [events](int64_t expected, int64_t now) {
      events->add("sent " + std::to_string(expected) + " " + std::to_string(now));
    };
    auto handsOver = [raw, last](int64_t, int64_t) { raw->observeSent(last); };
    raw->observeReceived([raw, handsOver](int64_t, int64_t) {
      raw->cancel();
      raw->observeReceived(handsOver);
    });
    ASSERT_EQ(std::future_status::ready, completed.wait_for(kBound));
    task->removeObservers();
    std::lock_guard<std::mutex> lock(events->mutex);
    EXPECT_EQ((std::vector<std::string>{"sent 0 0", "completion " + std::to_string(kURLErrorCancelled)}),
              events->lines);
  }
}


// A task made suspended sends nothing until resumed, so an observer added before heard every count,
// the final one before the completion; cancelled instead, it ends with its completion and no request.
TEST(URLSessionTaskTest, ASuspendedTaskStartsOnResumeOrEndsOnCancelWithoutARequest) {
  RestTestServer server;
  ASSERT_TRUE(server.start());
  server.enqueue("/files/a.bin", 200, std::string(50000, 'a'));
  auto session = URLSession::create(URLSessionConfiguration{});
  URLRequest request;
  request.url = server.baseUrl() + "/files/a.bin";

  struct Events {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(line);
    }
  };
  auto events = std::make_shared<Events>();
  auto ended = std::make_shared<Ended>();
  std::shared_ptr<URLSessionTask> task = session->downloadTask(
      request,
      [events, done = ended->completion()](const URLResult& result) {
        events->add("completion " + std::to_string(result.status));
        done(result);
      },
      URLSession::Start::Suspended);
  task->observeReceived([events](int64_t expected, int64_t now) {
    events->add("received " + std::to_string(expected) + " " + std::to_string(now));
  });
  task->resume();
  task->resume();
  ASSERT_TRUE(ended->within(kBound));
  task->removeObservers();
  {
    std::lock_guard<std::mutex> lock(events->mutex);
    ASSERT_GE(events->lines.size(), 2u);
    EXPECT_EQ((std::vector<std::string>{"received 50000 50000", "completion 200"}),
              std::vector<std::string>(events->lines.end() - 2, events->lines.end()));
  }

  auto cancelled = std::make_shared<std::promise<int>>();
  std::future<int> code = cancelled->get_future();
  std::shared_ptr<URLSessionTask> never = session->dataTask(
      request, [cancelled](const URLResult& result) { cancelled->set_value(result.error ? result.error->code : 0); },
      URLSession::Start::Suspended);
  never->cancel();
  ASSERT_EQ(std::future_status::ready, code.wait_for(kBound));
  EXPECT_EQ(kURLErrorCancelled, code.get());
  EXPECT_EQ(1u, server.received().size());
}

// With transfers finished on start, the call that hands a task over returns after its completion:
// an observer added before that call hears the final count before the completion, one added after
// it hears the count only after the completion, whichever way the task started.
TEST(URLSessionTaskTest, TransfersFinishedOnStartLeaveAnObserverAddedAfterTheStartBehindTheCompletion) {
  RestTestServer server;
  ASSERT_TRUE(server.start());
  auto session = URLSession::create(URLSessionConfiguration{});
  URLRequest request;
  request.url = server.baseUrl() + "/files/a.bin";
  request.timeoutSeconds = 5;
  struct FinishOnStart {
    FinishOnStart() { URLSession::setFinishTransfersOnStart(true); }
    ~FinishOnStart() { URLSession::setFinishTransfersOnStart(false); }
  } finishOnStart;

  struct Case {
    const char* name;
    URLSession::Start start;
    bool observeFirst;  // observed before the start (only a suspended task can be)
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"observed, then resumed", URLSession::Start::Suspended, true, {"received 50000 50000", "completion 200"}},
      {"resumed, then observed", URLSession::Start::Suspended, false, {"completion 200", "received 50000 50000"}},
      {"started at once, then observed", URLSession::Start::Now, false, {"completion 200", "received 50000 50000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue("/files/a.bin", 200, std::string(50000, 'a'));
    struct Lines {
      std::mutex mutex;
      std::condition_variable cv;
      std::vector<std::string> lines;
      bool completed = false;
    };
    auto told = std::make_shared<Lines>();
    auto add = [told](const std::string& line, bool completion) {
      std::lock_guard<std::mutex> lock(told->mutex);
      told->lines.push_back(line);
      told->completed = told->completed || completion;
      told->cv.notify_all();
    };
    auto observer = [add](int64_t expected, int64_t now) {
      add("received " + std::to_string(expected) + " " + std::to_string(now), false);
    };
    std::shared_ptr<URLSessionTask> task = session->downloadTask(
        request, [add](const URLResult& result) { add("completion " + std::to_string(result.status), true); },
        c.start);
    {
      // Made at once, the task has already run to its end.
      std::lock_guard<std::mutex> lock(told->mutex);
      EXPECT_EQ(c.start == URLSession::Start::Now, told->completed);
    }
    if (c.observeFirst) task->observeReceived(observer);
    task->resume();
    {
      std::lock_guard<std::mutex> lock(told->mutex);
      EXPECT_TRUE(told->completed) << "resume() returned before the completion";
    }
    if (!c.observeFirst) task->observeReceived(observer);
    std::unique_lock<std::mutex> lock(told->mutex);
    ASSERT_TRUE(told->cv.wait_for(lock, kBound, [&] { return told->lines.size() >= 2; }));
    // An observer there from the start hears the earlier counts too.
    EXPECT_EQ(c.lines, std::vector<std::string>(told->lines.end() - 2, told->lines.end()));
    lock.unlock();
    task->removeObservers();
  }
}

// An observer that adds a new observer of its task on each call is called once per round of the
// session's thread, which goes on with other tasks between rounds: another task's download
// completes while the observer keeps adding.
TEST_F(URLSessionEndedTaskTest, AnObserverThatAddsAnObserverOnEachCallLeavesTheThreadToOtherTasks) {
  std::shared_ptr<URLSessionTask> adding = task;

  struct Calls {
    std::atomic<bool> stop{false};
    std::atomic<int> count{0};
    std::mutex mutex;
    Counts heard;  // the first few
    std::promise<void> first;
  };
  struct AddsAnother {
    URLSessionTask* task;
    std::shared_ptr<Calls> calls;
    void operator()(int64_t expected, int64_t now) const {
      if (calls->count++ < 3) {
        std::lock_guard<std::mutex> lock(calls->mutex);
        calls->heard.emplace_back(expected, now);
        if (calls->heard.size() == 1) calls->first.set_value();
      }
      if (!calls->stop) task->observeReceived(*this);
    }
  };
  auto calls = std::make_shared<Calls>();
  std::future<void> first = calls->first.get_future();
  adding->observeReceived(AddsAnother{adding.get(), calls});
  ASSERT_EQ(std::future_status::ready, first.wait_for(kBound));

  server.enqueue("/files/other.bin", 200, std::string(300000, 'o'));
  URLRequest request;
  request.url = server.baseUrl() + "/files/other.bin";
  auto other = std::make_shared<Ended>();
  std::shared_ptr<URLSessionTask> otherTask = session->downloadTask(request, other->completion());
  const bool completed = other->within(kBound);
  calls->stop = true;
  adding->removeObservers();
  ASSERT_TRUE(completed) << "the other download did not complete; the observer ran " << calls->count << " times";
  EXPECT_EQ(200, other->future.get());
  std::lock_guard<std::mutex> lock(calls->mutex);
  EXPECT_EQ((Counts{{50000, 50000}, {50000, 50000}, {50000, 50000}}), calls->heard);
}

}  // namespace
}  // namespace plat
