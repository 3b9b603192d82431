#include "src/qxtaskqueue.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/utils/qxlog.h"
#include "testing/manual_clock.h"

namespace quorvix {
namespace {

using namespace std::chrono_literals;

template <class F>
auto finished(F& future, std::chrono::seconds bound = 10s) {
  if (future.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "task did not run";
    std::abort();
  }
  return future.get();
}

// A gate a task blocks on until the test opens it.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  void wait() const {
    if (opened.wait_for(10s) != std::future_status::ready) std::abort();
  }
};

TEST(QXTaskQueueTest, OneWorkerRunsTasksInPostingOrder) {
  std::vector<int> order;
  std::promise<void> done;
  QXTaskQueue queue(1, "Serial");
  for (int i = 0; i < 100; ++i) queue.addTask([&order, i] { order.push_back(i); });
  queue.addTask([&] { done.set_value(); });
  auto f = done.get_future();
  finished(f);
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

// Counts copies of a task's captures; moves are free.
struct CopyCounter {
  explicit CopyCounter(std::atomic<int>* c) : copies(c) {}
  CopyCounter(const CopyCounter& other) : copies(other.copies) { ++*copies; }
  CopyCounter(CopyCounter&& other) noexcept = default;
  std::atomic<int>* copies;
};

TEST(QXTaskQueueTest, ATaskIsRunWithoutCopyingItsCapturesAndReleasedBeforeTheNext) {
  std::atomic<int> copies{0};
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  std::promise<bool> releasedBeforeNext;
  std::promise<int> ran;
  QXTaskQueue queue(1, "NoCopy");
  queue.addTask([counter = CopyCounter(&copies), held = std::move(held), &ran] {
    (void)counter;
    ran.set_value(*held);
  });
  queue.addTask([&] { releasedBeforeNext.set_value(watch.expired()); });
  auto r = ran.get_future();
  auto f = releasedBeforeNext.get_future();
  EXPECT_EQ(finished(r), 7);
  EXPECT_TRUE(finished(f));
  EXPECT_EQ(copies.load(), 0);
}

TEST(QXTaskQueueTest, MaximumBelowOneBehavesAsOne) {
  for (int maximum : {0, -3}) {
    SCOPED_TRACE(maximum);
    Gate gate;
    std::promise<std::thread::id> first, second;
    std::atomic<bool> firstDone{false};
    QXTaskQueue queue(maximum, "");
    queue.addTask([&] {
      first.set_value(std::this_thread::get_id());
      gate.wait();
      firstDone = true;
    });
    queue.addTask([&] {
      EXPECT_TRUE(firstDone);  // never alongside the first
      second.set_value(std::this_thread::get_id());
    });
    auto f1 = first.get_future();
    auto id1 = finished(f1);
    auto f2 = second.get_future();
    gate.open.set_value();
    EXPECT_EQ(finished(f2), id1);
  }
}

TEST(QXTaskQueueTest, TwoWorkersDispatchToNewerWorkerOnATie) {
  Gate gateA, gateB;
  std::promise<std::thread::id> a, b, third;
  QXTaskQueue queue(2, "Pool");  // declared last: joined before what its tasks use goes away
  queue.addTask([&] {
    a.set_value(std::this_thread::get_id());
    gateA.wait();
  });
  auto fa = a.get_future();
  auto idA = finished(fa);  // A is busy
  queue.addTask([&] {
    b.set_value(std::this_thread::get_id());
    gateB.wait();
  });
  auto fb = b.get_future();
  auto idB = finished(fb);  // B was created because A had a task
  EXPECT_NE(idA, idB);
  queue.addTask([&] { third.set_value(std::this_thread::get_id()); });  // both have 1 task: tie
  auto f3 = third.get_future();
  gateB.open.set_value();  // A stays blocked: the third task can only run if it went to B
  EXPECT_EQ(finished(f3), idB);
  gateA.open.set_value();
}

TEST(QXTaskQueueTest, ClearTaskWaitsForRunningTaskAndDropsTheRest) {
  Gate gate;
  std::promise<void> started;
  std::atomic<bool> runningFinished{false};
  std::atomic<int> laterRan{0};
  QXTaskQueue queue(1, "Clear");
  std::atomic<bool> clearCalled{false};
  queue.addTask([&] {
    started.set_value();
    gate.wait();
    runningFinished = true;
  });
  queue.addTask([&] { ++laterRan; });
  queue.addTask([&] { ++laterRan; });
  auto fs = started.get_future();
  finished(fs);

  QXTaskQueue::QXTaskQueueThread* worker = queue.getThread();  // the one worker, busy: no new one is made
  auto clearing = std::async(std::launch::async, [&] {
    clearCalled = true;
    queue.clearTask();
    return runningFinished.load();
  });
  ASSERT_TRUE(test::eventually([&] { return clearCalled.load(); }));
  // The gate opens once the clear has dropped what waits behind the running task, not before.
  EXPECT_TRUE(test::eventually([&] { return worker->taskCount() == 1; }));
  gate.open.set_value();
  EXPECT_TRUE(finished(clearing));  // returned only after the running task ended

  std::promise<void> marker;
  queue.addTask([&] { marker.set_value(); });
  auto fm = marker.get_future();
  finished(fm);
  EXPECT_EQ(laterRan, 0);
}

TEST(QXTaskQueueTest, ClearTaskWhileTheRunningTaskPostsToItsOwnQueue) {
  Gate gate;
  std::promise<void> started;
  std::promise<void> posted;
  QXTaskQueue queue(1, "ClearPost");
  queue.addTask([&] {
    started.set_value();
    gate.wait();
    queue.addTask([] {});  // like a receive turn posting its next turn
    posted.set_value();
  });
  auto fs = started.get_future();
  finished(fs);

  std::atomic<bool> clearCalled{false};
  auto clearing = std::async(std::launch::async, [&] {
    clearCalled = true;
    queue.clearTask();
  });
  ASSERT_TRUE(test::eventually([&] { return clearCalled.load(); }));
  gate.open.set_value();
  auto fp = posted.get_future();
  finished(fp);
  if (clearing.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "clearTask deadlocked with a task posting to its queue";
    std::abort();
  }
}

TEST(QXTaskQueueTest, DestroyDropsQueuedTasksAfterRunningOneFinishes) {
  auto* queue = new QXTaskQueue(1, "Doomed");
  Gate gate;
  std::promise<void> started;
  std::atomic<bool> runningFinished{false};
  std::atomic<bool> queuedRan{false};
  queue->addTask([&] {
    started.set_value();
    gate.wait();
    runningFinished = true;
  });
  queue->addTask([&] { queuedRan = true; });
  auto fs = started.get_future();
  finished(fs);
  std::atomic<bool> destroyCalled{false};
  // Freed only after its join, which waits for the gate.
  QXTaskQueue::QXTaskQueueThread* worker = queue->getThread();
  auto destroying = std::async(std::launch::async, [&] {
    destroyCalled = true;
    QXTaskQueue::destroy(queue);
    return runningFinished.load();
  });
  ASSERT_TRUE(test::eventually([&] { return destroyCalled.load(); }));
  // The gate opens once the destruction has dropped the queued task, not before.
  EXPECT_TRUE(test::eventually([&] { return worker->taskCount() == 0; }));
  gate.open.set_value();
  EXPECT_TRUE(finished(destroying));
  EXPECT_FALSE(queuedRan);
  QXTaskQueue::destroy(nullptr);  // ignored
}

TEST(QXTaskQueueTest, TaskMayDestroyItsOwnQueue) {
  auto* queue = new QXTaskQueue(1, "SelfDelete");
  std::promise<void> done;
  queue->addTask([queue, &done] {
    QXTaskQueue::destroy(queue);
    done.set_value();
  });
  auto f = done.get_future();
  finished(f);
}

class QXTaskQueueLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qxtaskqueue_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    QXLog::getInstance(0).setLogLevel(QXLog::QXLogLevelDebug);
    QXLog::getInstance(0).setLogPath(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Waits until the SDK log file holds a line containing `text`.
  bool logContains(const std::string& text) {
    return test::eventually([&] {
      std::ifstream in(dir_ + "/quorvix.log");
      std::string line;
      while (std::getline(in, line))
        if (line.find(text) != std::string::npos) return true;
      return false;
    });
  }

  std::string dir_;
};

TEST_F(QXTaskQueueLogTest, ThrowingTaskIsLoggedAndTheWorkerCarriesOn) {
  std::promise<std::thread::id> before, after;
  QXTaskQueue queue(1, "Thrower");
  queue.addTask([&] { before.set_value(std::this_thread::get_id()); });
  queue.addTask([] { throw std::runtime_error("boom"); });
  queue.addTask([] { throw 5; });
  queue.addTask([&] { after.set_value(std::this_thread::get_id()); });
  auto fb = before.get_future();
  auto fa = after.get_future();
  EXPECT_EQ(finished(fa), finished(fb));
  EXPECT_TRUE(logContains("task of queue \"Thrower\" threw an exception: boom"));
  EXPECT_TRUE(logContains("task of queue \"Thrower\" threw an unknown exception"));
}

std::string threadName() {
  std::ifstream in("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(QXTaskQueueTest, ThreadNamesAreCutToTheSystemLimit) {
  std::promise<std::string> longSeen, shortSeen;
  QXTaskQueue queue(1, "ConnectionTaskQueue");
  QXTaskQueue::QXTaskQueueThread shortName("LogingTaskQueue");
  queue.addTask([&] { longSeen.set_value(threadName()); });
  shortName.executeTask([&] { shortSeen.set_value(threadName()); });
  auto fl = longSeen.get_future();
  auto fs = shortSeen.get_future();
  EXPECT_EQ(finished(fl), "ConnectionTaskQ");
  EXPECT_EQ(finished(fs), "LogingTaskQueue");
  EXPECT_EQ(queue.name(), "ConnectionTaskQueue");
}

// ---- At exit ----

int threadsNamed(const std::string& name) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    count += comm == name ? 1 : 0;
  }
  return count;
}

