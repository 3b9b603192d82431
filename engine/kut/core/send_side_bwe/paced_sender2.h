#pragma once

#include <cstdint>

namespace kelto {

// A byte budget refilled at a target rate, holding at most 500 ms of it.
class IntervalBudget {
 public:
  explicit IntervalBudget(int32_t initial_target_kbps, bool can_build_up_underuse = false);

  void set_target_rate_kbps(int32_t target_kbps);
  void IncreaseBudget(int64_t delta_ms);
  void UseBudget(uint64_t bytes);
  uint64_t bytes_remaining() const { return bytes_remaining_ > 0 ? static_cast<uint64_t>(bytes_remaining_) : 0; }
  int32_t budget_level_percent() const;
  int32_t target_rate_kbps() const { return target_kbps_; }
  int32_t max_bytes() const { return max_bytes_; }

 private:
  static constexpr int64_t kWindowMs = 500;

  int32_t target_kbps_ = 0;
  int32_t max_bytes_ = 0;
  int32_t bytes_remaining_ = 0;
  bool can_build_up_underuse_;
};

// Gates sending by a media budget refilled at the pacing rate every 5 ms or more, and by the congestion window.
class PacedSender2 {
 public:
  static constexpr int64_t kMaxQueueLengthMs = 2000;
  static constexpr float kDefaultPaceMultiplier = 2.5f;

  explicit PacedSender2(int64_t now_ms) : last_process_ms_(now_ms - 10) {}

  void SetPacingRates(uint32_t pacing_bps, uint32_t padding_bps);
  void SetCongestionWindow(int64_t bytes) { window_bytes_ = bytes; }
  void UpdateOutstandingData(int64_t bytes) { outstanding_bytes_ = bytes; }
  void OnPacketSent(int64_t now_ms, uint64_t bytes);
  // 0 when a packet may go now, else 5 (ms).
  int32_t CanSendPacket(int64_t now_ms, bool retransmittable);
  int64_t FirstSentPacketTimeMs() const { return first_sent_ms_; }
  bool Congested() const { return window_bytes_ != -1 && outstanding_bytes_ >= window_bytes_; }

  const IntervalBudget& media_budget() const { return media_budget_; }
  const IntervalBudget& padding_budget() const { return padding_budget_; }

 private:
  IntervalBudget media_budget_{0};
  IntervalBudget padding_budget_{0};
  uint32_t pacing_kbps_ = 0;
  int64_t last_process_ms_;
  int64_t last_send_ms_ = 0;
  int64_t first_sent_ms_ = -1;
  int64_t window_bytes_ = -1;
  int64_t outstanding_bytes_ = 0;
};

}  // namespace kelto
