#pragma once

#include <cstdint>
#include <limits>
#include <ostream>

namespace kelto {
namespace kut {

// Bits per second, signed 64-bit; the largest value is the infinite bandwidth.
class Bandwidth {
 public:
  static constexpr int64_t kInfiniteBandwidth = std::numeric_limits<int64_t>::max();

  constexpr Bandwidth() = default;
  constexpr explicit Bandwidth(int64_t bits_per_second) : bits_per_second_(bits_per_second) {}

  static constexpr Bandwidth Zero() { return Bandwidth(0); }
  static constexpr Bandwidth Infinite() { return Bandwidth(kInfiniteBandwidth); }
  static constexpr Bandwidth FromBitsPerSecond(int64_t bps) { return Bandwidth(bps); }
  // k x 1000, 0 for a negative result; inputs at or above the infinite bandwidth / 1000 log a failed check and
  // saturate to the infinite bandwidth.
  static Bandwidth FromKBitsPerSecond(int64_t k_bits_per_second);

  constexpr int64_t ToBitsPerSecond() const { return bits_per_second_; }
  constexpr int64_t ToKBitsPerSecond() const { return bits_per_second_ / 1000; }
  constexpr bool IsZero() const { return bits_per_second_ == 0; }
  constexpr bool IsInfinite() const { return bits_per_second_ == kInfiniteBandwidth; }

  constexpr bool operator==(Bandwidth o) const { return bits_per_second_ == o.bits_per_second_; }
  constexpr bool operator!=(Bandwidth o) const { return bits_per_second_ != o.bits_per_second_; }
  constexpr bool operator<(Bandwidth o) const { return bits_per_second_ < o.bits_per_second_; }
  constexpr bool operator>(Bandwidth o) const { return bits_per_second_ > o.bits_per_second_; }
  constexpr bool operator<=(Bandwidth o) const { return bits_per_second_ <= o.bits_per_second_; }
  constexpr bool operator>=(Bandwidth o) const { return bits_per_second_ >= o.bits_per_second_; }

 private:
  int64_t bits_per_second_ = 0;
};

// Writes kbit/s followed by " kbps".
std::ostream& operator<<(std::ostream& os, Bandwidth b);

}  // namespace kut
}  // namespace kelto
