#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "engine/kut/network/clock.h"
#include "engine/utils/tools/alarm.h"
#include "engine/utils/tools/timer.h"

namespace kelto::testing {

using time::Time;

// Virtual time for kut tests: a clock that moves only when the test advances it, and one queue of
// due callbacks ordered by (deadline, insertion). Advancing runs every callback due on the way, in
// that order, with the clock set to each one's deadline. One thread; nothing sleeps.
class SimScheduler : public kut::Clock {
 public:
  explicit SimScheduler(Time start = Time::FromMilliseconds(1000)) : now_(start) {}

  Time Now() const override { return now_; }
  Time::Delta MaxDeviation() const override { return Time::Delta::FromMilliseconds(1); }

  // Runs `callback` at `at` unless `alive` has expired by then.
  void Schedule(Time at, std::weak_ptr<void> alive, std::function<void()> callback);
  // Runs everything due up to `until` (inclusive) and leaves the clock there.
  void AdvanceTo(Time until);
  void AdvanceBy(Time::Delta delta) { AdvanceTo(now_ + delta); }
  // Runs due callbacks one deadline at a time until `done` holds or `deadline` passes; true when done.
  bool RunUntil(const std::function<bool()>& done, Time deadline);
  // The earliest pending deadline, or the unset time when nothing is pending.
  Time NextDeadline() const;

 private:
  struct Entry {
    std::weak_ptr<void> alive;
    std::function<void()> callback;
  };
  Time now_;
  uint64_t sequence_ = 0;
  std::map<std::pair<int64_t, uint64_t>, Entry> queue_;
};

// An alarm of the simulated platform.
class SimAlarm : public base::Alarm {
 public:
  explicit SimAlarm(SimScheduler* scheduler, Visitor* visitor = nullptr) : Alarm(visitor), scheduler_(scheduler) {}

 protected:
  void SetImpl() override;
  void CancelImpl() override;

 private:
  SimScheduler* scheduler_;
  // Replaced on every arming, so that a cancelled or re-armed deadline does not fire.
  std::shared_ptr<int> arming_;
};

// A repeating timer of the simulated platform.
class SimTimer : public base::Timer {
 public:
  explicit SimTimer(SimScheduler* scheduler) : scheduler_(scheduler) {}

  bool Empty() const override { return !running_; }
  void Clear() override;
  void UpdateInternal(unsigned int interval_ms, std::function<void()>&& fn) override;
  unsigned int interval_ms() const { return interval_ms_; }

 private:
  void Arm();

  SimScheduler* scheduler_;
  unsigned int interval_ms_ = 0;
  std::function<void()> fn_;
  bool running_ = false;
  std::shared_ptr<int> arming_;
};

}  // namespace kelto::testing
