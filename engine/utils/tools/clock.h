#pragma once

#include <atomic>
#include <cstdint>

namespace kelto {
namespace commons {

// The one source of time for the engine's base: every time read of kelto_base and kelto_net goes
// through the installed clock, so tests can move time without waiting.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock milliseconds since the epoch.
  virtual uint64_t wall_ms() const = 0;
  // Steady-clock milliseconds, for measuring elapsed time.
  virtual uint64_t steady_ms() const = 0;
};

// The clock in force: the system clock unless another was installed.
const Clock& clock();
// Installs a clock that outlives its use (null restores the system clock). Meant for tests.
void set_clock(const Clock* clock);

// A clock that moves only when told to. Starts at the given wall and steady times. The test moves it
// while engine threads read it, hence the atomics.
class ManualClock : public Clock {
 public:
  explicit ManualClock(uint64_t wall_ms = 1700000000000ULL, uint64_t steady_ms = 1000000ULL)
      : wall_ms_(wall_ms), steady_ms_(steady_ms) {}
  uint64_t wall_ms() const override { return wall_ms_.load(); }
  uint64_t steady_ms() const override { return steady_ms_.load(); }
  void advance_ms(uint64_t ms) {
    wall_ms_ += ms;
    steady_ms_ += ms;
  }

 private:
  std::atomic<uint64_t> wall_ms_;
  std::atomic<uint64_t> steady_ms_;
};

// Installs a clock for the lifetime of the scope.
class ScopedClock {
 public:
  explicit ScopedClock(const Clock* clock) { set_clock(clock); }
  ~ScopedClock() { set_clock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace commons
}  // namespace kelto
