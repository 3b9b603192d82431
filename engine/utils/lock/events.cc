/*
 * Implements events as a flag or bit mask guarded by a mutex, with a condition variable to wake
 * waiters. Waiters test the state under the mutex that setters hold, so a Set that comes before
 * the Wait is not lost. The factory hands out bits of a 64-bit mask, and its Wait tests the listed
 * bits with IsSignalsSet and clears them with PollAndReset under one lock.
 */
#include "engine/utils/lock/events.h"

#include "engine/utils/lock/waitable.h"

namespace kelto {
namespace utils {

void AutoResetEvent::Set() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = true;
  cv_.notify_one();
}

int AutoResetEvent::Wait(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  bool fired = wait_for_ms(cv_, lock, ms, [this] { return signalled_; });
  // Cleared under the lock that saw it set, so one Set releases one waiter; several Sets before a
  // Wait count as one.
  if (fired) signalled_ = false;
  return fired ? 0 : -1;
}

void ManualResetEvent::Set() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = true;
  cv_.notify_all();
}

int ManualResetEvent::Wait(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return wait_for_ms(cv_, lock, ms, [this] { return signalled_; }) ? 0 : -1;
}

namespace {
bool valid_index(int i) { return i >= 0 && i < MultipleWaitEventFactory::kMaxEvents; }
}  // namespace

int MultipleWaitEventFactory::Open() {
  std::lock_guard<std::mutex> lock(open_mutex_);
  for (int i = 0; i < kMaxEvents; ++i) {
    uint64_t bit = uint64_t{1} << i;
    if (!(in_use_ & bit)) {
      in_use_ |= bit;
      return i;
    }
  }
  return -1;
}

void MultipleWaitEventFactory::Close(int index) {
  // Also catches the -1 of a failed Open, which would make the shift below undefined.
  if (!valid_index(index)) return;
  uint64_t bit = uint64_t{1} << index;
  {
    std::lock_guard<std::mutex> lock(open_mutex_);
    in_use_ &= ~bit;
  }
  std::lock_guard<std::mutex> lock(signal_mutex_);
  signalled_ &= ~bit;
}

void MultipleWaitEventFactory::Set(int index) {
  if (!valid_index(index)) return;
  std::lock_guard<std::mutex> lock(signal_mutex_);
  signalled_ |= uint64_t{1} << index;
  cv_.notify_one();
}

// Takes no lock; Wait calls it with signal_mutex_ held. An invalid index counts as not set, so
// with all it fails the test.
bool MultipleWaitEventFactory::IsSignalsSet(int count, const int* indices, bool all) const {
  bool any = false;
  for (int i = 0; i < count; ++i) {
    bool set = valid_index(indices[i]) && (signalled_ & (uint64_t{1} << indices[i]));
    if (all && !set) return false;
    any = any || set;
  }
  return all ? count > 0 : any;
}

// Takes no lock either. With events 1 and 3 signalled and indices {1, 2} it returns 2, the bit of
// event 1, and leaves event 3 signalled.
uint64_t MultipleWaitEventFactory::PollAndReset(int count, const int* indices) {
  uint64_t fired = 0;
  for (int i = 0; i < count; ++i) {
    if (!valid_index(indices[i])) continue;
    uint64_t bit = uint64_t{1} << indices[i];
    if (signalled_ & bit) {
      fired |= bit;
      signalled_ &= ~bit;
    }
  }
  return fired;
}

uint64_t MultipleWaitEventFactory::Wait(int count, const int* indices, bool all, int ms) {
  if (count < 1 || count > 63 || !indices) return 0;
  std::unique_lock<std::mutex> lock(signal_mutex_);
  if (!wait_for_ms(cv_, lock, ms, [&] { return IsSignalsSet(count, indices, all); })) return 0;
  return PollAndReset(count, indices);
}

}  // namespace utils
}  // namespace kelto
