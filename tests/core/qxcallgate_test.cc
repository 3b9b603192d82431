#include "src/utils/qxcallgate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "src/qxtaskqueue.h"
#include "tests/core/qxrest_test_support.h"

namespace quorvix {
namespace {

constexpr std::chrono::seconds kBound{10};

TEST(QXCallGateTest, CloseWaitsForACallOnAnotherThreadAndNoCallBeginsAfterIt) {
  testsupport::LogCapture log;
  auto gate = std::make_shared<QXCallGate>();
  std::promise<void> entered;
  std::promise<void> release;
  std::vector<std::string> order;  // written by one thread at a time, in the order the gate imposes
  auto call = std::async(std::launch::async, [&] {
    QXCallGate::Call through(gate);
    entered.set_value();
    release.get_future().wait_for(kBound);
    order.push_back("call ends");
  });
  ASSERT_EQ(std::future_status::ready, entered.get_future().wait_for(kBound));
  auto closing = std::async(std::launch::async, [&] {
    gate->close("test gate");
    order.push_back("closed");
  });
  ASSERT_TRUE(log.waitForText("test gate: waits for a call in progress", 10000));
  release.set_value();
  ASSERT_EQ(std::future_status::ready, closing.wait_for(kBound));
  call.get();
  EXPECT_EQ((std::vector<std::string>{"call ends", "closed"}), order);
  QXCallGate::Call late(gate);
  EXPECT_FALSE(late);
  EXPECT_FALSE(gate->isOpen());
}

TEST(QXCallGateTest, CloseFromInsideACallReturnsAtOnceAndAnIdleCloseWritesNothing) {
  testsupport::LogCapture log;
  auto gate = std::make_shared<QXCallGate>();
  {
    QXCallGate::Call outer(gate);
    ASSERT_TRUE(outer);
    QXCallGate::Call nested(gate);  // a call running another through the same gate
    ASSERT_TRUE(nested);
    gate->close("inside");
    EXPECT_FALSE(QXCallGate::Call(gate));
  }
  auto idle = std::make_shared<QXCallGate>();
  idle->close("idle");
  QXLog::getInstance(0).drain(std::chrono::seconds(5));
  EXPECT_FALSE(log.containsText("inside: waits"));
  EXPECT_FALSE(log.containsText("idle: waits"));
  // Only calls of its own thread ran: nothing was left running elsewhere.
  EXPECT_FALSE(log.containsText("inside: returns"));
}

// A thread running a callback closes a gate whose call runs on another thread (that call could be
// waiting for it): it returns at once, says so, and no call begins after it. A close from a thread
// running no callback then still waits for the call.
TEST(QXCallGateTest, ACloseFromInsideACallbackReturnsAtOnceAndALaterCloseOutsideWaitsForTheCall) {
    testsupport::LogCapture log;
    auto gate = std::make_shared<QXCallGate>();
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> callEnded{false};
    auto call = std::async(std::launch::async, [&] {
        QXCallGate::Call through(gate);
        entered.set_value();
        release.get_future().wait_for(kBound);
        callEnded = true;
    });
    ASSERT_EQ(std::future_status::ready, entered.get_future().wait_for(kBound));
    auto fromCallback = std::async(std::launch::async, [&] {
        QXCallGate::Callback inside;
        gate->close("from a callback", QXCallGate::Wait::kOutsideCallbacks);
    });
    const bool returnedAtOnce = fromCallback.wait_for(kBound) == std::future_status::ready;
    EXPECT_FALSE(QXCallGate::Call(gate));
    auto outside = std::async(std::launch::async, [&] {
        gate->close("outside", QXCallGate::Wait::kOutsideCallbacks);
        return callEnded.load();
    });
    EXPECT_TRUE(log.waitForText("outside: waits for a call in progress", 10000));
    release.set_value();
    EXPECT_TRUE(returnedAtOnce);
    ASSERT_EQ(std::future_status::ready, outside.wait_for(kBound));
    EXPECT_TRUE(outside.get());
    call.get();
    EXPECT_TRUE(gate->isDone());
    EXPECT_TRUE(log.waitForText("from a callback: returns while a call is in progress, from inside a callback", 10000));
    EXPECT_FALSE(log.containsText("from a callback: waits"));
    EXPECT_FALSE(log.containsText("outside: returns"));
}


// A listener whose call stops until the test lets it go; optionally it first removes itself.
struct HeldListener {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> ended{false};
  QXGatedListeners<HeldListener>* removesItselfFrom = nullptr;
  void call() {
    if (removesItselfFrom) removesItselfFrom->remove(this, "itself");
    entered = true;
    while (!release.load()) std::this_thread::yield();
    ended = true;
  }
};

// Two threads remove one listener while its call runs, as remove + remove or remove + clear, round
// after round, arriving at random points of each other's removal and of the call's end; the listener
// may have removed itself in its call already, and been added again. The removers' threads run other
// listeners' calls between their removals, and listeners reuse freed addresses. Each removal returns
// only once the call has ended.
TEST(QXGatedListenersTest, TwoRemoversDuringACallEachReturnOnlyOnceTheCallEnded) {
  QXGatedListeners<HeldListener> set;
  QXGatedListeners<HeldListener> others;
  HeldListener other;
  other.release = true;
  others.add(&other);
  QXTaskQueue::QXTaskQueueThread caller("gate caller");
  QXTaskQueue::QXTaskQueueThread firstThread("gate remover 1");
  QXTaskQueue::QXTaskQueueThread secondThread("gate remover 2");
  std::mt19937 random(84);
  auto spin = [](unsigned n) {
    for (volatile unsigned i = 0; i < n; i = i + 1) {
    }
  };
  int early = 0;
  constexpr int kRounds = 400;
  for (int round = 0; round < kRounds; ++round) {
    const bool clears = round % 2 == 1;
    const int selfRemoval = (round / 2) % 3;  // none, removed itself, removed itself and added again
    auto* listener = new HeldListener;
    if (selfRemoval > 0) listener->removesItselfFrom = &set;
    set.add(listener);
    auto called = std::make_shared<std::promise<void>>();
    caller.executeTask([&set, called] {
      set.forEach([] { return true; }, [](HeldListener* l) { l->call(); });
      called->set_value();
    });
    while (!listener->entered.load()) std::this_thread::yield();
    if (selfRemoval == 2) set.add(listener);
    auto removal = [&](QXTaskQueue::QXTaskQueueThread& thread, bool clear, unsigned delay) {
      auto ended = std::make_shared<std::promise<bool>>();
      thread.executeTask([&, clear, delay, ended] {
        others.forEach([] { return true; }, [](HeldListener* l) { l->call(); });
        spin(delay);
        if (clear) {
          set.clear("clear");
        } else {
          set.remove(listener, "remove");
        }
        ended->set_value(listener->ended.load());
      });
      return ended->get_future();
    };
    std::future<bool> first = removal(firstThread, false, random() % 20000);
    std::future<bool> second = removal(secondThread, clears, random() % 20000);
    spin(random() % 40000);
    listener->release = true;
    ASSERT_EQ(std::future_status::ready, first.wait_for(kBound));
    ASSERT_EQ(std::future_status::ready, second.wait_for(kBound));
    early += first.get() ? 0 : 1;
    early += second.get() ? 0 : 1;
    ASSERT_EQ(std::future_status::ready, called->get_future().wait_for(kBound));
    delete listener;
  }
  EXPECT_EQ(0, early);
  EXPECT_EQ(0u, set.size());
}

}  // namespace
}  // namespace quorvix
