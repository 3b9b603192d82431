/*
 * Runs test callbacks in virtual time from one ordered queue, on which the alarm and the repeating
 * timer both arm themselves with a token they own; dropping the token cancels the entry, which
 * stays queued until its time and is then discarded.
 */
#include "testing/engine/kut/sim_clock.h"

namespace kelto::testing {

void SimScheduler::Schedule(Time at, std::weak_ptr<void> alive, std::function<void()> callback) {
  queue_.emplace(std::make_pair(at.ToMicroseconds(), sequence_++), Entry{std::move(alive), std::move(callback)});
}

void SimScheduler::AdvanceTo(Time until) {
  RunUntil([] { return false; }, until);
  if (now_ < until) now_ = until;
}

bool SimScheduler::RunUntil(const std::function<bool()>& done, Time deadline) {
  while (!done()) {
    if (queue_.empty() || queue_.begin()->first.first > deadline.ToMicroseconds()) return false;
    auto it = queue_.begin();
    Entry entry = std::move(it->second);
    // An entry scheduled in the past runs without turning the clock back.
    if (now_.ToMicroseconds() < it->first.first) now_ = Time(it->first.first);
    // Removed before the call, so that a callback which itself advances the clock does not run
    // this entry again.
    queue_.erase(it);
    if (!entry.alive.expired()) entry.callback();
  }
  return true;
}

Time SimScheduler::NextDeadline() const {
  return queue_.empty() ? Time::Infinite() : Time(queue_.begin()->first.first);
}

void SimAlarm::SetImpl() {
  arming_ = std::make_shared<int>(0);
  scheduler_->Schedule(deadline(), arming_, [this] { Fire(); });
}

void SimAlarm::CancelImpl() { arming_.reset(); }

void SimTimer::Clear() {
  running_ = false;
  arming_.reset();
}

void SimTimer::UpdateInternal(unsigned int interval_ms, std::function<void()>&& fn) {
  interval_ms_ = interval_ms;
  fn_ = std::move(fn);
  running_ = true;
  Arm();
}

void SimTimer::Arm() {
  arming_ = std::make_shared<int>(0);
  std::weak_ptr<int> mine = arming_;
  // Each run arms the next from the current clock: 20 ms armed at 1000 fires at 1020, then at
  // 1040.
  scheduler_->Schedule(scheduler_->Now() + Time::Delta::FromMilliseconds(interval_ms_), arming_, [this, mine] {
    // The callback may clear, re-arm or destroy the timer; only an untouched arming repeats.
    std::function<void()> fn = fn_;
    fn();
    if (!mine.expired()) Arm();
  });
}

}  // namespace kelto::testing
