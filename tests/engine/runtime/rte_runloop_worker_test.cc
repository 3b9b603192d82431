/*
 * Checks that a run loop attached to the event base inside a worker runs its callbacks on that
 * worker's thread. The ready callback and a first task each note the thread they run on; a second
 * task detaches the loop, and the detach callback sets the event the test waits for. That wait
 * comes before the two thread ids are read, because the worker's thread writes them without a
 * lock.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include "engine/runtime/rte_runloop.h"
#include "engine/utils/lock/events.h"
#include "engine/utils/net/event_engine.h"
#include "engine/utils/thread/base_worker.h"

namespace {

struct Seen {
  pthread_t ready = 0;
  pthread_t task = 0;
  kelto::utils::ManualResetEvent detached;
};

TEST(RteRunloopWorkerTest, LoopAttachedToAWorkersEventBaseRunsOnTheWorkersThread) {
  kelto::commons::io_engine_factory factory;
  factory.create_io_engine_fn = [] { return std::make_unique<kelto::commons::libevent::event_engine>(false); };
  kelto::base::BaseWorker worker(&factory, "host", 1);
  // The attach below needs the libevent base, which is reached through this engine type; the cast
  // gives null for any other engine.
  auto* engine = dynamic_cast<kelto::commons::libevent::event_engine*>(worker.engine());
  ASSERT_NE(nullptr, engine);
  Seen seen;
  rte_runloop_t* loop = rte_runloop_attach(
      "event2", engine->base(), [](rte_runloop_t*, void* s) { static_cast<Seen*>(s)->ready = pthread_self(); }, &seen);
  ASSERT_NE(nullptr, loop);
  ASSERT_EQ(0, rte_runloop_post_task_tail(loop, [](void* s, void*) { static_cast<Seen*>(s)->task = pthread_self(); },
                                          &seen, nullptr));
  ASSERT_EQ(0, rte_runloop_post_task_tail(
                   loop,
                   [](void* l, void* s) {
                     rte_runloop_detach(static_cast<rte_runloop_t*>(l),
                                        [](void* st) { static_cast<Seen*>(st)->detached.Set(); }, s);
                   },
                   loop, &seen));
  ASSERT_EQ(0, seen.detached.Wait(10000));
  pthread_t worker_thread = static_cast<pthread_t>(worker.thread_number());
  EXPECT_TRUE(pthread_equal(worker_thread, seen.ready));
  EXPECT_TRUE(pthread_equal(worker_thread, seen.task));
  // Destroy on the worker's thread, where the base's events are handled.
  worker.sync_call(KL_FROM_HERE, [loop] {
    rte_runloop_destroy(loop);
    return 0;
  });
}

}  // namespace
