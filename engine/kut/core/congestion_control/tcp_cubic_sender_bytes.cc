/*
 * Keeps a congestion window in bytes that grows on acks and shrinks on loss. Each congestion event
 * first checks whether slow start should end, then applies losses, then acks, so the acks already
 * see the reduced window. The state is implied by comparisons: slow start means the window is
 * below the threshold, and recovery means no ack has yet passed the largest packet sent at the
 * last cut. CUBIC and HyStart arithmetic is delegated to member objects, while Reno growth is
 * computed here.
 */
#include "engine/kut/core/congestion_control/tcp_cubic_sender_bytes.h"

#include <algorithm>

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/network/connection_stats.h"
#include "engine/kut/network/rtt_stats.h"

namespace kelto::kut {
namespace {

constexpr uint32_t kSegmentBytes = 1460;
constexpr uint32_t kDefaultMinWindowBytes = 2 * kSegmentBytes;
constexpr uint32_t kMaxBurstBytes = 5 * kSegmentBytes;
// A Reno loss keeps 85 % of the window, so 100,000 bytes become 85,000. The factor is fixed and
// does not follow SetNumEmulatedConnections.
constexpr float kRenoBeta = 0.85f;

Bandwidth WindowRate(uint32_t window, Time::Delta rtt) {
  // Without an RTT there is no rate to compute; zero also avoids the division. Otherwise 14,600
  // bytes over 50 ms give 2,336,000 bit/s, with the product widened to 64 bits because it exceeds
  // 32.
  if (rtt.ToMicroseconds() <= 0) return Bandwidth();
  return Bandwidth(static_cast<int64_t>(window) * 8 * 1000000 / rtt.ToMicroseconds());
}

}  // namespace

// The threshold starts at the maximum window, so a connection with a smaller initial window begins
// in slow start. rtt_stats is read without a null check, whereas stats may be null.
TcpCubicSenderBytes::TcpCubicSenderBytes(const RttStats* rtt_stats, bool reno, uint32_t initial_packets,
                                         uint32_t max_packets, ConnectionStats* stats)
    : rtt_stats_(rtt_stats),
      stats_(stats),
      reno_(reno),
      congestion_window_(initial_packets * kSegmentBytes),
      min_congestion_window_(kDefaultMinWindowBytes),
      max_congestion_window_(max_packets * kSegmentBytes),
      slowstart_threshold_(max_packets * kSegmentBytes),
      initial_tcp_congestion_window_(initial_packets * kSegmentBytes),
      initial_max_tcp_congestion_window_(max_packets * kSegmentBytes) {}

void TcpCubicSenderBytes::SetInitialCongestionWindowInPackets(uint32_t packets) {
  congestion_window_ = packets * kSegmentBytes;
}

void TcpCubicSenderBytes::SetMinCongestionWindowInPackets(uint32_t packets) {
  min_congestion_window_ = packets * kSegmentBytes;
}

void TcpCubicSenderBytes::SetNumEmulatedConnections(int connections) {
  // Values below 1 are raised to 1, since zero connections would stop Reno growth altogether.
  num_connections_ = static_cast<uint32_t>(std::max(connections, 1));
}

void TcpCubicSenderBytes::OnPacketSent(Time, uint32_t, PacketNumber number, uint32_t, bool has_retransmittable_data) {
  if (InSlowStart() && stats_ != nullptr) ++stats_->slowstart_packets_sent;
  // Packets without retransmittable data do not move the largest sent number, so the end of
  // recovery is marked by a packet that carries such data.
  if (!has_retransmittable_data) return;
  largest_sent_packet_number_ = number;
  hybrid_slow_start_.OnPacketSent(number);
}

void TcpCubicSenderBytes::OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, Time event_time,
                                            const std::vector<CongestionPacket>& acked,
                                            const std::vector<CongestionPacket>& lost) {
  // Without a fresh RTT sample, latest_rtt() would be an old value and could be judged twice.
  if (rtt_updated && InSlowStart() &&
      hybrid_slow_start_.ShouldExitSlowStart(rtt_stats_->latest_rtt(), rtt_stats_->min_rtt(),
                                             congestion_window_ / kSegmentBytes)) {
    ExitSlowstart();
  }
  // Losses go first so that a cut puts the sender in recovery before the acks of the same event
  // are allowed to grow the window.
  for (const CongestionPacket& packet : lost) OnPacketLost(packet.packet_number, packet.bytes);
  for (const CongestionPacket& packet : acked) {
    OnPacketAcked(packet.packet_number, packet.bytes, prior_in_flight, event_time);
  }
}

