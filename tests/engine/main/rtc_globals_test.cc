/*
 * Checks the shared engine objects and the event bus that carries events to worker threads.
 * RtcGlobals is one instance for the whole process, so what a test opens or prepares there
 * outlasts that test. The bus test uses a bus of its own but needs the workers that the globals
 * bring up.
 */
#include "engine/main/rtc_globals.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace kelto {
namespace rtc {
namespace {

// Has no handler registered for its id, so posting it shows that delivery goes by id.
struct OtherEvent {
  static constexpr utils::EventId ID = 77;
  int value = 0;
};

// Records each event with the name of the worker it ran on.
class RecordingHandler : public utils::IEventHandler<utils::AppLifecycleEvent> {
 public:
  void onEvent(const utils::AppLifecycleEvent& event) override {
    std::lock_guard<std::mutex> guard(mutex_);
    seen_.push_back(std::to_string(event.value) + "@" + utils::CurrentThreadName());
    cv_.notify_all();
  }
  // Waits without a time limit, so ask for no more events than will surely arrive. The result is a
  // copy taken under the lock.
  std::vector<std::string> WaitFor(size_t count) {
    std::unique_lock<std::mutex> guard(mutex_);
    cv_.wait(guard, [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

TEST(RtcGlobalsTest, StorageIsSharedUntilCleanupAndThenOpenedAnew) {
  RtcGlobals& globals = RtcGlobals::Instance();
  EXPECT_EQ(&globals, &RtcGlobals::Instance());
  std::shared_ptr<utils::Storage> first = globals.Storage();
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(first, globals.Storage());
  globals.CleanupService();
  globals.CleanupService();  // nothing left to close
  // The test still holds the first storage, so the new one cannot reuse its address and the
  // comparison is reliable.
  std::shared_ptr<utils::Storage> second = globals.Storage();
  EXPECT_NE(first, second);
  ASSERT_NE(nullptr, RtcGlobals::dns_parser_manager());
  EXPECT_EQ(1u, RtcGlobals::dns_parser_manager()->get_available_id());
}

TEST(RtcGlobalsTest, PrepareServiceMakesOneReporterSet) {
  RtcGlobals& globals = RtcGlobals::Instance();
  globals.PrepareService();
  std::set<IRtcEventReporter*>* set = globals.event_reporters();
  ASSERT_NE(nullptr, set);
  // A repeated call must keep the existing set, since callers may hold the pointer.
  globals.PrepareService();
  EXPECT_EQ(set, globals.event_reporters());
}

TEST(EventBusTest, PostReachesLiveHandlersOnTheirWorkersOnceEachAndDropsDeadOnes) {
  RtcGlobals::Instance();  // brings up the workers
  utils::EventBus bus;
  bus.post(utils::AppLifecycleEvent{});  // no handler: nothing happens
  EXPECT_FALSE(bus.has_entry(utils::AppLifecycleEvent::ID));

  auto live = std::make_shared<RecordingHandler>();
  auto dead = std::make_shared<RecordingHandler>();
  bus.addHandler<utils::AppLifecycleEvent>(live, utils::major_worker());
  bus.addHandler<utils::AppLifecycleEvent>(live, utils::callback_worker());  // same handler: ignored
  bus.addHandler<utils::AppLifecycleEvent>(nullptr, utils::major_worker());
  bus.addHandler<utils::AppLifecycleEvent>(dead, nullptr);
  // Two remain: live, counted once although added twice, and dead, whose null worker does not
  // prevent registration. The null handler is not counted.
  EXPECT_EQ(2u, bus.handler_count(utils::AppLifecycleEvent::ID));
  // The bus does not keep handlers alive, so this ends the handler; the count drops from 2 to 1
  // with the next post.
  dead.reset();

  bus.post(utils::AppLifecycleEvent{});
  bus.post(OtherEvent{5});  // another event id reaches nobody
  EXPECT_EQ(1u, bus.handler_count(utils::AppLifecycleEvent::ID));
  // The worker name shows that the first registration stays in force and the second one, for the
  // callback worker, had no effect.
  EXPECT_EQ((std::vector<std::string>{"0@KlMajor"}), live->WaitFor(1));

  // WaitFor can return while onEvent is still finishing, so the worker is drained before the
  // handler is released.
  utils::major_worker()->wait_for_all(KL_FROM_HERE);
  live.reset();
  // Posting finds the last handler dead and removes the whole entry for the id, not just the
  // handler.
  bus.post(utils::AppLifecycleEvent{});
  EXPECT_FALSE(bus.has_entry(utils::AppLifecycleEvent::ID));
}

}  // namespace
}  // namespace rtc
}  // namespace kelto
