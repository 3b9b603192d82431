/*
 * Provides a simple window controller and a pacing wrapper that can sit around any controller,
 * along with the factory and padding functions of their common base. WindowSender decides how many
 * bytes may be in flight, halving on loss and growing on acks. PacingSender passes events on to
 * the controller it wraps and spreads packets over time by keeping the ideal moment for the next
 * send. A packet must pass both checks: the window first, then the pacing time.
 */
#include "engine/kut/core/congestion_control/window_sender.h"

#include <algorithm>

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/network/rtt_stats.h"

namespace kelto::kut {
namespace {

Bandwidth WindowRate(uint32_t bytes, Time::Delta rtt) {
  if (rtt <= Time::Delta::Zero()) return Bandwidth();
  return Bandwidth(static_cast<int64_t>(bytes) * 8 * 1000000 / rtt.ToMicroseconds());
}

}  // namespace

SendAlgorithmInterface* SendAlgorithmInterface::Create(Time, const RttStats* rtt, const UnackedPacketMapInterface*,
                                                       CongestionControlType type, Random*, ConnectionStats*,
                                                       unsigned int initial_congestion_window) {
  // Types 0 to 10 all get the same WindowSender, which merely stores the type, so choosing another
  // type does not change the algorithm here.
  if (static_cast<uint32_t>(type) > kCopa) return nullptr;
  return new WindowSender(rtt, type, initial_congestion_window);
}

void SendAlgorithmInterface::SetPaddingLimits(Bandwidth min, Bandwidth max) {
  // A rejected pair changes neither limit, so the stored minimum never exceeds the maximum.
  if (max < min) {
    KUT_LOG(2) << "Fail to set padding limits, min: " << min << ", max: " << max;
    return;
  }
  min_padding_rate_ = min;
  max_padding_rate_ = max;
}

Bandwidth SendAlgorithmInterface::LimitedPaddingRate() const {
  if (max_padding_rate_.IsZero()) return Bandwidth();
  Bandwidth rate = std::min(PaddingRate(), max_padding_rate_);
  // Since the stored minimum is at most the maximum, this step cannot exceed the cap applied
  // above. A padding rate of 8 Mbit/s with a maximum of 5 gives 5.
  return std::max(rate, std::min(min_padding_rate_, BandwidthEstimate()));
}

const char* CongestionControlTypeToString(CongestionControlType type) {
  static const char* const kNames[] = {"CubicBytes", "RenoBytes", "BBRv1",  "BBRv2", "WebRTCGoogCC", "WebRTCBBR",
                                       "WebRTCPCC",  "PCC",       "KeltoCC", "LEDBAT", "Copa"};
  return static_cast<uint32_t>(type) <= kCopa ? kNames[type] : "unknown type";
}

WindowSender::WindowSender(const RttStats* rtt, CongestionControlType type, uint32_t initial_window_packets)
    : rtt_(rtt), type_(type) {
  SetInitialCongestionWindowInPackets(initial_window_packets);
}

void WindowSender::SetInitialCongestionWindowInPackets(uint32_t packets) {
  // Clamping in packets before multiplying keeps the byte count within the same bounds that the
  // ack and loss paths use.
  window_ = std::clamp(packets, kMinWindowPackets, kMaxWindowPackets) * kSegmentBytes;
}

void WindowSender::OnCongestionEvent(bool, uint32_t, Time, const std::vector<CongestionPacket>& acked,
                                     const std::vector<CongestionPacket>& lost) {
  for (const CongestionPacket& packet : lost) {
    PacketNumber number(packet.packet_number);
    // Packets sent before the last cut do not cut again, so several losses from one flight halve
    // the window once.
    if (end_of_recovery_.IsInitialized() && !number.IsNewerThan(end_of_recovery_)) continue;
    window_ = std::max(window_ / 2, kMinWindowPackets * kSegmentBytes);
    slow_start_threshold_ = window_;
    // The loop reads this mark for the next lost packet, so it has to be set inside the loop and
    // not after it.
    end_of_recovery_ = largest_sent_;
  }
  for (const CongestionPacket& packet : acked) {
    PacketNumber number(packet.packet_number);
    // Acks for packets sent before the cut add nothing; growth resumes with the first newer
    // packet.
    if (end_of_recovery_.IsInitialized() && !number.IsNewerThan(end_of_recovery_)) continue;
    // Slow start adds the acked bytes themselves. Afterwards a full window of acks adds about one
    // segment: at 100 segments, each acked segment adds a hundredth of one, rounded down. The
    // product is taken in 64 bits.
    uint32_t growth = InSlowStart() ? packet.bytes
                                    : static_cast<uint32_t>(static_cast<uint64_t>(kSegmentBytes) * packet.bytes / window_);
    window_ = std::min(window_ + growth, kMaxWindowPackets * kSegmentBytes);
  }
}

void WindowSender::OnPacketSent(Time, uint32_t, PacketNumber number, uint32_t, bool) { largest_sent_.UpdateMax(number); }

Time::Delta WindowSender::TimeUntilSend(Time, uint32_t bytes_in_flight, bool) {
  // The retransmittable flag is ignored, so a full window holds back every kind of packet.
  return bytes_in_flight < window_ ? Time::Delta::Zero() : Time::Delta::Infinite();
}

Bandwidth WindowSender::BandwidthEstimate() const { return WindowRate(window_, rtt_->SmoothedOrInitialRtt()); }

Bandwidth WindowSender::PacingRate() const {
  Bandwidth rate = BandwidthEstimate();
  return Bandwidth(InSlowStart() ? rate.ToBitsPerSecond() * 2 : rate.ToBitsPerSecond() * 5 / 4);
}

// Takes ownership of the wrapped controller, which the destructor deletes unless
// RetrieveSourceSendAlgorithm has handed it back.
PacingSender::PacingSender(SendAlgorithmInterface* wrapped, Time::Delta granularity, uint32_t initial_burst_packets,
                           Bandwidth rate)
    : wrapped_(wrapped), granularity_(granularity), burst_tokens_(initial_burst_packets), min_rate_(rate) {}

PacingSender::~PacingSender() { delete wrapped_; }

SendAlgorithmInterface* PacingSender::RetrieveSourceSendAlgorithm() {
  SendAlgorithmInterface* wrapped = wrapped_;
  // Clearing the pointer stops the destructor from deleting what the caller now owns. Calls that
  // forward to the wrapped controller are no longer possible after this.
  wrapped_ = nullptr;
  return wrapped;
}

void PacingSender::SetInitialCongestionWindowInPackets(uint32_t packets) {
  wrapped_->SetInitialCongestionWindowInPackets(packets);
}

void PacingSender::SetInitialBandwidthEstimation(Bandwidth bandwidth) {
  wrapped_->SetInitialBandwidthEstimation(bandwidth);
}

void PacingSender::OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, Time now,
                                     const std::vector<CongestionPacket>& acked,
                                     const std::vector<CongestionPacket>& lost) {
  wrapped_->OnCongestionEvent(rtt_updated, prior_in_flight, now, acked, lost);
}

