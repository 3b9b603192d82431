/*
 * Drives the run loop, threads, events and condition waits through their C interface. Loops run in
 * two ways: on an rte thread of their own, or attached to a libevent base that another thread
 * pumps. In both, callbacks record what they see in plain variables and end the loop or the
 * attachment themselves. The test joins the thread before it reads those variables, and that join
 * orders the writes before the checks.
 */
#include "engine/runtime/rte_runloop.h"

#include <event2/event.h>
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <string>
#include <thread>

#include "engine/runtime/rte_thread.h"

namespace {

// A created loop driven by an rte thread; tasks are posted before or while it runs.
struct LoopThread {
  LoopThread() : loop(rte_runloop_create(nullptr)) {}
  // The loop may be destroyed only after its thread has left rte_runloop_run, so the join comes
  // first. A test that calls Start must also see to it that something stops the loop, or this join
  // keeps waiting.
  ~LoopThread() {
    if (thread != nullptr) rte_thread_join(thread, -1);
    rte_runloop_destroy(loop);
  }
  void Start() {
    thread = rte_thread_create("loop", [](void* l) { rte_runloop_run(static_cast<rte_runloop_t*>(l)); }, loop);
  }
  rte_runloop_t* loop;
  rte_thread_t* thread = nullptr;
};

void Append(void* log, void* text) { *static_cast<std::string*>(log) += static_cast<const char*>(text); }
void Stop(void* loop, void*) { rte_runloop_stop(static_cast<rte_runloop_t*>(loop)); }

// The tail posts queue a, Stop and c, then the front post puts f before them. Expecting "fac"
// shows that c, queued behind Stop, still runs before the loop returns.
TEST(RteRunloopTest, FrontPostsOvertakeTailPostsAndStopDrainsTheRest) {
  LoopThread t;
  std::string log;
  ASSERT_EQ(0, rte_runloop_post_task_tail(t.loop, Append, &log, const_cast<char*>("a")));
  ASSERT_EQ(0, rte_runloop_post_task_tail(t.loop, Stop, t.loop, nullptr));
  ASSERT_EQ(0, rte_runloop_post_task_tail(t.loop, Append, &log, const_cast<char*>("c")));
  ASSERT_EQ(0, rte_runloop_post_task_front(t.loop, Append, &log, const_cast<char*>("f")));
  EXPECT_EQ(4, rte_runloop_task_queue_size(t.loop));
  t.Start();
  ASSERT_EQ(0, rte_thread_join(t.thread, 10000));
  // Keeps the destructor from joining the same thread a second time.
  t.thread = nullptr;
  EXPECT_EQ("fac", log);
  // A finished loop refuses posts with -1, and the unchanged log shows that the refused task did
  // not run.
  EXPECT_EQ(-1, rte_runloop_post_task_tail(t.loop, Append, &log, const_cast<char*>("x")));
  EXPECT_EQ("fac", log);
  EXPECT_EQ(nullptr, rte_runloop_create("uv"));
  EXPECT_EQ(-1, rte_runloop_task_queue_size(nullptr));
  EXPECT_EQ(-1, rte_runloop_post_task_tail(nullptr, Append, nullptr, nullptr));
}

struct TimerCounts {
  rte_runloop_t* loop;
  int periodic = 0;
  int once = 0;
};

TEST(RteRunloopTest, PeriodicTimersRepeatUntilStoppedAndOneShotsFireOnce) {
  LoopThread t;
  TimerCounts counts{t.loop};
  rte_runloop_timer_t* periodic = rte_runloop_timer_create(nullptr, 1, 1);
  rte_runloop_timer_t* once = rte_runloop_timer_create(nullptr, 1, 0);
  // A task carries two pointers but this one needs three, so two travel in an array. It lives on
  // the test's stack and must last until the task has run, which the join below ensures.
  void* pair[2] = {&counts, periodic};
  rte_runloop_post_task_tail(
      t.loop,
      [](void* p, void* o) {
        auto* c = static_cast<TimerCounts*>(static_cast<void**>(p)[0]);
        rte_runloop_timer_start(static_cast<rte_runloop_timer_t*>(o), c->loop,
                                [](rte_runloop_timer_t*, void* d) { ++static_cast<TimerCounts*>(d)->once; }, c);
        rte_runloop_timer_start(static_cast<rte_runloop_timer_t*>(static_cast<void**>(p)[1]), c->loop,
                                [](rte_runloop_timer_t* timer, void* d) {
                                  auto* counts = static_cast<TimerCounts*>(d);
                                  // The third tick stops the timer as well as the loop, so the
                                  // count ends at exactly 3.
                                  if (++counts->periodic == 3) {
                                    rte_runloop_timer_stop(timer, nullptr, nullptr);
                                    rte_runloop_stop(counts->loop);
                                  }
                                },
                                c);
      },
      pair, once);
  t.Start();
  ASSERT_EQ(0, rte_thread_join(t.thread, 10000));
  t.thread = nullptr;
  EXPECT_EQ(3, counts.periodic);
  // Zero is accepted too: the loop ends on the third periodic tick, and the test does not insist
  // that the one-shot was handled by then.
  EXPECT_LE(counts.once, 1);
  rte_runloop_timer_destroy(periodic);
  rte_runloop_timer_stop(once, nullptr, nullptr);  // no-op once it fired
  rte_runloop_timer_destroy(once);
}

TEST(RteRunloopTest, AttachedLoopRunsTasksOnTheBaseThreadAndDetachesOnce) {
  event_base* base = event_base_new();
  struct State {
    std::thread::id ready_thread, task_thread;
    int detached = 0;
  } state;
  rte_runloop_t* loop = rte_runloop_attach(nullptr, base, [](rte_runloop_t*, void* s) {
    static_cast<State*>(s)->ready_thread = std::this_thread::get_id();
  }, &state);
  ASSERT_NE(nullptr, loop);
  EXPECT_EQ(base, rte_runloop_get_raw(loop));
  rte_runloop_post_task_tail(loop, [](void* s, void*) { static_cast<State*>(s)->task_thread = std::this_thread::get_id(); },
                             &state, nullptr);
  // Posted behind the recording task, so that one runs first; this one then detaches the loop from
  // inside its own task. The counter would show 2 if the callback came twice.
  rte_runloop_post_task_tail(
      loop,
      [](void* l, void* s) {
        rte_runloop_detach(static_cast<rte_runloop_t*>(l), [](void* st) { ++static_cast<State*>(st)->detached; }, s);
      },
      loop, &state);
  // NO_EXIT_ON_EMPTY makes the base wait even when no event is registered, and ONCE ends it after
  // one round of active events. That round has to cover the ready callback, both tasks and the
  // detach.
  std::thread runner([base] { event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY | EVLOOP_ONCE); });
  // Read before the join, since a joined std::thread gives the id that stands for no thread.
  std::thread::id runner_id = runner.get_id();
  runner.join();
  EXPECT_EQ(runner_id, state.ready_thread);
  EXPECT_EQ(runner_id, state.task_thread);
  EXPECT_EQ(1, state.detached);
  EXPECT_EQ(-1, rte_runloop_post_task_tail(loop, [](void*, void*) {}, nullptr, nullptr));
  rte_runloop_destroy(loop);
  event_base_free(base);
}

