#pragma once

#include <cstdint>
#include <ostream>

namespace kelto {
namespace kut {

// A 24-bit packet number in a u32; all ones means "not set". Ordering follows serial arithmetic modulo 2^24, never
// the raw integers.
class PacketNumber {
 public:
  static constexpr uint32_t kMask = 0xFFFFFF;
  static constexpr uint32_t kInvalid = 0xFFFFFFFF;
  // Distances below this are "newer than".
  static constexpr uint32_t kNewerBound = 0x7FFFFF;

  constexpr PacketNumber() = default;
  constexpr PacketNumber(uint32_t value) : value_(value) {}  // NOLINT: numbers convert freely, as on the wire

  constexpr uint32_t value() const { return value_; }
  constexpr bool IsInitialized() const { return value_ != kInvalid; }
  constexpr operator uint32_t() const { return value_; }  // NOLINT

  // (this - other) modulo 2^24.
  constexpr uint32_t DistanceFrom(PacketNumber other) const { return (value_ - other.value_) & kMask; }
  constexpr bool IsNewerThan(PacketNumber other) const {
    return value_ != other.value_ && DistanceFrom(other) < kNewerBound;
  }
  constexpr bool IsAtOrAfter(PacketNumber other) const { return value_ == other.value_ || IsNewerThan(other); }
  constexpr bool IsBefore(PacketNumber other) const { return other.IsNewerThan(*this); }

  constexpr PacketNumber Next() const { return PacketNumber((value_ + 1) & kMask); }
  constexpr PacketNumber Prev() const { return PacketNumber((value_ - 1) & kMask); }
  constexpr PacketNumber Plus(uint32_t n) const { return PacketNumber((value_ + n) & kMask); }
  constexpr PacketNumber Minus(uint32_t n) const { return PacketNumber((value_ - n) & kMask); }

  // Takes p when this is unset or p is newer; an unset p is ignored.
  void UpdateMax(PacketNumber p) {
    if (!p.IsInitialized()) return;
    if (!IsInitialized() || p.IsNewerThan(*this)) value_ = p.value_;
  }

 private:
  uint32_t value_ = kInvalid;
};

std::ostream& operator<<(std::ostream& os, PacketNumber p);

// Half-open range [min, max) of packet numbers.
template <typename T>
class Interval;

template <>
class Interval<PacketNumber> {
 public:
  Interval() = default;
  Interval(PacketNumber min, PacketNumber max) : min_(min), max_(max) {}

  PacketNumber min() const { return min_; }
  PacketNumber max() const { return max_; }
  void SetMin(PacketNumber p) { min_ = p; }
  void SetMax(PacketNumber p) { max_ = p; }

  bool Contains(PacketNumber p) const { return p.IsAtOrAfter(min_) && max_.IsNewerThan(p); }
  uint32_t Length() const { return max_.IsNewerThan(min_) ? max_.DistanceFrom(min_) : 0; }

  bool operator==(const Interval& o) const { return min_ == o.min_ && max_ == o.max_; }

 private:
  PacketNumber min_;
  PacketNumber max_;
};

std::ostream& operator<<(std::ostream& os, const Interval<PacketNumber>& i);

// Serial comparison of 16-bit ids; at exactly 32768 apart the numerically larger one wins.
inline bool IsGreaterThan(uint16_t a, uint16_t b) {
  int16_t diff = static_cast<int16_t>(static_cast<uint16_t>(a - b));
  if (static_cast<uint16_t>(a - b) == 0x8000) return a > b;
  return diff > 0;
}

}  // namespace kut
}  // namespace kelto
