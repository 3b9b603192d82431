/*
 * Finds lost packets by sequence distance and by age, and tunes the permitted distance from losses
 * that proved false. DetectLostPackets walks the stream in order, collects numbers and stops at
 * the first in-flight packet that neither rule condemns, where it may leave a deadline in
 * loss_timeout_. SpuriousLossDetected measures false losses over a span of packet numbers and
 * moves reordering_threshold_ by one step, which the next detection pass then uses.
 */
#include "engine/kut/core/congestion_control/adaptive_sequence_loss_algorithm.h"

#include <algorithm>
#include <cmath>

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/network/clock.h"
#include "engine/kut/network/packet_streams.h"
#include "engine/kut/network/rtt_stats.h"

namespace kelto::kut {
namespace {

constexpr Time::Delta kMinLossDelay = Time::Delta::FromMilliseconds(5);
constexpr uint32_t kMinSpuriousCountingSpan = 300;
constexpr uint32_t kMinLoweringSpan = 901;
constexpr uint32_t kMaxCountingSpan = 1501;

}  // namespace

Time::Delta MaxRtt(const RttStats& rtt) { return std::max(rtt.SmoothedOrInitialRtt(), rtt.latest_rtt()); }

Time::Delta AdaptiveLossDelay(const RttStats& rtt, Time::Delta max_loss_delay) {
  // With a smoothed RTT of 40 ms, a latest RTT of 50 ms and a deviation of 8 ms this gives 2 * 50
  // + 4 = 104 ms. The 5 ms floor is applied last, so it wins even over a smaller max_loss_delay.
  int64_t computed = std::llround(2.0 * static_cast<double>(MaxRtt(rtt).ToMicroseconds())) +
                     std::llround(0.5 * static_cast<double>(rtt.mean_deviation().ToMicroseconds()));
  return std::max(kMinLossDelay, std::min(Time::Delta(computed), max_loss_delay));
}

AdaptiveSequenceLossAlgorithm::AdaptiveSequenceLossAlgorithm(const Clock* clock, const Time::Delta& max_loss_delay)
    : clock_(clock), max_loss_delay_(max_loss_delay) {}

LostPacketVector AdaptiveSequenceLossAlgorithm::DetectLostPackets(const OutgoingPacketStream& stream, Time now,
                                                                  const RttStats& rtt, PacketNumber largest_to_check,
                                                                  const Time::Delta& loss_delay) {
  LostPacketVector lost;
  // A negative loss_delay asks for the computed delay; an explicit one leaves loss_timeout_
  // untouched.
  bool adaptive = loss_delay < Time::Delta::Zero();
  Time::Delta delay = loss_delay;
  if (adaptive) {
    loss_timeout_ = Time();
    delay = AdaptiveLossDelay(rtt, max_loss_delay_);
  }
  PacketNumber largest_acked = stream.largest_acked();
  for (auto it = stream.begin(); it != stream.end(); ++it) {
    if (it->state != PacketTransmissionInfo::kInFlight) continue;
    PacketNumber number = stream.NumberOf(it);
    if (number.IsNewerThan(largest_to_check)) break;
    // The comparison is strict: with threshold 1 and 10 as the largest acknowledged, packet 8 is
    // lost but packet 9 still waits.
    if (largest_acked.IsInitialized() &&
        largest_acked.IsNewerThan(number.Plus(static_cast<uint32_t>(reordering_threshold_)))) {
      KUT_LOG(0) << "lost " << number << ", largest: " << largest_acked;
      lost.push_back(number);
      continue;
    }
    if (it->sent_time.IsInitialized() && now - it->sent_time > delay) {
      KUT_LOG(0) << "lost " << number << ", expired in " << delay << ", ms, time spent: " << (now - it->sent_time)
                 << " ms, max rtt: " << MaxRtt(rtt);
      lost.push_back(number);
      continue;
    }
    if (adaptive && largest_acked.IsInitialized() && largest_acked.IsNewerThan(number)) {
      loss_timeout_ = it->sent_time + delay + clock_->MaxDeviation();
    }
    // Later packets are nearer to largest_acked and are taken to be sent no earlier, so one
    // survivor ends the scan.
    break;
  }
  return lost;
}

void AdaptiveSequenceLossAlgorithm::SpuriousLossDetected(const OutgoingPacketStream& stream, const RttStats& rtt,
                                                         Time ack_time, Time sent_time, PacketNumber number) {
  // The first report only marks where the span starts and is not counted.
  if (!counting_start_.IsInitialized()) {
    counting_start_ = number;
    return;
  }
  if (counting_start_.IsNewerThan(number)) return;
  Time::Delta pkt_rtt = ack_time - sent_time;
  KUT_LOG(0) << "spurious lost detected: " << number << ", pkt rtt: " << pkt_rtt
             << ", smoothed rtt: " << rtt.smoothed_rtt() << ", reorder: " << stream.largest_acked().DistanceFrom(number)
             << ", spurious count: " << spurious_lost_count_ << ", reordering_threshold_: " << reordering_threshold_;
  // A packet that took over three times the larger RTT does not count: at 50 ms, one acknowledged
  // after 160 ms is ignored.
  if (pkt_rtt > std::max(rtt.smoothed_rtt(), rtt.latest_rtt()) * 3) return;
  ++spurious_lost_count_;
  uint32_t total = number.DistanceFrom(counting_start_);
  if (total < kMinSpuriousCountingSpan) return;
  float ratio = static_cast<float>(spurious_lost_count_) / static_cast<float>(total);
  KUT_LOG(0) << "spurious ratio: " << ratio * 100 << ", total_sent: " << total
             << ", spurious_lost_count_: " << spurious_lost_count_
             << ", reordering_threshold_: " << reordering_threshold_;
  auto restart = [&] {
    counting_start_ = number;
    spurious_lost_count_ = 0;
  };
  // Four reports over a span of 300 are 1.3% and raise the threshold. The count is at least 1
  // here, so lowering needs a span above 1000, such as 1 in 1001.
  if (ratio > 0.01f) {
    if (reordering_threshold_ < max_reordering_threshold_) ++reordering_threshold_;
    restart();
    KUT_LOG(0) << "spurious lost too much: " << ratio * 100
               << "%, adjust reordering_threshold: " << reordering_threshold_;
  } else if (ratio < 0.001f && total >= kMinLoweringSpan) {
    if (reordering_threshold_ > min_reordering_threshold_) --reordering_threshold_;
    restart();
  }
  // Ratios between the two limits keep accumulating until this span, then counting starts afresh
  // so that old reports stop weighing in.
  if (total >= kMaxCountingSpan) restart();
}

void AdaptiveSequenceLossAlgorithm::SetFromConfig(const KutConfig& config) {
  if (config.reordering_threshold.has_value()) min_reordering_threshold_ = config.reordering_threshold.value();
  if (config.max_reordering_threshold.has_value()) max_reordering_threshold_ = config.max_reordering_threshold.value();
}

}  // namespace kelto::kut
