/*
 * Finds lost packets mainly by age, choosing on each pass between a measured reordering window and
 * a packet distance rule. DetectLostPackets derives the window from the connection statistics,
 * turns it into two age limits, one for packets overtaken by a newer acknowledgement and one for
 * the rest, and walks the stream with them. Spurious losses are only logged and change no state.
 */
#include "engine/kut/core/congestion_control/adaptive_time_loss_algorithm.h"

#include <algorithm>

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/core/congestion_control/adaptive_sequence_loss_algorithm.h"
#include "engine/kut/network/clock.h"
#include "engine/kut/network/connection_stats.h"
#include "engine/kut/network/packet_streams.h"
#include "engine/kut/network/rtt_stats.h"

namespace kelto::kut {
namespace {

constexpr float kMinReorderRatio = 0.08f;
constexpr int32_t kMinReorderSamples = 5;

}  // namespace

AdaptiveTimeLossAlgorithm::AdaptiveTimeLossAlgorithm(const Clock* clock, const Time::Delta& max_loss_delay,
                                                     const ConnectionStats* stats)
    : clock_(clock), stats_(stats), max_loss_delay_(max_loss_delay) {}

LostPacketVector AdaptiveTimeLossAlgorithm::DetectLostPackets(const OutgoingPacketStream& stream, Time now,
                                                              const RttStats& rtt, PacketNumber largest_to_check,
                                                              const Time::Delta& loss_delay) {
  if (stats_ != nullptr && stats_->reorder_ratio > kMinReorderRatio &&
      stats_->reorder_sample_count >= kMinReorderSamples) {
    reordering_window_ =
        std::max(Time::Delta::FromMilliseconds(1), rtt.recent_min_rtt() + stats_->max_reorder_delay);
  } else {
    reordering_window_ = Time::Delta::Zero();
  }
  KUT_LOG(0) << "Reordering window " << reordering_window_;

  Time::Delta threshold = std::max(AdaptiveLossDelay(rtt, max_loss_delay_), reordering_window_);
  Time::Delta reordered_delay = threshold;
  Time::Delta unreordered_delay = threshold;
  if (loss_delay < Time::Delta::Zero()) {
    if (reordering_window_.IsZero()) loss_timeout_ = Time();
  } else {
    unreordered_delay = loss_delay;
    // An explicit delay can shorten the limit for overtaken packets but not extend it: with a
    // threshold of 100 ms and a delay of 150 ms, they still expire after 100 ms.
    reordered_delay = std::min(threshold, loss_delay);
  }

  LostPacketVector lost;
  // Looking 1 ms ahead makes a packet sent exactly 100 ms ago exceed a 100 ms limit.
  Time later = now + Time::Delta::FromMilliseconds(1);
  PacketNumber largest_acked = stream.largest_acked();
  for (auto it = stream.begin(); it != stream.end(); ++it) {
    if (it->state != PacketTransmissionInfo::kInFlight || !it->packet.IsRetransmittable()) continue;
    PacketNumber number = stream.NumberOf(it);
    if (number.IsNewerThan(largest_to_check)) break;
    if (largest_acked.IsInitialized() && largest_acked.IsNewerThan(number)) {
      // The distance rule applies only without a window; with one, overtaken packets must reach
      // the age limit.
      if (reordering_window_.IsZero() &&
          largest_acked.IsNewerThan(number.Plus(static_cast<uint32_t>(packet_threshold_)))) {
        lost.push_back(number);
      } else if (later - it->sent_time > reordered_delay) {
        lost.push_back(number);
      } else {
        // The first overtaken packet not yet due sets the deadline and ends the scan.
        loss_timeout_ = it->sent_time + reordered_delay + clock_->MaxDeviation();
        break;
      }
    } else if (it->sent_time.IsInitialized() && later - it->sent_time > unreordered_delay) {
      lost.push_back(number);
    }
  }
  return lost;
}

void AdaptiveTimeLossAlgorithm::SpuriousLossDetected(const OutgoingPacketStream&, const RttStats&, Time ack_time,
                                                     Time sent_time, PacketNumber number) {
  KUT_LOG(0) << "spurious detected: " << number << ", round trip delay: " << (ack_time - sent_time)
             << ", current reordering window " << reordering_window_;
}

void AdaptiveTimeLossAlgorithm::SetFromConfig(const KutConfig& config) {
  if (config.reordering_threshold.has_value()) packet_threshold_ = config.reordering_threshold.value();
}

}  // namespace kelto::kut
