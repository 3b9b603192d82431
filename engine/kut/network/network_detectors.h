#pragma once

#include <cstdint>

#include "engine/kut/base/bandwidth.h"
#include "engine/kut/base/inlined_deque.h"
#include "engine/kut/base/optional.h"
#include "engine/kut/base/packet_number.h"
#include "engine/kut/network/connection_stats.h"
#include "engine/utils/tools/time.h"

namespace kelto::kut {

using time::Time;
class OutgoingPacketStream;
class RttStats;

// Recognises bursts of acks after a stall while the RTT has jumped (an abnormal link) and computes
// the ack-stuck deadline of the retransmission manager.
class AbnormalNetworkDetector {
 public:
  static constexpr Time::Delta kAckDiffMinGap = Time::Delta::FromMilliseconds(50);
  static constexpr Time::Delta kRttDivergeThreshold = Time::Delta::FromMilliseconds(60);
  enum Switch : uint8_t { kReportAbnormalLink = 1, kAckStuckDeadline = 2 };

  void OnPacketSent(Time now);
  void OnAckFrame(Time now, unsigned bytes_in_flight, unsigned congestion_window, Time::Delta rtt_rise);
  bool MaybeBurstAckComing(unsigned bytes_in_flight, unsigned congestion_window, Time::Delta interval,
                           Time::Delta rtt_rise) const;
  void UpdateAckPacketNum(Time now);
  Optional<LinkDirection> GetAbnormalLink() const;
  // 0 for none.
  Time GetAckStuckTimeout(Time now, Time expected_ack, unsigned bytes_in_flight) const;

  void set_switches(uint8_t switches) { switches_ = switches; }
  uint8_t state() const { return state_; }
  Time::Delta smoothed_ack_interval() const { return smoothed_ack_interval_; }
  void set_smoothed_ack_interval(Time::Delta interval) { smoothed_ack_interval_ = interval; }

 private:
  uint8_t switches_ = kReportAbnormalLink;
  uint8_t state_ = 0;
  Time last_ack_time_;
  Time::Delta smoothed_ack_interval_{-1};
  Time window_start_;
  Time last_burst_time_;
  uint32_t acks_in_window_ = 0;
  float smoothed_acks_ = -1.0f;
};

// Decides whether the connection is limited by the path's bandwidth (a standing queue while the RTT
// is inflated) rather than by the application. State 0 not limited, 1 limited now, 2 recently.
class BandwidthLimitDetector {
 public:
  void Update(Time now, Bandwidth estimate, bool in_slow_start, const ConnectionStats& stats, const RttStats& rtt);
  uint32_t state() const { return state_; }
  void set_rate_ceiling(Bandwidth ceiling) { rate_ceiling_ = ceiling; }

 private:
  bool enabled_ = true;
  Bandwidth rate_ceiling_ = Bandwidth::Infinite();
  Time limited_since_;
  uint32_t state_ = 0;
};

// Recognises a token-bucket policer: loss that grows with the sending rate.
class TrafficPolicingDetector {
 public:
  static constexpr size_t kSamples = 15;

  explicit TrafficPolicingDetector(const OutgoingPacketStream& stream) : stream_(stream) {}

  // True when the policing flag was re-evaluated.
  bool MaybeUpdatePolicingDetectorState(Time now, PacketNumber number, unsigned acked_bytes, long long queueing_delay_ms);
  bool UpdateInternal(Time now, PacketNumber number, unsigned acked_bytes, long long queueing_delay_ms);
  float CalculateCov() const;
  bool policing_detected() const { return policing_; }

 private:
  const OutgoingPacketStream& stream_;
  uint32_t bytes_snapshot_ = 0;
  uint32_t acked_snapshot_ = 0;
  Time update_time_;
  Time sent_snapshot_;
  Bandwidth sending_rate_;
  Time last_detection_;
  Time last_release_;
  container::InlinedDeque<int32_t, kSamples + 1> rates_;
  container::InlinedDeque<float, kSamples + 1> ratios_;
  container::InlinedDeque<int32_t, kSamples + 1> delays_;
  float loss_ = 0;
  float correlation_ = 0;
  float max_rate_ = 0;
  float min_rate_ = 0;
  int32_t max_delay_ = 0;
  uint8_t consecutive_ = 0;
  uint8_t backoff_ = 1;
  bool candidate_ = false;
  bool policing_ = false;
};

}  // namespace kelto::kut
