/*
 * Hands out the process-wide time source: the clock installed by set_clock, or else a system clock
 * created on first use.
 */
#include "engine/utils/tools/clock.h"

#include <atomic>
#include <chrono>

namespace kelto {
namespace commons {
namespace {

class SystemClock : public Clock {
 public:
  uint64_t wall_ms() const override {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  }
  // Unlike wall time, this does not jump when the system time is adjusted, so it suits measuring
  // intervals.
  uint64_t steady_ms() const override {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
};

// Not owned: an installed clock must outlive its use by any thread. Storing null brings back the
// system clock.
std::atomic<const Clock*> g_clock{nullptr};

}  // namespace

const Clock& clock() {
  const Clock* c = g_clock.load(std::memory_order_acquire);
  if (c) return *c;
  // Never destroyed: threads still running at process exit read the time.
  static const Clock* system = new SystemClock;
  return *system;
}

void set_clock(const Clock* clock) { g_clock.store(clock, std::memory_order_release); }

}  // namespace commons
}  // namespace kelto
