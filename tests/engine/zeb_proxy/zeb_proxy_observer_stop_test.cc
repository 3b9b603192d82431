// The proxy service stopped by its own observer, from inside an observer call on the callback thread, as an observer
// that gives up on acceleration when it hears of a failure does.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/rtc_core/callback_thread.h"
#include "engine/utils/thread/base_worker.h"
#include "testing/engine/thread_manager_peer.h"
#include "testing/engine/zeb_timers_peer.h"
#include "tests/engine/worker/worker_test_support.h"
#include "tests/engine/zeb_proxy/gated_observer.h"
#include "tests/engine/zeb_proxy/zeb_proxy_test_support.h"

namespace kelto {
namespace zeb {
namespace {

class ZebProxyObserverStopTest : public ZebProxyServiceTest {
 protected:
  // Two clients of a transparent proxy whose edge never answers: each connection posts its onConnected before it
  // starts its connect timer, so with both timers running the first call holds the callback thread (until the
  // observer is opened) and the second waits behind it.
  void ConnectTwoBehindTheFirstCall(GatedObserver& stopping) {
    service_->SetObserver(&stopping);
    uint16_t port = 0;
    ASSERT_EQ(service_->GetTransparentProxyPort(port, ChainTo("origin.test", 9, 7, false)), 0);
    first_ = std::make_unique<LoopbackClient>(port);
    second_ = std::make_unique<LoopbackClient>(port);
    ASSERT_TRUE(Eventually([] { return testing::ZebTimersPeer::Count(10000) == 2; }));
    ASSERT_TRUE(stopping.WaitEntered());
  }

  std::unique_ptr<LoopbackClient> first_;
  std::unique_ptr<LoopbackClient> second_;
};

// A stop from the observer's call answers 0 without waiting for its own thread; the call queued behind it never comes,
// the clients are closed, and the service starts again with a callback thread that serves the next observer.
TEST_F(ZebProxyObserverStopTest, AStopFromAnObserverCallEndsTheServiceAndNoLaterCallComes) {
  GatedObserver stopping([this] { return service_->Stop(); });
  ASSERT_NO_FATAL_FAILURE(ConnectTwoBehindTheFirstCall(stopping));
  stopping.Open();
  int answer = 1;
  ASSERT_TRUE(stopping.WaitStopped(&answer));
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(GetKeltoZebProxyServiceObserver(), nullptr);
  // Once the thread has ended, every call it was to make has run.
  GetCallbackThread().Quit();
  EXPECT_EQ(stopping.calls(), std::vector<std::string>{"connected"});
  EXPECT_TRUE(first_->ClosedByPeer());
  EXPECT_TRUE(second_->ClosedByPeer());

  ASSERT_EQ(service_->Start(ServiceConfig(kAppId32)), 0);
  service_->SetObserver(&observer_);
  uint16_t port = 0;
  ASSERT_EQ(service_->GetTransparentProxyPort(port, ChainTo("origin.test", 9, 7, false)), 0);
  LoopbackClient third(port);
  std::vector<ObservedCall> calls = observer_.WaitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, "connected");
  EXPECT_NE(calls[0].thread, std::this_thread::get_id());
}

// The same stop while the major worker is held in its stop answers -7 and keeps the connections; still no call comes
// after it. With the worker back, a Start of the kept core serves the next observer, which hears both failures.
TEST_F(ZebProxyObserverStopTest, AStopFromAnObserverCallThatAnswersMinus7AlsoEndsTheCalls) {
  GatedObserver stopping([this] { return service_->Stop(); });
  ASSERT_NO_FATAL_FAILURE(ConnectTwoBehindTheFirstCall(stopping));
  int answer = 1;
  {
    testing::ScopedWorkers workers;
    testing::StoppingWorker held(workers.Make("KlHeld"));
    testing::ScopedMajorWorker swap(held.worker());
    stopping.Open();
    ASSERT_TRUE(stopping.WaitStopped(&answer));
  }
  EXPECT_EQ(answer, -7);
  EXPECT_EQ(GetKeltoZebProxyServiceObserver(), nullptr);
  GetCallbackThread().Quit();
  EXPECT_EQ(stopping.calls(), std::vector<std::string>{"connected"});

  StartAndFailTheTwoKeptConnections(*first_, *second_);
}

}  // namespace
}  // namespace zeb
}  // namespace kelto
