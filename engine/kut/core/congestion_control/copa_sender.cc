/*
 * Steers the congestion window by queueing delay: each ack event compares a target rate, which
 * falls as delay grows, with the current rate, and moves the window up or down. The step size
 * scales with a velocity that doubles while the window keeps moving the same way and drops to 1 on
 * a turn. Losses do not cut the window; they only mark a recovery period, which lowers the pacing
 * gain outside slow start. RttStats must already hold the newest sample when OnCongestionEvent
 * runs, and sends must be reported before their losses, because the recovery mark is copied from
 * the largest packet sent.
 */
#include "engine/kut/core/congestion_control/copa_sender.h"

#include <algorithm>
#include <cmath>

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/network/rtt_stats.h"

namespace kelto::kut {
namespace {

constexpr uint32_t kSegmentBytes = 1460;
constexpr uint64_t kSegmentBytesSquared = uint64_t{kSegmentBytes} * kSegmentBytes;
// One segment times a million, so dividing by a delay in microseconds yields bytes per second.
constexpr double kTargetRateNumerator = 1460000000.0;
constexpr double kRateScale = 1000000.0;
constexpr uint64_t kDirectionThreshold = 3;

uint64_t Us(Time time) { return static_cast<uint64_t>(time.ToMicroseconds()); }

// Gives bits per second from bytes and microseconds: 14,600 bytes over 50 ms is 2,336,000.
// Widening to 64 bits before multiplying keeps the product from overflowing, and an RTT of zero or
// less returns a default Bandwidth instead of dividing.
Bandwidth WindowRate(uint32_t window, Time::Delta rtt) {
  if (rtt.ToMicroseconds() <= 0) return Bandwidth();
  return Bandwidth(std::max<int64_t>(0, static_cast<int64_t>(window) * 8 * 1000000 / rtt.ToMicroseconds()));
}

}  // namespace

// Windows are held in bytes, so 10 initial packets become 14,600 and the floor is 5,840. The
// filters run on microseconds: the minimum RTT covers 10 s, and the 100 ms of the standing RTT is
// replaced on each ack event.
CopaSender::CopaSender(const RttStats* rtt_stats, const UnackedPacketMapInterface* unacked, uint32_t initial_packets,
                       uint32_t max_packets, Random* random)
    : rtt_stats_(rtt_stats),
      unacked_packets_(unacked),
      random_(random),
      congestion_window_(initial_packets * kSegmentBytes),
      max_congestion_window_(max_packets * kSegmentBytes),
      min_congestion_window_(4 * kSegmentBytes),
      minRttFilter_(10000000, Time::Delta::Zero(), 0),
      standingRttFilter_(100000, Time::Delta::Zero(), 0) {}

void CopaSender::OnPacketSent(Time, uint32_t, PacketNumber number, uint32_t, bool) {
  if (largest_sent_packet_number_.IsInitialized() && !number.IsNewerThan(largest_sent_packet_number_)) {
    KUT_CHECK_FAILED("!largest_sent_packet_number_.IsInitialized() || largest_sent_packet_number_ < packet_number");
  }
  largest_sent_packet_number_ = number;
}

Time::Delta CopaSender::TimeUntilSend(Time, uint32_t bytes_in_flight, bool has_retransmittable_data) {
  // A single free byte is enough to send, so bytes in flight may pass the window by part of a
  // packet. Infinite means that waiting alone will not help; the window or the bytes in flight
  // must change first.
  if (!has_retransmittable_data || congestion_window_ > bytes_in_flight) return Time::Delta::Zero();
  return Time::Delta::Infinite();
}

Bandwidth CopaSender::PacingRate() const {
  Time::Delta rtt = rtt_stats_->smoothed_rtt();
  if (rtt.IsZero()) rtt = rtt_stats_->initial_rtt();
  // Slow start is tested first, so its gain of 2 also holds during recovery.
  double gain = isSlowStart_ ? 2.0 : InRecovery() ? 1.0 : 1.25;
  return Bandwidth(std::max<int64_t>(
      0, std::llround(static_cast<double>(WindowRate(congestion_window_, rtt).ToBitsPerSecond()) * gain)));
}

Bandwidth CopaSender::BandwidthEstimate() const { return WindowRate(congestion_window_, rtt_stats_->smoothed_rtt()); }

// Recovery lasts until a packet sent after the last mark is acked. Before the first ack the answer
// is false, even if a loss has been seen.
bool CopaSender::InRecovery() const {
  return largest_acked_packet_number_.IsInitialized() && largest_sent_at_last_cutback_.IsInitialized() &&
         !largest_acked_packet_number_.IsNewerThan(largest_sent_at_last_cutback_);
}

void CopaSender::OnCongestionEvent(bool, uint32_t, Time event_time, const std::vector<CongestionPacket>& acked,
                                   const std::vector<CongestionPacket>& lost) {
  for (const CongestionPacket& packet : lost) {
    PacketNumber number(packet.packet_number);
    if (largest_sent_at_last_cutback_.IsInitialized() && !number.IsNewerThan(largest_sent_at_last_cutback_)) continue;
    // Moving the mark to the largest packet sent makes one flight count once. With 50 sent, losing
    // 40 sets the mark to 50 and a loss of 42 is skipped; only a loss above 50 moves it again.
    largest_sent_at_last_cutback_ = largest_sent_packet_number_;
  }
  OnPacketAcked(acked, event_time);
}

// Over one full window of acks this adds up to about velocity / latencyFactor_ segments. With 2
// packets acked, velocity 1, a 14,600-byte window and a factor of 0.5, the result is 4,263,200 /
// 7,300 = 584 bytes. Window and factor must not be zero.
uint32_t CopaSender::ChangeAmount(size_t acked_packets) const {
  uint64_t numerator = static_cast<uint64_t>(acked_packets) * velocityState_.velocity * kSegmentBytesSquared;
  return static_cast<uint32_t>(
      static_cast<uint64_t>(static_cast<double>(numerator) / (congestion_window_ * latencyFactor_)));
}

void CopaSender::OnPacketAcked(const std::vector<CongestionPacket>& acked, Time ack_time) {
  for (const CongestionPacket& packet : acked) largest_acked_packet_number_.UpdateMax(packet.packet_number);
  Time::Delta lrtt = rtt_stats_->latest_rtt();
  Time::Delta srtt = rtt_stats_->smoothed_rtt();
  // Feeding the filter before reading it lets the minimum include the newest sample, so the delay
  // below should not be negative.
  minRttFilter_.Update(lrtt, Us(ack_time));
  Time::Delta rtt_min = minRttFilter_.GetBest();
  standingRttFilter_.SetWindowLength(static_cast<uint64_t>(std::max<int64_t>(0, srtt.ToMicroseconds() / 2)));
  standingRttFilter_.Update(lrtt, Us(ack_time));
  Time::Delta rtt_standing = standingRttFilter_.GetBest();
  int64_t delay = (lrtt - rtt_min).ToMicroseconds();
  if (delay < 0) {
    KUT_LOG(0) << "OnPacketAcked" << "delay negative, lrtt=" << lrtt << " rttMin=" << rtt_min;
    KUT_CHECK_FAILED("0");
    return;
  }
  // The standing RTT is the divisor of the current rate, so a zero must stop here.
  if (rtt_standing.IsZero()) {
    KUT_LOG(0) << "OnPacketAcked" << "rttStandingMicroSec zero, lrtt = " << lrtt << " rttMin=" << rtt_min;
    return;
  }
  bool increase = true;
  // Zero delay means no queue and would divide by zero, so the window simply grows.
  if (delay != 0) {
    // With 20 ms of delay and a factor of 0.5 the target is 146,000 bytes/s. A 14,600-byte window
    // over a 70 ms standing RTT runs at about 208,571, so the window shrinks. Equal rates count as
    // growth.
    auto target_rate = static_cast<int64_t>(kTargetRateNumerator / (static_cast<double>(delay) * latencyFactor_));
    auto current_rate = static_cast<int64_t>(congestion_window_ * kRateScale /
                                             static_cast<double>(rtt_standing.ToMicroseconds()));
    KUT_LOG(0) << "OnPacketAcked" << " estimated target rate=" << target_rate << " current rate=" << current_rate;
    increase = target_rate >= current_rate;
  }
  if (!increase) {
    CheckAndUpdateDirection(ack_time);
    // Speed built up while growing must not be spent on shrinking, so the turn happens at once. At
    // velocity 1 there is nothing to undo, and the check made once per smoothed RTT handles the
    // turn.
    if (velocityState_.direction != VelocityState::kDown && velocityState_.velocity >= 2) {
      ChangeDirection(VelocityState::kDown, ack_time);
    }
    uint32_t amount = ChangeAmount(acked.size());
    KUT_LOG(0) << "OnPacketAcked" << " decreasing cwnd from=" << congestion_window_ << " by " << amount
               << ", min_congestion_window_: " << min_congestion_window_;
    isSlowStart_ = false;
    // Limits the cut to the distance from the floor, since unsigned subtraction would wrap: at
    // 6,000 bytes, a step of 584 removes only 160.
    uint32_t room = congestion_window_ > min_congestion_window_ ? congestion_window_ - min_congestion_window_ : 0;
    congestion_window_ -= std::min(amount, room);
    return;
  }
  if (!isSlowStart_) {
    CheckAndUpdateDirection(ack_time);
    if (velocityState_.direction != VelocityState::kUp && velocityState_.velocity >= 2) {
      ChangeDirection(VelocityState::kUp, ack_time);
    }
    uint32_t amount = ChangeAmount(acked.size());
    KUT_LOG(0) << "OnPacketAcked" << " increasing cwnd from=" << congestion_window_ << " by " << amount;
    // The inner min makes the room zero, not a wrapped huge number, if the window already exceeds
    // the maximum.
    congestion_window_ += std::min(amount, max_congestion_window_ - std::min(max_congestion_window_, congestion_window_));
    return;
  }
  // The first growing ack event only starts the clock. After that the window doubles once more
  // than a smoothed RTT has passed, for example 14,600 to 29,200, up to the maximum.
  if (lastCwndDoubleTime_.ToMicroseconds() > 0) {
    if (ack_time - lastCwndDoubleTime_ <= srtt) return;
    KUT_LOG(0) << "OnPacketAcked" << " doubling cwnd per RTT from=" << congestion_window_ << " due to slow start";
    congestion_window_ += std::min(congestion_window_, max_congestion_window_ - std::min(max_congestion_window_,
                                                                                          congestion_window_));
  }
  lastCwndDoubleTime_ = ack_time;
}

void CopaSender::Record(Time ack_time) {
  velocityState_.lastCwndRecordTime = ack_time;
  velocityState_.lastRecordedCwndBytes = congestion_window_;
}

void CopaSender::CheckAndUpdateDirection(Time ack_time) {
  if (velocityState_.lastCwndRecordTime.ToMicroseconds() <= 0) {
    Record(ack_time);
    return;
  }
  Time::Delta elapsed = ack_time - velocityState_.lastCwndRecordTime;
  Time::Delta srtt = rtt_stats_->smoothed_rtt();
  KUT_LOG(0) << "CheckAndUpdateDirection" << " elapsed time for direction update " << elapsed << ", srtt " << srtt;
  if (elapsed < srtt) return;
  // An unchanged window counts as down.
  VelocityState::Direction direction =
      velocityState_.lastRecordedCwndBytes < congestion_window_ ? VelocityState::kUp : VelocityState::kDown;
  if (direction != velocityState_.direction) {
    velocityState_.velocity = 1;
    velocityState_.numTimesDirectionSame = 0;
  } else if (++velocityState_.numTimesDirectionSame >= kDirectionThreshold) {
    // The count is raised before the test, so the third check in a row with the same direction
    // takes velocity from 1 to 2, and further ones to 4 and 8.
    velocityState_.velocity *= 2;
  }
  KUT_LOG(0) << "CheckAndUpdateDirection" << " updated direction from " << velocityState_.direction << " to "
             << direction << " velocityState_.numTimesDirectionSame " << velocityState_.numTimesDirectionSame
             << " velocity " << velocityState_.velocity;
  velocityState_.direction = direction;
  Record(ack_time);
}

// Turns without waiting for a smoothed RTT to pass. Callers run it before changing the window, so
// the recorded size is the one before the step and the next check sees the move in the new
// direction.
void CopaSender::ChangeDirection(VelocityState::Direction direction, Time ack_time) {
  if (velocityState_.direction == direction) return;
  KUT_LOG(0) << "ChangeDirection" << " Suddenly direction change to " << direction;
  velocityState_.direction = direction;
  velocityState_.velocity = 1;
  velocityState_.numTimesDirectionSame = 0;
  Record(ack_time);
}

}  // namespace kelto::kut
