#pragma once

#include <cstdint>
#include <deque>
#include <utility>

#include "engine/kut/core/send_side_bwe/aimd_rate_control.h"

namespace kelto {

// Accumulates and smooths the one-way delay change between groups, fits a least-squares trend over the last window of
// groups and compares the modified trend with an adaptive threshold. A minimum-delay tracker recognises a lasting
// drop of the smoothed delay below its recent floor. Single-precision arithmetic, ms.
class TrendlineEstimator {
 public:
  TrendlineEstimator(size_t window_size, float smoothing_coef, float threshold_gain)
      : window_size_(window_size), smoothing_coef_(smoothing_coef), threshold_gain_(threshold_gain) {}
  virtual ~TrendlineEstimator() = default;

  virtual void Update(float recv_delta_ms, float send_delta_ms, int64_t arrival_time_ms);
  virtual DelayUsageState State() const { return state_; }
  virtual bool MinDelayDecreased() const { return below_floor_count_ >= kBelowFloorCountLimit; }

  float threshold() const { return threshold_; }
  int64_t threshold_update_ms() const { return threshold_update_ms_; }
  float previous_trend() const { return previous_trend_; }
  float smoothed_delay_ms() const { return smoothed_delay_ms_; }
  float delay_floor() const { return delay_floor_; }

 private:
  static constexpr int kBelowFloorCountLimit = 26;

  void Detect(float trend, float ts_delta, int64_t now_ms);
  void UpdateThreshold(float modified_trend, int64_t now_ms);
  void TrackSmoothedDelay(float smoothed_delay, int64_t now_ms);

  const size_t window_size_;
  const float smoothing_coef_;
  const float threshold_gain_;
  int32_t delta_count_ = 0;
  int64_t first_arrival_ms_ = -1;
  float accumulated_delay_ms_ = 0;
  float smoothed_delay_ms_ = 0;
  std::deque<std::pair<float, float>> trend_points_;
  const float gain_up_ = 0.0087f;
  const float gain_down_ = 0.039f;
  const float overuse_time_limit_ = 10;
  float threshold_ = 12.5f;
  int64_t threshold_update_ms_ = -1;
  float previous_trend_ = 0;
  float overuse_time_ = -1;
  int32_t overuse_count_ = 0;
  DelayUsageState state_ = DelayUsageState::kNormal;
  int64_t window_deadline_ms_ = 0;
  float window_min_ = 0;
  std::deque<float> recent_minimums_;
  float delay_floor_ = 0;
  int32_t below_floor_count_ = 0;
};

}  // namespace kelto
