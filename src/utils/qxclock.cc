/*
 * Keeps one process-wide clock behind a lock and turns relative waits into deadlines on it. With
 * nothing installed, the steady clock answers. A timed wait picks its clock once, at the start, so
 * a later install affects new waits and not running ones.
 */
#include "src/utils/qxclock.h"

#include <chrono>

namespace quorvix {

namespace {

std::mutex& installLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}

// Never destroyed: timers may still read the clock while the process exits.
std::shared_ptr<QXClock>& installed() {
  static auto* clock = new std::shared_ptr<QXClock>();
  return *clock;
}

std::shared_ptr<QXClock>& steady() {
  static auto* clock = new std::shared_ptr<QXClock>(std::make_shared<QXSteadyClock>());
  return *clock;
}

}  // namespace

std::shared_ptr<QXClock> QXClock::current() {
  std::lock_guard<std::mutex> g(installLock());
  return installed() ? installed() : steady();
}

void QXClock::install(std::shared_ptr<QXClock> clock) {
  std::lock_guard<std::mutex> g(installLock());
  installed() = std::move(clock);
}

int64_t QXSteadyClock::nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool QXSteadyClock::waitUntil(std::condition_variable& signal, std::unique_lock<std::mutex>& lock,
                              int64_t deadlineMs, const std::function<bool()>& done) {
  // The deadline counts from the steady clock's own epoch, as nowMs does, so both must stay on
  // that scale.
  const std::chrono::steady_clock::time_point deadline{std::chrono::milliseconds(deadlineMs)};
  return signal.wait_until(lock, deadline, done);
}

bool qxWaitFor(std::condition_variable& signal, std::unique_lock<std::mutex>& lock, long ms,
               const std::function<bool()>& done) {
  if (ms < 1) {
    signal.wait(lock, done);
    return true;
  }
  // Holding the pointer keeps this clock alive through the wait even if install replaces it. Both
  // calls share one scale: at 1000 with `ms` 250 the deadline is 1250.
  std::shared_ptr<QXClock> clock = QXClock::current();
  return clock->waitUntil(signal, lock, clock->nowMs() + ms, done);
}

}  // namespace quorvix
