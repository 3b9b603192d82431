/*
 * Keeps the connection's RTT figures: latest, smoothed, mean deviation, overall minimum and a
 * minimum over a recent window. Each valid measurement updates both minimums with the raw value,
 * then the smoothed figures with the value less the peer's ack delay. A zero RTT marks "no sample
 * yet", which is why zero and negative measurements are turned away first.
 */
#include "engine/kut/network/rtt_stats.h"

#include <cmath>
#include <cstdlib>

#include "engine/kut/base/kut_logging.h"

namespace kelto::kut {

void RttStats::UpdateRtt(Time::Delta send_delta, Time::Delta ack_delay, Time now) {
  if (send_delta.IsInfinite() || send_delta <= Time::Delta::Zero()) {
    KUT_LOG(0) << "Ignoring measured send_delta, because it's is "
               << "either infinite, zero, or negative.  send_delta = " << send_delta;
    return;
  }
  last_update_time_ = now;
  // Uses the uncorrected value, so an overstated ack delay cannot push the minimum down.
  if (min_rtt_.IsZero() || min_rtt_ > send_delta) min_rtt_ = send_delta;
  UpdateRecentMinRtt(send_delta, now);

  // 50 ms with a 10 ms ack delay gives 40 ms; a delay of 60 ms is ignored and 50 ms stays.
  Time::Delta sample = send_delta > ack_delay ? send_delta - ack_delay : send_delta;
  latest_rtt_ = sample;
  if (smoothed_rtt_.IsZero()) {
    smoothed_rtt_ = sample;
    // Half the sample, cut to whole milliseconds: 45300 gives 22000.
    mean_deviation_ = Time::Delta((sample.ToMicroseconds() / 2000) * 1000);
    return;
  }
  float old_smoothed = static_cast<float>(smoothed_rtt_.ToMicroseconds());
  float value = static_cast<float>(sample.ToMicroseconds());
  // Needs the smoothed value from before this sample. With 100 ms smoothed, 20 ms deviation and a
  // 60 ms sample, the deviation becomes 25 ms and the smoothed RTT 95 ms.
  mean_deviation_ = Time::Delta(static_cast<int64_t>(0.75f * static_cast<float>(mean_deviation_.ToMicroseconds()) +
                                                     0.25f * std::fabs(old_smoothed - value)));
  smoothed_rtt_ = Time::Delta(static_cast<int64_t>(0.875f * old_smoothed + 0.125f * value));
  KUT_LOG(0) << " smoothed_rtt(ms):" << smoothed_rtt_ << " mean_deviation(ms):" << mean_deviation_;
}

void RttStats::UpdateRecentMinRtt(Time::Delta rtt_sample, Time now) {
  Sample sample{rtt_sample, now};
  // An equal sample also replaces all three, which renews their timestamps.
  if (recent_min_rtt_.rtt.IsZero() || rtt_sample <= recent_min_rtt_.rtt) {
    recent_min_rtt_ = half_window_rtt_ = quarter_window_rtt_ = sample;
  } else if (rtt_sample <= half_window_rtt_.rtt) {
    half_window_rtt_ = quarter_window_rtt_ = sample;
  } else if (rtt_sample <= quarter_window_rtt_.rtt) {
    quarter_window_rtt_ = sample;
  }

  // Infinite windows never expire (and must not overflow the subtraction).
  auto older_than = [now](const Sample& s, Time::Delta window) {
    return !window.IsInfinite() && s.time < now - window;
  };
  // On expiry the next candidates move up: 30, 35, 40 with a new sample of 50 become 35, 40, 50.
  if (older_than(recent_min_rtt_, recent_min_rtt_window_)) {
    recent_min_rtt_ = half_window_rtt_;
    half_window_rtt_ = quarter_window_rtt_;
    quarter_window_rtt_ = sample;
  } else if (older_than(half_window_rtt_, half_window_)) {
    half_window_rtt_ = quarter_window_rtt_;
    quarter_window_rtt_ = sample;
  } else if (older_than(quarter_window_rtt_, quarter_window_)) {
    quarter_window_rtt_ = sample;
  }
}

void RttStats::set_initial_rtt(Time::Delta rtt) {
  if (rtt <= Time::Delta::Zero()) {
    KUT_LOG(2) << "Attempt to set initial rtt to <= 0.";
    return;
  }
  initial_rtt_ = rtt;
}

void RttStats::set_recent_min_rtt_window(Time::Delta window) {
  recent_min_rtt_window_ = window;
  half_window_ = Time::Delta(std::llround(static_cast<double>(window.ToMicroseconds()) * 0.5));
  quarter_window_ = Time::Delta(std::llround(static_cast<double>(window.ToMicroseconds()) * 0.25));
}

}  // namespace kelto::kut
