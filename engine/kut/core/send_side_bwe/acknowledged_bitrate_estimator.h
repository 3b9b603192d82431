#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/kut/core/send_side_bwe/feedback_types.h"

namespace kelto {

// Throughput of acknowledged bytes: a 500-ms window until the first sample, then 250 ms, smoothed by a filter whose
// gain follows how far a sample lies from the estimate.
class BitrateEstimator {
 public:
  virtual ~BitrateEstimator() = default;
  virtual void Update(int64_t now_ms, uint64_t bytes);
  virtual std::optional<uint32_t> bitrate_bps() const;
  virtual void ExpectFastRateChange() { estimate_var_ += 200; }

 private:
  // kbit/s, or a negative value while no window has closed.
  float UpdateWindow(int64_t now_ms, uint64_t bytes, int64_t window_ms);

  int64_t sum_bytes_ = 0;
  const int64_t initial_window_ms_ = 500;
  int64_t current_window_ms_ = 0;
  int64_t prev_time_ms_ = -1;
  float estimate_kbps_ = -1.0f;
  float estimate_var_ = 50.0f;
};

class AcknowledgedBitrateEstimator {
 public:
  // Records without a send time are skipped.
  void IncomingPacketFeedbackVector(const std::vector<PacketFeedback>& packets);
  std::optional<uint32_t> bitrate_bps() const;
  void SetAllocatedBitrateWithoutFeedback(uint32_t bps) { allocated_bitrate_without_feedback_bps_ = bps; }

 private:
  BitrateEstimator bitrate_estimator_;
  std::optional<uint32_t> allocated_bitrate_without_feedback_bps_;
};

}  // namespace kelto
