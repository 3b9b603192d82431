/*
 * Keeps the numbers the transport asks for as plain members, so the pacing rate, estimate and
 * window getters answer with a read and leave the estimator alone. Calls that report traffic or
 * bounds, the question of when to send, and the padding rate are handled out of line. Questions
 * about slow start and recovery get fixed answers. The controller, pacer and history are owned
 * here alone and are destroyed with the sender, in the reverse of their declaration order.
 */
#pragma once

#include <cstdint>
#include <memory>

#include "engine/kut/core/congestion_control/send_algorithm_interface.h"
#include "engine/kut/core/send_side_bwe/goog_cc_network_controller.h"
#include "engine/kut/core/send_side_bwe/paced_sender2.h"
#include "engine/kut/core/send_side_bwe/send_time_history.h"

namespace kelto {

class WebRTCSenderPeer;

// Congestion-control types 4, 5 and 6: the transport's per-packet calls adapted to the send-side estimator. Sent
// packets enter a send-time history, each congestion event becomes one feedback report, and the controller's target,
// pacing and padding rates and window are applied; a budget pacer gates sending. The three types behave alike and
// differ only in the type they report.
class WebRTCSender : public kut::SendAlgorithmInterface {
 public:
  WebRTCSender(uint32_t sub_type, kut::Time now, const kut::RttStats* rtt_stats,
               const kut::UnackedPacketMapInterface* unacked, uint32_t initial_window_packets,
               uint32_t max_window_packets, kut::Random* random, kut::ConnectionStats* stats);
  ~WebRTCSender() override;

  bool ShouldSendProbingPacket() const override { return false; }
  // Accepted and dropped, like the bandwidth hint below: neither call moves the window or the
  // estimate, so a caller cannot seed the sender through them.
  void SetInitialCongestionWindowInPackets(uint32_t) override {}
  void SetInitialBandwidthEstimation(kut::Bandwidth) override {}
  void OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, kut::Time event_time,
                         const std::vector<CongestionPacket>& acked,
                         const std::vector<CongestionPacket>& lost) override;
  void OnPacketSent(kut::Time sent_time, uint32_t bytes_in_flight, kut::PacketNumber number, uint32_t bytes,
                    bool has_retransmittable_data) override;
  // A timeout changes nothing here; the window and the rates stay as they were.
  void OnRetransmissionTimeout(bool) override {}
  kut::Time::Delta TimeUntilSend(kut::Time now, uint32_t bytes_in_flight, bool has_retransmittable_data) override;
  kut::Bandwidth PacingRate() const override { return kut::Bandwidth(pacing_bps_); }
  kut::Bandwidth PaddingRate() const override;
  kut::Bandwidth BandwidthEstimate() const override { return kut::Bandwidth(bandwidth_bps_); }
  // The signed 64-bit window is cut to 32 bits: the starting -1 comes out as 4294967295, too large
  // to hold back a sender in practice, while 30000 comes out unchanged.
  uint32_t GetCongestionWindow() const override { return static_cast<uint32_t>(congestion_window_); }
  bool InSlowStart() const override { return false; }
  bool InRecovery() const override { return false; }
  bool IsProbingForMoreBandwidth() const override { return false; }
  uint32_t GetSlowStartThreshold() const override { return 0; }
  kut::CongestionControlType GetCongestionControlType() const override;
  void SetApplicationParams(kut::Bandwidth min, kut::Bandwidth max) override;
  void SetActualSourceBitrate(kut::Bandwidth bitrate) override;
  bool CanProbe() const override { return true; }
  bool NeedPacing() const override { return true; }
  bool IsPacing() const override { return false; }

  bool application_limited() const { return application_limited_; }
  const PacedSender2& pacer() const { return *pacer_; }
  const SendTimeHistory& history() const { return *history_; }

 private:
  friend class WebRTCSenderPeer;

  static constexpr int64_t kProcessIntervalMs = 25;
  static constexpr uint32_t kMinBandwidthBps = 10000;

  void UpdateNetwork(const NetworkControlUpdate& update);

  uint32_t sub_type_;
  std::unique_ptr<GoogCcNetworkController> controller_;
  std::unique_ptr<PacedSender2> pacer_;
  std::unique_ptr<SendTimeHistory> history_;
  int64_t created_ms_;
  int64_t last_process_ms_;
  int64_t last_alr_check_ms_;
  uint32_t bandwidth_bps_ = 300000;
  // 2.5 times the starting estimate: 300000 * 2.5 = 750000.
  uint32_t pacing_bps_ = 750000;
  uint32_t padding_bps_ = 300000;
  int64_t congestion_window_ = -1;
  // In thousands, unlike the fields around it: 300 here is the same rate as the 300000 in
  // bandwidth_bps_.
  int32_t start_rate_kbps_ = 300;
  float actual_source_bps_ = 300000;
  // Signed, so that the starting -1 stays distinct from a real rate of 0.
  int64_t app_max_bps_ = -1;
  bool application_limited_ = false;
};

}  // namespace kelto
