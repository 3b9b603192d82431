/*
 * Paces packets from a target rate that a separate estimator works out. Sends store a time per
 * packet number, acks look it up to give the estimator round-trip samples, and the statistics
 * object condenses sends and acks into throughput reports for it. Sends of retransmittable data
 * and ack events both end by asking the estimator whether a check is due; a check refreshes the
 * target that the rate getters read. Rates are handed to the estimator in whole kbit/s.
 */
#include "engine/kut/core/congestion_control/kelto_cc_sender.h"

#include "engine/kut/base/kut_logging.h"

namespace kelto::kut {
namespace {

constexpr BandwidthAggressiveLevel kAggressiveLevel = 3;
constexpr int64_t kDefaultMinKbps = 10;
constexpr int64_t kDefaultMaxKbps = 600;
constexpr int32_t kDefaultStartKbps = 300;

}  // namespace

Bandwidth GetBandwidthOrDefault(Bandwidth bandwidth, int64_t default_kbps) {
  if (!bandwidth.IsZero() && !bandwidth.IsInfinite()) return bandwidth;
  KUT_LOG(1) << "Invalid bandwidth";
  return Bandwidth::FromKBitsPerSecond(default_kbps);
}

KeltoCCSender::KeltoCCSender(Time now, const RttStats*, const UnackedPacketMapInterface*, uint32_t, uint32_t,
                             Random*, ConnectionStats*)
    : packet_stat_(new PacketActStat()),
      estimator_(new KeltoBandwidthEstimation(kAggressiveLevel, kDefaultMinKbps, kDefaultMaxKbps, kDefaultStartKbps,
                                              now.ToMilliseconds())) {
  KUT_LOG(1) << "KeltoCCSender";
}

void KeltoCCSender::SetInitialCongestionWindowInPackets(uint32_t packets) {
  KUT_LOG(0) << "SetInitialCongestionWindowInPackets" << " congestion_window = " << packets;
}

void KeltoCCSender::SetInitialBandwidthEstimation(Bandwidth bandwidth) {
  start_rate_ = GetBandwidthOrDefault(bandwidth, kDefaultMaxKbps);
  estimator_->SetBitrates(static_cast<int32_t>(min_rate_.ToBitsPerSecond() / 1000),
                          static_cast<int32_t>(max_rate_.ToBitsPerSecond() / 1000),
                          static_cast<int32_t>(start_rate_.ToBitsPerSecond() / 1000));
}

void KeltoCCSender::SetApplicationParams(Bandwidth min, Bandwidth max) {
  min_rate_ = GetBandwidthOrDefault(min, kDefaultMinKbps);
  max_rate_ = GetBandwidthOrDefault(max, kDefaultMaxKbps);
  // The built-in 300 gives way to half the start rate, so 300000 bit/s becomes 150 kbit/s. A
  // target that has moved off 300 is kept.
  if (target_bitrate_kbps_ == kDefaultStartKbps) target_bitrate_kbps_ = start_rate_.ToBitsPerSecond() / 2000;
  estimator_->SetBitrates(static_cast<int32_t>(min_rate_.ToBitsPerSecond() / 1000),
                          static_cast<int32_t>(max_rate_.ToBitsPerSecond() / 1000),
                          static_cast<int32_t>(start_rate_.ToBitsPerSecond() / 1000));
}

Bandwidth KeltoCCSender::PacingRate() const {
  // The fraction is cut: a target of 301 gives 752 kbit/s.
  return Bandwidth::FromKBitsPerSecond(static_cast<int64_t>(static_cast<float>(target_bitrate_kbps_) * 2.5f));
}

Bandwidth KeltoCCSender::PaddingRate() const {
  // sent_kbps_ is 0 until the first statistics report, so no padding is asked for before
  // throughput has been measured.
  return Bandwidth::FromKBitsPerSecond(std::min(target_bitrate_kbps_, sent_kbps_));
}

void KeltoCCSender::OnPacketSent(Time sent_time, uint32_t bytes_in_flight, PacketNumber number, uint32_t bytes,
                                 bool has_retransmittable_data) {
  packet_stat_->OnPacketSent(sent_time, bytes_in_flight, number, bytes, has_retransmittable_data);
  // Packets without retransmittable data count in the statistics above but leave no send time and
  // trigger no check.
  if (!has_retransmittable_data) return;
  int64_t sent_ms = sent_time.ToMicroseconds() / 1000;
  sent_times_[number.value()] = sent_ms;
  // Entries whose ack never comes would pile up, so the lowest packet numbers go first, until the
  // front entry is at most 60000 ms old and at most 20000 remain.
  while (!sent_times_.empty() &&
         (sent_ms - sent_times_.begin()->second >= kSendTimeAgeMs || sent_times_.size() >= kMaxSendTimes)) {
    sent_times_.erase(sent_times_.begin());
  }
  MaybeTriggerOnNetworkChanged(sent_time);
}

void KeltoCCSender::OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, Time event_time,
                                      const std::vector<CongestionPacket>& acked,
                                      const std::vector<CongestionPacket>& lost) {
  if (packet_stat_->OnCongestionEvent(rtt_updated, prior_in_flight, event_time, acked, lost)) {
    PacketActStat::StatReport report = packet_stat_->GetStat();
    // The report goes in before the check at the end of this method, so that check can already use
    // it.
    estimator_->SetPacketStat(report);
    sent_kbps_ = static_cast<int64_t>(report.bandwidth);
  }
  int64_t now_ms = event_time.ToMicroseconds() / 1000;
  bool sampled = false;
  // Walks from the back of the list and stops sampling after the first non-negative round trip:
  // sent at 1000, acked at 1080 gives 80 ms. A negative difference is passed on as 0 and the
  // search goes on.
  for (auto it = acked.rbegin(); it != acked.rend(); ++it) {
    auto entry = sent_times_.find(it->packet_number);
    if (entry == sent_times_.end()) continue;
    if (!sampled) {
      int32_t d = static_cast<int32_t>(now_ms - entry->second);
      estimator_->SetCurrentRtt(d < 0 ? 0 : d, now_ms);
      sampled = d >= 0;
    }
    // Erased whether sampled or not, so a second ack of the same number finds nothing.
    sent_times_.erase(entry);
  }
  MaybeTriggerOnNetworkChanged(event_time);
}

void KeltoCCSender::MaybeTriggerOnNetworkChanged(Time now) {
  int64_t now_ms = now.ToMicroseconds() / 1000;
  if (!estimator_->TimeToUpdateUserBwEst(now_ms)) return;
  estimator_->CheckUserBandwidth(now_ms);
  if (estimator_->GetNetworkParameters(&target_bitrate_kbps_)) {
    KUT_LOG(0) << "MaybeTriggerOnNetworkChanged" << ", target_bitrate_kbps_ = " << target_bitrate_kbps_;
  }
}

}  // namespace kelto::kut
