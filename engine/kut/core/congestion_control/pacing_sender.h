/*
 * Wraps another congestion controller so that packets leave at a paced rate instead of all at once
 * when the window opens. Window, recovery, bandwidth and debug queries go straight to the wrapped
 * sender, while the pacing state sits beside the pointer: a burst allowance, the ideal time of the
 * next packet and several rate limits. The forwarding methods dereference the pointer without a
 * check, so the wrapped sender has to be non-null and alive whenever they are called.
 */
#pragma once

#include "engine/kut/core/congestion_control/send_algorithm_interface.h"

namespace kelto::kut {

// Spreads a wrapped controller's (owned) packets over time at its pacing rate, lets a short burst through after idle,
// raises the rate to a minimum, can force a rate that overrides the window and can ride out one blocked window.
class PacingSender : public SendAlgorithmInterface {
 public:
  PacingSender(SendAlgorithmInterface* sender, Time::Delta granularity, uint32_t initial_burst_size,
               Bandwidth min_pacing_rate);
  ~PacingSender() override;

  // Answered here without asking the wrapped sender, unlike CanProbe, which is forwarded.
  bool ShouldSendProbingPacket() const override { return false; }
  void SetInitialCongestionWindowInPackets(uint32_t packets) override;
  void SetInitialBandwidthEstimation(Bandwidth bandwidth) override;
  void OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, Time event_time,
                         const std::vector<CongestionPacket>& acked,
                         const std::vector<CongestionPacket>& lost) override;
  void OnPacketSent(Time sent_time, uint32_t bytes_in_flight, PacketNumber number, uint32_t bytes,
                    bool has_retransmittable_data) override;
  void OnRetransmissionTimeout(bool packets_retransmitted) override;
  Time::Delta TimeUntilSend(Time now, uint32_t bytes_in_flight, bool has_retransmittable_data) override;
  Bandwidth PacingRate() const override;
  // Passed through as it is, so neither the minimum nor the forced pacing rate changes the padding
  // rate.
  Bandwidth PaddingRate() const override { return sender_->PaddingRate(); }
  Bandwidth BandwidthEstimate() const override { return sender_->BandwidthEstimate(); }
  uint32_t GetCongestionWindow() const override { return sender_->GetCongestionWindow(); }
  bool InSlowStart() const override { return sender_->InSlowStart(); }
  bool InRecovery() const override { return sender_->InRecovery(); }
  bool IsProbingForMoreBandwidth() const override { return sender_->IsProbingForMoreBandwidth(); }
  std::string GetDebugState() const override { return sender_->GetDebugState(); }
  uint32_t GetSlowStartThreshold() const override { return sender_->GetSlowStartThreshold(); }
  CongestionControlType GetCongestionControlType() const override { return sender_->GetCongestionControlType(); }
  void SetApplicationParams(Bandwidth min_rate, Bandwidth max_rate) override;
  void SetActualSourceBitrate(Bandwidth rate) override { sender_->SetActualSourceBitrate(rate); }
  void OnQueuingBytesUpdate(Time now, uint32_t bytes) override { sender_->OnQueuingBytesUpdate(now, bytes); }
  bool CanProbe() const override { return sender_->CanProbe(); }
  SendAlgorithmInterface* RetrieveSourceSendAlgorithm() override;
  void OnApplicationLimited(Time now, uint32_t bytes_in_flight) override;
  void SetPrivateConfig(const PrivateConfig& config) override { sender_->SetPrivateConfig(config); }
  void SetPacingGranularity(Time::Delta granularity) override;
  // Only stores the value. The wrapped sender is not told, so its window and bandwidth estimate do
  // not reflect a forced rate.
  void SetForcePacingRate(Bandwidth rate) override { force_pacing_rate_ = rate; }
  void SetMinPacingRate(Bandwidth rate) override { min_pacing_rate_ = rate; }
  bool NeedPacing() const override { return sender_->NeedPacing(); }
  // True whatever NeedPacing says: that one reports the wrapped controller's wish, this one that
  // the pacing wrapper is in place.
  bool IsPacing() const override { return true; }
  void SetExtendedPacingDuration(Time::Delta duration) override;

  const SendAlgorithmInterface* sender() const { return sender_; }
  Time::Delta pacing_granularity() const { return pacing_granularity_; }
  uint32_t burst_tokens() const { return burst_tokens_; }
  Time ideal_next_packet_send_time() const { return ideal_next_packet_send_time_; }

 private:
  // Const, so working out a delay cannot spend burst tokens or move the ideal send time.
  Time::Delta PacingDelay(Time now) const;

  SendAlgorithmInterface* sender_;
  Time::Delta pacing_granularity_;
  uint32_t initial_burst_size_;
  uint32_t burst_tokens_;
  Time ideal_next_packet_send_time_;
  bool pacing_limited_ = false;
  Bandwidth min_pacing_rate_;
  // Starts infinite so that the application sets no upper limit until a finite rate is stored.
  Bandwidth application_max_rate_ = Bandwidth::Infinite();
  Time::Delta extended_pacing_duration_;
  Time extended_pacing_end_;
  Bandwidth force_pacing_rate_;
};

}  // namespace kelto::kut
