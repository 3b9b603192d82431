#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace kelto {
namespace utils {

// Waits: 0 ms only tests, a negative value waits without limit, a positive one at most that long.
template <typename Lock, typename Pred>
bool wait_for_ms(std::condition_variable& cv, Lock& lock, int ms, Pred pred) {
  if (pred()) return true;
  if (ms == 0) return false;
  if (ms < 0) {
    cv.wait(lock, pred);
    return true;
  }
  return cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
}

// A counter that threads can wait on.
class WaitableNumber {
 public:
  explicit WaitableNumber(long long value = 0) : value_(value) {}
  void operator+=(long long delta);
  void operator-=(long long delta);
  // 0 when the predicate (given the value as a 32-bit signed integer) holds in time, -1 otherwise;
  // an empty predicate gives 0.
  int WaitUntil(const std::function<bool(int)>& predicate, int ms);
  int WaitUntil(long long value, int ms);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  long long value_;
};

// A value that threads can wait on.
template <typename T>
class WaitableObject {
 public:
  enum Result { kHeldAtOnce = 0, kCameToHold = 1, kTimedOut = 2, kNotHeld = 3 };
  // Only tests, never waits.
  static constexpr int kTestOnly = -2;

  explicit WaitableObject(const T& value = T()) : value_(value) {}
  void Set(const T& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = value;
    cv_.notify_all();
  }
  T Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  // 0 held at once; ms -2: 3 when it does not hold; ms -1: 1 once it holds; else 1 or 2 (time ran out).
  int WaitUntil(const std::function<bool(const T&)>& predicate, int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto holds = [&] { return predicate(value_); };
    if (holds()) return kHeldAtOnce;
    if (ms == kTestOnly) return kNotHeld;
    if (ms == -1) {
      cv_.wait(lock, holds);
      return kCameToHold;
    }
    return cv_.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms), holds) ? kCameToHold : kTimedOut;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  T value_;
};

}  // namespace utils
}  // namespace kelto
