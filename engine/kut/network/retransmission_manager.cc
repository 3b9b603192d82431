/*
 * Decides when sent data has waited too long and tells the delegate, which does the actual
 * sending. Sends and ack frames recompute one deadline, and a polling timer compares it and the
 * ack-stuck deadline with the clock. An uninitialized time means "no deadline" throughout. After a
 * probe timeout the deadline stays off until the requested probes have gone out or the caller says
 * that no more will come.
 */
#include "engine/kut/network/retransmission_manager.h"

#include <algorithm>
#include <limits>

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/core/congestion_control/loss_detection_interface.h"
#include "engine/kut/network/clock.h"
#include "engine/kut/network/connection_stats.h"
#include "engine/kut/network/packet_streams.h"
#include "engine/kut/network/rtt_stats.h"

namespace kelto::kut {
namespace {

constexpr Time::Delta kMinPtoAddition = Time::Delta::FromMilliseconds(25);
constexpr Time::Delta kMaxProbeTimeout = Time::Delta::FromMilliseconds(600);
constexpr Time::Delta kMinRetransmissionDelay = Time::Delta::FromMilliseconds(2);
constexpr Time::Delta kRearmInterval = Time::Delta::FromMilliseconds(10);

}  // namespace

const char* ModeToString(RetransmissionTimeoutMode mode) {
  switch (mode) {
    case LOSS_MODE:
      return "LOSS_MODE";
    case PTO_MODE:
      return "PTO_MODE";
  }
  return "";
}

RetransmissionManager::RetransmissionManager(Delegate* delegate, const Clock* clock, const RttStats& rtt,
                                             const OutgoingPacketStream& stream)
    : delegate_(delegate), clock_(clock), stream_(stream), rtt_(rtt) {}

RetransmissionTimeoutMode RetransmissionManager::GetRetransmissionMode() const {
  // A timeout set by the loss detector takes precedence over the probe timeout.
  if (loss_algorithm_ != nullptr && loss_algorithm_->GetLossTimeout().IsInitialized()) return LOSS_MODE;
  return mode_;
}

Time::Delta RetransmissionManager::GetProbeTimeoutDelay() const {
  // Taking the latest RTT into account lets a sudden rise lengthen the timeout before the smoothed
  // value catches up.
  Time::Delta base = std::max(rtt_.SmoothedOrInitialRtt() + rtt_.mean_deviation(), rtt_.latest_rtt());
  Time::Delta extra = kMinPtoAddition;
  if (stats_ != nullptr) extra = std::max(Time::Delta::FromMilliseconds(stats_->ack_jitter_addition), kMinPtoAddition);
  // The backoff scales only the RTT part. With a base of 60 ms and 25 ms extra, a backoff of 4
  // gives 265 ms; 16 would give 985 ms and is cut to 600 ms.
  return std::min(base * backoff_ + extra, kMaxProbeTimeout);
}

Time RetransmissionManager::GetRetransmissionTime(Time now) const {
  if (pending_probe_count_ != 0 || stream_.bytes_in_flight() == 0) return Time();
  Time candidate = GetRetransmissionMode() == LOSS_MODE
                       ? loss_algorithm_->GetLossTimeout()
                       : stream_.last_retransmittable_sent_time() + GetProbeTimeoutDelay();
  // A candidate already in the past becomes now + 2 ms.
  return std::max(now + kMinRetransmissionDelay, candidate);
}

void RetransmissionManager::OnPacketSent(bool retransmittable, Time now) {
  // Must come before the deadline is computed, which yields none while probes are pending. Any
  // sent packet counts here, retransmittable or not.
  if (pending_probe_count_ > 0) --pending_probe_count_;
  if (!retransmittable) return;
  // Within a burst the deadline is recomputed at most once every 10 ms, unless none is set.
  if (retransmission_time_.IsInitialized() && now <= last_rearm_time_ + kRearmInterval) return;
  last_rearm_time_ = now;
  retransmission_time_ = GetRetransmissionTime(now);
  if (timer_ == nullptr) timer_ = delegate_->CreateTimer();
  if (timer_->Empty()) timer_->Update<&RetransmissionManager::OnHighResolutionTimer>(kPollIntervalMs, this);
}

void RetransmissionManager::OnAckFrame(Time now, bool new_data_acked) {
  retransmission_time_ = GetRetransmissionTime(now);
  if (new_data_acked) ResetBackoff();
}

void RetransmissionManager::OnHighResolutionTimer() {
  if (retransmission_time_ <= Time() && ack_stuck_time_ <= Time()) {
    // Stopped, not destroyed: the next send starts it again without making a timer.
    timer_->Clear();
    return;
  }
  Time now = clock_->Now();
  if (ack_stuck_time_ > Time() && ack_stuck_time_ < now) {
    // Cleared before the callback, so the callback can set a new deadline without having it wiped
    // afterwards.
    ack_stuck_time_ = Time();
    delegate_->OnAckStuckTimeout(now);
  }
  if (retransmission_time_ > Time() && retransmission_time_ < now) OnRetransmissionTimeout();
}

void RetransmissionManager::OnRetransmissionTimeout() {
  // Cleared first, so that the check after the loss callback can tell whether a send in between
  // has set a new deadline.
  retransmission_time_ = Time();
  if (stream_.bytes_in_flight() == 0) return;
  Time now = clock_->Now();
  RetransmissionTimeoutMode mode = GetRetransmissionMode();
  KUT_LOG(0) << "OnRetransmissionTimeout, mode: " << ModeToString(mode) << ", delay: " << GetProbeTimeoutDelay()
             << ", time: " << GetRetransmissionTime(now) << ", now: " << now
             << ", consecutive rto count: " << consecutive_pto_count_;
  if (mode == PTO_MODE) {
    ++consecutive_pto_count_;
    // Saturates: a wrapped backoff would collapse the probe timeout.
    backoff_ = backoff_ > std::numeric_limits<uint32_t>::max() / 2 ? std::numeric_limits<uint32_t>::max() : backoff_ * 2;
    // Set before the callback, so probes sent inside it are already counted down.
    pending_probe_count_ = probe_count_;
    delegate_->OnTailLossProbeTimeout(now, consecutive_pto_count_, probe_count_);
    return;
  }
  delegate_->OnNormalLossTimeout(now);
  if (!retransmission_time_.IsInitialized()) retransmission_time_ = GetRetransmissionTime(now);
}

void RetransmissionManager::StopWaitingForProbes(Time now) {
  if (pending_probe_count_ == 0) return;
  // Only sends would have set the deadline again: with none to come, whatever is still in flight had none.
  pending_probe_count_ = 0;
  // A deadline that is already set is kept.
  if (!retransmission_time_.IsInitialized()) retransmission_time_ = GetRetransmissionTime(now);
}

}  // namespace kelto::kut
