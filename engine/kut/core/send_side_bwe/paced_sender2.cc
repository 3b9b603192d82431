/*
 * Decides whether a packet may go now, using a byte budget that time refills and sending drains,
 * plus a limit on outstanding bytes. CanSendPacket does the refilling, so it has to be called
 * regularly; OnPacketSent charges both budgets.
 */
#include "engine/kut/core/send_side_bwe/paced_sender2.h"

#include <algorithm>

#include "engine/kut/core/send_side_bwe/feedback_types.h"

namespace kelto {
namespace {

constexpr int64_t kMinProcessMs = 5;
constexpr int32_t kRetryMs = 5;

}  // namespace

IntervalBudget::IntervalBudget(int32_t initial_target_kbps, bool can_build_up_underuse)
    : can_build_up_underuse_(can_build_up_underuse) {
  set_target_rate_kbps(initial_target_kbps);
}

// Kilobits per second times ms, divided by 8, gives bytes: 1000 kbps allows 62500. The balance is
// clamped to the new range, and the target must not be negative or the clamp bounds would be
// reversed.
void IntervalBudget::set_target_rate_kbps(int32_t target_kbps) {
  target_kbps_ = target_kbps;
  max_bytes_ = static_cast<int32_t>(kWindowMs * target_kbps / 8);
  bytes_remaining_ = std::clamp(bytes_remaining_, -max_bytes_, max_bytes_);
}

// Debt is always paid off from new credit, but unused credit is normally replaced, not added to.
// At 800 kbps, 5 ms brings 500 bytes: a balance of -300 becomes 200, while 300 becomes 500.
void IntervalBudget::IncreaseBudget(int64_t delta_ms) {
  int64_t bytes = target_kbps_ * delta_ms / 8;
  if (bytes_remaining_ < 0 || can_build_up_underuse_) {
    bytes_remaining_ = static_cast<int32_t>(std::min<int64_t>(bytes_remaining_ + bytes, max_bytes_));
  } else {
    bytes_remaining_ = static_cast<int32_t>(std::min<int64_t>(bytes, max_bytes_));
  }
}

// Debt stops at one full window, so a large send cannot block for longer than that window takes to
// refill.
void IntervalBudget::UseBudget(uint64_t bytes) {
  int64_t remaining = static_cast<int64_t>(bytes_remaining_) - static_cast<int64_t>(bytes);
  bytes_remaining_ = static_cast<int32_t>(std::max<int64_t>(remaining, -max_bytes_));
}

int32_t IntervalBudget::budget_level_percent() const {
  if (max_bytes_ == 0) return 0;
  return static_cast<int32_t>(static_cast<int64_t>(bytes_remaining_) * 100 / max_bytes_);
}

void PacedSender2::SetPacingRates(uint32_t pacing_bps, uint32_t padding_bps) {
  pacing_kbps_ = pacing_bps / 1000;
  padding_budget_.set_target_rate_kbps(static_cast<int32_t>(padding_bps / 1000));
}

void PacedSender2::OnPacketSent(int64_t now_ms, uint64_t bytes) {
  if (first_sent_ms_ == -1) first_sent_ms_ = now_ms;
  outstanding_bytes_ += static_cast<int64_t>(bytes);
  media_budget_.UseBudget(bytes);
  padding_budget_.UseBudget(bytes);
  last_send_ms_ = now_ms;
}

int32_t PacedSender2::CanSendPacket(int64_t now_ms, bool) {
  int64_t elapsed = now_ms - last_process_ms_;
  if (elapsed > kMaxQueueLengthMs) {
    DiscardedLog() << "Elapsed time (" << elapsed << " ms) longer than expected, limiting to " << kMaxQueueLengthMs
                   << " ms";
    elapsed = kMaxQueueLengthMs;
  }
  // Below 5 ms the last process time stays put, so short gaps add up instead of being lost. A
  // changed pacing rate reaches the media budget here, at the next refill.
  if (elapsed >= kMinProcessMs) {
    media_budget_.set_target_rate_kbps(static_cast<int32_t>(pacing_kbps_));
    media_budget_.IncreaseBudget(elapsed);
    padding_budget_.IncreaseBudget(elapsed);
    last_process_ms_ = now_ms;
  }
  if (Congested()) return kRetryMs;
  // Any positive balance lets a whole packet go; what it uses beyond the balance becomes debt.
  return media_budget_.bytes_remaining() > 0 ? 0 : kRetryMs;
}

}  // namespace kelto
