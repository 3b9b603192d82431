// A clock for tests that moves only when the test moves it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "platform/clock.h"
#include "src/utils/qxclock.h"

namespace quorvix::test {

// One simulated time line for the core and the platform: installed as the core's clock and handed
// to the API layer as its platform clock, it drives both, so a test keeps no second clock in step.
// Timed waits of the core end when the test advances the clock past their deadline, never by real
// time; platform timers fire on the advancing thread, in deadline order, with the clock at each
// one's deadline, after the core's waits due by then have been woken. Advancing returns once every
// core wait that came due has left its wait, so a timer's callback is under way (or done) then.
class ManualClock : public QXClock, public plat::Clock {
 public:
  explicit ManualClock(int64_t startMs = 1000) : now_(startMs) {}

  int64_t nowMs() override { return now_.load(); }
  bool waitUntil(std::condition_variable& signal, std::unique_lock<std::mutex>& lock, int64_t deadlineMs,
                 const std::function<bool()>& done) override;
  plat::Time now() const override { return plat::Time(now_.load()); }
  plat::Time wallTime() const override { return now(); }

  // Moves the clock forward to `toMs` (never back) and runs what is due.
  void advanceTo(int64_t toMs);
  void advanceBy(int64_t ms) { advanceTo(nowMs() + ms); }
  void advance(plat::Delta delta) { advanceBy(delta.count()); }

  // Number of timed waits in progress.
  size_t pending();
  // The earliest deadline of a wait in progress, or -1.
  int64_t nextDeadline();
  // Waits (bounded, real time) until a wait in progress has the deadline `atMs`.
  bool waitForDeadline(int64_t atMs, std::chrono::milliseconds bound = std::chrono::seconds(10));
  // Waits (bounded, real time) until a wait in progress has a deadline in [fromMs, toMs];
  // returns that deadline, or -1.
  int64_t waitForDeadlineIn(int64_t fromMs, int64_t toMs, std::chrono::milliseconds bound = std::chrono::seconds(10));
  // Waits (bounded, real time) until at least `n` timed waits are in progress.
  bool waitForPending(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10));

 private:
  struct Waiter {
    std::condition_variable* signal;
    std::mutex* mutex;
    int64_t deadline;
  };
  bool anyDueLocked() const;
  // Moves the clock to `atMs` when later and wakes the core's waits due by then.
  void wakeDue(int64_t atMs);

  std::atomic<int64_t> now_;
  std::mutex waitMutex_;  // guards waiters_ (plat::Clock's mutex_ guards its timers)
  std::condition_variable changed_;
  std::list<Waiter*> waiters_;
};

// Installs a clock for the core for one scope.
class ScopedClock {
 public:
  explicit ScopedClock(std::shared_ptr<QXClock> clock) { QXClock::install(std::move(clock)); }
  ~ScopedClock() { QXClock::install(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

// Waits (bounded, real time) for work on another thread whose end nobody signals; polls
// with short condition waits.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(10));

}  // namespace quorvix::test
