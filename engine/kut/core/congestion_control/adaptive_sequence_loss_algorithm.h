#pragma once

#include <cstdint>

#include "engine/kut/core/congestion_control/loss_detection_interface.h"

namespace kelto::kut {

// Declares a packet lost once a packet `reordering_threshold_` numbers newer was acknowledged, or once
// it is older than the adaptive delay; widens the threshold when too many losses turn out spurious.
class AdaptiveSequenceLossAlgorithm : public LossDetectionInterface {
 public:
  AdaptiveSequenceLossAlgorithm(const Clock* clock, const Time::Delta& max_loss_delay);

  LossDetectionType GetLossDetectionType() const override { return kAdaptiveSequence; }
  LostPacketVector DetectLostPackets(const OutgoingPacketStream& stream, Time now, const RttStats& rtt,
                                     PacketNumber largest_to_check, const Time::Delta& loss_delay) override;
  void SpuriousLossDetected(const OutgoingPacketStream& stream, const RttStats& rtt, Time ack_time, Time sent_time,
                            PacketNumber number) override;
  Time GetLossTimeout() const override { return loss_timeout_; }
  void SetFromConfig(const KutConfig& config) override;
  void SetMaxLossDelay(const Time::Delta& max_loss_delay) override { max_loss_delay_ = max_loss_delay; }

  uint64_t reordering_threshold() const { return reordering_threshold_; }

 private:
  const Clock* clock_;
  Time loss_timeout_;
  uint64_t reordering_threshold_ = 1;
  uint64_t min_reordering_threshold_ = 1;
  uint64_t max_reordering_threshold_ = 3;
  uint64_t spurious_lost_count_ = 0;
  PacketNumber counting_start_;
  Time::Delta max_loss_delay_;
};

// Max RTT and the adaptive loss delay shared by both detectors.
Time::Delta MaxRtt(const RttStats& rtt);
Time::Delta AdaptiveLossDelay(const RttStats& rtt, Time::Delta max_loss_delay);

}  // namespace kelto::kut