void TcpCubicSenderBytes::OnPacketLost(PacketNumber number, uint32_t bytes) {
  // One cut covers everything sent before it. If packet 80 is lost when 100 is the largest sent,
  // the window is cut once; later losses up to 100 are only counted, and a loss of 101 cuts again.
  if (largest_sent_at_last_cutback_.IsInitialized() && !number.IsNewerThan(largest_sent_at_last_cutback_)) {
    if (last_cutback_exited_slowstart_ && stats_ != nullptr) {
      ++stats_->slowstart_packets_lost;
      stats_->slowstart_bytes_lost += bytes;
    }
    KUT_LOG(0) << "Ignoring loss for largest_missing:" << number
               << " because it was sent prior to the last CWND cutback. largest_sent_at_last_cutback_: "
               << largest_sent_at_last_cutback_;
    return;
  }
  // Must be read before the window and threshold are made equal below, because that ends slow
  // start. Later losses from the same window are then still counted as slow-start losses.
  last_cutback_exited_slowstart_ = InSlowStart();
  if (stats_ != nullptr) {
    ++stats_->loss_event_count;
    if (InSlowStart()) ++stats_->slowstart_packets_lost;
  }
  uint32_t window = reno_ ? static_cast<uint32_t>(congestion_window_ * kRenoBeta)
                          : cubic_.CongestionWindowAfterPacketLoss(congestion_window_);
  congestion_window_ = slowstart_threshold_ = std::max(window, min_congestion_window_);
  largest_sent_at_last_cutback_ = largest_sent_packet_number_;
  // Acks counted towards the next Reno step belonged to the old window size.
  congestion_window_count_ = 0;
  KUT_LOG(0) << "Incoming loss; congestion window: " << congestion_window_
             << " slowstart threshold: " << slowstart_threshold_;
}

void TcpCubicSenderBytes::OnPacketAcked(PacketNumber number, uint32_t bytes, uint32_t prior_in_flight,
                                        Time event_time) {
  // Updated before the recovery check, so the ack that passes the cutback mark ends recovery and
  // can itself grow the window.
  largest_acked_packet_number_.UpdateMax(number);
  if (InRecovery()) return;
  MaybeIncreaseCwnd(bytes, prior_in_flight, event_time);
  if (InSlowStart()) hybrid_slow_start_.OnPacketAcked(number);
}

void TcpCubicSenderBytes::MaybeIncreaseCwnd(uint32_t acked_bytes, uint32_t prior_in_flight, Time event_time) {
  // A sender that does not fill its window has not shown that the path can carry more, so its acks
  // earn no growth.
  if (!IsCwndLimited(prior_in_flight)) return;
  if (congestion_window_ >= max_congestion_window_) {
    KUT_LOG(0) << "max window reached: " << congestion_window_;
    return;
  }
  if (InSlowStart()) {
    // One segment per acked packet, whatever its size, roughly doubles a full window each round
    // trip.
    congestion_window_ += kSegmentBytes;
    KUT_LOG(0) << "Slow start; congestion window: " << congestion_window_
               << " slowstart threshold: " << slowstart_threshold_;
    return;
  }
  if (reno_) {
    ++congestion_window_count_;
    // With a window of 100 segments and 2 emulated connections, 50 acked packets add a segment,
    // about two segments per round trip.
    if (congestion_window_count_ * num_connections_ >= congestion_window_ / kSegmentBytes) {
      congestion_window_ += kSegmentBytes;
      congestion_window_count_ = 0;
    }
    KUT_LOG(0) << "Reno; congestion window: " << congestion_window_ << " slowstart threshold: " << slowstart_threshold_
               << " congestion window count: " << congestion_window_count_;
    return;
  }
  congestion_window_ = std::min(
      max_congestion_window_,
      cubic_.CongestionWindowAfterAck(event_time, acked_bytes, congestion_window_, rtt_stats_->min_rtt()));
  KUT_LOG(0) << "Cubic; congestion window: " << congestion_window_;
}

