/*
 * Sizes a congestion window in bytes from queuing delay and loss. Each RTT update feeds one sample
 * to a long and a short minimum window; the gap between their minima is the queue estimate that
 * every acked packet compares with the target delay to grow or shrink the window. Losses are
 * handled before acks and cut the window at most once per flight, tracked by the largest packet
 * number sent at the last cut. The window then gates sending and, divided by the smoothed RTT,
 * gives the bandwidth estimate.
 */
#include "engine/kut/core/congestion_control/ledbat_sender.h"

#include <algorithm>

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/network/connection_stats.h"
#include "engine/kut/network/rtt_stats.h"

namespace kelto::kut {
namespace {

constexpr uint32_t kSegmentBytes = 1460;
// A tenth of a segment. TimeUntilSend only needs the window to exceed the bytes in flight, so even
// this floor lets one packet out when nothing is in flight.
constexpr uint32_t kMinWindowBytes = 146;
constexpr uint32_t kMaxInitialWindowBytes = 200 * kSegmentBytes;

}  // namespace

// The threshold starts at the maximum window, so InSlowStart() holds from the start whenever the
// initial window is smaller.
LedbatSender::LedbatSender(const RttStats* rtt_stats, const UnackedPacketMapInterface* unacked,
                           uint32_t initial_packets, uint32_t max_packets, ConnectionStats* stats)
    : rtt_stats_(rtt_stats),
      unacked_packets_(unacked),
      stats_(stats),
      congestion_window_(initial_packets * kSegmentBytes),
      min_congestion_window_(kMinWindowBytes),
      max_congestion_window_(max_packets * kSegmentBytes),
      slowstart_threshold_(max_packets * kSegmentBytes),
      target_delay_(Time::Delta::FromMilliseconds(30)),
      base_delay_window_(Time::Delta::FromSeconds(60)),
      noise_delay_window_(Time::Delta::FromMilliseconds(50)) {}

void LedbatSender::SetInitialCongestionWindowInPackets(uint32_t packets) {
  congestion_window_ = packets * kSegmentBytes;
}

// The current window is not raised here; the new floor takes hold at the next clamp.
void LedbatSender::SetMinCongestionWindowInPackets(uint32_t packets) {
  min_congestion_window_ = packets * kSegmentBytes;
}

void LedbatSender::SetInitialBandwidthEstimation(Bandwidth bandwidth) {
  Time::Delta rtt = rtt_stats_->smoothed_rtt();
  // A zero smoothed RTT means no sample yet, so the configured initial value stands in.
  if (rtt.IsZero()) rtt = rtt_stats_->initial_rtt();
  SetCongestionWindowFromBandwidthAndRtt(bandwidth, rtt);
}

void LedbatSender::SetCongestionWindowFromBandwidthAndRtt(Bandwidth bandwidth, Time::Delta rtt) {
  int64_t bytes = bandwidth.IsInfinite() ? INT64_MAX : bandwidth.ToBitsPerSecond() / 8;
  // Dividing first avoids overflow in the product, and the floor of 1 avoids dividing by zero.
  // 1000000 bit/s is 125000 bytes/s, which over 100 ms gives 12500 bytes; an infinite bandwidth
  // saturates and ends at the 292000-byte cap below.
  int64_t window = bytes > INT64_MAX / std::max<int64_t>(rtt.ToMicroseconds(), 1)
                       ? INT64_MAX
                       : bytes * rtt.ToMicroseconds() / 1000000;
  congestion_window_ = static_cast<uint32_t>(
      std::max<int64_t>(min_congestion_window_, std::min<int64_t>(window, kMaxInitialWindowBytes)));
}

void LedbatSender::OnPacketSent(Time, uint32_t, PacketNumber number, uint32_t, bool) {
  if (stats_ != nullptr && congestion_window_ < slowstart_threshold_) ++stats_->slowstart_packets_sent;
  // Every packet moves the cut-back marker, so the losses of one window cut once.
  if (largest_sent_packet_number_.IsInitialized() && !number.IsNewerThan(largest_sent_packet_number_)) {
    KUT_CHECK_FAILED("!largest_sent_packet_number_.IsInitialized() || largest_sent_packet_number_ < packet_number");
  }
  largest_sent_packet_number_ = number;
}

void LedbatSender::OnRetransmissionTimeout(bool packets_retransmitted) {
  // Forgetting the last cut ends recovery and lets the next loss cut again, even when nothing was
  // retransmitted.
  largest_sent_at_last_cutback_ = PacketNumber();
  if (!packets_retransmitted) return;
  // Taken before the window collapses: 29200 bytes leave a threshold of 14600 and a window at the
  // minimum.
  slowstart_threshold_ = congestion_window_ / 2;
  congestion_window_ = min_congestion_window_;
}

Time::Delta LedbatSender::TimeUntilSend(Time, uint32_t bytes_in_flight, bool has_retransmittable_data) {
  // A window equal to the bytes in flight already blocks. The packet's own size is not considered,
  // so the last one may overshoot the window. Infinite means no timer helps; an ack, a loss or a
  // window change must come first.
  if (!has_retransmittable_data || congestion_window_ > bytes_in_flight) return Time::Delta::Zero();
  return Time::Delta::Infinite();
}

Bandwidth LedbatSender::BandwidthEstimate() const {
  int64_t rtt = rtt_stats_->smoothed_rtt().ToMicroseconds();
  if (rtt <= 0) return Bandwidth();
  // 14600 bytes over 100 ms give 1168000 bit/s.
  return Bandwidth(static_cast<int64_t>(congestion_window_) * 8 * 1000000 / rtt);
}

// Recovery lasts until a packet sent after the last cut is acked.
bool LedbatSender::InRecovery() const {
  return largest_acked_packet_number_.IsInitialized() && largest_sent_at_last_cutback_.IsInitialized() &&
         !largest_acked_packet_number_.IsNewerThan(largest_sent_at_last_cutback_);
}

void LedbatSender::OnCongestionEvent(bool rtt_updated, uint32_t, Time event_time,
                                     const std::vector<CongestionPacket>& acked,
                                     const std::vector<CongestionPacket>& lost) {
  if (rtt_updated) {
    Time::Delta sample = rtt_stats_->latest_rtt();
    noise_delay_window_.AddDelay(event_time, sample);
    base_delay_window_.AddDelay(event_time, sample);
  }
  // Losses go first so that the acks of the same event adjust the already reduced window.
  for (const CongestionPacket& packet : lost) OnPacketLost(packet.packet_number, packet.bytes);
  for (const CongestionPacket& packet : acked) OnPacketAcked(packet.packet_number, packet.bytes);
}

void LedbatSender::OnPacketLost(PacketNumber number, uint32_t bytes) {
  // Packets up to the marker were in the flight that was already cut for. With a marker of 50, the
  // loss of 50 changes no window, while the loss of 51 cuts again.
  if (largest_sent_at_last_cutback_.IsInitialized() && !number.IsNewerThan(largest_sent_at_last_cutback_)) {
    if (stats_ != nullptr && last_cutback_exited_slowstart_) {
      ++stats_->slowstart_packets_lost;
      stats_->slowstart_bytes_lost += bytes;
    }
    return;
  }
  // Must be read before the window and threshold change below, which make the two equal.
  last_cutback_exited_slowstart_ = congestion_window_ < slowstart_threshold_;
  if (stats_ != nullptr) {
    ++stats_->loss_event_count;
    if (last_cutback_exited_slowstart_) ++stats_->slowstart_packets_lost;
  }
  // One connection gives 0.5, so 14600 becomes 7300; two would give 0.75.
  float beta = ((static_cast<float>(num_connections_) - 1) + 0.5f) / static_cast<float>(num_connections_);
  congestion_window_ = static_cast<uint32_t>(beta * static_cast<float>(congestion_window_));
  largest_sent_at_last_cutback_ = largest_sent_packet_number_;
  congestion_window_ = std::max(congestion_window_, min_congestion_window_);
  slowstart_threshold_ = congestion_window_;
}

void LedbatSender::OnPacketAcked(PacketNumber number, uint32_t acked_bytes) {
  largest_acked_packet_number_.UpdateMax(number);
  // At the floor the threshold is lifted to the maximum, so InSlowStart() can report true again
  // after a collapse.
  if (congestion_window_ <= min_congestion_window_) slowstart_threshold_ = max_congestion_window_;
  Time::Delta base = base_delay_window_.MinDelay();
  Time::Delta current = noise_delay_window_.MinDelay();
  int64_t target_ms = target_delay_.ToMilliseconds();
  int64_t base_ms = base.ToMilliseconds();
  int64_t current_ms = current.ToMilliseconds();
  // Until both windows hold a sample there is no queue to measure.
  bool known = !base.IsInfinite() && !current.IsInfinite();
  int64_t queue_ms = !known ? 0 : current >= base ? current_ms - base_ms : base_ms - current_ms;
  int64_t offset_ms = !known || current >= base ? target_ms - queue_ms : target_ms + queue_ms;
  // A current minimum below the base would push the offset past the target; the cap keeps growth
  // at the rate of an empty queue.
  offset_ms = std::min(offset_ms, target_ms);
  int32_t count = static_cast<int32_t>(offset_ms * kSegmentBytes);
  // With a base of 40 ms and a current minimum of 50 ms, the offset is 20 and count 29200; at a
  // 14600-byte window inc is about 0.067, which adds 97 bytes per acked packet. A 50 ms queue
  // gives offset -20 and takes 97 away.
  double inc = static_cast<double>(count) / (static_cast<double>(target_ms) * congestion_window_);
  uint32_t before = congestion_window_;
  if (inc > 0) {
    // Growth never exceeds the bytes just acked, which matters when the window is tiny and inc
    // large.
    congestion_window_ += std::min(static_cast<uint32_t>(num_connections_ * inc * 1460.0), acked_bytes);
    KUT_LOG(0) << "queue_delay: " << queue_ms << ", offset: " << offset_ms << ", inc: " << inc
               << ", snd_cwnd_cnt: " << count << ", congestion_window before: " << before
               << ", acked bytes: " << acked_bytes << ", noise min: " << current << ", base min: " << base
               << ", congestion_window after: " << congestion_window_;
  } else {
    uint32_t decrease = static_cast<uint32_t>(inc * -1460.0);
    // The window is unsigned, so a larger decrease goes to 0 and is lifted to the minimum below.
    congestion_window_ = decrease > congestion_window_ ? 0 : congestion_window_ - decrease;
  }
  congestion_window_ = std::min(std::max(congestion_window_, min_congestion_window_), max_congestion_window_);
}

}  // namespace kelto::kut
