#include "src/utils/qxcallgate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace quorvix
