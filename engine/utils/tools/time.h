/*
 * Keeps points in time and durations as two types over a signed microsecond count, so that the
 * compiler rejects mixing them up, such as adding two points. Subtracting two Times gives a Delta,
 * and a Delta moves a Time forward or back. Construction from a bare number is explicit. The
 * operators are plain integer arithmetic: they neither check for overflow nor treat the infinite
 * values specially.
 */
#pragma once

#include <cstdint>
#include <limits>
#include <ostream>

namespace kelto {
namespace time {

// A point in time in signed 64-bit microseconds. 0 means "not set".
class Time {
 public:
  // A duration in signed 64-bit microseconds; the largest value is infinite.
  class Delta {
   public:
    constexpr Delta() = default;
    constexpr explicit Delta(int64_t us) : us_(us) {}
    static constexpr Delta Zero() { return Delta(0); }
    // Infinity is a single value that arithmetic does not preserve: taking 1 microsecond away
    // gives a Delta for which IsInfinite is false, and adding 1 overflows.
    static constexpr Delta Infinite() { return Delta(std::numeric_limits<int64_t>::max()); }
    static constexpr Delta FromMicroseconds(int64_t us) { return Delta(us); }
    static constexpr Delta FromMilliseconds(int64_t ms) { return Delta(ms * 1000); }
    static constexpr Delta FromSeconds(int64_t s) { return Delta(s * 1000000); }
    constexpr int64_t ToMicroseconds() const { return us_; }
    // Division truncates toward zero: 1999 gives 1 and -1999 gives -1.
    constexpr int64_t ToMilliseconds() const { return us_ / 1000; }
    constexpr bool IsInfinite() const { return us_ == std::numeric_limits<int64_t>::max(); }
    constexpr bool IsZero() const { return us_ == 0; }
    constexpr Delta operator+(Delta o) const { return Delta(us_ + o.us_); }
    constexpr Delta operator-(Delta o) const { return Delta(us_ - o.us_); }
    constexpr Delta operator*(int64_t k) const { return Delta(us_ * k); }
    // k must not be zero; the fraction is dropped.
    constexpr Delta operator/(int64_t k) const { return Delta(us_ / k); }
    Delta& operator+=(Delta o) { us_ += o.us_; return *this; }
    Delta& operator-=(Delta o) { us_ -= o.us_; return *this; }
    constexpr bool operator==(Delta o) const { return us_ == o.us_; }
    constexpr bool operator!=(Delta o) const { return us_ != o.us_; }
    constexpr bool operator<(Delta o) const { return us_ < o.us_; }
    constexpr bool operator<=(Delta o) const { return us_ <= o.us_; }
    constexpr bool operator>(Delta o) const { return us_ > o.us_; }
    constexpr bool operator>=(Delta o) const { return us_ >= o.us_; }

   private:
    int64_t us_ = 0;
  };

  // The value an unset alarm holds (not the largest 64-bit value).
  static constexpr int64_t kInfiniteMicroseconds = 9223372036854775000LL;

  constexpr Time() = default;
  constexpr explicit Time(int64_t us) : us_(us) {}
  static constexpr Time Zero() { return Time(0); }
  // Lies 807 microseconds below the 64-bit maximum, so adding a longer Delta overflows. As a
  // multiple of 1000 it survives conversion to milliseconds and back. Infinite() - Zero() is a
  // Delta that IsInfinite does not recognize.
  static constexpr Time Infinite() { return Time(kInfiniteMicroseconds); }
  static constexpr Time FromMicroseconds(int64_t us) { return Time(us); }
  static constexpr Time FromMilliseconds(int64_t ms) { return Time(ms * 1000); }
  constexpr int64_t ToMicroseconds() const { return us_; }
  constexpr int64_t ToMilliseconds() const { return us_ / 1000; }
  // Tests for exactly zero, so a negative time counts as set, while arithmetic that lands on 0
  // yields a time that reads as not set.
  constexpr bool IsInitialized() const { return us_ != 0; }
  // Negative when o is the later point: 1000 - 3000 gives -2000.
  constexpr Delta operator-(Time o) const { return Delta(us_ - o.us_); }
  constexpr Time operator+(Delta d) const { return Time(us_ + d.ToMicroseconds()); }
  constexpr Time operator-(Delta d) const { return Time(us_ - d.ToMicroseconds()); }
  Time& operator+=(Delta d) { us_ += d.ToMicroseconds(); return *this; }
  Time& operator-=(Delta d) { us_ -= d.ToMicroseconds(); return *this; }
  constexpr bool operator==(Time o) const { return us_ == o.us_; }
  constexpr bool operator!=(Time o) const { return us_ != o.us_; }
  constexpr bool operator<(Time o) const { return us_ < o.us_; }
  constexpr bool operator<=(Time o) const { return us_ <= o.us_; }
  constexpr bool operator>(Time o) const { return us_ > o.us_; }
  constexpr bool operator>=(Time o) const { return us_ >= o.us_; }

 private:
  int64_t us_ = 0;
};

// Both write whole milliseconds (microseconds / 1000, truncated) without a unit.
inline std::ostream& operator<<(std::ostream& os, Time t) { return os << t.ToMilliseconds(); }
inline std::ostream& operator<<(std::ostream& os, Time::Delta d) { return os << d.ToMilliseconds(); }

}  // namespace time
}  // namespace kelto
