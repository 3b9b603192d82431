/*
 * Finds out how much bandwidth the path carries by sending short clusters of packets at a target
 * rate and measuring how fast they arrive. OnTimer opens a round, which queues a cluster;
 * activating it calls back into the controller, which then ties sent probe packets to the cluster
 * id. Acks and losses go through that mapping to the estimator, and its samples decide whether the
 * round tries a higher target or ends. The best result goes to the delegate, and another round is
 * scheduled until the round limit is reached. Rounds start and stale clusters expire only from
 * OnTimer, so it has to be called regularly.
 */
#include "engine/kut/network/probe_controller.h"

#include <algorithm>
#include <cmath>

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/core/congestion_control/send_algorithm_interface.h"
#include "engine/kut/crypto/random.h"

namespace kelto::kut {
namespace {

constexpr Time::Delta kClusterDuration = Time::Delta::FromMilliseconds(30);
constexpr uint64_t kClusterPackets = 30;
constexpr Time::Delta kClusterSendLimit = Time::Delta::FromSeconds(1);
constexpr Time::Delta kQueuedClusterLife = Time::Delta::FromSeconds(10);
constexpr Time::Delta kActivatedClusterLife = Time::Delta::FromSeconds(3);
constexpr Time::Delta kExpiryCheckInterval = Time::Delta::FromSeconds(1);
constexpr Time::Delta kAggregateLife = Time::Delta::FromSeconds(1);
constexpr int64_t kMinSpreadUs = 1000;
constexpr int64_t kMaxSpreadUs = 1000000;

// Bytes sent at the bitrate during the duration: 8 Mbps for 30 ms is 1000000 * 30000 / 1000000 =
// 30000 bytes.
uint64_t ClusterBytes(Bandwidth bitrate, Time::Delta duration) {
  return static_cast<uint32_t>(bitrate.ToBitsPerSecond() / 8 * duration.ToMicroseconds() / 1000000);
}

}  // namespace

void ProbeClusterQueue::PushProbeCluster(Bandwidth bitrate, Time::Delta duration, uint64_t min_packets, int32_t id,
                                         Time now) {
  // Neither rate gives a usable byte target, so no cluster is queued and the caller is not told.
  if (bitrate.IsZero() || bitrate.IsInfinite()) return;
  ProbeCluster cluster;
  cluster.info = ProbeClusterInfo{bitrate, id, min_packets, ClusterBytes(bitrate, duration)};
  cluster.creation_time = now;
  clusters_.push_back(cluster);
}

void ProbeClusterQueue::StartProbe(Time now) {
  if (clusters_.empty()) return;
  // Stamped before the state changes, because the change calls the delegate at once and the
  // controller's OnStartProbing reads this start time.
  clusters_.front().start_time = now;
  SetProbingState(kActive);
  KUT_LOG(0) << "probe bitrate is " << clusters_.front().info.target_bitrate.ToKBitsPerSecond();
}

void ProbeClusterQueue::SetProbingState(ProbingState state) {
  // The delegate hears of changes only, so clearing or popping while already inactive sends no
  // second stop.
  if (state == state_) return;
  if (state == kActive) {
    state_ = kActive;
    KUT_LOG(0) << "set probe active";
    if (!clusters_.empty()) delegate_->OnStartProbing(clusters_.front().info);
    return;
  }
  state_ = kInactive;
  KUT_LOG(0) << "set probe inactive";
  delegate_->OnStopProbing();
}

void ProbeClusterQueue::OnPacketSent(Time now, unsigned int size) {
  if (size == 0) KUT_CHECK_FAILED("(size) > (0)");
  if (clusters_.empty()) return;
  ProbeCluster& cluster = clusters_.front();
  if (cluster.packets_sent == 0) cluster.first_sent_time = now;
  cluster.bytes_sent += size;
  cluster.packets_sent += 1;
  // Both minimums must be met: at 8 Mbps, 1200-byte packets reach 30000 bytes after 25 packets,
  // yet the cluster runs on to 30. The time limit ends a cluster that is sent too slowly, but it
  // is checked only when a packet goes out.
  if (now - cluster.first_sent_time > kClusterSendLimit ||
      (cluster.bytes_sent >= cluster.info.min_probe_bytes && cluster.packets_sent >= cluster.info.min_probe_pkts)) {
    PopProbeCluster();
  }
}

// Going inactive means the next queued cluster waits for its own StartProbe. A cluster popped
// because it was fully sent may still await acks; the controller follows those in its activated
// clusters.
void ProbeClusterQueue::PopProbeCluster() {
  if (!clusters_.empty()) clusters_.pop_front();
  SetProbingState(kInactive);
}

void ProbeClusterQueue::EraseExpiredClusters(Time now) {
  while (!clusters_.empty() && clusters_.front().creation_time + kQueuedClusterLife < now) PopProbeCluster();
}

void ProbeClusterQueue::ClearAllProbeClusters() {
  // Emptied before the state change, so that a stop callback already sees an empty queue.
  clusters_ = CircularDeque<ProbeCluster>();
  SetProbingState(kInactive);
}

void ProbeBandwidthEstimator::EraseExpiredClusters(Time::Delta receive_time) {
  for (auto it = clusters_.begin(); it != clusters_.end();) {
    // Age is measured in receive time, not local time: an aggregate goes once some packet reports
    // a time more than a second past the last one received in it.
    if (it->second.last_receive + kAggregateLife < receive_time) {
      it = clusters_.erase(it);
    } else {
      ++it;
    }
  }
}

// Adds one packet's fate to its cluster and returns a rate, or zero while the cluster has too
// little data or its spreads are out of range.
Bandwidth ProbeBandwidthEstimator::OnPacketProcess(Time sent_time, Time::Delta receive_time, unsigned int size,
                                                   const ProbeClusterInfo& info, bool acked) {
  if (info.cluster_id == ProbeClusterInfo::kNotAProbe) KUT_CHECK_FAILED("(cluster_id) != (kNotAProbe)");
  EraseExpiredClusters(receive_time);
  AggregatedCluster& cluster = clusters_[info.cluster_id];
  bool received_any = !cluster.first_receive.IsInfinite();
  // Acked, but without a receive time. Its bytes wait as pending until an ack with a time arrives,
  // so they never count without a receive spread that reaches past them; before the first timed
  // ack they are dropped.
  if (acked && receive_time < Time::Delta::Zero()) {
    if (!received_any) return Bandwidth();
    cluster.pending_bytes += size;
    cluster.pending_packets += 1;
    return Bandwidth();
  }
  if (acked) {
    cluster.first_send = std::min(cluster.first_send, sent_time);
    cluster.last_send = std::max(cluster.last_send, sent_time);
    cluster.first_receive = std::min(cluster.first_receive, receive_time);
    cluster.last_receive = std::max(cluster.last_receive, receive_time);
    cluster.bytes += size + cluster.pending_bytes;
    cluster.packets += cluster.pending_packets + 1;
    cluster.pending_bytes = 0;
    cluster.pending_packets = 0;
  } else {
    // A lost packet counts only if it was sent between the acked ones, where its bytes belong to
    // the measured send interval. It never widens either spread.
    if (!received_any || sent_time < cluster.first_send || sent_time > cluster.last_send) return Bandwidth();
    cluster.bytes += size;
    cluster.packets += 1;
  }
  if (info.min_probe_pkts == 0) KUT_CHECK_FAILED("(pacing_info.min_probe_pkts) > (0)");
  if (info.min_probe_bytes == 0) KUT_CHECK_FAILED("(pacing_info.min_probe_bytes) > (0)");
  // Nine tenths is enough: a cluster of 30 packets and 30000 bytes gives a rate from 27 packets
  // and 27000 bytes on.
  if (cluster.packets < static_cast<uint64_t>(0.9 * static_cast<double>(info.min_probe_pkts)) ||
      cluster.bytes < static_cast<uint64_t>(0.9 * static_cast<double>(info.min_probe_bytes))) {
    return Bandwidth();
  }
  int64_t send_spread = (cluster.last_send - cluster.first_send).ToMicroseconds();
  int64_t receive_spread = (cluster.last_receive - cluster.first_receive).ToMicroseconds();
  // The lower bound keeps the divisions below away from zero and from rates inflated by packets
  // bunched together.
  if (send_spread < kMinSpreadUs || send_spread > kMaxSpreadUs || receive_spread < kMinSpreadUs ||
      receive_spread > kMaxSpreadUs) {
    return Bandwidth();
  }
  KUT_LOG(0) << "send interval is : " << send_spread / 1000 << "; receive interval is : " << receive_spread / 1000;
  uint64_t bits = static_cast<uint32_t>(cluster.bytes * 8);
  uint64_t by_send = bits * 1000000 / static_cast<uint64_t>(send_spread);
  uint64_t by_receive = bits * 1000000 / static_cast<uint64_t>(receive_spread);
  // The slower side limits the result: 240000 bits sent over 30 ms and received over 40 ms are 8
  // and 6 Mbps, so the sample is 6 Mbps.
  return Bandwidth(static_cast<int64_t>(std::min(by_send, by_receive)));
}

// With the inter-probe time set to now, the first round is due on the first later timer call that
// finds the bandwidths set, unless SetFirstProbeTime moves it.
ProbeController::ProbeController(Delegate* delegate, Time now, Random* random)
    : delegate_(delegate), random_(random), next_inter_probe_time_(now) {}

void ProbeController::UpdateScale() {
  // Leaves the scale as it was when the ratio or the root would divide by zero.
  if (initial_bandwidth_.IsZero() || max_intra_probe_count_ < 2) return;
  // The factor that climbs from the initial to the maximum bandwidth in one step fewer than the
  // cluster limit: 1 to 8 Mbps with 4 clusters gives 2, so the targets can run 1, 2, 4, 8.
  scale_ = std::pow(static_cast<double>(max_bandwidth_.ToBitsPerSecond()) /
                        static_cast<double>(initial_bandwidth_.ToBitsPerSecond()),
                    1.0 / static_cast<double>(max_intra_probe_count_ - 1));
}

void ProbeController::SetProbeBandwidth(Bandwidth min, Bandwidth max, Bandwidth initial) {
  estimated_bandwidth_.Reset(Bandwidth(), 0);
  // A zero maximum turns probing off: the running round is dropped without a result and both due
  // times are cleared.
  if (max.IsZero()) {
    if (!max_bandwidth_.IsZero() && !initial_bandwidth_.IsZero()) {
      min_bandwidth_ = max_bandwidth_ = initial_bandwidth_ = Bandwidth();
      ClearProbeStats();
      next_intra_probe_time_ = next_inter_probe_time_ = Time();
    }
    return;
  }
  if (initial.IsZero()) initial = send_algorithm_ != nullptr ? send_algorithm_->BandwidthEstimate() : Bandwidth();
  min = std::min(min, max);
  // The maximum wins over the other two: min 5, max 4 and initial 6 Mbps become 4, 4 and 4. If the
  // initial bandwidth still ends up zero, OnTimer does nothing.
  initial = std::max(std::min(initial, max), min);
  min_bandwidth_ = min;
  max_bandwidth_ = max;
  initial_bandwidth_ = initial;
  success_threshold_ = Bandwidth(std::max<int64_t>(0, std::llround(0.9 * static_cast<double>(max.ToBitsPerSecond()))));
  UpdateScale();
  KUT_LOG(0) << "set probe bandwidth : (max, min, initial) = ( " << max << " , " << min << " , " << initial
             << " ) intra probe interval: " << intra_probe_interval_ << "ms, inter probe interval: "
             << inter_probe_interval_ << "ms, max intra probe count: " << max_intra_probe_count_
             << ", max inter probe count: " << max_inter_probe_count_
             << ", final_probing_succcess_threshold: " << success_threshold_
             << ", next_intra_probe_exponential_scale: " << scale_;
}

void ProbeController::SetIntraProbeInterval(Time::Delta interval) {
  intra_probe_interval_ = interval;
  UpdateWindowLength();
}

void ProbeController::SetInterProbeInterval(Time::Delta interval) {
  inter_probe_interval_ = interval;
  UpdateWindowLength();
}

void ProbeController::SetFirstProbeTime(Time at) {
  // Takes effect only until a round has stamped its start time; from then on the controller keeps
  // its own schedule.
  if (inter_probe_start_time_ <= Time()) next_inter_probe_time_ = at;
}

void ProbeController::UpdateWindowLength() {
  // Long enough for a full round or the gap between rounds, whichever is longer. With 5 clusters 1
  // s apart and rounds 10 s apart it is 10 s, and the overall estimate is kept for 25 s, so it can
  // span more than one round.
  Time::Delta window = std::max(intra_probe_interval_ * max_intra_probe_count_, inter_probe_interval_);
  max_bandwidth_in_inter_probe_.SetWindowLength(window.ToMicroseconds());
  estimated_bandwidth_.SetWindowLength(std::llround(2.5 * static_cast<double>(window.ToMicroseconds())));
}

bool ProbeController::IsProbing() const {
  return !max_bandwidth_.IsZero() && !initial_bandwidth_.IsZero() && !queue_.empty() &&
         queue_.state() == ProbeClusterQueue::kActive;
}

bool ProbeController::IsInInterProbe() const {
  return in_inter_probe_ && !max_bandwidth_.IsZero() && !initial_bandwidth_.IsZero();
}

bool ProbeController::CanProbe() const {
  // Without a congestion controller nothing can object to probing.
  if (send_algorithm_ == nullptr) return true;
  if (!probe_in_slow_start_ && send_algorithm_->InSlowStart()) return false;
  return send_algorithm_->CanProbe();
}

unsigned int ProbeController::GetProbePaddingPacketSize() const {
  // Spreads the cluster's bytes over its packet count, so that both minimums are met at about the
  // same time: 8 Mbps gives 30000 / 30 = 1000 bytes.
  return static_cast<unsigned int>(ClusterBytes(queue_.CurrentProbeBandwidth(), kClusterDuration) / kClusterPackets);
}

void ProbeController::OnTimer(Time now) {
  if (max_bandwidth_.IsZero() || initial_bandwidth_.IsZero()) return;
  // Expiry goes first, since it may complete a stalled round and set the next due time.
  if (inter_probe_start_time_ > Time()) EraseExpiredClusters(now);
  // A zero time means nothing is scheduled. The time is cleared before the start so that it fires
  // once; while CanProbe refuses, it stays set and is tried again on the next call.
  if (next_inter_probe_time_ >= Time(1) && next_inter_probe_time_ < now && CanProbe()) {
    next_inter_probe_time_ = Time();
    StartInterProbe(now);
  }
  if (next_intra_probe_time_ >= Time(1) && next_intra_probe_time_ < now && CanProbe()) {
    next_intra_probe_time_ = Time();
    StartIntraProbe(now);
  }
}

void ProbeController::StartInterProbe(Time now) {
  KUT_LOG(0) << "on start inter probe, estimated_bandwidth: " << EstimatedBandwidth()
             << ", min_bandwidth_to_probe_further: " << min_bandwidth_to_probe_further_
             << ", last_estimated_bandwidth_interprobe: " << max_bandwidth_in_inter_probe_.GetBest();
  if (!queue_.empty() || in_inter_probe_) return;
  ClearProbeStats();
  if (send_algorithm_ != nullptr) {
    Bandwidth estimate = send_algorithm_->BandwidthEstimate();
    if (estimate >= max_bandwidth_) {
      KUT_LOG(0) << "no need to probe anymore, pacing rate: " << estimate << ", max probe bandwidth: " << max_bandwidth_;
      estimated_bandwidth_.Reset(Bandwidth(), 0);
      next_intra_probe_time_ = now + intra_probe_interval_;
      return;
    }
    initial_bandwidth_ = estimate;
  }
  inter_probe_start_time_ = now;
  // The estimate can lie outside the configured range, so it is clamped again, and the scale is
  // recomputed because it depends on the starting point.
  initial_bandwidth_ = std::max(std::min(initial_bandwidth_, max_bandwidth_), min_bandwidth_);
  UpdateScale();
  // Set before the cluster starts, because OnPacketProcess ignores packets outside a round.
  in_inter_probe_ = true;
  AddIntraProbeCluster(initial_bandwidth_, now);
  StartIntraProbe(now);
}

void ProbeController::StartIntraProbe(Time now) {
  // Does nothing while a cluster is still being sent, so one cluster is active at a time.
  if (!queue_.empty() && !IsProbing()) queue_.StartProbe(now);
}

void ProbeController::AddIntraProbeCluster(Bandwidth target, Time now) {
  if (target.ToKBitsPerSecond() <= 0) KUT_CHECK_FAILED("(bandwidths_to_probe.ToKBitsPerSecond()) > (0)");
  target = std::min(target, max_bandwidth_);
  // The best sample must exceed 70% of the target before a higher one is tried: a 4 Mbps cluster
  // has to show more than 2.8 Mbps.
  min_bandwidth_to_probe_further_ =
      Bandwidth(std::max<int64_t>(0, std::llround(0.7 * static_cast<double>(target.ToBitsPerSecond()))));
  KUT_LOG(0) << "push into sending queue: " << target;
  queue_.PushProbeCluster(target, kClusterDuration, kClusterPackets, static_cast<int32_t>(next_cluster_id_++), now);
}

void ProbeController::OnStartProbing(const ProbeClusterInfo& info) {
  KUT_LOG(0) << "on start intra probe, target " << info.target_bitrate << ", estimated_bandwidth: "
             << EstimatedBandwidth() << ", min_bandwidth_to_probe_further: " << min_bandwidth_to_probe_further_
             << ", last_estimated_bandwidth_interprobe: " << max_bandwidth_in_inter_probe_.GetBest();
  // Recorded before the delegate is told, so that probe packets it sends in response find their
  // cluster.
  activated_[info.cluster_id] = ActivatedCluster{info, queue_.CurrentStartTime(), {}};
  delegate_->OnStartProbing(info.target_bitrate);
}

void ProbeController::OnStopProbing() {
  KUT_LOG(0) << "on stop probe";
  delegate_->OnStopProbing();
}

void ProbeController::OnPacketSent(Time now, PacketNumber number, unsigned int bytes, bool probe) {
  if (!IsProbing() || !probe) return;
  KUT_LOG(0) << "OnProbePacketSent no: " << number << ", bytes: " << bytes;
  int32_t id = queue_.CurrentProbeClusterId();
  packet_map_[number.value()] = id;
  auto it = activated_.find(id);
  if (it != activated_.end()) it->second.packets.insert(number.value());
  // Comes last because it may pop the cluster, after which the queue's current id no longer
  // belongs to this packet.
  queue_.OnPacketSent(now, bytes);
}

void ProbeController::OnPacketProcess(Time now, PacketNumber number, unsigned int bytes, Time::Delta receive_time,
                                      Time sent_time, bool acked) {
  if (!IsInInterProbe() || activated_.empty() || packet_map_.empty()) return;
  auto entry = packet_map_.find(number.value());
  if (entry == packet_map_.end()) return;
  int32_t id = entry->second;
  // A packet counts once: a second report, such as an ack after a loss, finds no entry and is
  // ignored.
  packet_map_.erase(entry);
  auto cluster = activated_.find(id);
  if (cluster == activated_.end()) return;
  cluster->second.packets.erase(number.value());
  Bandwidth sample = estimator_.OnPacketProcess(sent_time, receive_time, bytes, cluster->second.info, acked);
  KUT_LOG(0) << "OnPacketProcess no: " << number << ", sent_time: " << sent_time << ", recv time: " << receive_time
             << ", bwe: " << sample;
  if (!sample.IsZero()) {
    max_bandwidth_in_inter_probe_.Update(sample, now.ToMicroseconds());
    estimated_bandwidth_.Update(sample, now.ToMicroseconds());
    if (success_threshold_ <= max_bandwidth_in_inter_probe_.GetBest()) {
      OnInterProbeComplete(now, max_bandwidth_in_inter_probe_.GetBest());
      // Completing the round empties the activated clusters, so the iterator must not be used past
      // this point.
      return;
    }
  }
  // The cluster is judged only when none of its recorded packets still awaits a fate.
  if (!cluster->second.packets.empty()) return;
  Bandwidth best = max_bandwidth_in_inter_probe_.GetBest();
  KUT_LOG(0) << "on intra probe complete: " << best << ", further th: " << min_bandwidth_to_probe_further_;
  if (++intra_probe_count_ >= max_intra_probe_count_) {
    OnInterProbeComplete(now, best);
    return;
  }
  activated_.erase(cluster);
  // No higher target is worth trying. The round stays open until the expiry check finds nothing
  // activated or queued and completes it with the best so far.
  if (min_bandwidth_to_probe_further_ >= best) return;
  next_intra_probe_time_ = now + intra_probe_interval_;
  // The next target builds on what was measured, not on the last target: 3 Mbps with scale 2 gives
  // 6 Mbps, capped at the maximum. It is queued now and started by OnTimer after the interval.
  AddIntraProbeCluster(
      Bandwidth(std::max<int64_t>(0, std::llround(static_cast<double>(best.ToBitsPerSecond()) * scale_))), now);
}

void ProbeController::EraseExpiredClusters(Time now) {
  if (last_expiry_check_ > Time() && now - last_expiry_check_ < kExpiryCheckInterval) return;
  last_expiry_check_ = now;
  queue_.EraseExpiredClusters(now);
  for (auto it = activated_.begin(); it != activated_.end();) {
    if (it->second.start_time.IsInitialized() && it->second.start_time + kActivatedClusterLife < now) {
      // The map is keyed by packet number, so finding the cluster's packets takes a full scan.
      // Removing them makes late acks for this cluster be ignored.
      for (auto p = packet_map_.begin(); p != packet_map_.end();) {
        p = p->second == it->first ? packet_map_.erase(p) : std::next(p);
      }
      it = activated_.erase(it);
    } else {
      ++it;
    }
  }
  if (activated_.empty() && queue_.empty() && in_inter_probe_) {
    KUT_LOG(0) << "fail to access target bandwidth! max_bandwidth_in_inter_probe_ is "
               << max_bandwidth_in_inter_probe_.GetBest();
    OnInterProbeComplete(now, max_bandwidth_in_inter_probe_.GetBest());
  }
}

void ProbeController::OnInterProbeComplete(Time now, Bandwidth bandwidth) {
  estimated_bandwidth_.Update(bandwidth, now.ToMicroseconds());
  // Reports the best over the longer window, which may come from an earlier round, so one poor
  // round need not lower it.
  delegate_->OnProbeEstimatedBandwidthUpdated(estimated_bandwidth_.GetBest());
  ClearProbeStats();
  KUT_LOG(0) << "on inter probe complete, max bandwidth in inter probe: " << bandwidth
             << ", estimated bandwidth: " << bandwidth;
  if (++inter_probe_count_ < max_inter_probe_count_) {
    ScheduleNextInterProbe(now);
    return;
  }
  KUT_LOG(1) << "on inter probe stopped, estimated bandwidth: " << EstimatedBandwidth();
  // The last round is done; zero bandwidths keep OnTimer from starting another.
  SetProbeBandwidth(Bandwidth(), Bandwidth(), Bandwidth());
  estimated_bandwidth_.Reset(Bandwidth(), 0);
}

void ProbeController::ScheduleNextInterProbe(Time now) {
  double factor = 1.0;
  if (random_ != nullptr) {
    uint32_t r = random_->RandUint32() % 100;
    // Varies the gap from 0.9 to just under 1.1 times the interval: for 10 s, r = 0 gives 9 s and
    // r = 50 gives 10 s. Without a random source the interval is exact.
    factor = 2 * static_cast<double>(static_cast<float>(r) / 100) * static_cast<double>(0.1f) +
             static_cast<double>(0.9f);
  }
  next_inter_probe_time_ =
      now + Time::Delta(std::llround(static_cast<double>(inter_probe_interval_.ToMicroseconds()) * factor));
}

// Resets what belongs to one round and keeps the bandwidth limits, the due times and the
// longer-lived estimate. If a cluster is active, clearing the queue also tells the delegate to
// stop.
void ProbeController::ClearProbeStats() {
  min_bandwidth_to_probe_further_ = Bandwidth();
  activated_.clear();
  packet_map_.clear();
  estimator_.Clear();
  queue_.ClearAllProbeClusters();
  intra_probe_count_ = 0;
  in_inter_probe_ = false;
  max_bandwidth_in_inter_probe_.Reset(Bandwidth(), 0);
}

}  // namespace kelto::kut
