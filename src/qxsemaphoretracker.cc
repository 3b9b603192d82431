/*
 * Lets threads sleep on a string key until another thread answers that key, cancels it or the time
 * runs out. waitImpl finds or creates the key's semaphore in the registry, sleeps on it and
 * removes the entry afterwards, while notify, cancel and filter look entries up and signal them.
 * Locks are taken in one order, registry first and semaphore second. An answer for a key without
 * an entry is not stored, so the wait has to be registered before the answer can come.
 */
#include "src/qxsemaphoretracker.h"

#include "src/utils/qxclock.h"

namespace quorvix {

QXSemaphoreTracker::QXSemaphore::~QXSemaphore() {
  std::lock_guard<std::mutex> g(lock_);
  if (state_ != kIdle) {
    state_ = kCancelled;
    signal_.notify_all();
  }
}

// The caller holds lock_, and stillWanted runs under it, so the predicate must not call back into
// this semaphore. Beginning a wait overwrites an earlier outcome: a notify that came before it
// does not end it.
bool QXSemaphoreTracker::QXSemaphore::beginLocked(const std::function<bool()>& stillWanted) {
  if (stillWanted && !stillWanted()) {
    state_ = kCancelled;
    return false;
  }
  state_ = kWaiting;
  return true;
}

int QXSemaphoreTracker::QXSemaphore::waitBegun(std::unique_lock<std::mutex>& lock, long ms, int* value,
                                               std::string* text) {
  // A timeout below 1 means no limit, passed on as deadline -1. With the clock at 1000, 250 ms
  // gives deadline 1250.
  return waitBegunUntil(lock, ms >= 1 ? QXClock::current()->nowMs() + ms : -1, value, text);
}

int QXSemaphoreTracker::QXSemaphore::waitBegunUntil(std::unique_lock<std::mutex>& lock, int64_t deadlineMs,
                                                    int* value, std::string* text, const std::atomic<bool>* leave) {
  // The core's monotonic clock: a change of the wall clock neither cuts the wait short nor stretches it.
  auto left = [leave] { return leave != nullptr && leave->load(); };
  // Checked again after each wakeup, so a spurious one, or a wake meant for another waiter's flag,
  // sends this thread back to sleep.
  auto ended = [this, &left] { return state_ != kWaiting || left(); };
  if (deadlineMs >= 0) {
    QXClock::current()->waitUntil(signal_, lock, deadlineMs, ended);
  } else {
    signal_.wait(lock, ended);
  }
  // A waiter that left finds the wait undecided: its own end, without the others' value.
  if (state_ == kWaiting && left()) return kCancelled;
  // Reached on a timeout too; the outputs then get whatever value_ and text_ last held.
  if (value) *value = value_;
  if (text) *text = text_;
  // Still kWaiting when the deadline passed without an answer, which is how callers tell a timeout
  // from kNotified and kCancelled.
  return state_;
}

int QXSemaphoreTracker::QXSemaphore::waitWhileUntil(const std::function<bool()>& stillWanted, int64_t deadlineMs) {
  std::unique_lock<std::mutex> lock(lock_);
  // The check and the start of the wait share one hold of lock_, so a signal from another thread
  // falls wholly before or after both.
  if (!beginLocked(stillWanted)) return kCancelled;
  return waitBegunUntil(lock, deadlineMs, nullptr, nullptr);
}

int QXSemaphoreTracker::QXSemaphore::wait(long ms) {
  std::unique_lock<std::mutex> lock(lock_);
  beginLocked(nullptr);
  return waitBegun(lock, ms, nullptr, nullptr);
}

int QXSemaphoreTracker::QXSemaphore::wait(int& value, long ms) {
  std::unique_lock<std::mutex> lock(lock_);
  beginLocked(nullptr);
  return waitBegun(lock, ms, &value, nullptr);
}

int QXSemaphoreTracker::QXSemaphore::wait(int& value, std::string& text, long ms) {
  std::unique_lock<std::mutex> lock(lock_);
  beginLocked(nullptr);
  return waitBegun(lock, ms, &value, &text);
}

void QXSemaphoreTracker::QXSemaphore::signal(int32_t state, const int* value, const std::string* text) {
  std::lock_guard<std::mutex> g(lock_);
  if (state_ == kIdle) return;  // nobody has ever waited: nothing to wake
  state_ = state;
  // A null pointer leaves the stored value or text as it was; only the state changes.
  if (value) value_ = *value;
  if (text) text_ = *text;
  signal_.notify_all();
}

void QXSemaphoreTracker::QXSemaphore::notify() { signal(kNotified, nullptr, nullptr); }
void QXSemaphoreTracker::QXSemaphore::notify(int value) { signal(kNotified, &value, nullptr); }
void QXSemaphoreTracker::QXSemaphore::notify(int value, const std::string& text) {
  signal(kNotified, &value, &text);
}
void QXSemaphoreTracker::QXSemaphore::cancel() { signal(kCancelled, nullptr, nullptr); }
void QXSemaphoreTracker::QXSemaphore::cancel(int value) { signal(kCancelled, &value, nullptr); }

QXSemaphoreTracker::QXSemaphoreTracker() : waits_(std::make_shared<Registry>()) {}

// Wakes the threads still waiting with kCancelled; they take their own entries out of the
// registry.
QXSemaphoreTracker::~QXSemaphoreTracker() { removeAll(); }

int QXSemaphoreTracker::waitImpl(const std::string& key, long ms, int* value, std::string* text,
                                 const std::atomic<bool>* leave) {
  // Keeps the registry alive for the cleanup below even if the tracker is destroyed while this
  // thread sleeps.
  std::shared_ptr<Registry> registry = waits_;
  std::shared_ptr<QXSemaphore> sem;
  std::unique_lock<std::mutex> semLock;
  {
    std::lock_guard<std::recursive_mutex> g(registry->mutex());
    auto it = registry->find(key);
    if (it != registry->end()) {
      std::unique_lock<std::mutex> l(it->second->lock_);
      // Join a wait in progress; a wait already decided keeps its result for its own waiters.
      if (it->second->state_ == QXSemaphore::kWaiting) {
        sem = it->second;
        // The lock moves out of this block and stays held until the wait itself releases it, so no
        // signal can slip in between joining and sleeping.
        semLock = std::move(l);
      }
    }
    // Either the key is new or its wait is already decided. In the second case the new semaphore
    // takes over the map entry, while the earlier waiters keep theirs through their own pointers.
    if (!sem) {
      sem = std::make_shared<QXSemaphore>();
      semLock = std::unique_lock<std::mutex>(sem->lock_);
      (*registry)[key] = sem;
    }
    // Registering and beginning the wait are one step for notify and cancel by key.
    sem->beginLocked(nullptr);
    // Counts the threads inside this wait; changed only with the semaphore's lock held.
    ++sem->waiters_;
  }
  // The deadline belongs to this call, so threads that joined the same wait can time out at
  // different moments.
  int result = sem->waitBegunUntil(semLock, ms >= 1 ? QXClock::current()->nowMs() + ms : -1, value, text, leave);
  // Must come before the registry lock below: signalKey holds the registry while it takes the
  // semaphore's lock, and the opposite order here could deadlock.
  semLock.unlock();
  {
    std::lock_guard<std::recursive_mutex> g(registry->mutex());
    std::lock_guard<std::mutex> l(sem->lock_);
    --sem->waiters_;
    // Kept while others still wait undecided, so an answer by key still reaches them.
    auto it = registry->find(key);
    // With two waiters, one timing out leaves the count at 1 and the state kWaiting, so the entry
    // stays for the other. The pointer comparison protects a newer semaphore that has taken over
    // the key.
    if (it != registry->end() && it->second == sem &&
        (sem->state_ != QXSemaphore::kWaiting || sem->waiters_ == 0)) {
      registry->erase(it);
    }
  }
  return result;
}

int QXSemaphoreTracker::wait(const std::string& key, long ms) { return waitImpl(key, ms, nullptr, nullptr); }
int QXSemaphoreTracker::wait(const std::string& key, int& value, long ms) {
  return waitImpl(key, ms, &value, nullptr);
}
int QXSemaphoreTracker::wait(const std::string& key, int& value, std::string& text, long ms) {
  return waitImpl(key, ms, &value, &text);
}

// To end just this wait, set the flag first and then call wake with the same key; the flag alone
// does not rouse a sleeping thread.
int QXSemaphoreTracker::wait(const std::string& key, int& value, long ms, const std::atomic<bool>& leave) {
  return waitImpl(key, ms, &value, nullptr, &leave);
}

void QXSemaphoreTracker::wake(const std::string& key) {
  std::lock_guard<std::recursive_mutex> g(waits_->mutex());
  auto it = waits_->find(key);
  if (it == waits_->end()) return;
  // Under the semaphore's lock: a waiter between its look at the flag and its sleep cannot miss this.
  std::lock_guard<std::mutex> l(it->second->lock_);
  // The state is left alone, so waiters whose flag is not set go back to sleep.
  it->second->signal_.notify_all();
}

// Stays true for a short while after an answer, until a woken waiter has removed the entry.
bool QXSemaphoreTracker::isWaiting(const std::string& key) { return waits_->count(key) > 0; }

bool QXSemaphoreTracker::signalKey(const std::string& key, int32_t state, const int* value,
                                   const std::string* text) {
  // Held across the signal so that no waiter can erase the entry while it is in use.
  std::lock_guard<std::recursive_mutex> g(waits_->mutex());
  auto it = waits_->find(key);
  if (it == waits_->end()) return false;
  it->second->signal(state, value, text);
  // Means that an entry was found, even if its wait had already been decided.
  return true;
}

bool QXSemaphoreTracker::notify(const std::string& key) {
  return signalKey(key, QXSemaphore::kNotified, nullptr, nullptr);
}
bool QXSemaphoreTracker::notify(const std::string& key, int value) {
  return signalKey(key, QXSemaphore::kNotified, &value, nullptr);
}
bool QXSemaphoreTracker::notify(const std::string& key, int value, const std::string& text) {
  return signalKey(key, QXSemaphore::kNotified, &value, &text);
}
bool QXSemaphoreTracker::cancel(const std::string& key) {
  return signalKey(key, QXSemaphore::kCancelled, nullptr, nullptr);
}
bool QXSemaphoreTracker::cancel(const std::string& key, int value) {
  return signalKey(key, QXSemaphore::kCancelled, &value, nullptr);
}

bool QXSemaphoreTracker::filter(const std::string& text) {
  std::lock_guard<std::recursive_mutex> g(waits_->mutex());
  bool matched = false;
  for (auto& entry : *waits_) {
    // The key is searched for inside the text, not the other way round: key "42" matches
    // "id=42;ok". The loop goes on after a match, so one text can wake several keys.
    if (text.find(entry.first) != std::string::npos) {
      entry.second->notify();
      matched = true;
    }
  }
  return matched;
}

uint64_t QXSemaphoreTracker::count() { return waits_->size(); }

void QXSemaphoreTracker::cancelAll(const int* value) {
  std::lock_guard<std::recursive_mutex> g(waits_->mutex());
  // Only signals: erasing is left to the waiters, which need the registry lock for it and so
  // cannot disturb this loop.
  for (auto& entry : *waits_) entry.second->signal(QXSemaphore::kCancelled, value, nullptr);
}

void QXSemaphoreTracker::removeAll() { cancelAll(nullptr); }
void QXSemaphoreTracker::removeAll(int value) { cancelAll(&value); }

}  // namespace quorvix
