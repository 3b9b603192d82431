/*
 * Checks how worker threads run, refuse, cancel and report posted tasks. Many tests park a worker
 * on an event so that later posts stay queued, act on that queue by cancelling, clearing or timing
 * out, and then release the worker. wait_for_all serves as the barrier after which results written
 * by tasks are read on the test's thread. Code -1 stands for a sync call that timed out, -2 for a
 * null callable and -7 for a worker that is not valid.
 */
#include "engine/utils/thread/base_worker.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/utils/lock/events.h"
#include "engine/utils/tools/clock.h"
#include "testing/engine/recording_log.h"
#include "tests/engine/worker/worker_test_support.h"

namespace kelto {
namespace base {
namespace {

using testing::ScopedWorkers;

// Queueing the inner call would block the one thread able to run it, so it has to run in place.
// The inner 41 becomes 42 only if the flag was set before the call returned; otherwise the result
// is -100. A null callable gives -2.
TEST(BaseWorkerTest, SyncCallOnTheWorkersOwnThreadRunsInline) {
  ScopedWorkers workers;
  auto a = workers.Make("A");
  int rc = a->sync_call(KL_FROM_HERE, [a] {
    bool inline_run = false;
    int inner = a->sync_call(KL_FROM_HERE, [&inline_run] {
      inline_run = true;
      return 41;
    });
    return inline_run ? inner + 1 : -100;
  });
  EXPECT_EQ(42, rc);
  EXPECT_EQ(-2, a->sync_call(KL_FROM_HERE, nullptr));
}

// A waits for B while B calls back into A, which would deadlock if A could not serve calls while
// waiting. So a2 runs first, inside A's wait, then b, then a1. The values follow the same path: 3
// * 10 + 1 = 31. The string needs no lock because each append happens while the other thread
// waits.
TEST(BaseWorkerTest, NestedCallsBetweenTwoWorkersCompleteThroughTheBacklog) {
  ScopedWorkers workers;
  auto a = workers.Make("A");
  auto b = workers.Make("B");
  std::string order;
  int rc = a->sync_call(KL_FROM_HERE, [a, b, &order] {
    int from_b = b->sync_call(KL_FROM_HERE, [a, &order] {
      // A waits for B here, so this call reaches A through its backlog.
      int from_a = a->sync_call(KL_FROM_HERE, [&order] {
        order += "a2";
        return 3;
      });
      order += "b";
      return from_a * 10;
    });
    order += "a1";
    return from_b + 1;
  });
  EXPECT_EQ(31, rc);
  EXPECT_EQ("a2ba1", order);
}

TEST(BaseWorkerTest, CancelSkipsOnlyQueuedTasksWithTheTag) {
  ScopedWorkers workers;
  auto w = workers.Make("W");
  utils::ManualResetEvent release;
  std::mutex mutex;
  std::vector<std::string> ran;
  auto note = [&](const std::string& what) {
    return [&, what] {
      std::lock_guard<std::mutex> lock(mutex);
      ran.push_back(what);
    };
  };
  // Keeps the worker busy so that the posts below are still queued when cancel runs.
  w->async_call(KL_FROM_HERE, [&release] { release.Wait(-1); });
  w->async_call(KL_FROM_HERE, note("tag5-early"), 5);
  w->async_call(KL_FROM_HERE, note("tag6"), 6);
  w->async_call(KL_FROM_HERE, note("tag5-early-2"), 5);
  // Affects the two tag 5 tasks already queued; the tag itself is not blocked, so the later post
  // with 5 runs.
  w->cancel(5);
  w->async_call(KL_FROM_HERE, note("tag5-late"), 5);
  release.Set();
  w->wait_for_all(KL_FROM_HERE);
  EXPECT_EQ((std::vector<std::string>{"tag6", "tag5-late"}), ran);
}

TEST(BaseWorkerTest, StoppedWorkerRefusesPostsAndSaysWhy) {
  kelto::testing::ScopedRecordingLog log;
  ScopedWorkers workers;
  auto w = workers.Make("W");
  w->stop();
  EXPECT_FALSE(w->isValid());
  EXPECT_EQ(-7, w->async_call(KL_FROM_HERE, [] {}));
  // The callable would return 0, so -7 can only mean that it was refused.
  EXPECT_EQ(-7, w->sync_call(KL_FROM_HERE, [] { return 0; }));
  EXPECT_TRUE(log.recorder().contains("[BW]: failed to post async task since not valid"));
  EXPECT_TRUE(log.recorder().contains("[BW]: failed to send sync task since not valid"));
}

TEST(BaseWorkerTest, LongTasksAreLoggedThreeTimesThenOnceSkipped) {
  kelto::testing::ScopedRecordingLog log;
  commons::ManualClock clock;
  // Replaces the clock before the worker exists and, by reverse destruction, stays in place until
  // the workers are gone. Each task moves the time by 60 ms, so durations are exact and nothing
  // sleeps.
  commons::ScopedClock scoped(&clock);
  ScopedWorkers workers;
  auto w = workers.Make("W");
  for (int i = 0; i < 5; ++i) {
    w->async_call(KL_FROM_HERE, [&clock] { clock.advance_ms(60); });
  }
  w->wait_for_all(KL_FROM_HERE);
  std::vector<std::string> lines;
  for (const std::string& text : log.recorder().texts(commons::kLogInfo)) {
    if (text.find("long time task") != std::string::npos || text.find("ignore to avoid") != std::string::npos) {
      lines.push_back(text);
    }
  }
  // Five long tasks give four lines: three full reports, one notice that further ones are ignored,
  // and nothing for the fifth. The first task was posted and picked up before the clock moved,
  // hence pickup 0 and execute 60.
  ASSERT_EQ(4u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("[BW]: (long time task) [ExternalThread --> W] base_worker_test.cc:"));
  EXPECT_NE(std::string::npos, lines[0].find("pickup time 0, execute time 60, overall time 60"));
  EXPECT_NE(std::string::npos, lines[3].find("[BW]: ... (ignore to avoid too many logs)"));
}

TEST(BaseWorkerTest, WorkerWithoutEngineIsNotValidAndMakesNoTimer) {
  // Covers two ways to lack an engine: a factory that has none, and no factory at all. Both leave
  // the worker not valid, and a post then gets the same -7 as on a stopped worker.
  commons::io_engine_factory empty;
  BaseWorker no_engine(&empty, "none", 1);
  EXPECT_FALSE(no_engine.isValid());
  EXPECT_EQ(nullptr, no_engine.createTimer([] {}, 10, false));
  BaseWorker no_factory(nullptr, "none", 1);
  EXPECT_FALSE(no_factory.isValid());
  EXPECT_EQ(-7, no_factory.async_call(KL_FROM_HERE, [] {}));
}

TEST(BaseWorkerTest, TimerRunsOnTheWorker) {
  ScopedWorkers workers;
  auto w = workers.Make("W");
  utils::AutoResetEvent fired;
  std::unique_ptr<commons::timer_base> timer = w->createTimer([&fired] { fired.Set(); }, 1, false);
  ASSERT_NE(nullptr, timer);
  EXPECT_EQ(0, fired.Wait(10000));
  // Destroyed on the worker's thread, where its callback runs, so the two cannot overlap. It must
  // be gone before fired, which the callback refers to.
  w->sync_call(KL_FROM_HERE, [&timer] {
    timer.reset();
    return 0;
  });
}

TEST(BaseWorkerTest, StopFromTheWorkersOwnTaskEndsItsLoopWithoutJoiningItself) {
  auto w = std::make_shared<BaseWorker>(kelto::testing::EngineFactory(), "self-stop", 1);
  utils::ManualResetEvent after;
  utils::ManualResetEvent posted;
  // Held until both tasks below are queued: a stop that ran first would refuse the second post.
  w->async_call(KL_FROM_HERE, [&posted] { posted.Wait(10000); });
  w->async_call(KL_FROM_HERE, [w] { w->stop(); });
  w->async_call(KL_FROM_HERE, [&after] { after.Set(); });  // queued before the stop: still runs
  posted.Set();
  EXPECT_EQ(0, after.Wait(10000));
  // The stop was queued ahead of the task that set after, so it has already taken effect and this
  // post is refused.
  EXPECT_EQ(-7, w->async_call(KL_FROM_HERE, [] {}));
  w.reset();  // joins the ended thread
}

TEST(BaseWorkerTest, CallersThatGiveUpLeaveNothingForTheLateTask) {
  ScopedWorkers workers;
  auto slow = workers.Make("slow");
  auto caller = workers.Make("caller");
  utils::ManualResetEvent release;
  slow->async_call(KL_FROM_HERE, [&release] { release.Wait(-1); });
  // The worker is parked, so the 10 ms run out and the call gives -1 instead of 5. The callable
  // stays queued and runs after the release.
  EXPECT_EQ(-1, slow->sync_call(KL_FROM_HERE, [] { return 5; }, 10));
  // The same timeout with a worker's thread as the waiting caller; the inner -1 comes back as the
  // outer call's result.
  int from_worker = caller->sync_call(KL_FROM_HERE, [slow] { return slow->sync_call(KL_FROM_HERE, [] { return 6; }, 10); });
  EXPECT_EQ(-1, from_worker);
  release.Set();
  slow->wait_for_all(KL_FROM_HERE);  // the late tasks ran against state the callers left behind
  caller->wait_for_all(KL_FROM_HERE);
  // A new call must get its own 7, not a late 5 or 6 from the abandoned ones.
  EXPECT_EQ(7, slow->sync_call(KL_FROM_HERE, [] { return 7; }, 10000));
}

// The history and the dropped-task warning are formatted from the posted Locations when they are read.
TEST(BaseWorkerTest, HistoryShowsTheLastFivePostsOldestFirst) {
  ScopedWorkers workers;
  auto w = workers.Make("W");
  for (int line = 1; line <= 7; ++line) {
    ASSERT_EQ(0, w->async_call(utils::Location("dir/post.cc", line, "Post"), [] {}));
  }
  EXPECT_EQ(
      "[ExternalThread] dir/post.cc (3) \n[ExternalThread] dir/post.cc (4) \n[ExternalThread] dir/post.cc (5) \n"
      "[ExternalThread] dir/post.cc (6) \n[ExternalThread] dir/post.cc (7) \n",
      w->task_history_to_string());
  std::string from_worker;
  w->sync_call(KL_FROM_HERE, [w, &from_worker] {
    w->async_call(utils::Location("dir/inner.cc", 9, "Inner"), [] {});
    from_worker = w->task_history_to_string();
    return 0;
  });
  // The sync call's own Location and the post made from the worker's thread, named by that thread.
  EXPECT_NE(std::string::npos, from_worker.find("[ExternalThread] dir/post.cc (7) \n[ExternalThread] "));
  // The position found must be exactly the text's length from the end, which proves that the inner
  // post is the last entry.
  EXPECT_EQ(from_worker.size() - std::string("[W] dir/inner.cc (9) \n").size(), from_worker.rfind("[W] dir/inner.cc (9) \n"));
}

TEST(BaseWorkerTest, DroppedTaskWarnsWithWhereItWasPosted) {
  kelto::testing::ScopedRecordingLog log;
  ScopedWorkers workers;
  auto w = workers.Make("W");
  utils::ManualResetEvent started;
  utils::ManualResetEvent release;
  w->async_call(KL_FROM_HERE, [&started, &release] {
    started.Set();
    release.Wait(-1);
  });
  // The parked task must have left the queue before the clear, or it could be dropped too and the
  // count would not be 1.
  ASSERT_EQ(0, started.Wait(10000));
  w->async_call(utils::Location("dir/dropped.cc", 33, "Dropped"), [] {}, 4);
  // Tag 0 addresses the whole queue, so the task posted with tag 4 is dropped at once, where a
  // clear by a specific tag skips tasks in place. The warning's id is 0 all the same, so it is not
  // the tag.
  w->queue()->clear(0, false);
  release.Set();
  w->wait_for_all(KL_FROM_HERE);
  std::vector<std::string> warnings = log.recorder().texts(commons::kLogWarn);
  ASSERT_EQ(2u, warnings.size());
  EXPECT_NE(std::string::npos,
            warnings[0].find("async_queue_task: destroying UNEXECUTED task: id: 0, location: [ExternalThread] "
                             "dir/dropped.cc (33) "));
  EXPECT_NE(std::string::npos, warnings[1].find("[EAQ]: DROP 1 task(s) in do_clear() (W)"));
}

TEST(LocationTest, TextNamesThreadFileAndLine) {
  utils::Location location("dir/file.cc", 12, "Fn");
  EXPECT_EQ("[ExternalThread] dir/file.cc (12) ", location.toString());
  // Moving sets line and created of the source to -1, so an emptied Location can be told from a
  // real one.
  utils::Location moved(std::move(location));
  EXPECT_EQ(-1, location.line);
  EXPECT_EQ(-1, location.created);
  EXPECT_EQ(12, moved.line);
}

}  // namespace
}  // namespace base
}  // namespace kelto
