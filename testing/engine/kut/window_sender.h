#pragma once

#include "engine/kut/core/congestion_control/send_algorithm_interface.h"

namespace kelto::kut {

// A plain controller for tests: a byte window that grows by slow start and then by one segment per window, and
// halves once per loss round. It never paces by itself; the pacing sender adds pacing.
class WindowSender : public SendAlgorithmInterface {
 public:
  static constexpr uint32_t kSegmentBytes = 1460;
  static constexpr uint32_t kMinWindowPackets = 2;
  static constexpr uint32_t kMaxWindowPackets = 2000;

  WindowSender(const RttStats* rtt, CongestionControlType type, uint32_t initial_window_packets);

  void SetInitialCongestionWindowInPackets(uint32_t packets) override;
  void SetInitialBandwidthEstimation(Bandwidth) override {}
  void OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, Time now,
                         const std::vector<CongestionPacket>& acked,
                         const std::vector<CongestionPacket>& lost) override;
  void OnPacketSent(Time now, uint32_t prior_in_flight, PacketNumber number, uint32_t bytes,
                    bool retransmittable) override;
  Time::Delta TimeUntilSend(Time now, uint32_t bytes_in_flight, bool has_retransmittable_data) override;
  Bandwidth PacingRate() const override;
  Bandwidth BandwidthEstimate() const override;
  uint32_t GetCongestionWindow() const override { return window_; }
  bool InSlowStart() const override { return window_ < slow_start_threshold_; }
  bool InRecovery() const override { return false; }
  uint32_t GetSlowStartThreshold() const override { return slow_start_threshold_; }
  void OnRetransmissionTimeout(bool) override {}
  CongestionControlType GetCongestionControlType() const override { return type_; }
  Bandwidth PaddingRate() const override { return PacingRate(); }

 private:
  const RttStats* rtt_;
  CongestionControlType type_;
  uint32_t window_;
  uint32_t slow_start_threshold_ = UINT32_MAX;
  PacketNumber largest_sent_;
  PacketNumber end_of_recovery_;
};

}  // namespace kelto::kut
