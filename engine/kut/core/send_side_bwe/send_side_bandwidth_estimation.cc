/*
 * Keeps one send bitrate, raised or cut by comparing recent loss with its own average, and held
 * within receiver, delay-based and configured limits. Loss reports collect in UpdatePacketsLost
 * until there are enough packets, then UpdateEstimate picks a new rate. That method can also be
 * called on a timer, so the rate climbs between reports. The methods here change the rate only
 * through CapBitrateToThresholds, which applies the limits.
 */
#include "engine/kut/core/send_side_bwe/send_side_bandwidth_estimation.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "engine/kut/core/send_side_bwe/feedback_types.h"

namespace kelto {
namespace {

constexpr int64_t kMinBitrateBps = 10000;
constexpr int64_t kDefaultMaxBitrateBps = 1000000000;
constexpr TimeDelta kBweIncreaseInterval = TimeDelta::Millis(1000);
constexpr TimeDelta kStartPhase = TimeDelta::Millis(4000);
constexpr TimeDelta kBweDecreaseInterval = TimeDelta::Millis(300);
constexpr TimeDelta kLowBitrateLogPeriod = TimeDelta::Millis(10000);
constexpr int64_t kFeedbackTimeoutUs = 6000000;  // 1.2 x the 5-s feedback interval
constexpr int32_t kLimitNumPackets = 20;
constexpr size_t kLossHistorySize = 16;
constexpr size_t kLossHistoryAfterJump = 4;

// Converting a double outside the int64 range is undefined in C++, so the value is pinned to the
// nearest end first.
int64_t SaturatingDouble(double value) {
  if (value >= 9.2e18) return INT64_MAX;
  if (value <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(value);
}

}  // namespace

void SendSideBandwidthEstimation::SetBitrates(std::optional<DataRate> send_bitrate, DataRate min_bitrate,
                                              DataRate max_bitrate, Timestamp at_time) {
  SetMinMaxBitrate(min_bitrate, max_bitrate);
  if (send_bitrate) SetSendBitrate(*send_bitrate, at_time);
}

void SendSideBandwidthEstimation::SetMinMaxBitrate(DataRate min_bitrate, DataRate max_bitrate) {
  // A maximum more than twice the old one plus 100000 starts the start phase afresh, letting the
  // rate jump up again. From 1000000 that takes more than 2100000. The test must precede the
  // assignment below, as it needs the old maximum.
  if (max_bitrate.bps() > 2 * max_configured_bps_ + 100000) {
    first_report_time_ = Timestamp::MinusInfinity();
  }
  min_configured_bps_ = std::max(min_bitrate.bps(), kMinBitrateBps);
  if (max_bitrate.bps() > 0 && max_bitrate.IsFinite()) {
    max_configured_bps_ = std::max(min_configured_bps_, max_bitrate.bps());
  } else {
    max_configured_bps_ = kDefaultMaxBitrateBps;
  }
}

// Clears the delay-based limit first, or the old one could cap the new rate. The history goes too,
// so that the next increase builds on the new rate.
void SendSideBandwidthEstimation::SetSendBitrate(DataRate bitrate, Timestamp at_time) {
  delay_based_limit_bps_ = 0;
  CapBitrateToThresholds(at_time, bitrate.bps());
  min_bitrate_history_.clear();
}

void SendSideBandwidthEstimation::CurrentEstimate(int32_t* bitrate, uint8_t* loss, int64_t* rtt_ms) const {
  *bitrate = static_cast<int32_t>(current_bitrate_bps_);
  *loss = last_fraction_loss_;
  *rtt_ms = last_round_trip_time_.ms();
}

void SendSideBandwidthEstimation::UpdateReceiverEstimate(Timestamp at_time, DataRate bandwidth) {
  receiver_limit_bps_ = bandwidth.bps();
  CapBitrateToThresholds(at_time, current_bitrate_bps_);
}

void SendSideBandwidthEstimation::UpdateDelayBasedEstimate(Timestamp at_time, DataRate bitrate) {
  delay_based_limit_bps_ = bitrate.bps();
  CapBitrateToThresholds(at_time, current_bitrate_bps_);
}

void SendSideBandwidthEstimation::UpdateRtt(TimeDelta rtt, Timestamp) {
  // Zero or negative round trips are ignored and the last good value stays.
  if (rtt > TimeDelta::Zero()) last_round_trip_time_ = rtt;
}

// Even a report with no packets starts the start-phase clock, but it adds nothing to the loss
// figures.
void SendSideBandwidthEstimation::UpdatePacketsLost(int32_t packets_lost, int32_t number_of_packets,
                                                    Timestamp at_time) {
  last_loss_feedback_ = at_time;
  if (first_report_time_.IsInfinite()) first_report_time_ = at_time;
  if (number_of_packets <= 0) return;
  lost_packets_since_last_loss_update_ += packets_lost;
  expected_packets_since_last_loss_update_ += number_of_packets;
  // Small reports are carried over until 20 packets are reached, since a ratio over fewer would
  // swing too much.
  if (expected_packets_since_last_loss_update_ < kLimitNumPackets) return;
  has_decreased_since_last_fraction_loss_ = false;
  // Loss is kept in 256ths and limited to 255 to fit a byte. 2 lost of 20 gives 512 / 20 = 25, or
  // about 0.098.
  int64_t lost_q8 = static_cast<int64_t>(lost_packets_since_last_loss_update_) * 256;
  last_fraction_loss_ = static_cast<uint8_t>(std::min<int64_t>(lost_q8 / expected_packets_since_last_loss_update_, 255));
  float loss = static_cast<float>(last_fraction_loss_) / 256.0f;
  if (loss_history_.size() == kLossHistorySize) loss_history_.pop_front();
  loss_history_.push_back(loss);
  average_loss_ = std::accumulate(loss_history_.begin(), loss_history_.end(), 0.0f) /
                  static_cast<float>(loss_history_.size());
  // After a sharp change the older samples no longer describe the network, so only the latest four
  // remain. The average was taken before this, so the shorter history first counts at the next
  // report.
  if (std::fabs(loss - average_loss_) > high_loss_threshold_) {
    while (loss_history_.size() > kLossHistoryAfterJump) loss_history_.pop_front();
  }
  lost_packets_since_last_loss_update_ = 0;
  expected_packets_since_last_loss_update_ = 0;
  // Set before UpdateEstimate, which treats loss as usable only if this time is recent.
  last_loss_packet_report_ = at_time;
  UpdateEstimate(at_time);
}

bool SendSideBandwidthEstimation::IsInStartPhase(Timestamp at_time) const {
  return first_report_time_.IsInfinite() || at_time - first_report_time_ < kStartPhase;
}

void SendSideBandwidthEstimation::UpdateEstimate(Timestamp at_time) {
  int64_t new_bitrate = current_bitrate_bps_;
  if (last_fraction_loss_ == 0 && IsInStartPhase(at_time)) {
    // Without loss in the start phase, the rate jumps to the largest known limit instead of
    // growing by 8%. The cap still applies: with limits of 500000 and 800000 the result is 500000.
    new_bitrate = std::max({current_bitrate_bps_, receiver_limit_bps_, delay_based_limit_bps_});
    if (new_bitrate != current_bitrate_bps_) {
      min_bitrate_history_.clear();
      min_bitrate_history_.emplace_back(at_time, current_bitrate_bps_);
      CapBitrateToThresholds(at_time, new_bitrate);
      return;
    }
  }
  // Must precede the increase below, which reads the front of the history; this call always leaves
  // at least one entry.
  UpdateMinHistory(at_time);
  if (last_loss_packet_report_.IsInfinite()) {
    CapBitrateToThresholds(at_time, current_bitrate_bps_);
    return;
  }
  TimeDelta since_report = at_time - last_loss_packet_report_;
  // Once the last full loss report is 6 s old or more, the rate is neither raised nor cut, only
  // capped.
  if (since_report.us() < kFeedbackTimeoutUs) {
    // Compares loss with its recent average, so a link with constant loss is not cut again and
    // again.
    float excess = static_cast<float>(last_fraction_loss_) / 256.0f - average_loss_;
    if (current_bitrate_bps_ < bitrate_threshold_bps_ || excess <= low_loss_threshold_) {
      // Grows from the lowest rate of the last second, not the current one, so frequent calls do
      // not compound. A minimum of 500000 gives 541000.
      new_bitrate = SaturatingDouble(static_cast<double>(min_bitrate_history_.front().second) * 1.08 + 0.5) + 1000;
    } else if (current_bitrate_bps_ > bitrate_threshold_bps_ && excess > high_loss_threshold_ &&
               !has_decreased_since_last_fraction_loss_ &&
               at_time - time_last_decrease_ >= kBweDecreaseInterval + last_round_trip_time_) {
      // One cut per loss figure, and only after 300 ms plus a round trip since the last cut, so
      // that its effect can show. The cut is half the loss ratio: a loss of 64 leaves 448/512,
      // taking 1000000 to 875000.
      time_last_decrease_ = at_time;
      new_bitrate = SaturatingDouble(static_cast<double>(current_bitrate_bps_) *
                                     static_cast<double>(512 - last_fraction_loss_) / 512.0);
      has_decreased_since_last_fraction_loss_ = true;
    }
  }
  CapBitrateToThresholds(at_time, new_bitrate);
}

// Keeps rates in strictly rising order so the front is the minimum of the last second. Old entries
// leave at the front; entries at or above the current rate leave at the back, as they can no
// longer be the minimum. Adding 550 to 500, 600 leaves 500, 550.
void SendSideBandwidthEstimation::UpdateMinHistory(Timestamp at_time) {
  while (!min_bitrate_history_.empty() &&
         at_time - min_bitrate_history_.front().first + TimeDelta::Millis(1) > kBweIncreaseInterval) {
    min_bitrate_history_.pop_front();
  }
  while (!min_bitrate_history_.empty() && current_bitrate_bps_ <= min_bitrate_history_.back().second) {
    min_bitrate_history_.pop_back();
  }
  min_bitrate_history_.emplace_back(at_time, current_bitrate_bps_);
}

// A receiver or delay-based limit of 0 means none. The configured minimum is applied last and so
// wins over all the other limits, with the low-rate message logged at most once in 10 s.
void SendSideBandwidthEstimation::CapBitrateToThresholds(Timestamp at_time, int64_t bitrate_bps) {
  if (receiver_limit_bps_ > 0 && bitrate_bps > receiver_limit_bps_) bitrate_bps = receiver_limit_bps_;
  if (delay_based_limit_bps_ > 0 && bitrate_bps > delay_based_limit_bps_) bitrate_bps = delay_based_limit_bps_;
  bitrate_bps = std::min(bitrate_bps, max_configured_bps_);
  if (bitrate_bps < min_configured_bps_) {
    if (last_low_bitrate_log_.IsInfinite() || at_time - last_low_bitrate_log_ >= kLowBitrateLogPeriod) {
      DiscardedLog() << "Estimated available bandwidth " << DataRate(bitrate_bps)
                     << " is below configured min bitrate " << DataRate(min_configured_bps_) << ".";
      last_low_bitrate_log_ = at_time;
    }
    bitrate_bps = min_configured_bps_;
  }
  current_bitrate_bps_ = bitrate_bps;
}

}  // namespace kelto