// Tells whether the window, not the application, is holding back sending. For a window of 100,000
// bytes, 90,000 in flight counts as limited, since a tenth of the window exceeds the burst
// allowance of 7,300; in slow start anything above 50,000 is enough. The early return also keeps
// the unsigned subtraction from wrapping.
bool TcpCubicSenderBytes::IsCwndLimited(uint32_t bytes_in_flight) const {
  if (bytes_in_flight >= congestion_window_) return true;
  uint32_t available = congestion_window_ - bytes_in_flight;
  bool slow_start_limited = InSlowStart() && bytes_in_flight > congestion_window_ / 2;
  bool limited = slow_start_limited || available <= std::max(congestion_window_ / 10, kMaxBurstBytes);
  if (limited) KUT_LOG(0) << "slow_start_limited: " << slow_start_limited << ", available_bytes: " << available;
  return limited;
}

void TcpCubicSenderBytes::OnRetransmissionTimeout(bool packets_retransmitted) {
  // Clearing the mark ends recovery, so the next reported loss cuts the window again. This happens
  // even when nothing was retransmitted.
  largest_sent_at_last_cutback_ = PacketNumber();
  if (!packets_retransmitted) return;
  hybrid_slow_start_.Restart();
  cubic_.Reset();
  // Must precede the window reset, or the threshold would be half the minimum. From 100,000 bytes
  // the window falls to 2,920 and slow start leads back up to 50,000.
  slowstart_threshold_ = congestion_window_ / 2;
  congestion_window_ = min_congestion_window_;
}

Time::Delta TcpCubicSenderBytes::TimeUntilSend(Time, uint32_t bytes_in_flight, bool has_retransmittable_data) {
  // Packets without retransmittable data, such as pure acks, may go even when the window is full.
  if (!has_retransmittable_data || congestion_window_ > bytes_in_flight) return Time::Delta::Zero();
  return Time::Delta::Infinite();
}

Bandwidth TcpCubicSenderBytes::PacingRate() const {
  Time::Delta rtt = rtt_stats_->smoothed_rtt();
  // Before the first RTT sample the configured initial RTT stands in, so there is a pacing rate
  // from the first packet on.
  if (rtt.IsZero()) rtt = rtt_stats_->initial_rtt();
  int64_t rate = WindowRate(congestion_window_, rtt).ToBitsPerSecond();
  // Pacing runs ahead of the window rate so that the window, not the pacer, remains the limit. A
  // window rate of 2,336,000 bit/s is paced at 4,672,000 in slow start and 2,920,000 after it.
  return Bandwidth(static_cast<int64_t>(rate * (InSlowStart() ? 2.0 : 1.25)));
}

Bandwidth TcpCubicSenderBytes::BandwidthEstimate() const {
  // Unlike PacingRate there is no fallback to the initial RTT, so the estimate is zero while the
  // smoothed RTT is zero.
  return WindowRate(congestion_window_, rtt_stats_->smoothed_rtt());
}

bool TcpCubicSenderBytes::InRecovery() const {
  return largest_acked_packet_number_.IsInitialized() && largest_sent_at_last_cutback_.IsInitialized() &&
         !largest_acked_packet_number_.IsNewerThan(largest_sent_at_last_cutback_);
}

}  // namespace kelto::kut
