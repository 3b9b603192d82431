/*
 * Declares the controller together with the state that links one message to the next. It owns its
 * three estimators through pointers so that a route change can replace them whole. The remaining
 * members are the held configuration, running loss counts, recent propagation times and the last
 * published values, which decide whether an update carries anything new.
 */
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "engine/kut/core/send_side_bwe/acknowledged_bitrate_estimator.h"
#include "engine/kut/core/send_side_bwe/delay_based_bwe.h"
#include "engine/kut/core/send_side_bwe/feedback_types.h"
#include "engine/kut/core/send_side_bwe/send_side_bandwidth_estimation.h"

namespace kelto {

// The top of the send-side estimator: the loss-based estimate capped by the delay-based one is the target; pacing
// follows at a multiple of it, and the congestion window allows 150 ms of queue over the minimum propagation round
// trip of the last 32 reports. Each message is answered with an update.
class GoogCcNetworkController {
 public:
  GoogCcNetworkController(const NetworkControllerConfig& config, bool feedback_only);
  virtual ~GoogCcNetworkController() = default;

  virtual NetworkControlUpdate OnNetworkAvailability(NetworkAvailability msg);
  virtual NetworkControlUpdate OnNetworkRouteChange(NetworkRouteChange msg);
  virtual NetworkControlUpdate OnProcessInterval(ProcessInterval msg);
  virtual NetworkControlUpdate OnRemoteBitrateReport(RemoteBitrateReport msg);
  virtual NetworkControlUpdate OnRoundTripTimeUpdate(RoundTripTimeUpdate msg);
  virtual NetworkControlUpdate OnSentPacket(SentPacket msg);
  virtual NetworkControlUpdate OnStreamsConfig(StreamsConfig msg);
  virtual NetworkControlUpdate OnTargetRateConstraints(TargetRateConstraints msg);
  virtual NetworkControlUpdate OnTransportLossReport(TransportLossReport msg);
  virtual NetworkControlUpdate OnTransportPacketsFeedback(TransportPacketsFeedback msg);

  // The reference is valid only until the next route change, which destroys the estimator behind
  // it; do not store it.
  const SendSideBandwidthEstimation& loss_based() const { return *bandwidth_estimation_; }
  const DelayBasedBwe& delay_based() const { return *delay_based_bwe_; }

 private:
  static constexpr int64_t kAcceptedQueueMs = 150;
  static constexpr size_t kPropagationRtts = 32;

  void UpdateBitrateConstraints(const TargetRateConstraints& constraints, std::optional<DataRate> starting_rate);
  void MaybeTriggerOnNetworkChanged(NetworkControlUpdate* update, Timestamp at_time);
  PacerConfig GetPacingRates(Timestamp at_time) const;

  // When true, receiver bandwidth, round-trip and loss messages have no effect.
  const bool packet_feedback_only_;
  std::unique_ptr<SendSideBandwidthEstimation> bandwidth_estimation_;
  std::unique_ptr<DelayBasedBwe> delay_based_bwe_;
  std::unique_ptr<AcknowledgedBitrateEstimator> acknowledged_bitrate_estimator_;
  // Set until the first process interval; while set, new constraints overwrite it.
  std::optional<NetworkControllerConfig> initial_config_;
  Timestamp next_loss_update_ = Timestamp::MinusInfinity();
  // Both counters are used in feedback-only mode alone and restart at 0 after each loss update.
  int32_t lost_packets_since_last_loss_update_ = 0;
  int32_t expected_packets_since_last_loss_update_ = 0;
  // Minimum propagation time of each report in ms, newest at the back.
  std::deque<int64_t> feedback_max_rtts_;
  // Starts as the configured starting rate, then follows each published estimate.
  DataRate last_bandwidth_;
  // This and the next two hold the last published values, compared together to suppress repeats.
  int32_t last_estimated_bitrate_bps_ = 0;
  uint8_t last_estimated_fraction_loss_ = 0;
  int64_t last_estimated_rtt_ms_ = 0;
  double pacing_factor_;
  DataRate min_pacing_rate_;
  DataRate max_padding_rate_;
  // Empty until a report yields a finite propagation time.
  std::optional<DataSize> current_data_window_;
};

}  // namespace kelto
