/*
 * Keeps a congestion window in bytes, always between the minimum and maximum packet counts times
 * the segment size. Sent packets move largest_sent_, which a loss copies to mark the end of its
 * round; acks grow the window, and the rates are derived from it and the smoothed round-trip time.
 */
#include "testing/engine/kut/window_sender.h"

#include <algorithm>

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/network/rtt_stats.h"

namespace kelto::kut {
namespace {

Bandwidth WindowRate(uint32_t bytes, Time::Delta rtt) {
  if (rtt <= Time::Delta::Zero()) return Bandwidth();
  // Widened to 64 bits before multiplying: 14600 bytes over 100 ms give 1168000 bits per second.
  return Bandwidth(static_cast<int64_t>(bytes) * 8 * 1000000 / rtt.ToMicroseconds());
}

}  // namespace

WindowSender::WindowSender(const RttStats* rtt, CongestionControlType type, uint32_t initial_window_packets)
    : rtt_(rtt), type_(type) {
  SetInitialCongestionWindowInPackets(initial_window_packets);
}

void WindowSender::SetInitialCongestionWindowInPackets(uint32_t packets) {
  window_ = std::clamp(packets, kMinWindowPackets, kMaxWindowPackets) * kSegmentBytes;
}

void WindowSender::OnCongestionEvent(bool, uint32_t, Time, const std::vector<CongestionPacket>& acked,
                                     const std::vector<CongestionPacket>& lost) {
  for (const CongestionPacket& packet : lost) {
    PacketNumber number(packet.packet_number);
    // Packets up to the mark were sent before the last cut, so their loss belongs to the same
    // round and must not halve the window again.
    if (end_of_recovery_.IsInitialized() && !number.IsNewerThan(end_of_recovery_)) continue;
    window_ = std::max(window_ / 2, kMinWindowPackets * kSegmentBytes);
    slow_start_threshold_ = window_;
    end_of_recovery_ = largest_sent_;
  }
  for (const CongestionPacket& packet : acked) {
    PacketNumber number(packet.packet_number);
    if (end_of_recovery_.IsInitialized() && !number.IsNewerThan(end_of_recovery_)) continue;
    // After a cut from 14600 to 7300, a full 1460-byte ack adds 1460 * 1460 / 7300 = 292 bytes, so
    // five add about one segment.
    uint32_t growth = InSlowStart() ? packet.bytes
                                    : static_cast<uint32_t>(static_cast<uint64_t>(kSegmentBytes) * packet.bytes / window_);
    window_ = std::min(window_ + growth, kMaxWindowPackets * kSegmentBytes);
  }
}

void WindowSender::OnPacketSent(Time, uint32_t, PacketNumber number, uint32_t, bool) { largest_sent_.UpdateMax(number); }

Time::Delta WindowSender::TimeUntilSend(Time, uint32_t bytes_in_flight, bool) {
  return bytes_in_flight < window_ ? Time::Delta::Zero() : Time::Delta::Infinite();
}

Bandwidth WindowSender::BandwidthEstimate() const { return WindowRate(window_, rtt_->SmoothedOrInitialRtt()); }

Bandwidth WindowSender::PacingRate() const {
  Bandwidth rate = BandwidthEstimate();
  return Bandwidth(InSlowStart() ? rate.ToBitsPerSecond() * 2 : rate.ToBitsPerSecond() * 5 / 4);
}

}  // namespace kelto::kut
