#pragma once

#include <map>
#include <memory>

#include "engine/kut/core/congestion_control/kelto_bandwidth_estimation.h"
#include "engine/kut/core/congestion_control/packet_ack_stat.h"
#include "engine/kut/core/congestion_control/send_algorithm_interface.h"

namespace kelto::kut {

// The engine's own controller: no window, one published target in kbit/s from which the pacing rate (2.5 x), the
// padding rate and the estimate follow. It measures round trips from its own map of send times, condenses acks into
// periodic statistics and leaves every rate decision to its estimator.
class KeltoCCSender : public SendAlgorithmInterface {
 public:
  KeltoCCSender(Time now, const RttStats* rtt_stats, const UnackedPacketMapInterface* unacked,
                uint32_t initial_window_packets, uint32_t max_window_packets, Random* random, ConnectionStats* stats);

  void SetInitialCongestionWindowInPackets(uint32_t packets) override;
  void SetInitialBandwidthEstimation(Bandwidth bandwidth) override;
  void OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, Time event_time,
                         const std::vector<CongestionPacket>& acked,
                         const std::vector<CongestionPacket>& lost) override;
  void OnPacketSent(Time sent_time, uint32_t bytes_in_flight, PacketNumber number, uint32_t bytes,
                    bool has_retransmittable_data) override;
  void OnRetransmissionTimeout(bool) override {}
  Time::Delta TimeUntilSend(Time, uint32_t, bool) override { return Time::Delta::Zero(); }
  Bandwidth PacingRate() const override;
  Bandwidth PaddingRate() const override;
  Bandwidth BandwidthEstimate() const override { return Bandwidth::FromKBitsPerSecond(target_bitrate_kbps_); }
  uint32_t GetCongestionWindow() const override { return UINT32_MAX; }
  bool InSlowStart() const override { return false; }
  bool InRecovery() const override { return false; }
  uint32_t GetSlowStartThreshold() const override { return 0; }
  CongestionControlType GetCongestionControlType() const override { return kKeltoCC; }
  void SetApplicationParams(Bandwidth min, Bandwidth max) override;

  const KeltoBandwidthEstimation& estimator() const { return *estimator_; }
  size_t tracked_send_times() const { return sent_times_.size(); }

 private:
  static constexpr int64_t kSendTimeAgeMs = 60001;
  static constexpr size_t kMaxSendTimes = 20001;

  void MaybeTriggerOnNetworkChanged(Time now);

  std::unique_ptr<PacketActStat> packet_stat_;
  std::unique_ptr<KeltoBandwidthEstimation> estimator_;
  Bandwidth start_rate_ = Bandwidth(300000);
  Bandwidth min_rate_ = Bandwidth(10000);
  Bandwidth max_rate_ = Bandwidth(600000);
  std::map<uint32_t, int64_t> sent_times_;
  int64_t target_bitrate_kbps_ = 300;
  int64_t sent_kbps_ = 0;
};

// A bandwidth that is neither 0 nor infinite, else the default (logged as invalid).
Bandwidth GetBandwidthOrDefault(Bandwidth bandwidth, int64_t default_kbps);

}  // namespace kelto::kut
