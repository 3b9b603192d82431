/*
 * Exercises the platform layer: work queues, clocks and timers, random bytes, and the files and
 * attributes of an app container. Queue tests run on real threads, so they collect results inside
 * items and read them only after a sync or a bounded wait. Timer tests step a manual clock by hand
 * and drain the queue after each step, which makes the timing exact without sleeping. Container
 * tests each get a fresh temporary directory, installed as a root that is shared by the whole
 * process.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/backup_exclusion.h"
#include "platform/clock.h"
#include "platform/container.h"
#include "platform/serial_queue.h"
#include "testing/thread_names.h"

namespace plat {
namespace {

// Waits (bounded) until every item queued before the call has run.
void drain(SerialQueue& queue) { queue.sync([] {}); }

TEST(SerialQueueTest, RunsInOrderUnderACutOsName) {
  SerialQueue queue("com.qxclient.ping.queue");
  EXPECT_EQ("com.qxclient.ping.queue", queue.label());
  // The OS name is the first 15 characters of the label, as a Linux thread name holds 15 and a
  // terminating zero; label() keeps the full text.
  EXPECT_EQ("com.qxclient.pi", queue.osName());
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) queue.async([&order, i] { order.push_back(i); });
  std::string label;
  bool current = false;
  // Queued behind the 100 items, this sync also ends the wait for them. That is why order needs no
  // lock and may be read right after it.
  queue.sync([&] {
    label = currentLabel();
    current = queue.isCurrent() && isCurrent(queue);
  });
  ASSERT_EQ(100u, order.size());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(i, order[i]);
  EXPECT_EQ("com.qxclient.ping.queue", label);
  EXPECT_TRUE(current);
  EXPECT_FALSE(queue.isCurrent());
  EXPECT_EQ("", currentLabel());
}

TEST(SerialQueueTest, WhatAWorkItemCapturedMayPostToItsQueueWhenItGoes) {
  // Leaked on failure: a queue whose thread is stuck could not be joined.
  auto* queue = new SerialQueue("capture.test");
  std::mutex mutex;
  std::condition_variable posted;
  bool ran = false;
  struct PostsWhenGone {
    std::function<void()> post;
    ~PostsWhenGone() { post(); }
  };
  auto capture = std::make_shared<PostsWhenGone>();
  // The post happens in a destructor on the queue's own thread. If the queue destroyed an item
  // while holding a lock that async() needs, this call would block and the wait below would time
  // out.
  capture->post = [&] {
    queue->async([&] {
      std::lock_guard<std::mutex> lock(mutex);
      ran = true;
      posted.notify_all();
    });
  };
  // The queue holds the only reference, so the capture goes on its thread once the work ran.
  queue->async([capture = std::move(capture)] {});
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(posted.wait_for(lock, std::chrono::seconds(10), [&] { return ran; }));
  lock.unlock();
  // The queue goes before the locals, which the posted item uses by reference.
  delete queue;
}

// The last owner of a queue lets go inside an item of that queue: the queue ends on its own thread,
// the item finishes, what was queued behind it still runs, and the thread leaves.
TEST(SerialQueueTest, AQueueEndedByItsOwnWorkFinishesThatItemRunsWhatFollowsAndItsThreadLeaves) {
  struct Kind {
    const char* label;
    bool ordered;
    std::shared_ptr<ThreadedQueue> (*make)(const char* label);
  };
  const Kind kinds[] = {
      {"ends.serial", true, [](const char* label) -> std::shared_ptr<ThreadedQueue> {
         return std::make_shared<SerialQueue>(label);
       }},
      {"ends.concurrent", false, [](const char* label) -> std::shared_ptr<ThreadedQueue> {
         // Two threads, so one can run the later items while the other is held in the first.
         return std::make_shared<ConcurrentQueue>(label, 2);
       }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.label);
    // Shared with the items, so a failed run frees nothing a late item touches.
    struct Seen {
      std::mutex mutex;
      std::condition_variable changed;
      std::vector<std::string> items;
      void note(const std::string& item) {
        std::lock_guard<std::mutex> lock(mutex);
        items.push_back(item);
        changed.notify_all();
      }
    };
    auto seen = std::make_shared<Seen>();
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    std::shared_ptr<ThreadedQueue> queue = kind.make(kind.label);
    // Filled in on the queue's thread before that item notes its line. The test reads it only
    // after seeing all four lines under the mutex of seen, so the write is visible by then.
    auto threadEnded = std::make_shared<std::future<void>>();
    // The lambda is mutable because it resets its own captured reference to the queue.
    queue->async([owner = queue, released, seen, threadEnded]() mutable {
      *threadEnded = quorvix::testing::whenThisThreadEnds();
      // Holds the item until the test has dropped its reference, so that the reset below releases
      // the last one and the queue's destructor runs on this thread.
      released.wait_for(std::chrono::seconds(10));
      owner.reset();
      seen->note("ended on " + currentLabel());
    });
    for (int i = 0; i < 3; ++i) queue->async([seen, i] { seen->note("behind " + std::to_string(i)); });
    // Must come before set_value(): the other way round, the item could let go first and the queue
    // would end on the test's thread instead.
    queue.reset();
    release->set_value();
    std::unique_lock<std::mutex> lock(seen->mutex);
    ASSERT_TRUE(seen->changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen->items.size() == 4; }));
    std::vector<std::string> items = seen->items;
    lock.unlock();
    std::vector<std::string> expected = {"ended on " + std::string(kind.label), "behind 0", "behind 1", "behind 2"};
    // The concurrent queue's other thread may run the later items first.
    if (!kind.ordered) {
      // Both lists are sorted, so only the set of lines is compared, with the "behind" lines ahead
      // of "ended on".
      std::sort(items.begin(), items.end());
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(expected, items);
    // The thread that ended its queue leaves by itself.
    EXPECT_EQ(std::future_status::ready, threadEnded->wait_for(std::chrono::seconds(10)));
  }
}

TEST(ManualClockTest, AdvanceFiresDueTimersInDeadlineOrder) {
  ManualClock clock(Time(1000));
  std::vector<std::string> fired;
  clock.schedule(Time(1300), [&] { fired.push_back("c@" + std::to_string(clock.now().count())); });
  clock.schedule(Time(1100), [&] { fired.push_back("a@" + std::to_string(clock.now().count())); });
  Clock::TimerId cancelled = clock.schedule(Time(1200), [&] { fired.push_back("cancelled"); });
  // Same deadline as "a" but scheduled later, so it must fire second: ties go in the order of
  // scheduling.
  clock.schedule(Time(1100), [&] { fired.push_back("b@" + std::to_string(clock.now().count())); });
  clock.schedule(Time(5000), [&] { fired.push_back("late"); });
  EXPECT_TRUE(clock.cancel(cancelled));
  EXPECT_FALSE(clock.cancel(cancelled));

  // Reaches 1099, one short of the first deadline.
  clock.advance(Delta(99));
  EXPECT_TRUE(fired.empty());
  // Jumps from 1099 to 1400 in one step, yet each callback sees its own deadline as now(), such as
  // 1100 and not 1400. The timer at 5000 stays pending.
  clock.advance(Delta(301));
  EXPECT_EQ((std::vector<std::string>{"a@1100", "b@1100", "c@1300"}), fired);
  EXPECT_EQ(Time(1400), clock.now());
}

TEST(TimerSourceTest, RepeatsOnItsQueueUntilCancelled) {
  ManualClock clock;
  SerialQueue queue("timer.test");
  std::vector<int64_t> runs;
  TimerSource timer(clock, queue);
  timer.start(Delta(100), Delta(50), [&] { runs.push_back(clock.now().count()); });
  clock.advance(Delta(99));
  drain(queue);
  EXPECT_TRUE(runs.empty());
  clock.advance(Delta(1));
  // The item reads the clock when it runs, so it must finish before the next advance; otherwise
  // the first run could record 150 instead of 100.
  drain(queue);
  clock.advance(Delta(50));
  drain(queue);
  EXPECT_EQ((std::vector<int64_t>{100, 150}), runs);
  timer.cancel();
  // Time goes from 150 to 650, room for ten more periods of 50, none of which may run.
  clock.advance(Delta(500));
  drain(queue);
  EXPECT_EQ(2u, runs.size());

  std::vector<int> later;
  asyncAfter(clock, queue, Delta(10), [&] { later.push_back(1); });
  clock.advance(Delta(10));
  drain(queue);
  EXPECT_EQ(std::vector<int>{1}, later);
}

TEST(RandomTest, StaysWithinItsBound) {
  for (int i = 0; i < 1000; ++i) EXPECT_LT(Random::uniform(62), 62u);
  // No number lies below a bound of 0, so the result is defined as 0.
  EXPECT_EQ(0u, Random::uniform(0));
  unsigned char a[16] = {0};
  unsigned char b[16] = {0};
  ASSERT_TRUE(Random::bytes(a, sizeof a));
  ASSERT_TRUE(Random::bytes(b, sizeof b));
  // Two equal draws of 16 bytes would be a chance of 1 in 2^128. The strings are built from
  // ranges, so zero bytes count too.
  EXPECT_NE(std::string(a, a + 16), std::string(b, b + 16));
}

class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char name[] = "/tmp/qxplatformXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(name));
    root_ = name;
    Container::setRoot(root_);
  }
  void TearDown() override {
    // The root is set through a static call and outlives the fixture, so it is replaced before the
    // directory it names is deleted.
    Container::setRoot("");
    std::string command = "rm -rf '" + root_ + "'";
    ASSERT_EQ(0, system(command.c_str()));
  }
  std::string root_;
};

TEST_F(ContainerTest, UserDefaultsSurviveReopenInAPrivateFile) {
  const std::string path = Container::preferencesDirectory() + "/defaults.json";
  EXPECT_EQ(root_ + "/Library/Preferences/defaults.json", path);
  EXPECT_EQ(root_ + "/Library/Application Support", Container::applicationSupportDirectory());
  {
    // The scope ends this object before the file is opened again, so the values checked below come
    // from disk.
    UserDefaults defaults(path);
    defaults.setString("qxLastUser", "alice");
    // Does not fit in 32 bits, so a narrowed integer would show.
    defaults.setInteger("qxTokenTime", 1700000000123LL);
    defaults.setBool("qxAutoLogin", true);
    defaults.setString("gone", "x");
    defaults.remove("gone");
    ASSERT_TRUE(defaults.synchronize());
  }
  struct stat st{};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  // The mask strips the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  UserDefaults reopened(path);
  EXPECT_EQ("alice", reopened.string("qxLastUser").value_or("?"));
  EXPECT_EQ(1700000000123LL, reopened.integer("qxTokenTime"));
  EXPECT_TRUE(reopened.boolean("qxAutoLogin"));
  EXPECT_FALSE(reopened.string("gone"));
  // Asking for another kind gives the empty value.
  EXPECT_EQ(0, reopened.integer("qxLastUser"));
  EXPECT_FALSE(reopened.string("qxTokenTime"));
}

TEST_F(ContainerTest, BackupExclusionIsTheSingleByteOneInTheUserAttribute) {
  EXPECT_FALSE(BackupExclusion::isExcluded(root_));
  if (!BackupExclusion::exclude(root_)) GTEST_SKIP() << "this file system keeps no user attributes";
  // Larger than the one byte expected, so a value of 2 to 4 bytes would show in the returned
  // length.
  char value[4] = {};
  ASSERT_EQ(1, getxattr(root_.c_str(), "user.com.apple.MobileBackup", value, sizeof value));
  EXPECT_EQ(1, value[0]);
  EXPECT_TRUE(BackupExclusion::isExcluded(root_));
  // Marking again changes nothing; another value is no mark.
  EXPECT_TRUE(BackupExclusion::exclude(root_));
  // The character "0" is byte 0x30, also one byte long, so isExcluded() has to look at the value
  // and not just at the attribute's presence or length.
  ASSERT_EQ(0, setxattr(root_.c_str(), "user.com.apple.MobileBackup", "0", 1, 0));
  EXPECT_FALSE(BackupExclusion::isExcluded(root_));
  EXPECT_FALSE(BackupExclusion::exclude(root_ + "/missing"));
}

}  // namespace
}  // namespace plat
