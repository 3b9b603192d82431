/*
 * Declares a congestion controller whose outputs are a congestion window and a pacing rate, both
 * returned from stored fields. Sent packets, acknowledgements and losses come in through the
 * overridden callbacks. One Event object gathers the figures of a single ack or loss report:
 * ModelStart writes it through a pointer, while the mode, phase and bound methods take it as
 * const. Round counters, bandwidth slots and inflight bounds persist between events and are shared
 * by those methods.
 */
#pragma once

#include <string>

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/core/congestion_control/bandwidth_sampler.h"
#include "engine/kut/core/congestion_control/send_algorithm_interface.h"

namespace kelto::kut {

// BBR version 2: a model with a two-round maximum bandwidth, a minimum RTT, lower bounds cut on lossy rounds and an
// upper inflight bound learnt from loss; modes STARTUP, DRAIN, PROBE_BW (DOWN, CRUISE, REFILL, UP) and PROBE_RTT,
// with bandwidth probes timed for coexistence with Reno.
class Bbr2Sender : public SendAlgorithmInterface {
 public:
  // SwitchModes works on these values, so a mode counts as settled when asking for the next one
  // gives the same value back.
  enum Mode : uint32_t { STARTUP = 0, DRAIN = 1, PROBE_BW = 2, PROBE_RTT = 3 };
  enum Phase : uint32_t { PROBE_NOT_STARTED = 0, PROBE_UP = 1, PROBE_DOWN = 2, PROBE_CRUISE = 3, PROBE_REFILL = 4 };

  Bbr2Sender(Time now, const RttStats* rtt_stats, const UnackedPacketMapInterface* unacked, uint32_t initial_packets,
             uint32_t max_packets, Random* random, ConnectionStats* stats);

  bool ShouldSendProbingPacket() const override;
  void SetInitialCongestionWindowInPackets(uint32_t packets) override;
  // A bandwidth hint from the caller has no effect here; the body is empty and the model keeps its
  // own values.
  void SetInitialBandwidthEstimation(Bandwidth) override {}
  void OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, Time event_time,
                         const std::vector<CongestionPacket>& acked,
                         const std::vector<CongestionPacket>& lost) override;
  void OnPacketSent(Time sent_time, uint32_t bytes_in_flight, PacketNumber number, uint32_t bytes,
                    bool has_retransmittable_data) override;
  // A retransmission timeout changes no state.
  void OnRetransmissionTimeout(bool) override {}
  Time::Delta TimeUntilSend(Time now, uint32_t bytes_in_flight, bool has_retransmittable_data) override;
  Bandwidth PacingRate() const override { return pacing_rate_; }
  Bandwidth PaddingRate() const override { return pacing_rate_; }
  // The lower bound can only reduce the estimate. With slots of 8 and 10 Mbit/s and a bound of 9,
  // the result is 9; while the bound is still infinite, the result is 10.
  Bandwidth BandwidthEstimate() const override { return std::min(bandwidth_lo_, MaxBandwidth()); }
  uint32_t GetCongestionWindow() const override { return cwnd_; }
  bool InSlowStart() const override { return mode_ == STARTUP; }
  // Constant, so callers cannot learn about loss from this method.
  bool InRecovery() const override { return false; }
  std::string GetDebugState() const override;
  uint32_t GetSlowStartThreshold() const override { return 0; }
  CongestionControlType GetCongestionControlType() const override { return kBBRv2; }
  void OnApplicationLimited(Time now, uint32_t bytes_in_flight) override;

  Mode mode() const { return mode_; }
  Phase phase() const { return phase_; }
  Time::Delta probe_wait_time() const { return probe_wait_time_; }
  Bandwidth MaxBandwidth() const { return std::max(max_bandwidth_[0], max_bandwidth_[1]); }
  Bandwidth bandwidth_lo() const { return bandwidth_lo_; }
  uint32_t inflight_lo() const { return inflight_lo_; }
  uint32_t inflight_hi() const { return inflight_hi_; }
  uint32_t min_congestion_window() const { return cwnd_min_; }
  uint64_t round_trip_count() const { return round_trip_count_; }

  // Asks next() for the mode after `mode` and enters it with enter(mode) until the answer stays; the sixth switch
  // within one event is refused and logged. Returns the switches made.
  template <typename Next, typename Enter>
  static int SwitchModes(Mode mode, const Next& next, const Enter& enter) {
    // If next() answers DRAIN, then PROBE_BW, then PROBE_BW again, two modes are entered and 2 is
    // returned.
    constexpr int kMaxModeChanges = 5;
    for (int changes = 0;; ++changes) {
      // Asked again after each enter(), because entering a mode may change the state on which the
      // answer depends.
      Mode to = next();
      if (to == mode) return changes;
      if (changes == kMaxModeChanges) {
        // The mode entered last stays in force, and the caller gets 5. The limit keeps two modes
        // that keep choosing each other from looping without end.
        KUT_CHECK_FAILED("") << "Exceeded max number of mode changes per congestion event.";
        return changes;
      }
      enter(to);
      mode = to;
    }
  }

