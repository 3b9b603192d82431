/*
 * Implements unit arithmetic in which the infinities are absorbing: an infinite operand of a sum
 * or difference decides the result before any integer is added. That keeps the extreme int64
 * values from overflowing.
 */
#include "engine/kut/core/send_side_bwe/units.h"

namespace kelto {

int64_t TimeDelta::ms() const { return IsFinite() ? RoundUsToMs(value_) : value_; }

TimeDelta TimeDelta::operator+(TimeDelta o) const {
  // Plus infinity is tested first, so it wins when both infinities meet.
  if (IsPlusInfinity() || o.IsPlusInfinity()) return PlusInfinity();
  if (IsMinusInfinity() || o.IsMinusInfinity()) return MinusInfinity();
  return TimeDelta(value_ + o.value_);
}

TimeDelta TimeDelta::operator-(TimeDelta o) const {
  // Subtracting minus infinity counts as plus infinity; the difference of two equal infinities is
  // plus infinity too.
  if (IsPlusInfinity() || o.IsMinusInfinity()) return PlusInfinity();
  if (IsMinusInfinity() || o.IsPlusInfinity()) return MinusInfinity();
  return TimeDelta(value_ - o.value_);
}

TimeDelta TimeDelta::operator*(double factor) const {
  double product = std::round(static_cast<double>(value_) * factor);
  // The range is checked while the product is still a double, because casting an out-of-range
  // double to int64_t is undefined.
  if (product >= static_cast<double>(kPlusInfinity)) return PlusInfinity();
  if (product <= static_cast<double>(kMinusInfinity)) return MinusInfinity();
  return TimeDelta(static_cast<int64_t>(product));
}

// Infinities skip the rounding, whose added 500 would overflow, and come back as the raw sentinel.
int64_t Timestamp::ms() const { return IsFinite() ? RoundUsToMs(value_) : value_; }

TimeDelta Timestamp::operator-(Timestamp o) const {
  if (IsPlusInfinity() || o.IsMinusInfinity()) return TimeDelta::PlusInfinity();
  if (IsMinusInfinity() || o.IsPlusInfinity()) return TimeDelta::MinusInfinity();
  return TimeDelta(value_ - o.value_);
}

Timestamp Timestamp::operator+(TimeDelta d) const {
  if (IsPlusInfinity() || d.IsPlusInfinity()) return PlusInfinity();
  if (IsMinusInfinity() || d.IsMinusInfinity()) return MinusInfinity();
  return Timestamp(value_ + d.us());
}

std::ostream& operator<<(std::ostream& os, TimeDelta d) { return os << d.ms() << "ms"; }
std::ostream& operator<<(std::ostream& os, DataRate r) { return os << r.bps() << "bps"; }

}  // namespace kelto
