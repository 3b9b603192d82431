/*
 * Holds the state and interface of a bitrate controller driven by delay signals. A caller sets
 * bounds, round-trip time and loss, then passes a RateControlInput to Update(), which returns the
 * new target in bit/s. The target, the last measured throughput and the average throughput at
 * earlier decreases persist between calls, so each result depends on the history. Fields ending in
 * kbps are floats in kbit/s, the bps ones integers in bit/s, and conversions between them take a
 * factor of 1000.
 */
#pragma once

#include <cstdint>
#include <optional>

namespace kelto {

// 0 normal, 1 underuse, 2 overuse, 3 heavy overuse.
enum class DelayUsageState : int32_t { kNormal = 0, kUnderuse = 1, kOveruse = 2, kHeavyOveruse = 3 };

struct RateControlInput {
  DelayUsageState state = DelayUsageState::kNormal;
  // Empty when nothing was measured; the controller then works with the last throughput it knew.
  std::optional<uint32_t> throughput_bps;
};

// Additive-increase multiplicative-decrease of the delay-based target: grows while the delay is normal, backs off to
// 0.9 x the loss-adjusted average throughput at past decreases on overuse and to 0.8 x the throughput on heavy
// overuse. Bit/s.
class AimdRateControl {
 public:
  enum RateState : int32_t { kHold = 0, kIncrease = 1, kDecrease = 2, kHardDecrease = 3 };
  enum RateRegion : int32_t { kNearMax = 0, kAboveMax = 1, kMaxUnknown = 2 };

  void SetStartBitrate(uint32_t bps);
  void SetMinBitrate(uint32_t bps);
  void SetMaxBitrate(uint32_t bps);
  void SetRtt(int64_t rtt_ms) { rtt_ms_ = rtt_ms; }
  void SetLoss(float loss);
  // Turns true through a start bitrate, an explicit estimate, the first overuse, or throughput
  // seen over more than five seconds. Setting the minimum or maximum does not count.
  bool ValidEstimate() const { return initialized_; }
  uint32_t LatestEstimate() const { return current_bps_; }
  void SetEstimate(uint32_t bps, int64_t now_ms);
  bool TimeToReduceFurther(int64_t now_ms, uint32_t throughput_bps) const;
  bool InitialTimeToReduceFurther(int64_t now_ms) const;
  uint32_t Update(const RateControlInput& input, int64_t now_ms);
  int32_t GetExpectedBandwidthPeriodMs() const;

  RateRegion rate_region() const { return rate_region_; }
  RateState rate_state() const { return rate_state_; }
  float avg_max_kbps() const { return avg_max_kbps_; }
  float loss_adjusted_max_kbps() const { return loss_adjusted_max_kbps_; }
  // Test hook: the average maximum throughput remembered from past decreases.
  void set_avg_max_kbps(float kbps) { avg_max_kbps_ = kbps; }
  int32_t GetNearMaxIncreaseRateBps() const;
  uint32_t MultiplicativeRateIncrease(int64_t now_ms, int64_t last_ms, uint32_t current_bps) const;

 private:
  uint32_t ChangeBitrate(uint32_t new_bps, const RateControlInput& input, int64_t now_ms);
  uint32_t ClampBitrate(uint32_t new_bps, uint32_t throughput_bps) const;
  uint32_t AdditiveRateIncrease(int64_t now_ms, int64_t last_ms) const;
  void UpdateMaxThroughputEstimate(float throughput_kbps);
  void ChangeState(const RateControlInput& input, int64_t now_ms);

  uint32_t min_configured_bps_ = 10000;
  uint32_t max_configured_bps_ = 30000000;
  uint32_t current_bps_ = 30000000;
  // Starts as high as the default maximum so that the throughput limit does not bind before a
  // measurement arrives.
  uint32_t latest_throughput_bps_ = 30000000;
  // Exactly -1 means no average is held; UpdateMaxThroughputEstimate() compares with that value,
  // so a reset has to use it.
  float avg_max_kbps_ = -1.0f;
  // Variance divided by the average, kept between 0.4 and 2.5.
  float var_max_kbps_ = 0.4f;
  float loss_adjusted_max_kbps_ = 0;
  RateState rate_state_ = kHold;
  RateRegion rate_region_ = kMaxUnknown;
  int64_t last_change_ms_ = -1;
  int64_t last_cut_ms_ = -1;
  int64_t first_throughput_ms_ = -1;
  bool initialized_ = false;
  int64_t rtt_ms_ = 200;
  // The raw loss relaxes the throughput limit in ClampBitrate(), while the smoothed one scales the
  // average maximum.
  float latest_loss_ = 0;
  float smoothed_loss_ = 0;
  // Empty until a decrease happens with the throughput below the target; the expected period is
  // 3000 ms until then.
  std::optional<int32_t> last_cut_bps_;
};

}  // namespace kelto
