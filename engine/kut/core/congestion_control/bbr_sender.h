/*
 * Keeps a model of the network path and turns it into a pacing rate and a congestion window. Sends
 * enter through OnPacketSent, acks and losses through OnCongestionEvent, and the private helpers
 * split the work into sampling, round counting, recovery, mode changes and the final rate and
 * window. These helpers share the mode, the filters and the round counter, so their order matters:
 * a step that takes is_round_start or min_rtt_expired needs that result worked out first.
 * EarlyCongestionDetector keeps its own history and can propose a lower bandwidth.
 */
#pragma once

#include <memory>
#include <string>

#include "engine/kut/base/windowed_filter.h"

#include "engine/kut/core/congestion_control/bandwidth_sample_reviser.h"
#include "engine/kut/core/congestion_control/bandwidth_sampler.h"
#include "engine/kut/core/congestion_control/send_algorithm_interface.h"

namespace kelto::kut {

// Cuts the bandwidth estimate when the window stays nearly full while samples collapse and the RTT balloons.
class EarlyCongestionDetector {
 public:
  // The bandwidth to fall back to, or 0.
  Bandwidth MaybeEarlyCongestionHappened(Time now, Bandwidth max_bw, Bandwidth sample_bw, uint32_t bytes_acked,
                                         uint32_t cwnd, uint32_t bytes_in_flight, Time::Delta srtt,
                                         Time::Delta recent_min_rtt, uint32_t level);

 private:
  void Reset();

  bool enabled_ = true;
  // With max_sample_ and count_, this is history carried from one call to the next, while window,
  // RTTs and bytes in flight arrive as arguments. A detector therefore must not be shared between
  // connections.
  Time start_time_;
  Bandwidth max_sample_;
  uint32_t count_ = 0;
};

// Model-based controller: bottleneck bandwidth and minimum RTT drive the pacing rate and window through STARTUP,
// DRAIN, an eight-phase PROBE_BW cycle and PROBE_RTT, with packet-conservation recovery. Reported rates are 95 % of
// the model's.
class BbrSender : public SendAlgorithmInterface {
 public:
  enum Mode : uint32_t { STARTUP = 0, DRAIN = 1, PROBE_BW = 2, PROBE_RTT = 3 };
  // In BBR, CONSERVATION sends roughly what was acked, and GROWTH then lets the recovery window
  // rise with each ack.
  enum RecoveryState : uint32_t { NOT_IN_RECOVERY = 0, CONSERVATION = 1, GROWTH = 2 };

  // The pointers are kept as raw members and the class declares no destructor that would free
  // them, so the caller keeps ownership and the objects must outlive the sender.
  BbrSender(Time now, const RttStats* rtt_stats, const UnackedPacketMapInterface* unacked, uint32_t initial_packets,
            uint32_t max_packets, Random* random, ConnectionStats* stats);

  bool ShouldSendProbingPacket() const override;
  void SetInitialCongestionWindowInPackets(uint32_t packets) override;
  void SetInitialBandwidthEstimation(Bandwidth bandwidth) override;
  void OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, Time event_time,
                         const std::vector<CongestionPacket>& acked,
                         const std::vector<CongestionPacket>& lost) override;
  void OnPacketSent(Time sent_time, uint32_t bytes_in_flight, PacketNumber number, uint32_t bytes,
                    bool has_retransmittable_data) override;
  // Empty, so a timeout by itself leaves mode, window and recovery state as they were.
  void OnRetransmissionTimeout(bool) override {}
  Time::Delta TimeUntilSend(Time now, uint32_t bytes_in_flight, bool has_retransmittable_data) override;
  Bandwidth PacingRate() const override;
  Bandwidth PaddingRate() const override;
  Bandwidth BandwidthEstimate() const override;
  uint32_t GetCongestionWindow() const override;
  bool InSlowStart() const override { return mode_ == STARTUP; }
  bool InRecovery() const override { return recovery_state_ != NOT_IN_RECOVERY; }
  std::string GetDebugState() const override;
  uint32_t GetSlowStartThreshold() const override { return 0; }
  CongestionControlType GetCongestionControlType() const override { return kBBRv1; }
  void SetApplicationParams(Bandwidth min_rate, Bandwidth max_rate) override;
  bool CanProbe() const override;
  void OnApplicationLimited(Time now, uint32_t bytes_in_flight) override;
  void SetPrivateConfig(const PrivateConfig& config) override;

  Mode mode() const { return mode_; }
  float pacing_gain() const { return pacing_gain_; }
  uint32_t cycle_current_offset() const { return cycle_current_offset_; }
  uint64_t round_trip_count() const { return round_trip_count_; }
  Bandwidth max_bandwidth() const { return max_bandwidth_.GetBest(); }
  Bandwidth inner_pacing_rate() const;
  Time::Delta min_rtt() const { return min_rtt_; }
  Time min_rtt_timestamp() const { return min_rtt_timestamp_; }
  uint32_t min_congestion_window() const { return min_congestion_window_; }
  uint32_t ProbeRttCongestionWindow() const;
  bool is_at_full_bandwidth() const { return is_at_full_bandwidth_; }
  // Null as long as no reviser has been created. The sender keeps ownership, so the pointer must
  // not be held after the sender is gone or its reviser is replaced.
  const BandwidthSampleReviser* reviser() const { return reviser_.get(); }

 private:
  using MaxBandwidthFilter = BandwidthSampleReviser::MaxBandwidthFilter;
  using MaxAckHeightFilter = WindowedFilter<uint32_t, MaxFilter<uint32_t>, uint64_t, uint64_t>;

