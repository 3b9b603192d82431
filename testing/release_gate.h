#ifndef QUORVIX_TESTING_RELEASE_GATE_H_
#define QUORVIX_TESTING_RELEASE_GATE_H_

#include <chrono>
#include <functional>
#include <future>

namespace quorvix {
namespace test {

// What a test holds a thread on: a waiter handed to the thread waits until release() or the gate's
// end, at most `limit`, so a failed assertion never leaves the thread held for good. Waiters may
// outlive the gate.
class ReleaseGate {
 public:
  explicit ReleaseGate(std::chrono::milliseconds limit = std::chrono::seconds(30))
      : released_(release_.get_future().share()), limit_(limit) {}
  ~ReleaseGate() { release(); }
  ReleaseGate(const ReleaseGate&) = delete;
  ReleaseGate& operator=(const ReleaseGate&) = delete;

  // Waits on the caller's thread.
  void wait() const { released_.wait_for(limit_); }
  // A task that waits on the thread it runs on.
  std::function<void()> waiter() const {
    std::shared_future<void> released = released_;
    const std::chrono::milliseconds limit = limit_;
    return [released, limit] { released.wait_for(limit); };
  }
  void release() {
    if (!done_) release_.set_value();
    done_ = true;
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_;
  std::chrono::milliseconds limit_;
  bool done_ = false;
};

}  // namespace test
}  // namespace quorvix

#endif  // QUORVIX_TESTING_RELEASE_GATE_H_
