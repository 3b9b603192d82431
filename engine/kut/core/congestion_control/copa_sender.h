#pragma once

#include "engine/kut/base/windowed_filter.h"
#include "engine/kut/core/congestion_control/send_algorithm_interface.h"

namespace kelto::kut {

// Delay-based window controller: the window moves towards a target rate of one packet per (0.5 x queuing delay),
// compared with window / standing RTT, at a velocity that doubles while the direction holds. Slow start doubles the
// window once per smoothed RTT until the first decrease. No competitive mode; losses do not cut the window.
class CopaSender : public SendAlgorithmInterface {
 public:
  struct VelocityState {
    enum Direction : uint32_t { kNone = 0, kUp = 1, kDown = 2 };
    uint64_t velocity = 1;
    Direction direction = kNone;
    uint64_t numTimesDirectionSame = 0;
    uint32_t lastRecordedCwndBytes = 0;
    Time lastCwndRecordTime;
  };

  CopaSender(const RttStats* rtt_stats, const UnackedPacketMapInterface* unacked, uint32_t initial_packets,
             uint32_t max_packets, Random* random);

  void SetInitialCongestionWindowInPackets(uint32_t) override {}
  void SetInitialBandwidthEstimation(Bandwidth) override {}
  void OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, Time event_time,
                         const std::vector<CongestionPacket>& acked,
                         const std::vector<CongestionPacket>& lost) override;
  void OnPacketSent(Time sent_time, uint32_t bytes_in_flight, PacketNumber number, uint32_t bytes,
                    bool has_retransmittable_data) override;
  void OnRetransmissionTimeout(bool) override {}
  Time::Delta TimeUntilSend(Time now, uint32_t bytes_in_flight, bool has_retransmittable_data) override;
  Bandwidth PacingRate() const override;
  Bandwidth BandwidthEstimate() const override;
  uint32_t GetCongestionWindow() const override { return congestion_window_; }
  bool InSlowStart() const override { return isSlowStart_; }
  bool InRecovery() const override;
  uint32_t GetSlowStartThreshold() const override { return 0; }
  CongestionControlType GetCongestionControlType() const override { return kCopa; }

  const VelocityState& velocity_state() const { return velocityState_; }

 private:
  using RttFilter = WindowedFilter<Time::Delta, MinFilter<Time::Delta>, uint64_t, uint64_t>;

  void OnPacketAcked(const std::vector<CongestionPacket>& acked, Time ack_time);
  void CheckAndUpdateDirection(Time ack_time);
  void ChangeDirection(VelocityState::Direction direction, Time ack_time);
  void Record(Time ack_time);
  uint32_t ChangeAmount(size_t acked_packets) const;

  const RttStats* rtt_stats_;
  [[maybe_unused]] const UnackedPacketMapInterface* unacked_packets_;
  [[maybe_unused]] Random* random_;
  PacketNumber largest_sent_packet_number_;
  PacketNumber largest_acked_packet_number_;
  PacketNumber largest_sent_at_last_cutback_;
  uint32_t congestion_window_;
  uint32_t max_congestion_window_;
  uint32_t min_congestion_window_;
  bool isSlowStart_ = true;
  Time lastCwndDoubleTime_;
  RttFilter minRttFilter_;
  RttFilter standingRttFilter_;
  VelocityState velocityState_;
  double latencyFactor_ = 0.5;
};

}  // namespace kelto::kut
