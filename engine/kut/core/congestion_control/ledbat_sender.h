/*
 * Declares a delay-based sender that keeps its window, threshold and limits in bytes. The two
 * delay windows differ only in length: the long one remembers the path without a queue, the short
 * one shows the present delay, and their difference steers the window. RTT values are read from
 * the shared statistics object, which must be updated before OnCongestionEvent() reports
 * rtt_updated.
 */
#pragma once

#include "engine/kut/base/windowed_filter.h"
#include "engine/kut/core/congestion_control/send_algorithm_interface.h"

namespace kelto::kut {

// Scavenger window controller: moves its window towards a 30 ms queuing delay, taken as the smallest recent RTT over
// the smallest RTT of the last minute, and halves it on loss once per window. No slow start.
class LedbatSender : public SendAlgorithmInterface {
 public:
  // The windowed minimum of delay samples; infinite while empty.
  class OneWayDelayWindow {
   public:
    explicit OneWayDelayWindow(Time::Delta window) : filter_(window, Time::Delta::Infinite(), Time()) {}
    void AddDelay(Time time, Time::Delta delay) { filter_.Update(delay, time); }
    Time::Delta MinDelay() const { return filter_.GetBest(); }

   private:
    // Starts from an infinite value, which OnPacketAcked() takes as no sample yet.
    WindowedFilter<Time::Delta, MinFilter<Time::Delta>, Time, Time::Delta> filter_;
  };

  LedbatSender(const RttStats* rtt_stats, const UnackedPacketMapInterface* unacked, uint32_t initial_packets,
               uint32_t max_packets, ConnectionStats* stats);

  void SetInitialCongestionWindowInPackets(uint32_t packets) override;
  void SetInitialBandwidthEstimation(Bandwidth bandwidth) override;
  void OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, Time event_time,
                         const std::vector<CongestionPacket>& acked,
                         const std::vector<CongestionPacket>& lost) override;
  void OnPacketSent(Time sent_time, uint32_t bytes_in_flight, PacketNumber number, uint32_t bytes,
                    bool has_retransmittable_data) override;
  void OnRetransmissionTimeout(bool packets_retransmitted) override;
  Time::Delta TimeUntilSend(Time now, uint32_t bytes_in_flight, bool has_retransmittable_data) override;
  // Zero until a smoothed RTT exists, because the estimate divides by it.
  Bandwidth PacingRate() const override { return BandwidthEstimate(); }
  Bandwidth BandwidthEstimate() const override;
  uint32_t GetCongestionWindow() const override { return congestion_window_; }
  // A plain comparison used for reporting and counters; window growth does not depend on it.
  bool InSlowStart() const override { return congestion_window_ < slowstart_threshold_; }
  bool InRecovery() const override;
  uint32_t GetSlowStartThreshold() const override { return slowstart_threshold_; }
  CongestionControlType GetCongestionControlType() const override { return kLEDBAT; }

  void SetCongestionWindowFromBandwidthAndRtt(Bandwidth bandwidth, Time::Delta rtt);
  void SetMinCongestionWindowInPackets(uint32_t packets);

 private:
  void OnPacketLost(PacketNumber number, uint32_t bytes);
  void OnPacketAcked(PacketNumber number, uint32_t bytes);

  // Borrowed and read without a null check, so it must outlive the sender.
  const RttStats* rtt_stats_;
  [[maybe_unused]] const UnackedPacketMapInterface* unacked_packets_;
  // May be null; counters are then skipped.
  ConnectionStats* stats_;
  // Scales both growth per ack and the loss factor, and must not be 0 because the loss factor
  // divides by it.
  uint32_t num_connections_ = 1;
  PacketNumber largest_sent_packet_number_;
  PacketNumber largest_acked_packet_number_;
  // Uninitialized means no cut is in force, so the next loss reduces the window.
  PacketNumber largest_sent_at_last_cutback_;
  bool last_cutback_exited_slowstart_ = false;
  uint32_t congestion_window_;
  uint32_t min_congestion_window_;
  uint32_t max_congestion_window_;
  uint32_t slowstart_threshold_;
  Time::Delta target_delay_;
  OneWayDelayWindow base_delay_window_;
  OneWayDelayWindow noise_delay_window_;
};

}  // namespace kelto::kut
