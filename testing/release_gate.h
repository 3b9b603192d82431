#ifndef QUORVIX_TESTING_RELEASE_GATE_H_
#define QUORVIX_TESTING_RELEASE_GATE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace quorvix {
namespace test {

// What a test holds threads on: a wait (wait() on the caller's thread, or a waiter() task on the thread
// it runs on) holds its thread until release() or the gate's end, at most `limit`, so a failed assertion
// never leaves a thread held for good. reached() tells the test a thread has come to the gate. Waiters
// may outlive the gate. Header-only and free of the libraries, so engine tests may use it too.
class ReleaseGate {
 public:
  explicit ReleaseGate(std::chrono::milliseconds limit = std::chrono::seconds(30)) : limit_(limit) {}
  ~ReleaseGate() { release(); }
  ReleaseGate(const ReleaseGate&) = delete;
  ReleaseGate& operator=(const ReleaseGate&) = delete;

  // Waits on the caller's thread.
  void wait() const { hold(state_, limit_); }
  // A task that waits on the thread it runs on.
  std::function<void()> waiter() const {
    return [state = state_, limit = limit_] { hold(state, limit); };
  }
  // True once `count` waits have begun (those let go count too, those that gave up at the limit do
  // not); false when they have not within the limit.
  bool reached(size_t count = 1) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, limit_, [&] { return state_->arrived - state_->gaveUp >= count; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    size_t arrived = 0;
    size_t gaveUp = 0;
    bool released = false;
  };

  static void hold(const std::shared_ptr<State>& state, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(state->mutex);
    ++state->arrived;
    state->changed.notify_all();
    if (!state->changed.wait_for(lock, limit, [&] { return state->released; })) ++state->gaveUp;
  }

  const std::shared_ptr<State> state_ = std::make_shared<State>();
  const std::chrono::milliseconds limit_;
};

}  // namespace test
}  // namespace quorvix

#endif  // QUORVIX_TESTING_RELEASE_GATE_H_
