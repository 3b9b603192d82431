/*
 * Drives the async queue and the ring buffer behind its task list. The fixture builds a queue on
 * an engine whose loop stands still until a test runs it, so posts pile up and sizes, drops and
 * clears can be checked before a task executes. Tasks append a letter to a shared string, which
 * then shows what ran and in which order. The blocking-post tests need a running loop, so they run
 * it on a second thread, stop it with a posted loopbreak and join it.
 */
#include "engine/utils/thread/async_queue.h"

#include <event2/event.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/utils/net/event_engine.h"
#include "testing/engine/recording_log.h"

namespace kelto {
namespace commons {
namespace {

using Task = async_queue_base::async_queue_task;

// A queue on an engine whose loop runs only when the test runs it, on the test's thread.
struct QueueFixture {
  QueueFixture() : queue(libevent::create_promise_async_queue(&engine, [](async_queue_base::async_queue_task& task) { task.fn(); }, "q")) {}
  // Handles what is ready now and returns, so a pass with nothing queued does not hang the test.
  void RunLoopOnce() { event_base_loop(engine.base(), EVLOOP_NONBLOCK); }
  // Declared before queue because members are built in declaration order and the queue is given
  // this engine's address; in reverse, the engine outlives the queue.
  libevent::event_engine engine{false};
  std::unique_ptr<libevent::promise_async_queue2> queue;
  std::string ran;
  // The closure keeps a pointer to the fixture, so a task made here may run only while the fixture
  // lives.
  async_queue_base::callable Append(char c) {
    return [this, c] { ran += c; };
  }
};

TEST(AsyncQueueTest, UnboundedQueueRunsEveryTaskInOrderInOnePass) {
  QueueFixture f;
  ASSERT_NE(nullptr, f.queue);
  for (char c : std::string("abcde")) ASSERT_EQ(0, f.queue->async_call(f.Append(c), 0));
  EXPECT_EQ(5u, f.queue->size());
  f.RunLoopOnce();
  EXPECT_EQ("abcde", f.ran);
  EXPECT_EQ(0, f.queue->wait_empty(0));
  perf_counter_data data;
  EXPECT_TRUE(f.queue->get_perf_counter_data(data));
  EXPECT_EQ(5, data.pop_count);
}

// Five posts at capacity 2 leave three tasks, not two: a, b and c fit, then d pushes out a and e
// pushes out b. The two drops give three warnings: a single DROP line, written at the first drop,
// and one UNEXECUTED line for each lost task.
TEST(AsyncQueueTest, CapacityDropsTheOldestWithOneWarningAndUnexecutedWarnings) {
  testing::ScopedRecordingLog log;
  QueueFixture f;
  f.queue->set_capacity(2);
  for (char c : std::string("abcde")) {
    ASSERT_EQ(0, f.queue->async_call(Task(f.Append(c), 0, std::string("loc-") + c), 0));
  }
  EXPECT_EQ(3u, f.queue->size());
  f.RunLoopOnce();
  EXPECT_EQ("cde", f.ran);
  std::vector<std::string> warnings = log.recorder().texts(kLogWarn);
  ASSERT_EQ(3u, warnings.size());
  EXPECT_NE(std::string::npos, warnings[0].find("[EAQ]: DROP task in event async queue (q), capacity: 2, drop task cnt: 1,"));
  EXPECT_NE(std::string::npos, warnings[0].find("current thread: ExternalThread"));
  EXPECT_NE(std::string::npos, warnings[1].find("async_queue_task: destroying UNEXECUTED task: id: 0, location: loc-a"));
  EXPECT_NE(std::string::npos, warnings[2].find("location: loc-b"));
}

TEST(AsyncQueueTest, TaggedClearSkipsTaggedTasksInPlaceAndStillCountsThemDone) {
  QueueFixture f;
  f.queue->async_call(Task(f.Append('a'), 1, ""), 0);
  f.queue->async_call(Task(f.Append('b'), 2, ""), 0);
  f.queue->async_call(Task(f.Append('c'), 1, ""), 0);
  // A clear by tag leaves a and c in the queue, so the size stays 3; they are passed over when the
  // loop reaches them.
  f.queue->clear(1, false);
  EXPECT_EQ(3u, f.queue->size());
  f.queue->async_call(Task(f.Append('d'), 1, ""), 0);  // posted after the clear: runs
  f.RunLoopOnce();
  EXPECT_EQ("bd", f.ran);
  // Skipped tasks must still count as finished, or somebody waiting for the queue or for tag 1
  // would wait for tasks that never run.
  EXPECT_EQ(0, f.queue->wait_empty(0));
  EXPECT_FALSE(f.queue->should_wait_inflight(1));
}

TEST(AsyncQueueTest, CloseRunsWhatIsLeftAndRefusesLaterPosts) {
  QueueFixture f;
  f.queue->async_call(f.Append('a'), 0);
  // The loop has not run here, so the letter a can only come from close() running the leftover
  // task itself.
  f.queue->close();
  EXPECT_EQ("a", f.ran);
  EXPECT_TRUE(f.queue->closed());
  EXPECT_EQ(-1, f.queue->async_call(f.Append('b'), 0));
  f.queue->clear(0, false);
  EXPECT_EQ("a", f.ran);
}

TEST(AsyncQueueTest, PollTasksRunsOnlyTheGivenThreadsChainAndKeepsTheRestInOrder) {
  QueueFixture f;
  pthread_t self = pthread_self();
  pthread_t other = 0;
  // Yields the id of a real thread other than this one; the join makes the write to other visible
  // before it is used.
  std::thread([&other] { other = pthread_self(); }).join();
  f.queue->async_call(Task(f.Append('a'), 0, ""), 0);
  f.queue->async_call(Task(f.Append('b'), 1, {self}, ""), 0);
  f.queue->async_call(Task(f.Append('c'), 2, {other}, ""), 0);
  f.queue->async_call(Task(f.Append('d'), 3, {other, self}, ""), 0);
  // A task qualifies when the thread appears anywhere in its chain, so d with {other, self} runs
  // as well as b. The task without a chain and the one for other stay queued, and a second poll
  // finds nothing.
  EXPECT_TRUE(f.queue->poll_tasks(self));
  EXPECT_EQ("bd", f.ran);
  EXPECT_EQ(2u, f.queue->size());
  EXPECT_FALSE(f.queue->poll_tasks(self));
  f.RunLoopOnce();
  EXPECT_EQ("bdac", f.ran);
}

TEST(AsyncQueueTest, BlockingPostReturnsTheTasksResultOrItsTimeOut) {
  QueueFixture f;
  int result = 0;
  // The loop does not run, so the promise is never kept.
  EXPECT_EQ(-60, f.queue->await_async_call(f.Append('x'), &result, 20));
  f.RunLoopOnce();  // the late task runs; its result has no waiter
  EXPECT_EQ("x", f.ran);

  // The flag keeps the loop alive while no event is pending; it ends through the loopbreak posted
  // below.
  std::thread loop([&f] { event_base_loop(f.engine.base(), EVLOOP_NO_EXIT_ON_EMPTY); });
  libevent::promise_async_queue2* queue = f.queue.get();
  // The return code says whether the post was answered, while the value travels through
  // set_promise_result into result. The timeout of -1 waits without limit.
  EXPECT_EQ(0, f.queue->await_async_call([queue] { queue->set_promise_result(7); }, &result, -1));
  EXPECT_EQ(7, result);
  f.queue->async_call([&f] { event_base_loopbreak(f.engine.base()); }, 0);
  loop.join();
}

TEST(AsyncQueueTest, OneBlockingPostAtATimeTheOthersWaitOrTimeOutUnposted) {
  QueueFixture f;
  libevent::promise_async_queue2* queue = f.queue.get();
  std::thread loop([&f] { event_base_loop(f.engine.base(), EVLOOP_NO_EXIT_ON_EMPTY); });
  std::promise<void> entered;
  std::promise<void> release;
  // A shared_future can be copied into the task's closure, which a plain future cannot.
  std::shared_future<void> released = release.get_future().share();
  std::future<std::pair<int, int>> first = std::async(std::launch::async, [&] {
    int result = 0;
    int rc = queue->await_async_call(
        [&, released] {
          f.ran += '1';
          entered.set_value();
          released.wait();
          queue->set_promise_result(1);
        },
        &result, -1);
    return std::make_pair(rc, result);
  });
  // Only once the first task is running is it certain that the first post holds the way; otherwise
  // the timed post below could get in before it.
  ASSERT_EQ(std::future_status::ready, entered.get_future().wait_for(std::chrono::seconds(10)));

  // The first post holds the way until its task answers: a timed post gives up without posting.
  int result = 0;
  EXPECT_EQ(-60, queue->await_async_call([&f] { f.ran += 'x'; }, &result, 30));
  // Waits without limit, so it goes through once the first post has its answer, in contrast to the
  // timed post above.
  std::future<std::pair<int, int>> third = std::async(std::launch::async, [&] {
    int r = 0;
    int rc = queue->await_async_call(
        [&] {
          f.ran += '3';
          queue->set_promise_result(3);
        },
        &r, -1);
    return std::make_pair(rc, r);
  });
  release.set_value();
  ASSERT_EQ(std::future_status::ready, first.wait_for(std::chrono::seconds(10)));
  ASSERT_EQ(std::future_status::ready, third.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(std::make_pair(0, 1), first.get());
  EXPECT_EQ(std::make_pair(0, 3), third.get());
  f.queue->async_call([&f] { event_base_loopbreak(f.engine.base()); }, 0);
  loop.join();
  // Read after the join, so no task can still be writing. The missing x shows that the timed-out
  // call was never posted, unlike a post that times out after queueing, whose task still runs
  // late.
  EXPECT_EQ("13", f.ran);
}

// The task list keeps its array between bursts; growing while the live range wraps round its end must keep the order.
TEST(FifoRingTest, GrowingWhileWrappedKeepsFifoOrder) {
  fifo_ring<std::string> ring;
  int next_in = 0;
  int next_out = 0;
  std::string out_of_order;
  // Collects wrong values instead of stopping at the first, so a failure shows every element that
  // came out of order.
  auto take = [&](int n) {
    for (int i = 0; i < n; ++i) {
      std::string value = ring.take_front();
      if (value != std::to_string(next_out++)) out_of_order += value + " ";
    }
  };
  // Leaves two live elements at the end of the used slots (10 and 11 of 16). Of the next twenty,
  // four fill slots 12 to 15 and ten wrap to the start; the following push finds the ring full and
  // must grow it with the range split in two.
  for (int i = 0; i < 12; ++i) ring.push_back(std::to_string(next_in++));
  take(10);
  for (int i = 0; i < 20; ++i) ring.push_back(std::to_string(next_in++));  // wraps, then grows from 16 to 32
  EXPECT_EQ(32u, ring.capacity());
  EXPECT_EQ(22u, ring.size());
  EXPECT_EQ("10", ring.front());
  EXPECT_EQ("31", ring[21]);
  take(22);
  EXPECT_EQ("", out_of_order);
  EXPECT_TRUE(ring.empty());
  // An empty ring of 32 slots gives up its whole array here, so the capacity becomes 0 and not 16.
  ring.shrink_if_empty(16);
  EXPECT_EQ(0u, ring.capacity());
}

}  // namespace
}  // namespace commons
}  // namespace kelto
