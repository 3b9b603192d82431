/*
 * Provides distinct integer-backed types for durations, points in time, rates and sizes, so that
 * mixing them up fails to compile. A shared base, parameterised by the derived type, supplies the
 * infinities and the comparisons, each of which accepts only its own unit. Arithmetic exists just
 * for the two time types: the difference of two timestamps is a duration, and a duration added to
 * a timestamp gives a timestamp.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>

namespace kelto {

// A signed 64-bit quantity with +/- infinity sentinels at the ends of its range.
template <typename Unit>
class UnitBase {
 public:
  // The sentinels are the ends of the int64_t range, so plain integer comparison already orders
  // them above and below every finite value.
  static constexpr int64_t kPlusInfinity = std::numeric_limits<int64_t>::max();
  static constexpr int64_t kMinusInfinity = std::numeric_limits<int64_t>::min();

  static constexpr Unit PlusInfinity() { return Unit(kPlusInfinity); }
  static constexpr Unit MinusInfinity() { return Unit(kMinusInfinity); }
  static constexpr Unit Zero() { return Unit(0); }

  constexpr int64_t value() const { return value_; }
  constexpr bool IsPlusInfinity() const { return value_ == kPlusInfinity; }
  constexpr bool IsMinusInfinity() const { return value_ == kMinusInfinity; }
  constexpr bool IsInfinite() const { return IsPlusInfinity() || IsMinusInfinity(); }
  constexpr bool IsFinite() const { return !IsInfinite(); }

  constexpr bool operator==(Unit o) const { return value_ == o.value_; }
  constexpr bool operator!=(Unit o) const { return value_ != o.value_; }
  constexpr bool operator<(Unit o) const { return value_ < o.value_; }
  constexpr bool operator<=(Unit o) const { return value_ <= o.value_; }
  constexpr bool operator>(Unit o) const { return value_ > o.value_; }
  constexpr bool operator>=(Unit o) const { return value_ >= o.value_; }

 protected:
  // Explicit, as are the constructors of the derived types, so a bare number does not turn into a
  // unit without naming it.
  constexpr explicit UnitBase(int64_t value) : value_(value) {}
  int64_t value_;
};

// Microseconds, both ways unbounded.
class TimeDelta : public UnitBase<TimeDelta> {
 public:
  constexpr TimeDelta() : UnitBase(0) {}
  constexpr explicit TimeDelta(int64_t us) : UnitBase(us) {}
  static constexpr TimeDelta Micros(int64_t us) { return TimeDelta(us); }
  // Scales by a plain multiplication, so the argument has to be a finite count of milliseconds;
  // infinities come from PlusInfinity() and MinusInfinity().
  static constexpr TimeDelta Millis(int64_t ms) { return TimeDelta(ms * 1000); }
  static constexpr TimeDelta Seconds(int64_t s) { return TimeDelta(s * 1000000); }
  constexpr int64_t us() const { return value_; }
  // Rounded to nearest.
  int64_t ms() const;

  TimeDelta operator+(TimeDelta o) const;
  TimeDelta operator-(TimeDelta o) const;
  // Rounds to the nearest microsecond and saturates to an infinity when the product leaves the
  // 64-bit range.
  TimeDelta operator*(double factor) const;
};

// Absolute microseconds on the transport's clock.
class Timestamp : public UnitBase<Timestamp> {
 public:
  // Unlike the other units, which start at zero, a default Timestamp is plus infinity, so an unset
  // time compares later than every finite one.
  constexpr Timestamp() : UnitBase(kPlusInfinity) {}
  constexpr explicit Timestamp(int64_t us) : UnitBase(us) {}
  static constexpr Timestamp Micros(int64_t us) { return Timestamp(us); }
  static constexpr Timestamp Millis(int64_t ms) { return Timestamp(ms * 1000); }
  constexpr int64_t us() const { return value_; }
  // Rounded to nearest.
  int64_t ms() const;

  TimeDelta operator-(Timestamp o) const;
  Timestamp operator+(TimeDelta d) const;
};

// Bits per second.
class DataRate : public UnitBase<DataRate> {
 public:
  constexpr DataRate() : UnitBase(0) {}
  constexpr explicit DataRate(int64_t bps) : UnitBase(bps) {}
  static constexpr DataRate BitsPerSec(int64_t bps) { return DataRate(bps); }
  constexpr int64_t bps() const { return value_; }
};

// Bytes.
class DataSize : public UnitBase<DataSize> {
 public:
  constexpr DataSize() : UnitBase(0) {}
  constexpr explicit DataSize(int64_t bytes) : UnitBase(bytes) {}
  static constexpr DataSize Bytes(int64_t bytes) { return DataSize(bytes); }
  constexpr int64_t bytes() const { return value_; }
};

// Microseconds to milliseconds, rounding halves away from zero.
constexpr int64_t RoundUsToMs(int64_t us) { return us >= 0 ? (us + 500) / 1000 : (us - 500) / 1000; }

// Printing goes through ms(), so microseconds are lost: 1499 us prints as 1ms and 1500 us as 2ms.
std::ostream& operator<<(std::ostream& os, TimeDelta d);
std::ostream& operator<<(std::ostream& os, DataRate r);

}  // namespace kelto
