/*
 * Checks a multicast delegate that posts each invoked callback to the queue its delegate was
 * registered with. HeldQueue takes the place of a real queue, so a test can invoke, then remove
 * nodes, then run the stored work and see which calls still arrive. The threaded test freezes one
 * call with promises while two other threads remove its delegate. The enumerator test walks copies
 * of the node list, each of which moves forward only.
 */
#include "api/qxmulticastdelegate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace qxsdk {
namespace {

struct Listener {
  virtual ~Listener() = default;
  std::function<void()> ping;
  std::function<void()> pong;
};
// Adds nothing but a distinct type, which the class-filtered counts and walks need.
struct LoudListener : Listener {};

constexpr std::chrono::seconds kBound{10};

// A queue that keeps its work until the test lets it run, so a call can be caught in flight.
class HeldQueue : public plat::Queue {
 public:
  explicit HeldQueue(std::string label) : label_(std::move(label)) {}
  void async(std::function<void()> work) override { work_.push_back(std::move(work)); }
  const std::string& label() const override { return label_; }
  size_t pending() const { return work_.size(); }
  // Swaps the list out first, so work that queues more work does not change the vector being
  // walked; the new work waits for the next runAll. The list has no lock, so queueing must be over
  // before another thread calls this.
  void runAll() {
    std::vector<std::function<void()>> work;
    work.swap(work_);
    for (auto& w : work) w();
  }