// One byte is waiting before the loop starts and the second is written after Start. The callback
// takes one byte a call, so reaching 2 needs the watch to fire again without a second add.
TEST(RteRunloopTest, DescriptorWatchStaysArmedUntilRemoved) {
  LoopThread t;
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  struct Reads {
    rte_runloop_t* loop;
    int count = 0;
  } reads{t.loop};
  rte_runloop_custom_t* watch = rte_runloop_custom_create(
      t.loop,
      [](rte_runloop_t* loop, int fd, rte_runloop_fd_event_t events, void* r) {
        char byte;
        ASSERT_EQ(RTE_RUNLOOP_FD_READ, events);
        ASSERT_EQ(1, read(fd, &byte, 1));
        if (++static_cast<Reads*>(r)->count == 2) rte_runloop_stop(loop);
      },
      fds[0], RTE_RUNLOOP_FD_READ, &reads);
  ASSERT_EQ(0, rte_runloop_add_custom(watch));
  ASSERT_EQ(1, write(fds[1], "a", 1));
  t.Start();
  ASSERT_EQ(1, write(fds[1], "b", 1));
  ASSERT_EQ(0, rte_thread_join(t.thread, 10000));
  t.thread = nullptr;
  EXPECT_EQ(2, reads.count);
  // The watch goes while its descriptor is still open; closing first would leave it watching a
  // number the system may hand out again.
  rte_runloop_del_custom(watch);
  rte_runloop_custom_destroy(watch);
  close(fds[0]);
  close(fds[1]);
}

TEST(RteThreadTest, DetachedJoinGivesZeroAndCpuUsageStartsAtZero) {
  rte_event_t* release = rte_event_create(0, 0);
  // The detached thread cannot be joined, so it destroys the event itself once its wait is over.
  rte_thread_t* thread = rte_thread_create("held",
                                           [](void* e) {
                                             rte_event_wait(static_cast<rte_event_t*>(e), -1);
                                             rte_event_destroy(static_cast<rte_event_t*>(e));
                                           },
                                           release);
  ASSERT_NE(nullptr, thread);
  EXPECT_EQ(0.0, rte_cpu_usage());
  EXPECT_EQ(0, rte_thread_detach(thread));
  // The thread is still blocked on the event here, so a join that really waited would hang; for a
  // detached thread it returns 0 instead.
  EXPECT_EQ(0, rte_thread_join(thread, -1));
  // The thread may destroy the event as soon as it wakes, so the test must not touch it after this
  // call.
  rte_event_set(release);
  rte_thread_t* quick = rte_thread_create(nullptr, [](void*) {}, nullptr);
  EXPECT_EQ(0, rte_thread_join(quick, -1));
  EXPECT_EQ(0.0, rte_cpu_usage());
  EXPECT_EQ(-1, rte_thread_join(nullptr, 0));
  rte_thread_t* fake = rte_thread_create_fake();
  EXPECT_EQ(-1, rte_thread_set_name(fake, ""));
  EXPECT_EQ(0, rte_thread_join_fake(fake));
}