// A thread's entry leaves the task list a moment after its routine returned.
bool threadGone(const std::string& name) { return test::eventually([&] { return threadsNamed(name) == 0; }); }

// Kept reachable for the leak check at the child's exit.
QXTaskQueue::QXTaskQueueThread* gExitWorker = nullptr;
QXTaskQueue::QXTaskQueueThread* gLateWorker = nullptr;
std::atomic<bool> gTaskInHandFinished{false};
std::atomic<bool> gQueuedTaskRan{false};

// Runs in a fresh process: main exits while a worker runs one task and holds another. The check is registered before
// the core's exit hook, so it runs after it, before static destruction.
void exitWithATaskInHand() {
  std::atexit([] {
    // The task in hand ended (the exit interrupt let it), the queued one never ran, the thread is gone.
    if (!gTaskInHandFinished || gQueuedTaskRan || !threadGone("ExitWorker")) _exit(3);
    // New work is refused: it joins nothing in the FIFO, where the queued task still sits.
    gExitWorker->executeTask([] { gQueuedTaskRan = true; });
    if (gExitWorker->taskCount() != 1) _exit(4);
    // A worker made after the stop, and never destroyed, runs nothing; its thread ends by itself.
    gLateWorker = new QXTaskQueue::QXTaskQueueThread("LateWorker");
    gLateWorker->executeTask([] { gQueuedTaskRan = true; });
    if (gLateWorker->taskCount() != 0 || !threadGone("LateWorker")) _exit(5);
  });
  auto* gate = new Gate();
  gExitWorker = new QXTaskQueue::QXTaskQueueThread("ExitWorker");
  gExitWorker->setExitInterrupt([gate] { gate->open.set_value(); });
  auto* started = new std::promise<void>();
  gExitWorker->executeTask([started, gate] {
    started->set_value();
    gate->wait();
    gTaskInHandFinished = true;
    delete gate;
  });
  gExitWorker->executeTask([] { gQueuedTaskRan = true; });
  started->get_future().wait();
  delete started;
  registerCoreExitHook();
  std::exit(0);
}

