#pragma once

#include "engine/utils/tools/time.h"

namespace kelto::kut {

using time::Time;

// One connection's RTT estimates, fed one sample per processed ack frame. Plain value object on the
// connection's thread; readers fall back on the initial RTT until the first sample.
class RttStats {
 public:
  struct Sample {
    Time::Delta rtt;
    Time time;
  };

  RttStats() = default;

  // send_delta: sending of the acked packet to receipt of the ack; ack_delay: the peer's reported delay.
  void UpdateRtt(Time::Delta send_delta, Time::Delta ack_delay, Time now);
  void UpdateRecentMinRtt(Time::Delta rtt_sample, Time now);
  // Refuses (and logs) a value of 0 or less.
  void set_initial_rtt(Time::Delta rtt);
  // Stores the window and its half and quarter, rounded to the nearest microsecond.
  void set_recent_min_rtt_window(Time::Delta window);

  // The smoothed RTT, or the initial RTT before the first sample.
  Time::Delta SmoothedOrInitialRtt() const { return smoothed_rtt_.IsZero() ? initial_rtt_ : smoothed_rtt_; }

  Time::Delta latest_rtt() const { return latest_rtt_; }
  Time::Delta min_rtt() const { return min_rtt_; }
  Time::Delta smoothed_rtt() const { return smoothed_rtt_; }
  Time::Delta mean_deviation() const { return mean_deviation_; }
  Time::Delta initial_rtt() const { return initial_rtt_; }
  Time::Delta recent_min_rtt_window() const { return recent_min_rtt_window_; }
  Time::Delta half_window() const { return half_window_; }
  Time::Delta quarter_window() const { return quarter_window_; }
  Time::Delta recent_min_rtt() const { return recent_min_rtt_.rtt; }
  const Sample& recent_min_rtt_sample() const { return recent_min_rtt_; }
  const Sample& half_window_rtt() const { return half_window_rtt_; }
  const Sample& quarter_window_rtt() const { return quarter_window_rtt_; }
  Time last_update_time() const { return last_update_time_; }

 private:
  Time::Delta latest_rtt_;
  Time::Delta min_rtt_;
  Time::Delta smoothed_rtt_;
  Time::Delta mean_deviation_;
  Time::Delta initial_rtt_ = Time::Delta::FromMilliseconds(100);
  Time::Delta recent_min_rtt_window_ = Time::Delta::Infinite();
  Time::Delta half_window_ = Time::Delta::Infinite();
  Time::Delta quarter_window_ = Time::Delta::Infinite();
  Sample recent_min_rtt_{};
  Sample half_window_rtt_{};
  Sample quarter_window_rtt_{};
  Time last_update_time_;
};

}  // namespace kelto::kut
