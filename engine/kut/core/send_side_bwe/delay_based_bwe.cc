/*
 * Converts packet feedback into a target bitrate based on changes in queuing delay. Each packet
 * with a known send time goes through InterArrival, which produces send and arrival deltas, and
 * these update the trend detector. After the whole batch, the detector state and the acknowledged
 * bitrate decide whether the rate controller runs. Batches without a usable send time are counted,
 * and a run of them halves the rate.
 */
#include "engine/kut/core/send_side_bwe/delay_based_bwe.h"

namespace kelto {
namespace {

constexpr int64_t kStreamTimeOutMs = 2000;
constexpr int64_t kGroupLengthMs = 5;
constexpr int kMaxConsecutiveFailedLookups = 5;

}  // namespace

DelayBasedBwe::DelayBasedBwe()
    : detector_(new TrendlineEstimator(kTrendlineWindowSize, kTrendlineSmoothingCoeff, kTrendlineThresholdGain)) {}

void DelayBasedBwe::SetStartBitrate(int32_t bps) {
  DiscardedLog() << "BWE Setting start bitrate to: " << bps;
  rate_control_.SetStartBitrate(static_cast<uint32_t>(bps));
}

DelayBasedBwe::Result DelayBasedBwe::IncomingPacketFeedbackVector(const std::vector<PacketFeedback>& packets,
                                                                  std::optional<uint32_t> acked_bitrate_bps,
                                                                  int64_t at_time_ms) {
  if (packets.empty()) {
    DiscardedLog() << "Very late feedback received.";
    return Result();
  }
  bool any_used = false;
  for (const PacketFeedback& packet : packets) {
    // Without a local send time there is no send delta to compare, so the record cannot feed the
    // detector.
    if (packet.send_time_ms < 0) continue;
    any_used = true;
    IncomingPacketFeedback(packet, at_time_ms);
  }
  if (any_used) {
    delayed_feedback_count_ = 0;
    return MaybeUpdateEstimate(acked_bitrate_bps, at_time_ms);
  }
  // The fifth such batch in a row triggers the cut and restarts the count; one usable packet in
  // between clears it.
  if (++delayed_feedback_count_ >= kMaxConsecutiveFailedLookups) {
    delayed_feedback_count_ = 0;
    return OnLongFeedbackDelay(packets.back().arrival_time_ms);
  }
  return Result();
}

void DelayBasedBwe::IncomingPacketFeedback(const PacketFeedback& packet, int64_t at_time_ms) {
  // After more than two seconds without a usable packet, old deltas say nothing about the current
  // path, so grouping and trend start again together. Packets of one batch share at_time_ms, so a
  // reset can only happen at its first usable packet.
  if (last_packet_ms_ == -1 || at_time_ms - last_packet_ms_ > kStreamTimeOutMs) {
    inter_arrival_.reset(new InterArrival(kGroupLengthMs, true));
    detector_.reset(new TrendlineEstimator(kTrendlineWindowSize, kTrendlineSmoothingCoeff, kTrendlineThresholdGain));
  }
  last_packet_ms_ = at_time_ms;
  int64_t send_delta = 0;
  int64_t arrival_delta = 0;
  int32_t size_delta = 0;
  // The deltas are meaningful only when this returns true, so the detector is left alone
  // otherwise.
  if (inter_arrival_->ComputeDeltas(packet.send_time_ms, packet.arrival_time_ms, at_time_ms, packet.payload_size,
                                    &send_delta, &arrival_delta, &size_delta)) {
    detector_->Update(static_cast<float>(arrival_delta), static_cast<float>(send_delta), packet.arrival_time_ms);
  }
}

DelayBasedBwe::Result DelayBasedBwe::MaybeUpdateEstimate(std::optional<uint32_t> acked_bitrate_bps, int64_t now_ms) {
  Result result;
  DelayUsageState state = detector_->State();
  if (state == DelayUsageState::kOveruse || state == DelayUsageState::kHeavyOveruse) {
    // During overuse the controller is run only when another cut is due; otherwise the result
    // stays not updated and the target is kept.
    if (acked_bitrate_bps && rate_control_.TimeToReduceFurther(now_ms, *acked_bitrate_bps)) {
      result.updated = UpdateEstimate(now_ms, acked_bitrate_bps, &result.target_bps);
    } else if (!acked_bitrate_bps && rate_control_.ValidEstimate() &&
               rate_control_.InitialTimeToReduceFurther(now_ms)) {
      // With no measured throughput to aim for, the rate is halved, for example from 800000 to
      // 400000, subject to the configured bounds.
      rate_control_.SetEstimate(rate_control_.LatestEstimate() / 2, now_ms);
      result.updated = true;
      result.probe = false;
      result.target_bps = rate_control_.LatestEstimate();
    }
  } else {
    // Normal and underuse signals reach the controller on every batch, since its growth and hold
    // states depend on them.
    result.updated = UpdateEstimate(now_ms, acked_bitrate_bps, &result.target_bps);
  }
  return result;
}

bool DelayBasedBwe::UpdateEstimate(int64_t now_ms, std::optional<uint32_t> acked_bitrate_bps, uint32_t* target_bps) {
  RateControlInput input{detector_->State(), acked_bitrate_bps};
  *target_bps = rate_control_.Update(input, now_ms);
  // The target is written in any case, but the caller may rely on it only when this is true. True
  // means the estimate is valid, not that it changed.
  return rate_control_.ValidEstimate();
}

DelayBasedBwe::Result DelayBasedBwe::OnLongFeedbackDelay(int64_t arrival_time_ms) {
  // SetEstimate() applies the configured minimum, so repeated halving stops there; the result
  // reads the rate back to report the bounded value.
  rate_control_.SetEstimate(rate_control_.LatestEstimate() / 2, arrival_time_ms);
  Result result;
  result.updated = true;
  result.probe = false;
  result.target_bps = rate_control_.LatestEstimate();
  DiscardedLog() << "Long feedback delay detected, reducing BWE to " << result.target_bps;
  return result;
}

}  // namespace kelto
