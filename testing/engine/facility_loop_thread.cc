#include "testing/engine/facility_loop_thread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "engine/transport/facility_default.h"
#include "engine/transport/transport_delegate_interop.h"

namespace kelto {
namespace testing {

namespace {

void RunTask(void* task, void*) {
  std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(task));
  (*owned)();
}

}  // namespace

bool PostOnLoop(rte_runloop_t* loop, std::function<void()> task) {
  auto* owned = new std::function<void()>(std::move(task));
  if (rte_runloop_post_task_tail(loop, RunTask, owned, nullptr) == 0) return true;
  delete owned;
  return false;
}

bool CallOnLoop(rte_runloop_t* loop, std::function<void()> task, std::chrono::milliseconds wait) {
  // Shared with the posted task, which outlives this call when the call gives up.
  struct State {
    enum class Stage { kQueued, kRunning, kDone, kDropped };
    std::mutex mutex;
    std::condition_variable changed;
    Stage stage = Stage::kQueued;
  };
  auto state = std::make_shared<State>();
  const bool posted = PostOnLoop(loop, [task = std::move(task), state] {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (state->stage == State::Stage::kDropped) return;
      state->stage = State::Stage::kRunning;
    }
    task();
    std::lock_guard<std::mutex> lock(state->mutex);
    state->stage = State::Stage::kDone;
    state->changed.notify_all();
  });
  if (!posted) return false;
  std::unique_lock<std::mutex> lock(state->mutex);
  auto done = [&] { return state->stage == State::Stage::kDone; };
  if (state->changed.wait_for(lock, wait, done)) return true;
  // Giving up and the task's start are decided under one lock: a task not yet started never runs.
  if (state->stage == State::Stage::kQueued) {
    state->stage = State::Stage::kDropped;
    return false;
  }
  state->changed.wait(lock, done);
  return true;
}

FacilityLoopThread::FacilityLoopThread(std::vector<uint16_t> ports)
    : ports_(std::move(ports)), loop_(rte_runloop_create(nullptr)) {
  rte_facility_default_config_t config{};
  config.appid = "peer";
  config.port_list = ports_.empty() ? nullptr : ports_.data();
  config.port_count = ports_.size();
  table_ = rte_facility_delegate_create_default(loop_, &config);
  delegate_ = std::make_shared<transport::TransportDelegateInteropImpl>(table_);
  thread_ = std::thread([this] { rte_runloop_run(loop_); });
}

FacilityLoopThread::~FacilityLoopThread() {
  // Posted, not called: the join below waits for the queue whatever the load, and nothing here may be given up.
  Post([this] { delegate_.reset(); });
  Post([this] { rte_runloop_stop(loop_); });
  thread_.join();
  rte_facility_delegate_destroy(table_);
  rte_runloop_destroy(loop_);
}

void FacilityLoopThread::Post(std::function<void()> task) { PostOnLoop(loop_, std::move(task)); }

bool FacilityLoopThread::Call(std::function<void()> task, std::chrono::milliseconds wait) {
  if (OnLoopThread()) {
    task();
    return true;
  }
  return CallOnLoop(loop_, std::move(task), wait);
}

}  // namespace testing
}  // namespace kelto
