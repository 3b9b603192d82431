/*
 * Moves simulated time and keeps it in step with threads blocked in timed waits. A waiting thread
 * registers an entry from its own stack, sleeps on its caller's condition and removes the entry
 * when it leaves. Advancing goes from timer to timer, and at each stop sets the time, wakes the
 * waits that are due and holds until they have left the list. waitMutex_ guards that list and is
 * taken before a caller's mutex, never while one is held; changed_ announces each change of the
 * list.
 */
#include "testing/manual_clock.h"

#include <algorithm>

namespace quorvix::test {

bool ManualClock::waitUntil(std::condition_variable& signal, std::unique_lock<std::mutex>& lock, int64_t deadlineMs,
                            const std::function<bool()>& done) {
  // Checked before the deadline, so a condition that already holds wins even when the time is up.
  if (done()) return true;
  if (now_.load() >= deadlineMs) return false;
  Waiter self{&signal, lock.mutex(), deadlineMs};
  // Registered without the caller's lock held: advanceTo takes ours and then the caller's.
  lock.unlock();
  {
    std::lock_guard<std::mutex> g(waitMutex_);
    waiters_.push_back(&self);
    changed_.notify_all();
  }
  lock.lock();
  // advanceTo wakes under the caller's lock, so no advance slips between test and sleep.
  while (!done() && now_.load() < deadlineMs) signal.wait(lock);
  // Taken under the caller's lock, so changes made while the entry is being removed do not alter
  // the result.
  const bool result = done();
  lock.unlock();
  {
    std::lock_guard<std::mutex> g(waitMutex_);
    waiters_.remove(&self);
    changed_.notify_all();
  }
  lock.lock();
  return result;
}

// The caller must hold waitMutex_.
bool ManualClock::anyDueLocked() const {
  const int64_t now = now_.load();
  return std::any_of(waiters_.begin(), waiters_.end(), [now](const Waiter* w) { return w->deadline <= now; });
}

void ManualClock::advanceTo(int64_t toMs) {
  for (;;) {
    int64_t next = 0;
    {
      std::lock_guard<std::mutex> g(mutex_);
      // With timers at 1200 and 1500, advancing to 1400 stops at 1200, fires that timer, then
      // leaves the loop and ends at 1400.
      if (timers_.empty() || timers_.begin()->first.first.count() > toMs) break;
      next = timers_.begin()->first.first.count();
    }
    wakeDue(next);
    std::function<void()> fire;
    // Runs without the locks taken here, so the callback may set a new timer; if that is due by
    // toMs, the next turn picks it up.
    if (takeDue(plat::Time(next), fire)) fire();
  }
  wakeDue(toMs);
}

void ManualClock::wakeDue(int64_t atMs) {
  std::unique_lock<std::mutex> g(waitMutex_);
  if (atMs > now_.load()) now_ = atMs;
  const int64_t at = now_.load();
  for (Waiter* w : waiters_) {
    if (w->deadline > at) continue;
    std::lock_guard<std::mutex> wl(*w->mutex);
    w->signal->notify_all();
  }
  // Waiting releases waitMutex_, which the woken threads need to take their entries off. The bound
  // is real time.
  changed_.wait_for(g, std::chrono::seconds(10), [this] { return !anyDueLocked(); });
}

size_t ManualClock::pending() {
  std::lock_guard<std::mutex> g(waitMutex_);
  return waiters_.size();
}

int64_t ManualClock::nextDeadline() {
  std::lock_guard<std::mutex> g(waitMutex_);
  int64_t next = -1;
  for (const Waiter* w : waiters_) {
    if (next < 0 || w->deadline < next) next = w->deadline;
  }
  return next;
}

bool ManualClock::waitForDeadline(int64_t atMs, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> g(waitMutex_);
  return changed_.wait_for(g, bound, [&] {
    return std::any_of(waiters_.begin(), waiters_.end(), [atMs](const Waiter* w) { return w->deadline == atMs; });
  });
}

int64_t ManualClock::waitForDeadlineIn(int64_t fromMs, int64_t toMs, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> g(waitMutex_);
  int64_t found = -1;
  changed_.wait_for(g, bound, [&] {
    for (const Waiter* w : waiters_) {
      if (w->deadline >= fromMs && w->deadline <= toMs) found = w->deadline;
    }
    return found >= 0;
  });
  // Both ends of the range count; if several waits match, the last one in the list is returned.
  return found;
}

bool ManualClock::waitForPending(size_t n, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> g(waitMutex_);
  return changed_.wait_for(g, bound, [&] { return waiters_.size() >= n; });
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  std::mutex m;
  std::condition_variable never;
  // Nobody notifies this condition, so the wait on it is just a short sleep between checks.
  std::unique_lock<std::mutex> lock(m);
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    never.wait_for(lock, std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace quorvix::test
