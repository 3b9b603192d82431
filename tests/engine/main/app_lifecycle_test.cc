/*
 * Checks that will-terminate notices, whether posted directly or raised by SIGTERM, reach a
 * registered observer exactly once on the main executor. A delivery may come after the post
 * returns, so each test waits for the first one and then runs an empty task on the main executor,
 * which gives an unwanted second delivery time to show up. Both tests use the one Default()
 * notifier, so each removes the observer it added.
 */
#include "engine/sys/apple/app_lifecycle.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace kelto {
namespace rtc {
namespace {

// Counts will-terminate deliveries and whether each ran on the notifier's main executor.
struct Deliveries {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<bool> on_main;

  AppLifecycle::Observer Observer() {
    return [this] {
      std::lock_guard<std::mutex> guard(mutex);
      on_main.push_back(AppLifecycle::Default().IsMainThread());
      cv.notify_all();
    };
  }
  void WaitFor(size_t count) {
    std::unique_lock<std::mutex> guard(mutex);
    // Testing the count inside the wait means a delivery that came before this call is not missed.
    cv.wait(guard, [&] { return on_main.size() >= count; });
  }
};

TEST(AppLifecycleTest, WillTerminateReachesObserversOnceOnTheMainExecutorAndNotAfterRemoval) {
  AppLifecycle& notifier = AppLifecycle::Default();
  Deliveries deliveries;
  uint64_t token = notifier.AddWillTerminateObserver(deliveries.Observer());
  EXPECT_NE(0u, token);
  notifier.PostWillTerminate();
  deliveries.WaitFor(1);
  notifier.RemoveObserver(token);
  notifier.PostWillTerminate();
  notifier.RunOnMain([] {});  // the second delivery has run by now
  EXPECT_EQ((std::vector<bool>{true}), deliveries.on_main);
}

TEST(AppLifecycleTest, SigtermRaisesWillTerminateOnceWhenWatched) {
  AppLifecycle& notifier = AppLifecycle::Default();
  Deliveries deliveries;
  uint64_t token = notifier.AddWillTerminateObserver(deliveries.Observer());
  notifier.WatchSigterm();
  ASSERT_EQ(0, raise(SIGTERM));
  deliveries.WaitFor(1);
  notifier.RunOnMain([] {});
  EXPECT_EQ((std::vector<bool>{true}), deliveries.on_main);
  notifier.RemoveObserver(token);
}

}  // namespace
}  // namespace rtc
}  // namespace kelto
