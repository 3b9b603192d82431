#pragma once
// Runs the acceleration core's timers by their period on the major worker, so tests move the proxies' time (the
// 10 000 ms connect timer) without waiting for it.

#include <cstdint>

namespace kelto {
namespace testing {

class ZebTimersPeer {
 public:
  // Runs, on the major worker, every live timer whose period is `interval_ms`; returns how many ran.
  static int Fire(uint64_t interval_ms);
  static int Count(uint64_t interval_ms);
};

}  // namespace testing
}  // namespace kelto
