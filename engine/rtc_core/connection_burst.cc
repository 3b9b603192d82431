/*
 * Keeps a running count of connections between a low and a high mark, and offers a timed heap trim
 * to run when a close reports the end of a burst.
 */
#include "engine/rtc_core/connection_burst.h"

#include <algorithm>
#include <chrono>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kelto {
namespace zeb {

void ConnectionBurst::Opened() {
  ++held_;
  most_ = std::max(most_, held_);
}

bool ConnectionBurst::Closed() {
  if (held_ == 0) return false;
  --held_;
  const size_t rise = most_ - fewest_;
  // Risen from a low of 2 to 34, the rise is 32, so the burst ends at the close that leaves 4 (2 +
  // 32 / 16).
  if (rise >= kBurstConnections && held_ <= fewest_ + rise / 16) {
    fewest_ = held_;
    most_ = held_;
    return true;
  }
  fewest_ = std::min(fewest_, held_);
  return false;
}

long ReturnFreeHeap() {
#if defined(__GLIBC__)
  const auto start = std::chrono::steady_clock::now();
  malloc_trim(0);
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
#else
  return 0;
#endif
}

}  // namespace zeb
}  // namespace kelto
