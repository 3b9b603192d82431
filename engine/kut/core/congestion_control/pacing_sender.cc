/*
 * Wraps another send algorithm and spreads its packets over time. Each sent packet either spends a
 * burst token or pushes the ideal time of the next send forward by its size over the pacing rate;
 * TimeUntilSend() first asks the wrapped sender, then holds packets until that time. Congestion
 * events pass straight through. A forced pacing rate bypasses the wrapped window and the burst
 * tokens, and an extended pacing period lifts the window block for a limited time.
 */
#include "engine/kut/core/congestion_control/pacing_sender.h"

#include <algorithm>

#include "engine/kut/base/kut_logging.h"

namespace kelto::kut {
namespace {

constexpr Time::Delta kMaxPacingGranularity = Time::Delta::FromMilliseconds(10);
constexpr Time::Delta kIdleAfterIdealSendTime = Time::Delta::FromMilliseconds(15);
// Burst tokens are counted in 1400-byte packets, not in window segments.
constexpr uint32_t kBurstPacketBytes = 1400;

}  // namespace

PacingSender::PacingSender(SendAlgorithmInterface* sender, Time::Delta granularity, uint32_t initial_burst_size,
                           Bandwidth min_pacing_rate)
    : sender_(sender),
      pacing_granularity_(granularity),
      initial_burst_size_(initial_burst_size),
      burst_tokens_(initial_burst_size),
      min_pacing_rate_(min_pacing_rate) {}

// Owns the wrapped sender unless RetrieveSourceSendAlgorithm() has taken it; deleting null does
// nothing.
PacingSender::~PacingSender() { delete sender_; }

// Ownership moves to the caller. Most other methods use sender_ unchecked, so the wrapper should
// only be destroyed afterwards.
SendAlgorithmInterface* PacingSender::RetrieveSourceSendAlgorithm() {
  SendAlgorithmInterface* sender = sender_;
  sender_ = nullptr;
  return sender;
}

void PacingSender::SetInitialCongestionWindowInPackets(uint32_t packets) {
  sender_->SetInitialCongestionWindowInPackets(packets);
}

void PacingSender::SetInitialBandwidthEstimation(Bandwidth bandwidth) {
  sender_->SetInitialBandwidthEstimation(bandwidth);
}

void PacingSender::OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, Time event_time,
                                     const std::vector<CongestionPacket>& acked,
                                     const std::vector<CongestionPacket>& lost) {
  sender_->OnCongestionEvent(rtt_updated, prior_in_flight, event_time, acked, lost);
}

void PacingSender::OnRetransmissionTimeout(bool packets_retransmitted) {
  sender_->OnRetransmissionTimeout(packets_retransmitted);
}

void PacingSender::SetApplicationParams(Bandwidth min_rate, Bandwidth max_rate) {
  application_max_rate_ = max_rate;
  sender_->SetApplicationParams(min_rate, max_rate);
}

void PacingSender::OnApplicationLimited(Time now, uint32_t bytes_in_flight) {
  // The next paced send then counts from the present and not from an old ideal time.
  pacing_limited_ = false;
  sender_->OnApplicationLimited(now, bytes_in_flight);
}

void PacingSender::SetPacingGranularity(Time::Delta granularity) {
  if (granularity.IsInfinite()) return;
  pacing_granularity_ = std::min(granularity, kMaxPacingGranularity);
  KUT_LOG(1) << "set pacing granularity: " << pacing_granularity_;
}

void PacingSender::SetExtendedPacingDuration(Time::Delta duration) {
  extended_pacing_duration_ = duration;
  // Clearing the end as well lets a later period start anew.
  if (duration.IsZero()) extended_pacing_end_ = Time();
}

Bandwidth PacingSender::PacingRate() const {
  // An infinite forced rate falls through to the wrapped sender's rate, yet still skips window and
  // tokens elsewhere.
  if (!force_pacing_rate_.IsZero() && !force_pacing_rate_.IsInfinite()) return force_pacing_rate_;
  return std::max(sender_->PacingRate(), min_pacing_rate_);
}

