#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace plat {

class Queue;

// Milliseconds on a clock's own time line.
using Time = std::chrono::milliseconds;
using Delta = std::chrono::milliseconds;

// A monotonic time source with one-shot timers. Timers due at the same moment fire in the
// order they were scheduled; a cancelled timer never fires.
class Clock {
 public:
  using TimerId = uint64_t;

  virtual ~Clock() = default;
  virtual Time now() const = 0;
  // Milliseconds since 1970. A ManualClock reads its own time line as such.
  virtual Time wallTime() const = 0;
  TimerId schedule(Time deadline, std::function<void()> fire);
  // False when the timer already fired or was cancelled.
  bool cancel(TimerId id);

  // The process's real clock.
  static Clock& real();

 protected:
  using Key = std::pair<Time, TimerId>;
  // The earliest timer due at `at`, taken out of the table; false when none is.
  bool takeDue(Time at, std::function<void()>& fire);
  virtual void scheduled() {}

  mutable std::mutex mutex_;
  std::map<Key, std::function<void()>> timers_;
  std::map<TimerId, Time> deadlines_;
  TimerId next_ = 1;
};

// CLOCK_MONOTONIC with its timers fired on a thread of its own.
class RealClock : public Clock {
 public:
  RealClock();
  ~RealClock() override;
  Time now() const override;
  Time wallTime() const override;

 private:
  void scheduled() override;
  void run();

  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// Time that moves only when told: advance() fires what falls due, in deadline order, on the
// calling thread, with now() at each timer's deadline while it runs.
class ManualClock : public Clock {
 public:
  explicit ManualClock(Time start = Time(0));
  Time now() const override;
  Time wallTime() const override { return now(); }
  void advance(Delta delta);

 private:
  Time now_;
};

// A timer that runs its handler on a queue, once after a delay or then at every interval.
// Cancelling (or destroying the source) guarantees no later run starts.
class TimerSource {
 public:
  TimerSource(Clock& clock, Queue& queue);
  ~TimerSource();
  TimerSource(const TimerSource&) = delete;
  TimerSource& operator=(const TimerSource&) = delete;

  // Replaces any earlier schedule. An interval of 0 fires once.
  void start(Delta delay, Delta interval, std::function<void()> handler);
  void cancel();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Runs the work on the queue once the delay has passed on the clock.
void asyncAfter(Clock& clock, Queue& queue, Delta delay, std::function<void()> work);

// The platform's secure random source.
class Random {
 public:
  // False, with the buffer's content undefined, when the source fails.
  static bool bytes(void* out, size_t length);
  // Uniform in [0, upperBound); 0 for a bound of 0.
  static uint32_t uniform(uint32_t upperBound);
};

}  // namespace plat