Bandwidth PacingSender::PacingRate() const {
  // A forced rate wins over everything, including the minimum rate.
  if (!forced_rate_.IsZero()) return forced_rate_;
  return std::max(wrapped_->PacingRate(), min_rate_);
}

void PacingSender::OnPacketSent(Time now, uint32_t prior_in_flight, PacketNumber number, uint32_t bytes,
                                bool retransmittable) {
  wrapped_->OnPacketSent(now, prior_in_flight, number, bytes, retransmittable);
  if (!retransmittable) return;
  // The first packets leave unpaced: while tokens last, the ideal send time does not move.
  if (burst_tokens_ > 0) {
    --burst_tokens_;
    return;
  }
  Bandwidth rate = PacingRate();
  // Without a rate there is no gap to compute, and dividing by it would fail.
  if (rate.IsZero()) return;
  // In µs: 1250 bytes at 10 Mbit/s take 1000.
  Time::Delta gap(static_cast<int64_t>(bytes) * 8 * 1000000 / rate.ToBitsPerSecond());
  // Starting from now when the ideal time has passed means idle time earns no credit, so a pause
  // is not followed by a burst.
  ideal_next_send_ = std::max(ideal_next_send_, now) + gap;
}

Time::Delta PacingSender::TimeUntilSend(Time now, uint32_t bytes_in_flight, bool has_retransmittable_data) {
  Time::Delta delay = wrapped_->TimeUntilSend(now, bytes_in_flight, has_retransmittable_data);
  // A wait imposed by the window is returned unchanged. Packets without retransmittable data skip
  // pacing, and an infinite granularity turns it off.
  if (!delay.IsZero() || !has_retransmittable_data || granularity_.IsInfinite()) return delay;
  // Waits up to the granularity are dropped. With 1 ms, a packet due in 0.8 ms goes now, while one
  // due in 3 ms waits the full 3 ms.
  if (ideal_next_send_ > now + granularity_) return ideal_next_send_ - now;
  return Time::Delta::Zero();
}

}  // namespace kelto::kut