 private:
  std::string label_;
  std::vector<std::function<void()>> work_;
};

TEST(MulticastDelegateTest, CallsQueuedForARemovedNodeAreDropped) {
  QXMulticastDelegate<Listener> multicast;
  HeldQueue q1("q1");
  HeldQueue q2("q2");
  std::vector<std::string> calls;
  auto make = [&calls](const std::string& name) {
    auto listener = std::make_shared<Listener>();
    listener->ping = [&calls, name] { calls.push_back(name); };
    return listener;
  };
  auto kept = make("kept");
  auto removed = make("removed");
  auto twoQueues = make("twoQueues");
  multicast.addDelegate(kept, &q1);
  multicast.addDelegate(removed, &q1);
  multicast.addDelegate(twoQueues, &q1);
  multicast.addDelegate(twoQueues, &q2);

  // Four nodes give four stored calls: kept, removed and twoQueues on q1, and twoQueues again on
  // q2.
  multicast.invoke(&Listener::ping);
  ASSERT_EQ(3u, q1.pending());
  ASSERT_EQ(1u, q2.pending());
  // Removal comes after the invoke, so each stored call has to look at its node again when it
  // runs.
  multicast.removeDelegate(removed);
  multicast.removeDelegate(twoQueues, &q1);  // its node on q2 stays
  q1.runAll();
  q2.runAll();
  EXPECT_EQ((std::vector<std::string>{"kept", "twoQueues"}), calls);

  // The two surviving nodes, kept on q1 and twoQueues on q2, are posted once more and then removed
  // before they run.
  calls.clear();
  multicast.invoke(&Listener::ping);
  multicast.removeAllDelegates();
  q1.runAll();
  q2.runAll();
  EXPECT_TRUE(calls.empty());

  // Nor does a call outlive the multicast delegate itself.
  auto gone = std::make_unique<QXMulticastDelegate<Listener>>();
  gone->addDelegate(kept, &q1);
  gone->invoke(&Listener::ping);
  gone.reset();
  // The listener kept is still alive here, so the silence comes from the end of the multicast
  // delegate, not from an expired listener.
  q1.runAll();
  EXPECT_TRUE(calls.empty());
}

// While a call runs on its queue's thread, removeAllDelegates and removeDelegate of its delegate
// on two other threads both return at once; the call goes on holding its delegate, which goes with it.
TEST(MulticastDelegateTest, RemovalsOnTwoThreadsReturnWhileACallRunsAndTheCallKeepsItsDelegate) {
  QXMulticastDelegate<Listener> multicast;
  HeldQueue q1("q1");
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto delegate = std::make_shared<Listener>();
  // Shared, so the count can still be read after the listener and its callback are gone.
  auto writes = std::make_shared<int>(0);
  delegate->ping = [&entered, released, writes] {
    entered.set_value();
    // Past every bound the test waits with, so a removal that waits for the call is told apart.
    released.wait_for(3 * kBound);
    ++*writes;
  };
  multicast.addDelegate(delegate, &q1);
  multicast.invoke(&Listener::ping);
  auto call = std::async(std::launch::async, [&] { q1.runAll(); });
  // The removals may start only once the callback is known to be running.
  ASSERT_EQ(std::future_status::ready, entered.get_future().wait_for(kBound));
  auto all = std::async(std::launch::async, [&] { multicast.removeAllDelegates(); });
  // Takes its own reference and resets it, since a lambda stored with its future could otherwise
  // keep the listener alive past the last check.
  auto one = std::async(std::launch::async, [&, mine = delegate]() mutable {
    multicast.removeDelegate(mine);
    mine.reset();
  });
  // The two waits can take 20 seconds together, still less than the 30 the callback is ready to
  // wait.
  const bool bothReturned = all.wait_for(kBound) == std::future_status::ready &&
                            one.wait_for(kBound) == std::future_status::ready;
  std::weak_ptr<Listener> held = delegate;
  delegate.reset();
  EXPECT_FALSE(held.expired());
  // Released before bothReturned is checked, so a failure does not leave the callback waiting out
  // its limit.
  release.set_value();
  EXPECT_TRUE(bothReturned);
  // The call is ready only after runAll has returned and destroyed its work, and with it the last
  // reference to the listener.
  ASSERT_EQ(std::future_status::ready, call.wait_for(kBound));
  EXPECT_EQ(1, *writes);
  EXPECT_TRUE(held.expired());
  EXPECT_EQ(0u, multicast.count());
}

TEST(MulticastDelegateEnumeratorTest, WalksACopyOfTheLiveNodesAndUsesUpEveryNodeItLooksAt) {
  QXMulticastDelegate<Listener> multicast;
  plat::SerialQueue q1("q1");
  plat::SerialQueue q2("q2");
  auto plain = std::make_shared<Listener>();
  plain->ping = [] {};
  auto loud = std::make_shared<LoudListener>();
  loud->pong = [] {};
  auto gone = std::make_shared<Listener>();
  multicast.addDelegate(plain, &q1);
  multicast.addDelegate(gone, &q1);
  multicast.addDelegate(loud, &q2);
  multicast.addDelegate(plain, &q2);
  // Leaves a node whose listener has expired: the class counts skip it, giving plain twice plus
  // loud, while the enumerator's count of 4 still includes it.
  gone.reset();
  EXPECT_EQ(1u, multicast.countOfClass<LoudListener>());
  EXPECT_EQ(3u, multicast.countOfClass<Listener>());

  auto all = multicast.delegateEnumerator();
  multicast.removeAllDelegates();  // the copy keeps its nodes
  EXPECT_EQ(4u, all.count());
  // Only the two plain nodes have ping set; loud has pong alone.
  EXPECT_EQ(2u, all.countForSelector(&Listener::ping));
  EXPECT_EQ(1u, all.countOfClass<LoudListener>());
  std::vector<std::string> seen;
  std::shared_ptr<Listener> delegate;
  plat::Queue* queue = nullptr;
  while (all.getNextDelegate(&delegate, &queue)) {
    seen.push_back(std::string(delegate == plain ? "plain" : "loud") + "@" + queue->label());
  }
  EXPECT_EQ((std::vector<std::string>{"plain@q1", "loud@q2", "plain@q2"}), seen);
  EXPECT_FALSE(all.getNextDelegate(nullptr, nullptr));

  multicast.addDelegate(plain, &q1);
  multicast.addDelegate(loud, &q2);
  multicast.addDelegate(plain, &q2);
  auto pongs = multicast.delegateEnumerator();
  EXPECT_TRUE(pongs.getNextDelegate(&delegate, &queue, &Listener::pong));
  EXPECT_EQ(loud, delegate);
  EXPECT_EQ(&q2, queue);
  // The plain node before the loud one was used up on the way.
  EXPECT_TRUE(pongs.getNextDelegate(&delegate, &queue));
  EXPECT_EQ(plain, delegate);
  EXPECT_EQ(&q2, queue);
  EXPECT_FALSE(pongs.getNextDelegate(&delegate, nullptr));

  auto louds = multicast.delegateEnumerator();
  // The first call passes over plain on q1 to reach loud; the second uses up plain on q2 and finds
  // nothing more.
  EXPECT_TRUE(louds.getNextDelegateOfClass<LoudListener>(nullptr, &queue));
  EXPECT_EQ(&q2, queue);
  EXPECT_FALSE(louds.getNextDelegateOfClass<LoudListener>(nullptr, &queue));
}

}  // namespace
}  // namespace qxsdk