// This thread's own CPU time in microseconds.
int64_t ThreadCpuMicros() {
  timespec now{};
  // Counts only the time the calling thread spends on a CPU, so waiting for a turn does not
  // shorten the burn.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

TEST(RteThreadTest, CpuUsageShowsTheLoadOfABusyAuditedThread) {
  // An audited thread that, on each go, spins until it has used 50 ms of CPU of its own.
  struct Busy {
    // Auto-reset, so each round waits for a burn of its own.
    rte_event_t* go = rte_event_create(0, 1);
    rte_event_t* burnt = rte_event_create(0, 1);
    std::atomic<bool> quit{false};
    std::atomic<uint64_t> sink{0};
  } busy;
  rte_thread_t* thread = rte_thread_create(
      "busy",
      [](void* b) {
        auto* busy = static_cast<Busy*>(b);
        for (;;) {
          rte_event_wait(busy->go, -1);
          if (busy->quit) return;
          const int64_t start = ThreadCpuMicros();
          while (ThreadCpuMicros() - start < 50000) busy->sink.fetch_add(1, std::memory_order_relaxed);
          rte_event_set(busy->burnt);
        }
      },
      &busy);
  ASSERT_NE(nullptr, thread);
  // A thread of an earlier test ending in between clears the measurement; rounds ride that out.
  double usage = 0;
  for (int round = 0; round < 20 && usage == 0; ++round) {
    rte_cpu_usage();
    rte_event_set(busy.go);
    const bool burnt = rte_event_wait(busy.burnt, 10000) == 0;
    EXPECT_TRUE(burnt);
    if (!burnt) break;
    usage = rte_cpu_usage();
  }
  EXPECT_GT(usage, 0.0);
  // Usage is a percentage of one core summed over the cores, so 4 cores allow up to 400.
  EXPECT_LE(usage, rte_number_of_cores() * 100.0);
  // quit must be set before go: the other way round, the thread could wake, read false, burn one
  // more round and then wait for a go that never comes.
  busy.quit = true;
  rte_event_set(busy.go);
  EXPECT_EQ(0, rte_thread_join(thread, 10000));
  rte_event_destroy(busy.go);
  rte_event_destroy(busy.burnt);
}

TEST(RtePlatformTest, EventsAndConditionWaits) {
  // The first argument says whether the event starts set, the second whether a successful wait
  // resets it.
  rte_event_t* automatic = rte_event_create(0, 1);
  EXPECT_NE(0, rte_event_wait(automatic, 0));
  rte_event_set(automatic);
  EXPECT_EQ(0, rte_event_wait(automatic, 0));
  EXPECT_NE(0, rte_event_wait(automatic, 0));
  rte_event_destroy(automatic);
  rte_event_t* manual = rte_event_create(1, 0);
  EXPECT_EQ(0, rte_event_wait(manual, 0));
  EXPECT_EQ(0, rte_event_wait(manual, 5));
  rte_event_reset(manual);
  EXPECT_NE(0, rte_event_wait(manual, 0));
  rte_event_destroy(manual);
  rte_cond_t* cond = rte_cond_create();
  rte_mutex_t* mutex = rte_mutex_create();
  rte_mutex_lock(mutex);
  // The predicate is checked before any sleep: a false one returns 0 even without a time limit,
  // and one that stays true gives -1 once the timeout of 0 runs out. The mutex is held across both
  // calls.
  EXPECT_EQ(0, rte_cond_wait_while(cond, mutex, [](void*) { return 0; }, nullptr, -1));
  EXPECT_EQ(-1, rte_cond_wait_while(cond, mutex, [](void*) { return 1; }, nullptr, 0));
  rte_mutex_unlock(mutex);
  rte_mutex_destroy(mutex);
  rte_cond_destroy(cond);
  int64_t v = 0;
  // Returns the old value and adds one only if that was not zero: 0 stays 0, while 2 returns 2 and
  // becomes 3.
  EXPECT_EQ(0, rte_atomic_conditional_increment(&v));
  EXPECT_EQ(0, v);
  v = 2;
  EXPECT_EQ(2, rte_atomic_conditional_increment(&v));
  EXPECT_EQ(3, v);
  EXPECT_EQ(-1, rte_thread_suspend(nullptr));
}

}  // namespace