std::shared_ptr<test::ManualClock> gExitClock;
// Never destroyed: the thread left behind still waits on them while statics go.
std::mutex* gNeverMutex = new std::mutex();
std::condition_variable* gNever = new std::condition_variable();
// Never destroyed: its setter may still be inside it when the waiter goes on.
std::promise<void>* gReleased = new std::promise<void>();

// Runs in a fresh process: main exits while a worker is blocked in a task that never returns. The exit goes on once
// the stop's limit has passed on the clock, leaving that thread behind.
void exitWithATaskThatNeverEnds() {
  std::atexit([] {
    if (threadsNamed("StuckWorker") != 1) _exit(3);
    // Left behind, the worker holds up nobody after the stop: clearing or deleting it does not wait for its task.
    std::future<void> done = gReleased->get_future();
    std::thread([] {
      gExitWorker->clearTask();
      delete gExitWorker;
      gReleased->set_value();
    }).detach();
    if (done.wait_for(60s) != std::future_status::ready) _exit(7);
  });
  gExitClock = std::make_shared<test::ManualClock>(1000);
  QXClock::install(gExitClock);
  gExitWorker = new QXTaskQueue::QXTaskQueueThread("StuckWorker");
  auto* started = new std::promise<void>();
  gExitWorker->executeTask([started] {
    started->set_value();
    std::unique_lock<std::mutex> lock(*gNeverMutex);
    gNever->wait(lock, [] { return false; });
  });
  started->get_future().wait();
  delete started;
  std::thread([] {
    const int64_t limit = 1000 + kExitStopLimit.count();
    // Only the exit stop waits on this clock; anything shorter than its limit must not let it go.
    if (!gExitClock->waitForDeadline(limit)) _exit(5);
    gExitClock->advanceTo(limit - 1);
    if (threadsNamed("StuckWorker") != 1 || gExitClock->pending() != 1) _exit(6);
    gExitClock->advanceTo(limit);
  }).detach();
  registerCoreExitHook();
  std::exit(0);
}

