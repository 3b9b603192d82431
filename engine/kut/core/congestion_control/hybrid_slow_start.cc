/*
 * Decides from RTT samples when slow start should end. A round runs until the packet that was last
 * sent at its start is acked; only its first eight samples are compared with the minimum RTT, and
 * a detected rise stays set until Restart.
 */
#include "engine/kut/core/congestion_control/hybrid_slow_start.h"

#include <algorithm>

namespace kelto::kut {
namespace {

constexpr uint32_t kMinSamples = 8;
constexpr uint32_t kLowWindowPackets = 16;
constexpr int kDelayFactorExponent = 3;
constexpr Time::Delta kMinDelayThreshold = Time::Delta::FromMilliseconds(4);
constexpr Time::Delta kMaxDelayThreshold = Time::Delta::FromMilliseconds(16);

}  // namespace

void HybridSlowStart::OnPacketAcked(PacketNumber number) {
  // Plain unsigned comparison: across the 24-bit wrap a small number after the wrap does not end the round.
  if (number.value() >= end_packet_.value()) started_ = false;
}

void HybridSlowStart::Restart() {
  started_ = false;
  hystart_found_ = 0;
}

bool HybridSlowStart::ShouldExitSlowStart(Time::Delta latest_rtt, Time::Delta min_rtt, uint32_t window_packets) {
  if (!started_) {
    end_packet_ = last_sent_packet_;
    current_min_rtt_ = Time::Delta::Zero();
    rtt_sample_count_ = 0;
    started_ = true;
  }
  if (hystart_found_) return true;
  ++rtt_sample_count_;
  if (rtt_sample_count_ <= kMinSamples) {
    if (current_min_rtt_.IsZero() || current_min_rtt_ > latest_rtt) current_min_rtt_ = latest_rtt;
  }
  if (rtt_sample_count_ == kMinSamples) {
    // One eighth of the minimum RTT, held within 4 to 16 ms: a minimum of 100 ms gives 12.5 ms, so
    // the smallest of the eight samples must exceed 112.5 ms.
    Time::Delta threshold = std::clamp(Time::Delta(min_rtt.ToMicroseconds() >> kDelayFactorExponent),
                                       kMinDelayThreshold, kMaxDelayThreshold);
    if (min_rtt + threshold < current_min_rtt_) {
      hystart_found_ = 1;
      return window_packets >= kLowWindowPackets;
    }
  }
  return false;
}

}  // namespace kelto::kut