  // The event's last valid sample and what the filter was fed from it, kept only while plot records are written.
  struct PlotSample {
    bool app_limited = false;
    Bandwidth bandwidth;
    Bandwidth fed;
    Bandwidth without_random_loss;
    Bandwidth long_term;
  };

  void OnCongestionEventCore(uint32_t prior_in_flight, Time event_time, const std::vector<CongestionPacket>& acked,
                             const std::vector<CongestionPacket>& lost);
  Time::Delta Rtt0() const;
  uint32_t BytesInFlight() const;
  // BBR's target is gain times bandwidth times minimum RTT. For example, 10 Mbit/s and 40 ms give
  // 50,000 bytes, and a gain of 2 makes that 100,000.
  uint32_t GetTargetCongestionWindow(float gain) const;
  bool IsPipeSufficientlyFull() const;
  bool UpdateRoundTripCounter(PacketNumber last_acked);
  bool UpdateBandwidthAndMinRtt(Time now, const std::vector<CongestionPacket>& acked, uint32_t event_acked_bytes);
  bool ShouldExtendMinRttExpiry() const;
  void UpdateRecoveryState(PacketNumber last_acked, bool has_losses, bool is_round_start);
  uint32_t UpdateAckAggregationBytes(Time now, uint32_t newly_acked);
  void UpdateGainCyclePhase(Time now, uint32_t prior_in_flight, bool has_losses);
  void CheckIfFullBandwidthReached();
  void MaybeExitStartupOrDrain(Time now);
  void EnterProbeBandwidthMode(Time now);
  void EnterStartupMode(Time now);
  void OnExitStartup(Time now);
  void MaybeEnterOrExitProbeRtt(Time now, bool is_round_start, bool min_rtt_expired);
  void CalculatePacingRate();
  uint32_t ReorderCompensation() const;
  void CalculateCongestionWindow(uint32_t bytes_acked);
  void CalculateRecoveryWindow(uint32_t bytes_acked, uint32_t bytes_lost);
  void ConfigureReviser();
  void WritePlotRecords(uint32_t excess_acked) const;
  bool RandomLossMode() const;

  const RttStats* rtt_stats_;
  const UnackedPacketMapInterface* unacked_;
  Random* random_;
  ConnectionStats* stats_;
  // Mode and gains are separate state: this starts as STARTUP while both gains start at a neutral
  // 1.0, so code that changes the mode must set the gains too.
  Mode mode_ = STARTUP;
  BandwidthSampler sampler_;
  uint64_t round_trip_count_ = 0;
  PacketNumber last_sent_packet_;
  // BBR ends a round when a packet sent after this mark is acked, then moves the mark to the
  // latest packet sent.
  PacketNumber current_round_trip_end_;
  MaxBandwidthFilter max_bandwidth_;
  MaxAckHeightFilter max_ack_height_;
  // BBR compares the bytes acked since this time with what the bandwidth estimate would have
  // delivered. At 8 Mbit/s, 10 ms accounts for 10,000 bytes, so 15,000 acked means 5,000 of
  // excess.
  Time aggregation_epoch_start_time_;
  uint32_t aggregation_epoch_bytes_ = 0;
  Time::Delta min_rtt_;
  Time min_rtt_timestamp_;
  // This field, the three window limits below and recovery_window_ have no initializer, so the
  // constructor must set them before anything reads them.
  uint32_t congestion_window_;
  uint32_t initial_congestion_window_;
  uint32_t max_congestion_window_;
  uint32_t min_congestion_window_;
  Bandwidth pacing_rate_;
  float pacing_gain_ = 1.0f;
  float congestion_window_gain_ = 1.0f;
  uint32_t cycle_current_offset_ = 0;
  Time last_cycle_start_;
  bool is_at_full_bandwidth_ = false;
  uint64_t rounds_without_bandwidth_gain_ = 0;
  Bandwidth bandwidth_at_last_round_;
  bool exiting_quiescence_ = false;
  // BBR leaves PROBE_RTT only when this time has come and a full round has also passed at the
  // reduced window.
  Time exit_probe_rtt_at_;
  bool probe_rtt_round_passed_ = false;
  bool last_sample_is_app_limited_ = false;
  bool has_non_app_limited_sample_ = false;
  RecoveryState recovery_state_ = NOT_IN_RECOVERY;
  PacketNumber end_recovery_at_;
  uint32_t recovery_window_;
  bool probe_rtt_based_on_bdp_ = true;
  bool probe_rtt_skipped_if_similar_rtt_ = true;
  bool app_limited_since_last_probe_rtt_ = false;
  // Infinite is the neutral start for a running minimum: the first finite sample replaces it.
  Time::Delta min_rtt_since_last_probe_rtt_ = Time::Delta::Infinite();
  Bandwidth application_max_rate_ = Bandwidth::Infinite();
  Bandwidth smoothed_application_rate_;
  EarlyCongestionDetector early_congestion_detector_;
  Time last_statistics_time_;
  std::unique_ptr<BandwidthSampleReviser> reviser_;
  Time startup_start_time_;
  uint64_t private_flag_ = 0;
  bool jitter_compensation_enabled_ = true;
  float jitter_compensation_gain_ = 1.0f;
  bool enable_loss_recovery_ = true;
  bool respect_probe_bandwidth_ = false;
  bool keep_bandwidth_when_app_limited_ = false;
  Bandwidth application_min_rate_;
  PlotSample plot_sample_;
};

}  // namespace kelto::kut
