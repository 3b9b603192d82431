/*
 * Searches for a larger MTU by having the delegate send probes at widening packet-number gaps.
 * Acks and losses come back through OnPacketAcked and OnPacketLost. An ack of a larger size raises
 * the MTU and clears the counts; reaching the target or losing a full series ends the search until
 * Restart.
 */
#include "engine/kut/network/mtu_prober.h"

#include <algorithm>

#include "engine/kut/base/kut_logging.h"

namespace kelto::kut {

void MtuProber::SetMtuDiscoveryTarget(unsigned target) {
  final_target_ = std::min<uint32_t>(target, kMaxMtu);
  KUT_LOG(0) << "set final MTU discover target: " << target << ", current MTU: " << current_mtu_;
  probe_gap_ = kInitialProbeGap;
}

void MtuProber::MaybeProbeMtu(const PacketNumber& number) {
  if (finished_ || final_target_ <= current_mtu_ || !number.IsInitialized() || probes_sent_ >= kMaxProbesPerSeries) {
    return;
  }
  // The first call only schedules a probe.
  if (!next_probe_.IsInitialized()) {
    next_probe_ = number.Plus(probe_gap_ + 1);
    return;
  }
  if (next_probe_.IsNewerThan(number)) return;
  // Uses the gap before doubling it, so a gap of g puts the next probes g + 1 and then 2g + 1
  // packets on.
  next_probe_ = number.Plus(probe_gap_ + 1);
  probe_gap_ *= 2;
  ++probes_sent_;
  DiscoverMtu();
}

void MtuProber::DiscoverMtu() {
  if (delegate_ == nullptr) return;
  uint32_t size = final_target_;
  if (final_target_ > current_mtu_) {
    // Goes halfway to the target, but at least 50 bytes: from 1200 towards 1400 it tries 1300.
    size = std::min({current_mtu_ + std::max<uint32_t>(50, (final_target_ - current_mtu_) / 2), final_target_, kMaxMtu});
  }
  KUT_LOG(0) << "Sending a path MTU discovery packet, probe count: " << probes_sent_
             << ", final target: " << final_target_ << ", current target MTU: " << size
             << ", current MTU: " << current_mtu_;
  probe_size_ = size;
  delegate_->TimeToProbeMtu(size);
}

void MtuProber::OnPacketAcked(unsigned size) {
  if (size > current_mtu_) {
    current_mtu_ = size;
    probes_sent_ = probes_lost_ = 0;
    delegate_->OnPathMtuIncreased(size);
    if (current_mtu_ >= final_target_) {
      finished_ = true;
      KUT_LOG(0) << "MTU probe finish, already reach target MTU: " << current_mtu_;
      delegate_->OnProbeMtuFinished(current_mtu_, final_target_);
    }
  }
}

void MtuProber::OnPacketLost(unsigned size) {
  // Only losses of the latest probe size count; ordinary packets do not end the search.
  if (finished_ || size != probe_size_) return;
  KUT_LOG(0) << "Mtu probe packet lost, size: " << size;
  if (++probes_lost_ < kMaxProbesPerSeries) return;
  KUT_LOG(0) << "MTU probe finish, MTU: " << current_mtu_;
  finished_ = true;
  delegate_->OnProbeMtuFinished(current_mtu_, final_target_);
}

void MtuProber::Restart() {
  finished_ = false;
  probes_sent_ = probes_lost_ = 0;
  probe_gap_ = kInitialProbeGap;
  KUT_LOG(0) << "Restart MTU discover, final target: " << final_target_ << ", current MTU: " << current_mtu_;
}

}  // namespace kelto::kut