void PacingSender::OnPacketSent(Time sent_time, uint32_t bytes_in_flight, PacketNumber number, uint32_t bytes,
                                bool has_retransmittable_data) {
  // Sending that was not held by pacing, with nothing in flight or over 15 ms behind schedule
  // outside slow start, means the application had too little data; the wrapped sender hears this
  // before the packet itself.
  if (!pacing_limited_ &&
      (bytes_in_flight == 0 ||
       (ideal_next_packet_send_time_ + kIdleAfterIdealSendTime < sent_time && !sender_->InSlowStart()))) {
    sender_->OnApplicationLimited(sent_time, bytes_in_flight);
  }
  sender_->OnPacketSent(sent_time, bytes_in_flight, number, bytes, has_retransmittable_data);
  if (!has_retransmittable_data) return;
  if (force_pacing_rate_.IsZero()) {
    if (bytes_in_flight == 0 && application_max_rate_.IsInfinite()) {
      // Refills after the pipe drains: a 14600-byte window allows 10 tokens, or fewer if the
      // initial burst is smaller.
      burst_tokens_ = std::min(sender_->GetCongestionWindow() / kBurstPacketBytes, initial_burst_size_);
    }
    if (burst_tokens_ > 0) {
      --burst_tokens_;
      pacing_limited_ = false;
      // A zero time lies in the past, so burst packets leave no wait behind.
      ideal_next_packet_send_time_ = Time();
      return;
    }
  }
  int64_t rate = PacingRate().ToBitsPerSecond();
  uint32_t bits = bytes * 8;
  // Microseconds on the wire: 1400 bytes at 1120000 bit/s take 10000. A zero rate adds no delay.
  Time::Delta delay(rate > 0 ? static_cast<int64_t>(bits) * 1000000 / rate : 0);
  // With an ideal time of 100 ms, a send at 104 and a 10 ms delay, a pacing-limited flow gets 110
  // and catches up; otherwise it gets 114, so idle time earns no credit.
  Time base = pacing_limited_ ? ideal_next_packet_send_time_ : std::max(ideal_next_packet_send_time_, sent_time);
  ideal_next_packet_send_time_ = base + delay;
  // Asks whether the window would still admit a packet; if not, the window and not pacing is the
  // limit.
  pacing_limited_ = sender_->TimeUntilSend(sent_time, bytes_in_flight + bytes, true).IsZero();
}

Time::Delta PacingSender::PacingDelay(Time now) const {
  // Waits within the granularity are dropped, but a longer one is returned whole: at 1 ms
  // granularity, 5 ms ahead waits 5 and 1 ms ahead waits 0.
  if (now + pacing_granularity_ < ideal_next_packet_send_time_) return ideal_next_packet_send_time_ - now;
  return Time::Delta::Zero();
}

Time::Delta PacingSender::TimeUntilSend(Time now, uint32_t bytes_in_flight, bool has_retransmittable_data) {
  if (!force_pacing_rate_.IsZero()) return has_retransmittable_data ? PacingDelay(now) : Time::Delta::Zero();
  Time::Delta delay = sender_->TimeUntilSend(now, bytes_in_flight, has_retransmittable_data);
  if (!extended_pacing_duration_.IsZero()) {
    // A zero end means the period has not begun. It starts when the wrapped sender first blocks,
    // and once it runs out the feature switches itself off.
    if (extended_pacing_end_.ToMicroseconds() <= 0) {
      if (!delay.IsZero()) extended_pacing_end_ = now + extended_pacing_duration_;
      delay = Time::Delta::Zero();
    } else if (extended_pacing_end_ >= now) {
      delay = Time::Delta::Zero();
    } else {
      extended_pacing_duration_ = Time::Delta::Zero();
      extended_pacing_end_ = Time();
    }
  }
  // Burst tokens skip pacing but not the wrapped sender's verdict.
  if (burst_tokens_ > 0 || !delay.IsZero()) return delay;
  if (initial_burst_size_ > 0 && bytes_in_flight == 0) return Time::Delta::Zero();
  if (!has_retransmittable_data) return Time::Delta::Zero();
  return PacingDelay(now);
}

}  // namespace kelto::kut