 private:
  // The defaults describe an event with no samples. The has_acked_sample and has_lost_sample flags
  // start false, so the packet numbers and states beside them carry no meaning until a flag is
  // set.
  struct Event {
    Time event_time;
    uint32_t prior_cwnd = 0;
    uint32_t prior_in_flight = 0;
    uint32_t bytes_in_flight = 0;
    uint32_t bytes_acked = 0;
    uint32_t bytes_lost = 0;
    bool end_of_round_trip = false;
    bool last_sample_is_app_limited = false;
    bool is_probing_for_bandwidth = false;
    // Larger than a measured RTT can be, so a minimum taken against it yields the first real
    // sample.
    Time::Delta sample_min_rtt = Time::Delta::Infinite();
    Bandwidth sample_max_bandwidth;
    bool has_acked_sample = false;
    PacketNumber acked_number;
    Bandwidth acked_bandwidth;
    uint32_t acked_inflight = 0;
    SendTimeState acked_state;
    bool has_lost_sample = false;
    PacketNumber lost_number;
    SendTimeState lost_state;
    bool empty_lost = true;
  };

  uint32_t Bdp(Bandwidth bw) const;
  uint32_t TargetCwnd(float gain) const;
  uint32_t InflightHiWithHeadroom() const;
  const SendTimeState* LargestState(const Event& e) const;
  bool IsInflightTooHigh(const Event& e) const;
  bool MaybeExpireMinRtt(const Event& e);
  void RestartRound();
  void AdvanceMaxBandwidthFilter();
  void ModelStart(const std::vector<CongestionPacket>& acked, const std::vector<CongestionPacket>& lost, Event* e);
  void ModelFinish(const Event& e);
  Mode NextMode(const Event& e);
  void EnterMode(Mode mode, const Event& e);
  void UpdatePacingRate(uint32_t bytes_acked);
  void UpdateCongestionWindow(uint32_t bytes_acked);
  uint32_t ModeCwndLimit() const;
  bool IsProbing() const;
  // PROBE_BW.
  Mode ProbeBwOnEvent(const Event& e);
  void EnterProbeDown(bool probed_too_high, bool stopped_risky_probe, Time now);
  void EnterProbeCruise(Time now);
  void EnterProbeRefill(uint64_t probe_up_rounds, Time now);
  void EnterProbeUp(Time now);
  void LeaveProbeDown();
  bool HasStayedLongEnough(Time now) const;
  bool IsTimeToProbe(Time now) const;
  bool RenoCoexistence(double fraction) const;
  // 1: probed too high, 0: otherwise.
  bool MaybeAdaptUpperBounds(const Event& e);
  void ProbeInflightHighUpward(const Event& e);
  void RaiseSlope();
  uint64_t Rand();

  Mode mode_ = STARTUP;
  [[maybe_unused]] const RttStats* rtt_stats_;
  // Held as a raw pointer, and the class declares no destructor to release it; the object must
  // outlive the sender.
  const UnackedPacketMapInterface* unacked_;
  Random* random_;
  // Model.
  uint64_t round_trip_count_ = 0;
  PacketNumber last_sent_packet_;
  PacketNumber end_of_round_trip_;
  BandwidthSampler sampler_;
  // MaxBandwidth() takes the larger slot, so a high value counts for as long as either slot holds
  // it.
  Bandwidth max_bandwidth_[2];
  Time::Delta min_rtt_;
  Time min_rtt_timestamp_;
  uint32_t bytes_lost_in_round_ = 0;
  Bandwidth bandwidth_latest_;
  // Infinite means that no bound is set: the minimum in BandwidthEstimate() then passes
  // MaxBandwidth() through unchanged.
  Bandwidth bandwidth_lo_ = Bandwidth::Infinite();
  uint32_t inflight_latest_ = 0;
  // UINT32_MAX plays the same part for byte counts, since a minimum against it leaves the other
  // operand as it is.
  uint32_t inflight_lo_ = UINT32_MAX;
  uint32_t inflight_hi_ = UINT32_MAX;
  float cwnd_gain_ = 1.0f;
  float pacing_gain_ = 2.885f;
  // Sender.
  uint32_t cwnd_min_;
  uint32_t cwnd_max_;
  uint32_t initial_cwnd_;
  uint32_t cwnd_;
  Bandwidth pacing_rate_;
  bool last_sample_is_app_limited_ = false;
  // STARTUP.
  bool full_bandwidth_reached_ = false;
  Bandwidth full_bandwidth_baseline_;
  uint64_t round_trips_without_bandwidth_growth_ = 0;
  uint64_t loss_events_in_round_ = 0;
  // PROBE_RTT.
  Time probe_rtt_exit_time_;
  // PROBE_BW.
  Time cycle_start_time_;
  // Holds until a probing phase is entered, so phase() can be called in any mode.
  Phase phase_ = PROBE_NOT_STARTED;
  uint64_t rounds_in_phase_ = 0;
  Time phase_start_time_;
  uint64_t rounds_since_probe_ = 0;
  Time::Delta probe_wait_time_;
  uint64_t probe_up_rounds_ = 0;
  uint32_t probe_up_bytes_ = UINT32_MAX;
  uint32_t probe_up_acked_ = 0;
  bool has_advanced_max_bw_ = false;
  bool is_sample_from_probing_ = false;
  bool last_cycle_probed_too_high_ = false;
  bool last_cycle_stopped_risky_probe_ = false;
};

}  // namespace kelto::kut
