/*
 * Turns delay changes between packet groups into a usage state. Update adds each change to a
 * running delay, smooths it and fits a line through the last points; Detect scales the slope,
 * compares it with the threshold and sets the state, then lets UpdateThreshold move the threshold
 * towards the observed size. TrackSmoothedDelay runs last because it reads the state Detect has
 * just set. Calls must come in arrival order, since window, deadlines and threshold all build on
 * the previous one.
 */
#include "engine/kut/core/send_side_bwe/trendline_estimator.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelto {
namespace {

constexpr int32_t kDeltaCounterMax = 1000;
constexpr int32_t kMinNumDeltas = 60;
constexpr int64_t kMaxAdaptOffsetMs = 15;
constexpr int64_t kMaxTimeDeltaMs = 100;
constexpr float kHeavyOveruseTrend = 25.0f;
constexpr int64_t kMinWindowMs = 2000;
constexpr size_t kRecentMinimums = 3;
constexpr float kFloorMarginMs = 5.0f;

}  // namespace

void TrendlineEstimator::Update(float recv_delta_ms, float send_delta_ms, int64_t arrival_time_ms) {
  delta_count_ = std::min(delta_count_ + 1, kDeltaCounterMax);
  if (first_arrival_ms_ == -1) first_arrival_ms_ = arrival_time_ms;
  accumulated_delay_ms_ += recv_delta_ms - send_delta_ms;
  smoothed_delay_ms_ = smoothing_coef_ * smoothed_delay_ms_ + (1 - smoothing_coef_) * accumulated_delay_ms_;
  // Times are stored relative to the first arrival because a float holds whole numbers exactly
  // only up to 16777216, which absolute milliseconds could exceed.
  trend_points_.emplace_back(static_cast<float>(arrival_time_ms - first_arrival_ms_), smoothed_delay_ms_);
  while (trend_points_.size() > window_size_) trend_points_.pop_front();

  // Until the window is full, or when all points share one arrival time and the denominator is 0,
  // the previous slope is used again.
  float trend = previous_trend_;
  if (trend_points_.size() >= 2 && trend_points_.size() == window_size_) {
    float sum_x = 0;
    float sum_y = 0;
    for (const auto& point : trend_points_) {
      sum_x += point.first;
      sum_y += point.second;
    }
    float x_avg = sum_x / static_cast<float>(trend_points_.size());
    float y_avg = sum_y / static_cast<float>(trend_points_.size());
    float numerator = 0;
    float denominator = 0;
    for (const auto& point : trend_points_) {
      numerator += (point.first - x_avg) * (point.second - y_avg);
      denominator += (point.first - x_avg) * (point.first - x_avg);
    }
    if (denominator != 0) trend = numerator / denominator;
  }
  Detect(trend, send_delta_ms, arrival_time_ms);
  TrackSmoothedDelay(smoothed_delay_ms_, arrival_time_ms);
}

void TrendlineEstimator::Detect(float trend, float ts_delta, int64_t now_ms) {
  if (delta_count_ < 2) {
    state_ = DelayUsageState::kNormal;
    return;
  }
  // The slope counts for more as deltas accumulate, up to 60. With a gain of 4 and a slope of
  // 0.06, 20 deltas give 4.8 and 60 or more give 14.4, which is above the initial threshold of
  // 12.5.
  float modified_trend = static_cast<float>(std::min(delta_count_, kMinNumDeltas)) * trend * threshold_gain_;
  if (modified_trend > threshold_) {
    // The first delta above the threshold counts half. Two deltas of 8 ms give 4 and then 12,
    // which passes the limit of 10 on the second one, provided the slope has not fallen.
    overuse_time_ = overuse_time_ == -1 ? ts_delta / 2 : overuse_time_ + ts_delta;
    ++overuse_count_;
    if (overuse_time_ > overuse_time_limit_ && overuse_count_ > 1 && trend >= previous_trend_) {
      overuse_time_ = 0;
      overuse_count_ = 0;
      state_ = DelayUsageState::kOveruse;
    }
    if (modified_trend > kHeavyOveruseTrend) state_ = DelayUsageState::kHeavyOveruse;
  } else {
    overuse_time_ = -1;
    overuse_count_ = 0;
    state_ = modified_trend < -threshold_ ? DelayUsageState::kUnderuse : DelayUsageState::kNormal;
  }
  previous_trend_ = trend;
  UpdateThreshold(modified_trend, now_ms);
}

void TrendlineEstimator::UpdateThreshold(float modified_trend, int64_t now_ms) {
  float magnitude = std::fabs(modified_trend);
  // A spike more than 15 above the threshold does not pull it up; only the time moves on, so the
  // skipped interval is not charged to the next step.
  if (magnitude > threshold_ + kMaxAdaptOffsetMs) {
    threshold_update_ms_ = now_ms;
    return;
  }
  float k = magnitude < threshold_ ? gain_down_ : gain_up_;
  int64_t dt = threshold_update_ms_ == -1 ? 0 : std::min(now_ms - threshold_update_ms_, kMaxTimeDeltaMs);
  // From 12.5, a magnitude of 10 after 50 ms gives 0.039 * -2.5 * 50 = -4.875, so the threshold
  // falls to 7.625. The first call has a dt of 0 and changes nothing.
  threshold_ += k * (magnitude - threshold_) * static_cast<float>(dt);
  threshold_ = std::clamp(threshold_, 6.0f, 600.0f);
  threshold_update_ms_ = now_ms;
}

void TrendlineEstimator::TrackSmoothedDelay(float smoothed_delay, int64_t now_ms) {
  // Each underuse restarts the two-second window, and the code below then records the current
  // delay in it, so the minimum is finite when the window closes.
  if (state_ == DelayUsageState::kUnderuse) {
    window_deadline_ms_ = now_ms + kMinWindowMs;
    window_min_ = std::numeric_limits<float>::infinity();
  }
  if (state_ == DelayUsageState::kOveruse) {
    window_deadline_ms_ = 0;
  } else if (window_deadline_ms_ != 0) {
    if (window_deadline_ms_ > now_ms) {
      window_min_ = std::min(window_min_, smoothed_delay);
    } else {
      window_deadline_ms_ = 0;
      if (recent_minimums_.size() == kRecentMinimums) recent_minimums_.pop_front();
      recent_minimums_.push_back(window_min_);
      delay_floor_ = *std::min_element(recent_minimums_.begin(), recent_minimums_.end());
    }
  }
  // Counts consecutive updates more than 5 ms below the floor; a single one that is not resets the
  // count.
  below_floor_count_ = delay_floor_ - kFloorMarginMs > smoothed_delay_ms_ ? below_floor_count_ + 1 : 0;
}

}  // namespace kelto
