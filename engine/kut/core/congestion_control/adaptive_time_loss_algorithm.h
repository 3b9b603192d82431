#pragma once

#include <cstdint>

#include "engine/kut/core/congestion_control/loss_detection_interface.h"

namespace kelto::kut {

// Declares packets lost by time: a reordering window measured from the statistics (when reordering is
// frequent) or the packet threshold decides for packets older than the largest acknowledged one.
class AdaptiveTimeLossAlgorithm : public LossDetectionInterface {
 public:
  AdaptiveTimeLossAlgorithm(const Clock* clock, const Time::Delta& max_loss_delay, const ConnectionStats* stats);

  LossDetectionType GetLossDetectionType() const override { return kAdaptiveTime; }
  LostPacketVector DetectLostPackets(const OutgoingPacketStream& stream, Time now, const RttStats& rtt,
                                     PacketNumber largest_to_check, const Time::Delta& loss_delay) override;
  void SpuriousLossDetected(const OutgoingPacketStream& stream, const RttStats& rtt, Time ack_time, Time sent_time,
                            PacketNumber number) override;
  Time GetLossTimeout() const override { return loss_timeout_; }
  void SetFromConfig(const KutConfig& config) override;
  void SetMaxLossDelay(const Time::Delta& max_loss_delay) override { max_loss_delay_ = max_loss_delay; }

  Time::Delta reordering_window() const { return reordering_window_; }

 private:
  const Clock* clock_;
  const ConnectionStats* stats_;
  Time loss_timeout_;
  Time::Delta reordering_window_;
  uint64_t packet_threshold_ = 1;
  Time::Delta max_loss_delay_;
};

}  // namespace kelto::kut
