/*
 * Checks the locking containers through single-threaded content tests first, then through tests
 * that set two threads against each other. The threaded tests run their work with std::async and
 * pass each future to expectDone, which aborts the process when the time bound runs out. Results
 * are checked only after that wait.
 */
#include "src/utils/qxstl.h"
#include "testing/manual_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace quorvix {
namespace {

using namespace std::chrono_literals;

// A deadlock must fail the test, not hang it (a future's destructor would wait forever).
template <class F>
void expectDone(F& future, std::chrono::seconds bound) {
  if (future.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "operation did not finish";
    std::abort();
  }
}

TEST(QXStlTest, MapInsertKeepsExistingValueAndCopiesAreIndependent) {
  QXMap<std::string, int> m{{"a", 1}, {"b", 2}};
  EXPECT_FALSE(m.insert({"a", 9}).second);
  EXPECT_EQ(m.at("a"), 1);
  m["c"] = 3;
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.erase("b"), 1u);

  QXMap<std::string, int> copy(m);
  copy["a"] = 5;
  EXPECT_EQ(m.at("a"), 1);
  EXPECT_EQ(copy.at("a"), 5);

  const QXMap<std::string, int>& self = m;
  m = self;  // self-assignment leaves it unchanged
  // The map held a, b and c and lost b, so two keys remain.
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("c"), 3);
}

TEST(QXStlTest, MoveLeavesSourceEmpty) {
  QXVector<std::string> v{"x", "y"};
  QXVector<std::string> moved(std::move(v));
  EXPECT_TRUE(v.empty());  // NOLINT(bugprone-use-after-move): the source is left empty on purpose
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[1], "y");

  QXSet<int> s{3, 1, 2};
  QXSet<int> target;
  target = std::move(s);
  EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(target.count(2), 1u);
}

TEST(QXStlTest, ListKeepsInsertionOrderAndRemovesEveryEqualElement) {
  int a = 0, b = 0, c = 0;
  QXList<int*> listeners;
  listeners.push_back(&a);
  listeners.push_back(&b);
  listeners.push_back(&a);
  listeners.push_back(&c);
  listeners.remove(&a);
  // The list itself is the lockable here, held until the test ends so that both iterators are used
  // under its lock.
  std::lock_guard<QXList<int*>> hold(listeners);
  std::vector<int*> seen(listeners.begin(), listeners.end());
  EXPECT_EQ(seen, (std::vector<int*>{&b, &c}));
}

TEST(QXStlTest, InsertWaitsForIterationUnderTheMutex) {
  QXSet<int> s{1, 2, 3};
  std::atomic<bool> inserted{false};
  std::atomic<bool> inserting{false};
  // Declared outside the locked block: this future's destructor waits for the insert, which cannot
  // finish while the lock is held.
  std::future<void> writer;
  {
    std::lock_guard<std::recursive_mutex> hold(s.mutex());
    // Needs its own thread, since a recursive mutex would let an insert from the holding thread
    // straight through.
    writer = std::async(std::launch::async, [&] {
      inserting = true;
      s.insert(4);
      inserted = true;
    });
    ASSERT_TRUE(quorvix::test::eventually([&] { return inserting.load(); }));
    int sum = 0;
    for (int x : s) {
      // Re-entering the recursive mutex from inside the iteration does not deadlock.
      sum += static_cast<int>(s.count(x));
    }
    // Each of the three keys counts once; an insert that got through would make it 4.
    EXPECT_EQ(sum, 3);
    EXPECT_FALSE(inserted);
  }
  expectDone(writer, 5s);
  EXPECT_TRUE(inserted);
  EXPECT_EQ(s.size(), 4u);
}

TEST(QXStlTest, OppositeAssignmentsDoNotDeadlock) {
  QXMap<int, int> a{{1, 1}}, b{{2, 2}};
  auto run = [](QXMap<int, int>& to, QXMap<int, int>& from) {
    for (int i = 0; i < 2000; ++i) to = from;
  };
  auto f1 = std::async(std::launch::async, run, std::ref(a), std::ref(b));
  auto f2 = std::async(std::launch::async, run, std::ref(b), std::ref(a));
  expectDone(f1, 20s);
  expectDone(f2, 20s);
  // Which pair survives depends on timing, but either assignment leaves exactly one entry.
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(b.size(), 1u);
}

}  // namespace
}  // namespace quorvix
