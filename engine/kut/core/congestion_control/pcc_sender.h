/*
 * Declares a congestion controller that steers by sending rate and derives its window from that
 * rate. Two streams of calls feed it: the connection reports sent, acked and lost packets through
 * the SendAlgorithmInterface overrides, while OnUtilityAvailable receives the monitor intervals
 * whose utilities are to be compared. Mode, rate and direction are single fields, so each step has
 * to leave them consistent for the next interval.
 */
#pragma once

#include <ostream>
#include <string>

#include "engine/kut/base/windowed_filter.h"
#include "engine/kut/core/congestion_control/bandwidth_sampler.h"
#include "engine/kut/core/congestion_control/pcc_monitor_interval_queue.h"
#include "engine/kut/core/congestion_control/send_algorithm_interface.h"

namespace kelto::kut {

// A utility-driven rate controller. It sends in monitor intervals of about 1.5 minimum round trips, each at one
// rate, and moves the rate by comparing their utilities: doubling while STARTING, two pairs of +/-5 % probes while
// PROBING, and growing steps in the agreed direction once a DECISION_MADE. A window of 2.5 x rate x minimum RTT
// only bounds the data in flight.
class PccSender : public SendAlgorithmInterface, public PccMonitorIntervalQueueDelegateInterface {
 public:
  enum SenderMode : uint32_t { STARTING = 0, PROBING = 1, DECISION_MADE = 2 };
  enum RateChangeDirection : uint32_t { INCREASE = 0, DECREASE = 1 };

  struct DebugState {
    SenderMode mode;
    Bandwidth sending_rate;
    Time::Delta latest_rtt;
    Time::Delta smoothed_rtt;
    Time::Delta rtt_dev;
    bool is_useful;
    Time first_packet_sent_time;
    Time last_packet_sent_time;
    PacketNumber first_packet_number;
    PacketNumber last_packet_number;
    uint32_t bytes_sent;
    uint32_t bytes_acked;
    uint32_t bytes_lost;
    Time::Delta rtt_on_monitor_start;
    Time::Delta rtt_on_monitor_end;
    float latest_utility;
    Bandwidth bandwidth;
  };

  // The three pointers are stored as they are and the class declares no destructor to free them,
  // so the caller keeps ownership and must keep the objects alive as long as the sender.
  PccSender(const RttStats* rtt_stats, const UnackedPacketMapInterface* unacked, uint32_t initial_window_packets,
            uint32_t max_window_packets, Random* random);

  // The body is empty, so a later call changes nothing; the starting window is the one given to
  // the constructor.
  void SetInitialCongestionWindowInPackets(uint32_t) override {}
  void SetInitialBandwidthEstimation(Bandwidth) override {}
  void OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, Time event_time,
                         const std::vector<CongestionPacket>& acked,
                         const std::vector<CongestionPacket>& lost) override;
  void OnPacketSent(Time sent_time, uint32_t bytes_in_flight, PacketNumber number, uint32_t bytes,
                    bool has_retransmittable_data) override;
  // A retransmission timeout by itself leaves rate and mode as they were.
  void OnRetransmissionTimeout(bool) override {}
  Time::Delta TimeUntilSend(Time now, uint32_t bytes_in_flight, bool has_retransmittable_data) override;
  Bandwidth PacingRate() const override;
  // With zero here, LimitedPaddingRate yields the smaller of the minimum padding rate and the
  // bandwidth estimate once a maximum is set.
  Bandwidth PaddingRate() const override { return Bandwidth(); }
  Bandwidth BandwidthEstimate() const override;
  // By the factor of 2.5 above, 10 Mbit/s with a minimum RTT of 40 ms is 50,000 bytes per round
  // trip and so a window of 125,000 bytes.
  uint32_t GetCongestionWindow() const override;
  // False even in STARTING, while the rate doubles, so code that needs to recognise the start-up
  // phase has to ask mode().
  bool InSlowStart() const override { return false; }
  bool InRecovery() const override { return false; }
  bool ShouldSendProbingPacket() const override { return false; }
  bool IsProbingForMoreBandwidth() const override { return false; }
  uint32_t GetSlowStartThreshold() const override { return 0; }
  CongestionControlType GetCongestionControlType() const override { return kPCC; }
  void OnApplicationLimited(Time now, uint32_t bytes_in_flight) override;
  std::string GetDebugState() const override;

  void OnUtilityAvailable(const std::vector<const MonitorInterval*>& useful_intervals) override;

  DebugState ExportDebugState() const;
  SenderMode mode() const { return mode_; }
  Bandwidth sending_rate() const { return sending_rate_; }
  uint64_t rounds() const { return rounds_; }
  float latest_utility() const { return latest_utility_; }
  const PccMonitorIntervalQueue& interval_queue() const { return interval_queue_; }

 private:
  using MaxBandwidthFilter = WindowedFilter<Bandwidth, MaxFilter<Bandwidth>, uint64_t, uint64_t>;

  bool CanSend(uint32_t bytes_in_flight) const;
  bool CreateUsefulInterval() const;
  Bandwidth GetSendingRateForNonUsefulInterval() const;
  float GetMaxRttFluctuationTolerance() const;
  void MaybeSetSendingRate();
  // No separate field keeps the rate at the centre of the probes. With a centre of 10 Mbit/s the
  // probes run at 10.5 and 9.5, and the next step must start from 10 again, not from a probed
  // value.
  void RestoreCentralSendingRate();
  void EnterProbing();
  void EnterDecisionMade();
  bool CanMakeDecision(const std::vector<UtilityInfo>& utility_info) const;
  bool CheckForRttInflation() const;
  void UpdateBandwidthSampler(Time event_time, const std::vector<CongestionPacket>& acked,
                              const std::vector<CongestionPacket>& lost);

  SenderMode mode_ = STARTING;
  Bandwidth sending_rate_;
  bool has_seen_valid_rtt_ = false;
  float latest_utility_ = 0;
  Time::Delta monitor_duration_;
  RateChangeDirection direction_ = INCREASE;
  uint64_t rounds_ = 1;
  PccMonitorIntervalQueue interval_queue_;
  const RttStats* rtt_stats_;
  const UnackedPacketMapInterface* unacked_;
  Random* random_;
  BandwidthSampler sampler_;
  // The filter's time axis is a plain uint64_t counter, not a Time, so samples age by count and
  // not by the clock.
  MaxBandwidthFilter max_bandwidth_;
  PacketNumber last_sent_packet_ = 0;
  PacketNumber current_round_trip_end_ = 0;
  uint64_t round_trip_count_ = 0;
  bool exit_starting_based_on_sampled_bandwidth_ = true;
};

const char* PccSenderModeToString(uint32_t mode);
std::ostream& operator<<(std::ostream& os, const PccSender::DebugState& state);

}  // namespace kelto::kut
