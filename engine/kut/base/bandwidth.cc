/*
 * Converts kilobits to a bandwidth and prints one.
 */
#include "engine/kut/base/bandwidth.h"

#include "engine/kut/base/kut_logging.h"

namespace kelto {
namespace kut {

Bandwidth Bandwidth::FromKBitsPerSecond(int64_t k_bits_per_second) {
  // Checked before multiplying, so large inputs cannot overflow.
  if (k_bits_per_second >= kInfiniteBandwidth / 1000) {
    KUT_CHECK_FAILED("k_bits_per_second < kInfiniteBandwidth / 1000");
    return Infinite();
  }
  int64_t bps = k_bits_per_second * 1000;
  return Bandwidth(bps < 0 ? 0 : bps);
}

// Whole kilobits only: 1500 bit/s prints "1 kbps".
std::ostream& operator<<(std::ostream& os, Bandwidth b) { return os << b.ToKBitsPerSecond() << " kbps"; }

}  // namespace kut
}  // namespace kelto
