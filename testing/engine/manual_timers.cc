/*
 * Drives timers from a clock that moves only in Advance. Each timer enters itself in the owner's
 * list when built and leaves it when destroyed, so the owner must outlive its timers. One mutex
 * guards the clock, the list and the timers' changing fields, and Advance releases it around each
 * task.
 */
#include "testing/engine/manual_timers.h"

#include <algorithm>

namespace kelto {
namespace testing {

class ManualTimers::Timer : public commons::timer_base {
 public:
  Timer(ManualTimers* owner, std::function<void()> task, uint64_t ms, bool repeat)
      : owner_(owner), task_(std::move(task)), repeat_(repeat) {
    std::lock_guard<std::mutex> lock(owner_->mutex_);
    id_ = owner_->next_id_++;
    owner_->live_.push_back(this);
    Arm(ms);
  }
  ~Timer() override {
    std::lock_guard<std::mutex> lock(owner_->mutex_);
    auto& live = owner_->live_;
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
  }
  void schedule(unsigned long long ms) override {
    std::lock_guard<std::mutex> lock(owner_->mutex_);
    Arm(ms);
  }
  void cancel() override {
    std::lock_guard<std::mutex> lock(owner_->mutex_);
    armed_ = false;
  }

 private:
  friend class ManualTimers;
  // With the owner's mutex held.
  void Arm(uint64_t ms) {
    // Rescheduling a repeating timer also changes its later intervals, not just the next deadline.
    period_ = ms;
    deadline_ = owner_->now_ms_ + ms;
    armed_ = true;
  }

  ManualTimers* owner_;
  std::function<void()> task_;
  bool repeat_;
  uint64_t id_ = 0;
  uint64_t period_ = 0;
  uint64_t deadline_ = 0;
  bool armed_ = false;
};

std::unique_ptr<commons::timer_base> ManualTimers::Create(std::function<void()> task, uint64_t ms, bool repeat) {
  return std::make_unique<Timer>(this, std::move(task), ms, repeat);
}

void ManualTimers::Advance(uint64_t ms) {
  uint64_t target;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    target = now_ms_ + ms;
  }
  for (;;) {
    // The task is copied out and run unlocked, because it may create, reschedule or destroy
    // timers, which take the same non-recursive mutex. The copy also survives a task that destroys
    // its own timer.
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Timer* due = nullptr;
      for (Timer* t : live_) {
        if (!t->armed_ || t->deadline_ > target) continue;
        if (due == nullptr || t->deadline_ < due->deadline_ || (t->deadline_ == due->deadline_ && t->id_ < due->id_)) {
          due = t;
        }
      }
      if (due == nullptr) {
        now_ms_ = target;
        return;
      }
      now_ms_ = due->deadline_;
      if (due->repeat_) {
        // Moving on before the task runs lets a schedule or cancel inside it win. Period 100 armed
        // at 0 and Advance(250) fires at 100 and 200 and leaves 300. A period of 0 steps by 1, so
        // the loop can pass the target.
        due->deadline_ += std::max<uint64_t>(due->period_, 1);
      } else {
        due->armed_ = false;
      }
      task = due->task_;
    }
    task();
  }
}

uint64_t ManualTimers::now_ms() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_ms_;
}

std::vector<ManualTimers::Info> ManualTimers::timers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Info> out;
  for (const Timer* t : live_) out.push_back({t->period_, t->repeat_, t->armed_});
  return out;
}

}  // namespace testing
}  // namespace kelto