std::atomic<int> gSavesRun{0};
// Never destroyed: the thread that opens it may still be inside the promise when the worker goes on.
Gate* gSaveGate = new Gate();

// Runs in a fresh process: main exits while a saving worker runs one task and holds two more. Saves must not be lost:
// the worker finishes what was queued before the stop, refuses what comes after, then ends.
void exitWithSavesQueued() {
  std::atexit([] {
    if (gSavesRun != 3 || !threadGone("SaveWorker")) _exit(3);
    gExitWorker->executeTask([] { gSavesRun += 10; });
    if (gExitWorker->taskCount() != 0 || gSavesRun != 3) _exit(4);
  });
  gExitWorker = new QXTaskQueue::QXTaskQueueThread("SaveWorker", QXTaskQueue::AtExit::kFinishQueued);
  auto* started = new std::promise<void>();
  gExitWorker->executeTask([started] {
    started->set_value();
    gSaveGate->wait();
    ++gSavesRun;
  });
  gExitWorker->executeTask([] { ++gSavesRun; });
  gExitWorker->executeTask([] { ++gSavesRun; });
  started->get_future().wait();
  delete started;
  registerCoreExitHook();
  // The task in hand goes on only once the stop has begun, so the two behind it are still queued then.
  std::thread([] {
    while (!coreThreadsStopping()) std::this_thread::yield();
    gSaveGate->open.set_value();
  }).detach();
  std::exit(0);
}

TEST(QXTaskQueueExitTest, AWorkerThatKeepsSavesFinishesWhatWasQueuedBeforeTheStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exitWithSavesQueued(), ::testing::ExitedWithCode(0), "");
}

TEST(QXTaskQueueExitTest, WorkersEndAfterTheTaskInHandBeforeStaticsGo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exitWithATaskInHand(), ::testing::ExitedWithCode(0), "");
}

TEST(QXTaskQueueExitTest, ATaskThatNeverEndsHoldsTheExitOnlyUpToTheLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exitWithATaskThatNeverEnds(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvix
