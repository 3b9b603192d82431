/*
 * Emits signals into a ZebServiceNotification and checks which handler calls come out, in what
 * order and on which thread. Tests emit or call on the major worker, then drain the callback
 * worker with Settle before reading the recorded calls, because delivery is asynchronous and an
 * earlier read could miss it. The fixture keeps two handlers apart: core_events_ takes what the
 * started core reports, so handler_ holds only what the notification under test delivers.
 */
#include "engine/rtc_core/zeb_service_notification.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/rtc_core/zeb_signals.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/thread/base_worker.h"
#include "engine/rtc_core/zeb_service.h"
#include "testing/engine/recording_log.h"
#include "tests/engine/zeb_proxy/zeb_proxy_test_support.h"

namespace kelto {
namespace zeb {
namespace {

// Records each call as text and whether it ran on the callback worker.
class RecordingHandler : public IZebServiceEventHandler {
 public:
  void OnAccelerationStart(int chain, const char* id) override {
    Add("start " + std::to_string(chain) + " " + id);
  }
  void OnAccelerationStop(int chain, const char* id, AccelerationStopReasonType reason) override {
    Add("stop " + std::to_string(chain) + " " + id + " " + std::to_string(reason));
  }
  void OnConnectionStateChanged(ConnectionStateType state, ConnectionStateChangedReasonType reason) override {
    Add("state " + std::to_string(state) + " " + std::to_string(reason));
  }
  void OnTokenPrivilegeWillExpire(const char* token) override { Add(std::string("expire ") + token); }

  // Returns a copy made under the lock, so a test can compare it while another thread may still be
  // appending.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  bool all_on_callback_worker() {
    std::lock_guard<std::mutex> lock(mutex_);
    return all_on_callback_worker_;
  }

 private:
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    // Once false, the flag stays false, so one call on a wrong thread is enough to fail the check.
    // It is also true when nothing was recorded, so it proves something only beside a check of
    // calls().
    all_on_callback_worker_ = all_on_callback_worker_ && utils::callback_worker()->is_same_thread();
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  bool all_on_callback_worker_ = true;
};

// Captures the task by reference, which relies on sync_call returning only after the lambda has
// run.
int OnMajor(const std::function<void()>& task) {
  return utils::major_worker()->sync_call(KL_FROM_HERE, [&task] {
    task();
    return 0;
  });
}

// A notification over its own signals, built and fed on the major worker as the service does, while a started core
// provides the base context whose network monitor it also hears.
class ZebServiceNotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = CreateKeltoZebService();
    ZebServiceContext core_context;
    core_context.app_id = kAppId32;
    core_context.event_handler = &core_events_;
    ASSERT_EQ(core_->Initialize(core_context), 0);
    context_.event_handler = &handler_;
    OnMajor([this] { notification_ = std::make_unique<ZebServiceNotification>(context_, &signals_); });
  }
  void TearDown() override {
    // The notification was given a pointer to signals_, so it goes first, on the worker that built
    // it. If SetUp stopped at its assertion the pointer is still null and the reset does nothing.
    OnMajor([this] { notification_.reset(); });
    core_->Release();
  }
  // Every task queued on the callback worker so far has run.
  void Settle() { utils::callback_worker()->wait_for_all(KL_FROM_HERE); }

  ScopedCacheHome home_{"zeb_notify"};
  ScopedSilentDeployment deployment_;
  kelto::testing::ScopedRecordingLog log_;
  RecordingHandler core_events_;
  IZebService* core_ = nullptr;
  signal::SigCollection signals_;
  RecordingHandler handler_;
  ZebServiceContext context_;
  std::unique_ptr<ZebServiceNotification> notification_;
};

TEST_F(ZebServiceNotificationTest, EventsReachTheHandlerInEmissionOrderOnTheCallbackWorker) {
  OnMajor([this] {
    signals_.connectionStateChanged.emit(2, 1);
    signals_.connectionStateChanged.emit(3, 2);
    // The id is local to this task, so delivery may come after it is gone. Overwriting it with the
    // same length, 32 characters, would make a kept reference show up as X's in the recorded text.
    std::string id = "0123456789ABCDEF0123456789ABCDEF";
    signals_.accelerationStart.emit(7, id);
    signals_.accelerationStop.emit(7, id, 5);
    // The task holds its own copy of the id.
    id.assign(32, 'X');
    signals_.privilegeWillExpire.emit("tok");
  });
  Settle();
  EXPECT_EQ(handler_.calls(), (std::vector<std::string>{"state 2 1", "state 3 2",
                                                         "start 7 0123456789ABCDEF0123456789ABCDEF",
                                                         "stop 7 0123456789ABCDEF0123456789ABCDEF 5", "expire tok"}));
  EXPECT_TRUE(handler_.all_on_callback_worker());
}

TEST_F(ZebServiceNotificationTest, ANetworkChangeIsLoggedButReachesNoHandlerCall) {
  OnMajor([this] { notification_->OnNetworkTypeChanged(false, 2, 5); });
  Settle();
  EXPECT_TRUE(handler_.calls().empty());
  bool logged = false;
  for (const std::string& line : log_.recorder().texts(commons::kLogApi)) {
    // Both texts must occur in the same log line; 5 is the third argument passed above.
    logged = logged || (line.find("OnNetworkTypeChanged") != std::string::npos &&
                        line.find("type:5") != std::string::npos);
  }
  EXPECT_TRUE(logged);
}

TEST_F(ZebServiceNotificationTest, TasksStillQueuedWhenTheNotificationGoesNeverReachTheHandler) {
  std::promise<void> release;
  // A shared_future can be copied into the queued lambda, whereas a plain future can only be
  // moved.
  std::shared_future<void> gate = release.get_future().share();
  // Holds the callback worker so the next calls stay queued.
  utils::callback_worker()->async_call(KL_FROM_HERE, [gate] { gate.wait(); });
  OnMajor([this] { signals_.connectionStateChanged.emit(2, 1); });
  // The gate opens only after this reset returns, so the state call is still queued when the
  // notification is destroyed. A destructor that waited for the callback worker would hang here.
  OnMajor([this] { notification_.reset(); });
  release.set_value();
  Settle();
  EXPECT_TRUE(handler_.calls().empty());
}

}  // namespace
}  // namespace zeb
}  // namespace kelto
