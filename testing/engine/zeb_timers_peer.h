#pragma once
// Runs the acceleration core's timers by their period on the major worker, so tests move the proxies' time (the
// 10 000 ms connect timer) without waiting for it.

#include <cstdint>
#include <functional>

namespace kelto {
namespace testing {

class ZebTimersPeer {
 public:
  // Runs, on the major worker, every live timer whose period is `interval_ms`; returns how many ran.
  static int Fire(uint64_t interval_ms);
  // Runs every live timer, as though the proxies' clock passed all their deadlines; returns how many ran.
  static int FireAll();
  static int Count(uint64_t interval_ms);

 private:
  static int FireWhere(std::function<bool(uint64_t interval_ms)> is_due);
};

}  // namespace testing
}  // namespace kelto
