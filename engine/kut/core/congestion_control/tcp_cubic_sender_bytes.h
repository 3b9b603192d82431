/*
 * Declares the window-based sender that serves both CUBIC and Reno, chosen by one constructor
 * flag. Packet numbers recorded on send and on ack decide when a loss may cut the window again,
 * and the window and threshold together decide which growth rule applies. Neither phase has a flag
 * of its own, so any change to these fields can also change the phase.
 */
#pragma once

#include "engine/kut/core/congestion_control/cubic_bytes.h"
#include "engine/kut/core/congestion_control/hybrid_slow_start.h"
#include "engine/kut/core/congestion_control/send_algorithm_interface.h"

namespace kelto::kut {

// Window-based controller in bytes: slow start with HyStart, then CUBIC or Reno growth; one cut per window on loss
// (recovery ends past the largest packet sent at the cut); the minimum window after a retransmission timeout.
class TcpCubicSenderBytes : public SendAlgorithmInterface {
 public:
  // Neither pointer is freed by this class, so both objects must outlive the sender.
  TcpCubicSenderBytes(const RttStats* rtt_stats, bool reno, uint32_t initial_packets, uint32_t max_packets,
                      ConnectionStats* stats);

  void SetInitialCongestionWindowInPackets(uint32_t packets) override;
  void SetInitialBandwidthEstimation(Bandwidth) override {}
  void OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, Time event_time,
                         const std::vector<CongestionPacket>& acked,
                         const std::vector<CongestionPacket>& lost) override;
  void OnPacketSent(Time sent_time, uint32_t bytes_in_flight, PacketNumber number, uint32_t bytes,
                    bool has_retransmittable_data) override;
  void OnRetransmissionTimeout(bool packets_retransmitted) override;
  Time::Delta TimeUntilSend(Time now, uint32_t bytes_in_flight, bool has_retransmittable_data) override;
  Bandwidth PacingRate() const override;
  Bandwidth BandwidthEstimate() const override;
  uint32_t GetCongestionWindow() const override { return congestion_window_; }
  // The comparison is strict, so setting the threshold equal to the window, as a loss or
  // ExitSlowstart does, ends the phase at once.
  bool InSlowStart() const override { return congestion_window_ < slowstart_threshold_; }
  bool InRecovery() const override;
  uint32_t GetSlowStartThreshold() const override { return slowstart_threshold_; }
  CongestionControlType GetCongestionControlType() const override { return reno_ ? kRenoBytes : kCubicBytes; }

  void SetMinCongestionWindowInPackets(uint32_t packets);
  // Affects only how fast Reno grows; CUBIC and the loss factors are not told.
  void SetNumEmulatedConnections(int connections);
  void ExitSlowstart() { slowstart_threshold_ = congestion_window_; }
  bool IsCwndLimited(uint32_t bytes_in_flight) const;

  const CubicBytes& cubic() const { return cubic_; }
  const HybridSlowStart& hybrid_slow_start() const { return hybrid_slow_start_; }

 private:
  void OnPacketLost(PacketNumber number, uint32_t bytes);
  void OnPacketAcked(PacketNumber number, uint32_t bytes, uint32_t prior_in_flight, Time event_time);
  void MaybeIncreaseCwnd(uint32_t acked_bytes, uint32_t prior_in_flight, Time event_time);

  HybridSlowStart hybrid_slow_start_;
  const RttStats* rtt_stats_;
  ConnectionStats* stats_;
  bool reno_;
  // Two emulated connections make Reno grow about two segments per round trip instead of one.
  uint32_t num_connections_ = 2;
  PacketNumber largest_sent_packet_number_;
  PacketNumber largest_acked_packet_number_;
  // Uninitialized until the first cut and again after a retransmission timeout; in that state
  // InRecovery is false and any loss cuts the window.
  PacketNumber largest_sent_at_last_cutback_;
  bool last_cutback_exited_slowstart_ = false;
  CubicBytes cubic_;
  // Packets acked since the last Reno step; a loss or a completed step sets it back to zero.
  uint64_t congestion_window_count_ = 0;
  // In bytes, like the three limits below. A loss or a timeout does not take it below
  // min_congestion_window_.
  uint32_t congestion_window_;
  uint32_t min_congestion_window_;
  uint32_t max_congestion_window_;
  uint32_t slowstart_threshold_;
  [[maybe_unused]] uint32_t initial_tcp_congestion_window_;
  [[maybe_unused]] uint32_t initial_max_tcp_congestion_window_;
};

}  // namespace kelto::kut
