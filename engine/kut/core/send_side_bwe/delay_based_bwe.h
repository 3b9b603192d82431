/*
 * Joins packet grouping, trend detection and rate control into one estimator fed with batches of
 * feedback. Round-trip time, loss and bitrate bounds go directly to the rate controller, while
 * packets pass through grouping and the detector first. Callers read the outcome from the returned
 * Result and can query the detector and controller in between. Because both round-trip time and
 * loss shape the next rate, they take effect with a later batch and do not produce a Result
 * themselves.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/kut/core/send_side_bwe/aimd_rate_control.h"
#include "engine/kut/core/send_side_bwe/feedback_types.h"
#include "engine/kut/core/send_side_bwe/inter_arrival.h"
#include "engine/kut/core/send_side_bwe/trendline_estimator.h"

namespace kelto {

// The delay-based half of the send-side estimator: groups, trend detector and the AIMD rate controller.
class DelayBasedBwe {
 public:
  // target_bps is to be used only when updated is true; a default Result means that the batch
  // changed nothing.
  struct Result {
    bool updated = false;
    bool probe = false;
    uint32_t target_bps = 0;
  };

  DelayBasedBwe();
  virtual ~DelayBasedBwe() = default;

  // packets sorted by PacketFeedbackComparator; arrival times are the peer's, send times local (-1 unknown).
  Result IncomingPacketFeedbackVector(const std::vector<PacketFeedback>& packets,
                                      std::optional<uint32_t> acked_bitrate_bps, int64_t at_time_ms);
  void OnRttUpdate(int64_t avg_rtt_ms) { rate_control_.SetRtt(avg_rtt_ms); }
  void OnLossUpdate(float loss_ratio) { rate_control_.SetLoss(loss_ratio); }
  void SetStartBitrate(int32_t bps);
  // The bounds come in as signed values and are converted to unsigned, so a negative argument
  // would turn into a very large rate.
  void SetMinBitrate(int32_t bps) { rate_control_.SetMinBitrate(static_cast<uint32_t>(bps)); }
  void SetMaxBitrate(int32_t bps) { rate_control_.SetMaxBitrate(static_cast<uint32_t>(bps)); }
  int64_t GetExpectedBwePeriodMs() const { return rate_control_.GetExpectedBandwidthPeriodMs(); }
  bool RequestProbing() const { return detector_->MinDelayDecreased(); }

  const AimdRateControl& rate_control() const { return rate_control_; }
  DelayUsageState detector_state() const { return detector_->State(); }

 private:
  static constexpr size_t kTrendlineWindowSize = 20;
  static constexpr float kTrendlineSmoothingCoeff = 0.9f;
  static constexpr float kTrendlineThresholdGain = 4.0f;

  void IncomingPacketFeedback(const PacketFeedback& packet, int64_t at_time_ms);
  Result MaybeUpdateEstimate(std::optional<uint32_t> acked_bitrate_bps, int64_t now_ms);
  bool UpdateEstimate(int64_t now_ms, std::optional<uint32_t> acked_bitrate_bps, uint32_t* target_bps);
  Result OnLongFeedbackDelay(int64_t arrival_time_ms);

  // Null until the first packet with a known send time, and replaced after a long pause.
  std::unique_ptr<InterArrival> inter_arrival_;
  // Never null after construction, which the const queries above depend on.
  std::unique_ptr<TrendlineEstimator> detector_;
  // Time of the last usable packet as given by the caller's at_time_ms, not the peer's arrival
  // time; -1 before the first.
  int64_t last_packet_ms_ = -1;
  AimdRateControl rate_control_;
  // Consecutive non-empty batches in which no packet had a known send time.
  int32_t delayed_feedback_count_ = 0;
};

}  // namespace kelto
