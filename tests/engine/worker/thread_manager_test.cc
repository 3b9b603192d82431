/*
 * Checks the process-wide named workers, the pool that hands workers out by name, and the control
 * block that gives a thread its name and worker. InitializeUtils fills the global holder that the
 * major, callback and minor worker accessors rely on, so it comes first in the manager test. The
 * pool tests use SmallPool instead: its creator draws on ScopedWorkers and its releaser counts and
 * stops what the pool gives up.
 */
#include "engine/utils/mgnt/thread_manager.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

#include "engine/utils/object/object_table.h"
#include "engine/utils/thread/thread_control_block.h"
#include "tests/engine/worker/worker_test_support.h"

namespace kelto {
namespace utils {
namespace {

using WorkerPool = ThreadPool<std::shared_ptr<base::BaseWorker>>;

// Linux thread names hold at most 15 characters and a terminating null, hence the 16 bytes.
std::string ThreadNameOf(const std::shared_ptr<base::BaseWorker>& worker) {
  char name[16] = {0};
  pthread_getname_np(static_cast<pthread_t>(worker->thread_number()), name, sizeof(name));
  return name;
}

TEST(ThreadManagerTest, InitializeStartsTheFixedWorkersOnce) {
  InitializeUtils();
  std::unique_ptr<UtilGlobal>* global = GetUtilGlobal();
  ASSERT_TRUE(*global);
  ThreadManager* manager = (*global)->thread_manager.get();
  ObjectTable* table = (*global)->object_table.get();
  ASSERT_NE(nullptr, manager->factory());
  ASSERT_TRUE(major_worker());
  EXPECT_EQ("KlMajor", major_worker()->name());
  EXPECT_EQ("KlCallback", callback_worker()->name());
  EXPECT_EQ("KlEventListner", manager->event_listener()->name());
  // The lambda runs on the worker's own thread, so this checks that the thread is bound to its
  // name, not just that the worker object carries it.
  EXPECT_EQ("KlMajor", major_worker()->sync_call(KL_FROM_HERE, [] { return CurrentThreadName() == "KlMajor" ? 1 : 0; })
                           ? std::string("KlMajor")
                           : std::string("unbound"));
  std::shared_ptr<base::BaseWorker> major = major_worker();
  InitializeUtils();
  EXPECT_EQ(manager, (*global)->thread_manager.get());
  EXPECT_EQ(table, (*global)->object_table.get());
  EXPECT_EQ(major, major_worker());
  std::shared_ptr<base::BaseWorker> gc = minor_worker("KlObjMgr", false);
  ASSERT_TRUE(gc);
  EXPECT_EQ(gc, minor_worker("KlObjMgr", false));
  EXPECT_FALSE(minor_worker("", true));
  EXPECT_FALSE(minor_worker(nullptr, true));
}

TEST(ThreadManagerTest, PoolLimitFollowsTheProcessorCount) {
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  // With 4 processors the limit is max(16, 8) = 16, with 12 it is 24; an unknown count (0) is
  // taken as 1 and gives 16.
  EXPECT_EQ(std::max(16, 2 * (cores == 0 ? 1 : cores)), WorkerPool::DefaultLimit());
}

// A pool of two real workers, to reach sharing without starting sixteen.
struct SmallPool {
  // Both callbacks capture this, so a SmallPool must stay where it was built.
  SmallPool() : pool(2) {
    pool.SetCreator([this](const std::string& name) { return workers.Make(name); });
    pool.SetReleaser([this](std::shared_ptr<base::BaseWorker> worker) { ++released; worker->stop(); });
  }
  kelto::testing::ScopedWorkers workers;
  WorkerPool pool;
  int released = 0;
};

TEST(ThreadPoolTest, NamesBeyondTheLimitShareWorkersRoundRobin) {
  SmallPool p;
  auto first = p.pool.GetOne("first", false);
  auto second = p.pool.GetOne("second", false);
  EXPECT_EQ(first, p.pool.GetOne("first", false));
  auto third = p.pool.GetOne("third", false);
  EXPECT_EQ(first, third);
  auto again = p.pool.GetOne("third", false);  // no exact name: the next worker in turn
  EXPECT_EQ(second, again);
  // The first "third" went to worker one and the second to worker two. Each appended the name, and
  // "first,third" is no exact match for "third".
  EXPECT_EQ((std::vector<std::string>{"first,third", "second,third"}), p.pool.names());
  first->wait_for_all(KL_FROM_HERE);  // the rename task has run
  EXPECT_EQ("first,third", ThreadNameOf(first));
}

TEST(ThreadPoolTest, ClearRetiresWorkersNotAskedToBeKept) {
  SmallPool p;
  auto kept = p.pool.GetOne("kept", true);
  auto dropped = p.pool.GetOne("dropped", false);
  p.pool.Clear();
  EXPECT_EQ(1, p.released);
  EXPECT_FALSE(dropped->isValid());
  EXPECT_EQ(kept, p.pool.GetOne("kept", false));
  auto fresh = p.pool.GetOne("dropped", false);
  // The test and ScopedWorkers still hold the dropped worker, so a new one cannot reuse its
  // address and compare equal by chance.
  EXPECT_NE(dropped, fresh);
  EXPECT_TRUE(fresh->isValid());
}

TEST(ThreadControlBlockTest, ForeignThreadIsExternalWithoutWorker) {
  std::string name;
  bool has_worker = true;
  std::thread([&] {
    name = CurrentThreadName();
    has_worker = current_worker() != nullptr;
  }).join();
  EXPECT_EQ("ExternalThread", name);
  EXPECT_FALSE(has_worker);
  // Now on the test's own thread: the block exists from here until ClearTcb, and GetTcb does not
  // create another afterwards.
  SetupTcb();
  EXPECT_NE(nullptr, GetTcb());
  EXPECT_EQ("ExternalThread", CurrentThreadName());
  ClearTcb();
  EXPECT_EQ(nullptr, GetTcb());
}

}  // namespace
}  // namespace utils
}  // namespace kelto
