#pragma once

// A clock for the controller and the edge client whose time moves only in Advance, which fires due timers in
// deadline order on the calling thread.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "engine/rtc_core/zeb_time.h"
#include "engine/utils/net/io_engine.h"

namespace kelto {
namespace testing {

class ManualZebTime : public zeb::ZebTime {
 public:
  // At most `max_firings` timers fire in one Advance; fuzz targets bound it so a repeating timer cannot spin.
  explicit ManualZebTime(size_t max_firings = std::numeric_limits<size_t>::max()) : max_firings_(max_firings) {}

  uint64_t NowMs() override { return now_; }
  std::unique_ptr<commons::timer_base> CreateTimer(std::function<void()> task, uint64_t ms, bool repeat) override {
    auto state = std::make_shared<State>();
    state->task = std::move(task);
    state->period = ms;
    state->repeat = repeat;
    state->next = now_ + ms;
    states_.push_back(state);
    return std::make_unique<Timer>(state, this);
  }
  void Advance(uint64_t ms) {
    const uint64_t target = now_ + ms;
    for (size_t fired = 0; fired < max_firings_; ++fired) {
      std::shared_ptr<State> due;
      for (auto& state : states_) {
        if (state->armed && state->next <= target && (!due || state->next < due->next)) due = state;
      }
      if (!due) break;
      now_ = due->next;
      if (due->repeat) {
        due->next += due->period == 0 ? 1 : due->period;
      } else {
        due->armed = false;
      }
      auto task = due->task;
      task();
    }
    now_ = target;
    states_.erase(std::remove_if(states_.begin(), states_.end(), [](auto& s) { return s.use_count() == 1; }),
                  states_.end());
  }
  // Timers still armed with the given period.
  size_t Armed(uint64_t period) const {
    return std::count_if(states_.begin(), states_.end(),
                         [&](auto& s) { return s->armed && s.use_count() > 1 && s->period == period; });
  }

 private:
  struct State {
    std::function<void()> task;
    uint64_t period = 0;
    uint64_t next = 0;
    bool repeat = false;
    bool armed = true;
  };
  class Timer : public commons::timer_base {
   public:
    Timer(std::shared_ptr<State> state, ManualZebTime* time) : state_(std::move(state)), time_(time) {}
    ~Timer() override { state_->armed = false; }
    void schedule(unsigned long long ms) override {
      state_->next = time_->now_ + ms;
      state_->armed = true;
    }
    void cancel() override { state_->armed = false; }

   private:
    std::shared_ptr<State> state_;
    ManualZebTime* time_;
  };

  size_t max_firings_;
  uint64_t now_ = 5000000;
  std::vector<std::shared_ptr<State>> states_;
};

}  // namespace testing
}  // namespace kelto
