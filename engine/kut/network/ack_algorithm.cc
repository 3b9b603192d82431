/*
 * Decides how long acks may be delayed and whether ack-ack is on, and pushes both into the
 * collector. AckAlgorithm owns one delay strategy and consults it in a check that
 * MaybeUpdateAckMode throttles; a loss event rechecks the ack-ack switch alone. The enormous
 * variant wraps the current strategy and takes over its ownership. When reordering disables it, it
 * calls back into AckAlgorithm, which re-evaluates at once. The figures behind these choices are
 * the connection's statistics and RTT, which are only read here.
 */
#include "engine/kut/network/ack_algorithm.h"

#include <algorithm>
#include <cmath>

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/core/congestion_control/send_algorithm_interface.h"
#include "engine/kut/network/ack_collector.h"
#include "engine/kut/network/connection_stats.h"
#include "engine/kut/network/rtt_stats.h"

namespace kelto::kut {
namespace {

constexpr Time::Delta kModeCheckInterval = Time::Delta::FromMicroseconds(1000000);
constexpr Time::Delta kLossEventMemory = Time::Delta::FromMicroseconds(2000000);
// Longer than the mode check interval, so a raise still counts as recent at the next check if that
// comes on time.
constexpr Time::Delta kRecentRaise = Time::Delta::FromMicroseconds(1500000);
constexpr Time::Delta kEnormousDelayAge = Time::Delta::FromMicroseconds(5000000);

int64_t Round(double value) { return std::llround(value); }

}  // namespace

AckDelayAlgorithm* AckDelayAlgorithm::Create(AckDelayAlgorithmType type) {
  switch (type) {
    case kConst:
      return new ConstAckDelayAlgorithm();
    case kPpsBased:
      return new PpsBasedAckDelayAlgorithm();
    case kRttBased:
      return new RttBasedAckDelayAlgorithm();
  }
  // Reached for a value that is no handled type. AckAlgorithm accepts the null and then leaves the
  // collector's delay as it is.
  return nullptr;
}

Time::Delta PpsBasedAckDelayAlgorithm::EvaluateAckDelay(Time now, Time::Delta default_delay,
                                                        const ConnectionStats* stats, const RttStats& rtt) {
  if (stats == nullptr) return default_delay;
  bool recent = last_raised_.IsInitialized() && now <= last_raised_ + kRecentRaise;
  // Light traffic gets a delay of zero, which makes the collector acknowledge without its alarm. A
  // recent raise bypasses this exit and the two below.
  bool light = stats->retransmittable_packets_sent_pps <= 34 && stats->packets_received_with_frames_pps <= 499;
  if (light && !recent) return Time::Delta::Zero();
  Time::Delta smoothed = rtt.smoothed_rtt();
  // The RTT must stand at least 100 ms above its recent minimum, a sign of queueing, unless
  // bandwidth is known to be limited.
  bool warranted = smoothed >= Time::Delta::Zero() &&
                   (smoothed - rtt.recent_min_rtt() > Time::Delta(99999) || stats->bandwidth_limited);
  if (!warranted && !recent) return default_delay;
  int64_t sent = stats->sent_rate.ToBitsPerSecond();
  int64_t acks = stats->sent_ack_rate.ToBitsPerSecond();
  // Acks must make up 5% of the sent rate, or 1% when bandwidth is limited. At 10 Mbit/s sent that
  // is 500 or 100 kbit/s of acks.
  bool raise = (acks >= Round(0.05 * static_cast<double>(sent)) || stats->bandwidth_limited) &&
               acks >= Round(0.01 * static_cast<double>(sent));
  if (!raise && !recent) return default_delay;
  last_raised_ = now;
  // With a default of 10 ms the cap is 20 ms: an RTT of 150 ms gives 15 ms, 400 ms is cut from 40
  // to 20 ms, and 60 ms is lifted from 6 to 10 ms.
  Time::Delta delay(Round(0.1 * static_cast<double>(smoothed.ToMicroseconds())));
  delay = std::min(delay, std::max(default_delay * 2, Time::Delta(20000)));
  return std::max(delay, default_delay);
}

Time::Delta RttBasedAckDelayAlgorithm::EvaluateAckDelay(Time, Time::Delta, const ConnectionStats*,
                                                        const RttStats& rtt) {
  // An RTT of 100 ms gives 20 ms, while one of 10 ms is lifted from 2 to 5 ms.
  Time::Delta delay(Round(0.2 * static_cast<double>(rtt.SmoothedOrInitialRtt().ToMicroseconds())));
  return std::clamp(delay, Time::Delta(5000), Time::Delta(25000));
}

// Takes ownership of source but only borrows the delegate.
EnormousAckDelayAlgorithm::EnormousAckDelayAlgorithm(Delegate* delegate, AckDelayAlgorithm* source, Time now,
                                                     IncomingReorderingTracker::ReorderState state)
    : delegate_(delegate), source_(source), creation_time_(now), enabled_(state == IncomingReorderingTracker::kInOrder) {}

Time::Delta EnormousAckDelayAlgorithm::EvaluateAckDelay(Time now, Time::Delta default_delay,
                                                        const ConnectionStats* stats, const RttStats& rtt) {
  // The wrapped algorithm is asked even when its answer is then discarded, which keeps its own
  // state, such as the time of the last raise, up to date.
  Time::Delta delay = source_ ? source_->EvaluateAckDelay(now, default_delay, stats, rtt) : default_delay;
  // The age counts from creation, not from the last enabling, so once it has passed, a return to
  // in-order reception brings the long delay back at the next evaluation.
  if (enabled_ && now - creation_time_ > kEnormousDelayAge) return kDefaultEnormousAckDelay;
  return delay;
}

void EnormousAckDelayAlgorithm::OnIncomingReorderStateChanged(Time now,
                                                              IncomingReorderingTracker::ReorderState state) {
  if (state == IncomingReorderingTracker::kInOrder) {
    if (!enabled_) {
      KUT_LOG(0) << "Enormous ack delay enable.";
    }
    enabled_ = true;
  } else if (enabled_) {
    // Must be cleared before the delegate is told: the delegate evaluates this object again during
    // the call and could still be given the long delay.
    enabled_ = false;
    delegate_->OnEnormousAckDelayDisable(now);
    KUT_LOG(0) << "Enormous ack delay disable.";
  }
}

// Reports the wrapped type, so only IsEnormousAckDelay tells the wrapper apart.
AckDelayAlgorithmType EnormousAckDelayAlgorithm::type() const { return source_ ? source_->type() : kConst; }

AckAlgorithm::AckAlgorithm(AckCollector* collector, const ConnectionStats* stats, const RttStats& rtt, Time now)
    : collector_(collector),
      stats_(stats),
      rtt_(rtt),
      algorithm_(AckDelayAlgorithm::Create(kPpsBased)),
      last_mode_check_(now) {
  collector_->SetEnableAckAck(default_ack_ack_);
}

// Replaces the whole algorithm, an enormous wrapper included. The collector keeps its delay until
// the next CheckAckMode.
void AckAlgorithm::SetAckDelayAlgorithm(AckDelayAlgorithmType type) {
  algorithm_.reset(AckDelayAlgorithm::Create(type));
}

void AckAlgorithm::MaybeUpdateAckMode(Time now) {
  if (now - last_mode_check_ < kModeCheckInterval) return;
  CheckAckMode(now);
  // Set only here, so direct calls of CheckAckMode do not postpone the throttled one.
  last_mode_check_ = now;
}

void AckAlgorithm::CheckAckMode(Time now) {
  if (algorithm_ != nullptr) {
    Time::Delta delay = algorithm_->EvaluateAckDelay(now, default_ack_delay_, stats_, rtt_);
    if (delay != collector_->ack_delay()) collector_->set_ack_delay(delay);
  }
  CheckAckAck(now);
}

void AckAlgorithm::CheckAckAck(Time now) {
  bool enable = ShouldEnableAckAck(now);
  if (enable != collector_->ack_ack()) collector_->SetEnableAckAck(enable);
}

void AckAlgorithm::OnLossEvent(Time now) {
  bool check = !last_loss_event_.IsInitialized() || now - last_loss_event_ > kLossEventMemory;
  // Stored before the check, because ShouldEnableAckAck reads it. Each loss renews the time, so in
  // a steady run of losses only the first triggers a check.
  last_loss_event_ = now;
  if (check) CheckAckAck(now);
}

// Takes effect at once, but with dynamic ack-ack on the next check may override it.
void AckAlgorithm::SetDefaultAckAck(bool on) {
  default_ack_ack_ = on;
  collector_->SetEnableAckAck(on);
}

void AckAlgorithm::SetEnormousAckDelay(bool enable, Time now, IncomingReorderingTracker::ReorderState state) {
  if (algorithm_ == nullptr || algorithm_->IsEnormousAckDelay() == enable) return;
  if (enable) {
    // release() runs before reset(), so the wrapper already owns the old algorithm and reset()
    // finds nothing to delete.
    algorithm_.reset(new EnormousAckDelayAlgorithm(this, algorithm_.release(), now, state));
    return;
  }
  std::unique_ptr<AckDelayAlgorithm> wrapper = std::move(algorithm_);
  // The inner algorithm has to be taken out before the wrapper is destroyed, or it would be
  // deleted with it. The re-evaluation at the end then replaces the long delay without waiting for
  // the next check.
  algorithm_.reset(wrapper->RetrieveSourceAckDelayAlgorithm());
  wrapper.reset();
  OnEnormousAckDelayDisable(now);
}

bool AckAlgorithm::ShouldEnableAckAck(Time now) const {
  if (!dynamic_ack_ack_) return default_ack_ack_;
  if (stats_ == nullptr) return false;
  // Without a positive smoothed RTT there is nothing to judge by yet, and ack-ack is on.
  if (rtt_.smoothed_rtt() <= Time::Delta::Zero()) return true;
  // The loss ratio counts only when a minimum delay is known as well; a recent loss event or any
  // reordering is enough alone.
  bool loss = (stats_->min_delay_ms.has_value() && stats_->sent_loss_ratio.has_value() &&
               stats_->sent_loss_ratio.value() > 0) ||
              (last_loss_event_.IsInitialized() && now - last_loss_event_ < kLossEventMemory) ||
              stats_->reorder_ratio > 0;
  if (!loss) return false;
  int64_t sent = stats_->sent_rate.ToBitsPerSecond();
  if (stats_->retransmittable_packets_sent_pps < 10) return true;
  // Loss alone does not suffice; there must be room for the larger acks too. At 10 Mbit/s sent,
  // acks below 2 Mbit/s pass, and otherwise the bandwidth estimate must exceed 12 Mbit/s.
  if (stats_->sent_ack_rate.ToBitsPerSecond() < Round(0.2 * static_cast<double>(sent))) return true;
  return send_algorithm_ != nullptr && Round(1.2 * static_cast<double>(sent)) < send_algorithm_->BandwidthEstimate().ToBitsPerSecond();
}

}  // namespace kelto::kut
