/*
 * Declares a bandwidth estimator built around one current rate in bit/s, on which loss reports,
 * round-trip times and limits from other estimators act. Most inputs carry their own time, so the
 * class is driven by the caller's clock. The event times start at minus infinity: subtracting that
 * from a finite Timestamp gives plus infinity, so an event that has not happened yet reads as
 * infinitely long ago.
 */
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "engine/kut/core/send_side_bwe/units.h"

namespace kelto {

// The loss-based estimator: grows by 8 % of the one-second minimum per report while the loss stays within 0.05 of
// its own recent average, cuts by the raw fraction lost when it exceeds the average by 0.15, and is capped by the
// delay-based estimate. Rates in bit/s.
class SendSideBandwidthEstimation {
 public:
  void SetBitrates(std::optional<DataRate> send_bitrate, DataRate min_bitrate, DataRate max_bitrate,
                   Timestamp at_time);
  void SetMinMaxBitrate(DataRate min_bitrate, DataRate max_bitrate);
  void SetSendBitrate(DataRate bitrate, Timestamp at_time);
  void CurrentEstimate(int32_t* bitrate, uint8_t* loss, int64_t* rtt_ms) const;
  // The value is stored in 64 bits and narrowed here, so it must stay at or below 2147483647 bit/s
  // to come through intact.
  int32_t GetMinBitrate() const { return static_cast<int32_t>(min_configured_bps_); }
  void UpdateReceiverEstimate(Timestamp at_time, DataRate bandwidth);
  void UpdateDelayBasedEstimate(Timestamp at_time, DataRate bitrate);
  void UpdatePacketsLost(int32_t packets_lost, int32_t number_of_packets, Timestamp at_time);
  void UpdateRtt(TimeDelta rtt, Timestamp at_time);
  void UpdateEstimate(Timestamp at_time);
  // Puts back the value the field has in a new object, as if no first report had been seen. The
  // current rate, the limits and the loss averages stay as they are.
  void ResetStartPhase() { first_report_time_ = Timestamp::MinusInfinity(); }

  size_t loss_history_size() const { return loss_history_.size(); }
  float average_loss() const { return average_loss_; }
  int64_t current_bitrate() const { return current_bitrate_bps_; }

 private:
  bool IsInStartPhase(Timestamp at_time) const;
  void UpdateMinHistory(Timestamp at_time);
  void CapBitrateToThresholds(Timestamp at_time, int64_t bitrate_bps);

  std::deque<std::pair<Timestamp, int64_t>> min_bitrate_history_;
  int32_t lost_packets_since_last_loss_update_ = 0;
  int32_t expected_packets_since_last_loss_update_ = 0;
  int64_t current_bitrate_bps_ = 0;
  int64_t min_configured_bps_ = 10000;
  int64_t max_configured_bps_ = 1000000000;
  bool has_decreased_since_last_fraction_loss_ = false;
  Timestamp last_loss_feedback_ = Timestamp::MinusInfinity();
  Timestamp last_loss_packet_report_ = Timestamp::MinusInfinity();
  Timestamp first_report_time_ = Timestamp::MinusInfinity();
  uint8_t last_fraction_loss_ = 0;
  TimeDelta last_round_trip_time_ = TimeDelta::Zero();
  int64_t receiver_limit_bps_ = 0;
  int64_t delay_based_limit_bps_ = 0;
  Timestamp time_last_decrease_ = Timestamp::MinusInfinity();
  Timestamp last_low_bitrate_log_ = Timestamp::MinusInfinity();
  std::deque<float> loss_history_;
  float average_loss_ = 0;
  // These const members delete the implicit assignment operators, so an estimator cannot be reset
  // by assigning a fresh one to it.
  const float low_loss_threshold_ = 0.05f;
  const float high_loss_threshold_ = 0.15f;
  const int64_t bitrate_threshold_bps_ = 0;
};

}  // namespace kelto
