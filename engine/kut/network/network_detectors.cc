/*
 * Judges the network path in three independent ways, each keeping its own state between calls.
 * Acks are counted in windows of about 50 ms and their gaps smoothed, so that a stall followed by
 * a burst stands out. Queueing, loss and RTT figures show whether bandwidth is the limit, with a
 * delayed return to normal. Sent and acked bytes, compared at least 250 ms apart, yield pairs of
 * rate and loss whose correlation points to a policer. The caller supplies the current time, and
 * the verdicts are read back through getters.
 */
#include "engine/kut/network/network_detectors.h"

#include <algorithm>
#include <cmath>

#include "engine/kut/network/packet_streams.h"
#include "engine/kut/network/rtt_stats.h"

namespace kelto::kut {
namespace {

constexpr Time::Delta kAckWindow = Time::Delta::FromMilliseconds(50);
constexpr Time::Delta kBurstMemory = Time::Delta::FromMicroseconds(500000);
constexpr Time::Delta kPolicingUpdateInterval = Time::Delta::FromMilliseconds(250);
constexpr Time::Delta kPolicingBase = Time::Delta::FromSeconds(60);
constexpr Time::Delta kPolicingMax = Time::Delta::FromSeconds(600);
constexpr uint8_t kMaxBackoff = 60;

}  // namespace

void AbnormalNetworkDetector::OnPacketSent(Time now) {
  if (switches_ == 0) return;
  if (!window_start_.IsInitialized()) window_start_ = now;
  UpdateAckPacketNum(now);
}

// Closes the count once more than 50 ms have passed since the window began. Sends get here as well
// as acks, so a window can close while no ack arrives. Outside state 0 the count is dropped rather
// than averaged, which keeps a burst out of the figure it is measured against.
void AbnormalNetworkDetector::UpdateAckPacketNum(Time now) {
  if (switches_ == 0 || now - window_start_ <= kAckWindow) return;
  if (state_ == 0) {
    // A negative average has no sample yet, so the first window is taken whole. Later, an average
    // of 10 and a window of 20 acks give 13.
    smoothed_acks_ = smoothed_acks_ < 0 ? static_cast<float>(acks_in_window_)
                                        : static_cast<float>(0.3 * acks_in_window_ + 0.7 * smoothed_acks_);
  }
  acks_in_window_ = 0;
  window_start_ = now;
}

// With a smoothed interval of 8 ms, a gap of 101 ms passes on the tenfold rule, although the first
// rule asks for more than 158 ms. A gap of 75 ms passes only if the bytes in flight lie within
// 1000 of the congestion window, that is, if the sender was about to be blocked.
bool AbnormalNetworkDetector::MaybeBurstAckComing(unsigned bytes_in_flight, unsigned congestion_window,
                                                  Time::Delta interval, Time::Delta rtt_rise) const {
  if (smoothed_ack_interval_ < Time::Delta::Zero() || interval <= kAckDiffMinGap || rtt_rise <= kRttDivergeThreshold) {
    return false;
  }
  if (interval > smoothed_ack_interval_ + kAckDiffMinGap * 3) return true;
  if (interval > kAckDiffMinGap * 2 && interval > smoothed_ack_interval_ * 10) return true;
  if (interval <= smoothed_ack_interval_ * 9) return false;
  int64_t difference = static_cast<int64_t>(bytes_in_flight) - static_cast<int64_t>(congestion_window);
  return std::llabs(difference) < 1000;
}

void AbnormalNetworkDetector::OnAckFrame(Time now, unsigned bytes_in_flight, unsigned congestion_window,
                                         Time::Delta rtt_rise) {
  if (switches_ == 0) return;
  ++acks_in_window_;
  if (!window_start_.IsInitialized()) window_start_ = now;
  Time::Delta interval;
  // The gap is measured only while data is in flight, so that an idle spell does not pass for a
  // stall.
  if (bytes_in_flight > 0) {
    if (!last_ack_time_.IsInitialized()) last_ack_time_ = now;
    interval = now - last_ack_time_;
  } else {
    last_ack_time_ = now;
  }
  // Tested before this gap enters smoothed_ack_interval_, so a stall is compared with the rhythm
  // that preceded it.
  if (MaybeBurstAckComing(bytes_in_flight, congestion_window, interval, rtt_rise)) {
    if (state_ == 0) state_ = 1;
    last_burst_time_ = now;
  } else if (!last_burst_time_.IsInitialized() || now - last_burst_time_ > kBurstMemory) {
    state_ = 0;
    last_burst_time_ = Time();
  } else if (state_ == 1) {
    float smoothed = smoothed_acks_;
    // Until a window has been counted the smoothed count is -1, whose doubled value no unsigned count holds: it
    // counts as 0, so the other bounds decide.
    uint32_t doubled = smoothed > 0 ? static_cast<uint32_t>(2 * smoothed) : 0;
    // With a smoothed count of 4, the 12th ack of the window completes the burst, or the 10th when
    // less than a fifth of the congestion window is in flight.
    bool burst = (acks_in_window_ > doubled && acks_in_window_ > smoothed + 7) ||
                 (acks_in_window_ > smoothed + 5 && bytes_in_flight < congestion_window / 5);
    if (burst) {
      state_ = 2;
      last_burst_time_ = now;
    }
  }
  if (smoothed_ack_interval_ < Time::Delta::Zero()) {
    // The first ack only moves the average out of its negative start value. After that it learns
    // in state 0 alone: 20 ms and a gap of 40 ms give 26 ms.
    smoothed_ack_interval_ = interval;
  } else if (state_ == 0 && interval > Time::Delta::Zero()) {
    smoothed_ack_interval_ =
        Time::Delta(std::llround(0.7 * static_cast<double>(smoothed_ack_interval_.ToMicroseconds())) +
                    std::llround(0.3 * static_cast<double>(interval.ToMicroseconds())));
  }
  UpdateAckPacketNum(now);
  last_ack_time_ = now;
}

Optional<LinkDirection> AbnormalNetworkDetector::GetAbnormalLink() const {
  Optional<LinkDirection> link;
  if (state_ == 2 && (switches_ & kReportAbnormalLink) != 0) link = LinkDirection::kIncoming;
  else link.reset();
  return link;
}

Time AbnormalNetworkDetector::GetAckStuckTimeout(Time now, Time expected_ack, unsigned bytes_in_flight) const {
  if ((switches_ & kAckStuckDeadline) == 0 || bytes_in_flight == 0 || smoothed_ack_interval_ < Time::Delta::Zero()) {
    return Time();
  }
  // Follows the limits of MaybeBurstAckComing: a smoothed interval of 4 ms waits 50 ms, 10 ms
  // waits 90 ms and 30 ms waits 180 ms. The result is at least 60 ms past the expected ack.
  Time::Delta wait = std::min(std::max(smoothed_ack_interval_ * 9, kAckDiffMinGap),
                              kAckDiffMinGap * 3 + smoothed_ack_interval_);
  return std::max(now + wait, expected_ack + kRttDivergeThreshold);
}

void BandwidthLimitDetector::Update(Time now, Bandwidth estimate, bool in_slow_start, const ConnectionStats& stats,
                                    const RttStats& rtt) {
  if (!enabled_) return;
  Time::Delta queueing = stats.smoothed_queueing_time;
  bool clean = stats.loss_differentiation_level <= 15 &&
               (!stats.uplink_jitter.p95.has_value() || stats.uplink_jitter.p95.value() < 51);
  bool lossy = stats.sent_loss_ratio.has_value() && stats.sent_loss_ratio.value() >= 0.05f;
  if (queueing > Time::Delta::FromMilliseconds(40) && !in_slow_start && !clean &&
      (rtt.smoothed_rtt() > rtt.recent_min_rtt() + Time::Delta::FromMilliseconds(40) ||
       (!rate_ceiling_.IsInfinite() && rate_ceiling_ > estimate))) {
    // Renewed by each update that finds the limit, so the ages below count from the last such
    // update, not from the first.
    limited_since_ = now;
    state_ = 1;
    return;
  }
  if (!limited_since_.IsInitialized()) return;
  Time::Delta since = now - limited_since_;
  // Up to 1 s after the last limited update the state stays 1, then it turns 2. It returns to 0
  // after 2 s, but at a loss of 5% or more only after 3 s and with the queue below 30 ms.
  if ((since > Time::Delta::FromSeconds(2) && !lossy) ||
      (since > Time::Delta::FromSeconds(3) && lossy && queueing < Time::Delta::FromMilliseconds(30))) {
    limited_since_ = Time();
    state_ = 0;
  } else if (since > Time::Delta::FromSeconds(1)) {
    state_ = 2;
  }
}

bool TrafficPolicingDetector::MaybeUpdatePolicingDetectorState(Time now, PacketNumber number, unsigned acked_bytes,
                                                               long long queueing_delay_ms) {
  if (!update_time_.IsInitialized()) {
    update_time_ = now;
    return false;
  }
  if (now - update_time_ < kPolicingUpdateInterval) return false;
  return UpdateInternal(now, number, acked_bytes, queueing_delay_ms);
}

bool TrafficPolicingDetector::UpdateInternal(Time now, PacketNumber number, unsigned acked_bytes,
                                             long long queueing_delay_ms) {
  uint32_t acked_delta = acked_bytes - acked_snapshot_;
  if (acked_delta == 0) {
    update_time_ = now;
    return false;
  }
  const PacketTransmissionInfo* info = stream_.GetTransmissionInfo(number);
  // update_time_ stays as it was, so the next call tries again without waiting another 250 ms.
  if (info == nullptr) return false;
  auto snapshot = [&] {
    sent_snapshot_ = info->sent_time;
    update_time_ = now;
    bytes_snapshot_ = info->bytes_sent_total;
    acked_snapshot_ = acked_bytes;
  };
  // All three figures must have grown since the snapshot. This also keeps the divisor of the rate
  // below positive.
  if (info->sent_time <= sent_snapshot_ || info->bytes_sent_total <= bytes_snapshot_ || acked_bytes <= acked_snapshot_) {
    snapshot();
    return false;
  }
  uint32_t sent_delta = info->bytes_sent_total - bytes_snapshot_;
  int64_t rate = static_cast<int64_t>(sent_delta) * 8 * 1000000 / (info->sent_time - sent_snapshot_).ToMicroseconds();
  sending_rate_ = Bandwidth(std::max<int64_t>(0, rate));
  float loss = sent_delta > acked_delta ? static_cast<float>(sent_delta - acked_delta) / static_cast<float>(sent_delta)
                                        : 0.0f;
  snapshot();
  if (loss <= 0) return false;
  loss_ = loss;
  rates_.EmplaceBack(static_cast<int32_t>(sending_rate_.ToKBitsPerSecond()));
  // The ratio is sent bytes over acked bytes: 1000 sent and 800 acked make a loss of 0.2 and a
  // ratio of 1.25.
  ratios_.EmplaceBack(1.0f / (1.0f - loss));
  delays_.EmplaceBack(static_cast<int32_t>(queueing_delay_ms));
  // The 16th sample pushes out the oldest. Until then correlation_ is still 0, so the test below
  // cannot pass on a partly filled series.
  if (rates_.size() > kSamples) {
    rates_.PopFront();
    ratios_.PopFront();
    delays_.PopFront();
    correlation_ = CalculateCov();
    max_rate_ = min_rate_ = static_cast<float>(rates_[0]);
    max_delay_ = delays_[0];
    for (size_t i = 0; i < rates_.size(); ++i) {
      max_rate_ = std::max(max_rate_, static_cast<float>(rates_[i]));
      min_rate_ = std::min(min_rate_, static_cast<float>(rates_[i]));
      max_delay_ = std::max(max_delay_, delays_[i]);
    }
  }
  candidate_ = false;
  if (rates_.size() == kSamples && loss_ > 0.2f && correlation_ > 0.85f && max_delay_ <= 79 &&
      max_rate_ > 1.3f * min_rate_) {
    // Three passes in a row are only counted; the fourth is a detection.
    if (consecutive_ >= 3) {
      candidate_ = true;
      if (last_release_.IsInitialized()) {
        if (!policing_ && now - last_release_ < kPolicingBase) {
          // Relapses within 60 s of a release hold the flag longer: 60, 120, 240, 480, then 600 s,
          // where kPolicingMax cuts in.
          backoff_ = static_cast<uint8_t>(std::min<int>(backoff_ * 2, kMaxBackoff));
        } else if (now - last_release_ > kPolicingBase) {
          backoff_ = 1;
        }
      }
      last_detection_ = now;
    } else {
      ++consecutive_;
    }
  } else {
    consecutive_ = 0;
  }
  if (last_detection_.IsInitialized()) {
    bool policing = now - last_detection_ < std::min(kPolicingBase * backoff_, kPolicingMax);
    if (policing_ && !policing) last_release_ = now;
    policing_ = policing;
  } else if (policing_) {
    policing_ = false;
    last_release_ = now;
  }
  return true;
}

// Returns the square of the correlation coefficient, so the 0.85 asked for above matches a
// coefficient of about 0.92. A series without variation gives 0 instead of a division by zero.
float TrafficPolicingDetector::CalculateCov() const {
  size_t n = rates_.size();
  if (n == 0) return 0;
  int32_t sum = 0;
  float ratio_sum = 0;
  for (size_t i = 0; i < n; ++i) {
    sum += rates_[i];
    ratio_sum += ratios_[i];
  }
  int32_t rate_mean = sum / static_cast<int32_t>(n);
  float ratio_mean = ratio_sum / static_cast<float>(n);
  float covariance = 0, rate_variance = 0, ratio_variance = 0;
  for (size_t i = 0; i < n; ++i) {
    double dr = static_cast<double>(rates_[i] - rate_mean);
    double dq = static_cast<double>(ratios_[i] - ratio_mean);
    covariance += static_cast<float>(dr * dq);
    rate_variance += static_cast<float>(dr * dr);
    ratio_variance += static_cast<float>(dq * dq);
  }
  if (rate_variance == 0 || ratio_variance == 0) return 0;
  return covariance * covariance / (rate_variance * ratio_variance);
}

}  // namespace kelto::kut
