/*
 * Implements a mutex-guarded counter whose changes wake all waiters, since each may wait for a
 * different value.
 */
#include "engine/utils/lock/waitable.h"

namespace kelto {
namespace utils {

void WaitableNumber::operator+=(long long delta) {
  std::lock_guard<std::mutex> lock(mutex_);
  value_ += delta;
  cv_.notify_all();
}

void WaitableNumber::operator-=(long long delta) {
  std::lock_guard<std::mutex> lock(mutex_);
  value_ -= delta;
  cv_.notify_all();
}

long long WaitableNumber::value() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return value_;
}

// The predicate runs with mutex_ held, so it must not use this same object or it deadlocks.
int WaitableNumber::WaitUntil(const std::function<bool(int)>& predicate, int ms) {
  if (!predicate) return 0;
  std::unique_lock<std::mutex> lock(mutex_);
  return wait_for_ms(cv_, lock, ms, [&] { return predicate(static_cast<int>(value_)); }) ? 0 : -1;
}

int WaitableNumber::WaitUntil(long long value, int ms) {
  // v is an int, so a target outside its range is never met.
  return WaitUntil([value](int v) { return v == value; }, ms);
}

}  // namespace utils
}  // namespace kelto
