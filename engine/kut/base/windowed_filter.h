/*
 * Tracks the best value of a sliding window with three slots instead of the full sample history.
 * Update restarts all slots on a new best, otherwise refreshes the lower slots and moves them up
 * as the leading one ages out. The comparator decides whether best means smallest or largest.
 */
#pragma once

namespace kelto {
namespace kut {

template <typename T>
struct MinFilter {
  // Ties count as better, so an equal sample restarts the filter and renews the time stamp of the
  // best value.
  bool operator()(const T& lhs, const T& rhs) const { return lhs <= rhs; }
};

template <typename T>
struct MaxFilter {
  bool operator()(const T& lhs, const T& rhs) const { return lhs >= rhs; }
};

// Windowed best-value filter keeping the best, second and third estimates over a sliding window.
template <typename T, typename Compare, typename TimeT, typename TimeDeltaT>
class WindowedFilter {
 public:
  WindowedFilter(TimeDeltaT window_length, T zero_value, TimeT zero_time)
      : window_length_(window_length),
        zero_value_(zero_value),
        estimates_{Sample(zero_value, zero_time), Sample(zero_value, zero_time), Sample(zero_value, zero_time)} {}

  void Update(T sample, TimeT now) {
    // The last test means that even the newest slot has expired, so no stored value is usable.
    if (estimates_[0].sample == zero_value_ || Compare()(sample, estimates_[0].sample) ||
        now - estimates_[2].time > window_length_) {
      Reset(sample, now);
      return;
    }
    if (Compare()(sample, estimates_[1].sample)) {
      estimates_[1] = Sample(sample, now);
      estimates_[2] = estimates_[1];
    } else if (Compare()(sample, estimates_[2].sample)) {
      estimates_[2] = Sample(sample, now);
    }
    if (now - estimates_[0].time > window_length_) {
      estimates_[0] = estimates_[1];
      estimates_[1] = estimates_[2];
      estimates_[2] = Sample(sample, now);
      // The promoted slot may have expired too. Two shifts suffice, because the first test already
      // ensured that the third slot was within the window.
      if (now - estimates_[0].time > window_length_) {
        estimates_[0] = estimates_[1];
        estimates_[1] = estimates_[2];
      }
      return;
    }
    // While the slots still hold the same value, later samples take over the lower ones, even if
    // worse. With a window of 10, the second is replaced once older than 2, the third once older
    // than 5.
    if (estimates_[1].sample == estimates_[0].sample && now - estimates_[1].time > (window_length_ >> 2)) {
      estimates_[2] = estimates_[1] = Sample(sample, now);
      return;
    }
    if (estimates_[2].sample == estimates_[1].sample && now - estimates_[2].time > (window_length_ >> 1)) {
      estimates_[2] = Sample(sample, now);
    }
  }

  void Reset(T sample, TimeT now) { estimates_[0] = estimates_[1] = estimates_[2] = Sample(sample, now); }
  void SetWindowLength(TimeDeltaT window_length) { window_length_ = window_length; }

  T GetBest() const { return estimates_[0].sample; }
  T GetSecondBest() const { return estimates_[1].sample; }
  T GetThirdBest() const { return estimates_[2].sample; }

 private:
  struct Sample {
    T sample;
    TimeT time;
    Sample(T s, TimeT t) : sample(s), time(t) {}
  };

  TimeDeltaT window_length_;
  T zero_value_;
  Sample estimates_[3];
};

}  // namespace kut
}  // namespace kelto
