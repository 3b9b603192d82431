/*
 * Turns acknowledged packet sizes into a smoothed throughput. Each packet enters a time window;
 * when the window closes, its byte count becomes a kbit/s sample, and the sample is blended into
 * the estimate. Until the first sample exists, the public getters return an empty optional.
 * Packets should arrive in time order, since a step back in time discards the open window.
 */
#include "engine/kut/core/send_side_bwe/acknowledged_bitrate_estimator.h"

#include <cmath>

namespace kelto {

void BitrateEstimator::Update(int64_t now_ms, uint64_t bytes) {
  int64_t window_ms = estimate_kbps_ < 0.0f ? initial_window_ms_ : 250;
  float sample = UpdateWindow(now_ms, bytes, window_ms);
  if (sample < 0.0f) return;
  if (estimate_kbps_ < 0.0f) {
    estimate_kbps_ = sample;
    return;
  }
  float scale = 10.0f;
  // Weighs the sample by its relative distance. With an estimate of 1000, a sample of 1200 and a
  // variance of 50, the uncertainty is 2, sample_var 4 and pred_var 55, which moves the estimate
  // to about 1186.
  float sample_uncertainty = scale * std::abs(estimate_kbps_ - sample) / estimate_kbps_;
  float sample_var = sample_uncertainty * sample_uncertainty;
  float pred_var = estimate_var_ + 5.0f;
  estimate_kbps_ = (sample_var * estimate_kbps_ + pred_var * sample) / (sample_var + pred_var);
  estimate_var_ = sample_var * pred_var / (sample_var + pred_var);
}

float BitrateEstimator::UpdateWindow(int64_t now_ms, uint64_t bytes, int64_t window_ms) {
  if (now_ms < prev_time_ms_) {
    prev_time_ms_ = -1;
    sum_bytes_ = 0;
    current_window_ms_ = 0;
  }
  if (prev_time_ms_ >= 0) {
    current_window_ms_ += now_ms - prev_time_ms_;
    // A gap longer than a whole window drops the old bytes, and the modulo keeps the window from
    // closing on this call, so silence yields no sample.
    if (now_ms - prev_time_ms_ > window_ms) {
      sum_bytes_ = 0;
      current_window_ms_ %= window_ms;
    }
  }
  prev_time_ms_ = now_ms;
  float sample = -1.0f;
  if (current_window_ms_ >= window_ms) {
    // Bytes times 8 over milliseconds is kbit/s: 62500 bytes in 500 ms give 1000.
    sample = 8.0f * static_cast<float>(sum_bytes_) / static_cast<float>(window_ms);
    current_window_ms_ -= window_ms;
    sum_bytes_ = 0;
  }
  // Added after the sample is taken, so the packet that closes a window counts towards the next
  // one.
  sum_bytes_ += static_cast<int64_t>(bytes);
  return sample;
}

std::optional<uint32_t> BitrateEstimator::bitrate_bps() const {
  if (estimate_kbps_ < 0.0f) return std::nullopt;
  return static_cast<uint32_t>(estimate_kbps_ * 1000);
}

void AcknowledgedBitrateEstimator::IncomingPacketFeedbackVector(const std::vector<PacketFeedback>& packets) {
  for (const PacketFeedback& packet : packets) {
    if (packet.send_time_ms != -1) bitrate_estimator_.Update(packet.arrival_time_ms, packet.payload_size);
  }
}

std::optional<uint32_t> AcknowledgedBitrateEstimator::bitrate_bps() const {
  std::optional<uint32_t> bitrate = bitrate_estimator_.bitrate_bps();
  if (!bitrate) return std::nullopt;
  return *bitrate + allocated_bitrate_without_feedback_bps_.value_or(0);
}

}  // namespace kelto
