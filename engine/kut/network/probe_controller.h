/*
 * Splits bandwidth probing into a queue of clusters to send, an estimator that sums up feedback
 * for each cluster, and a controller that owns both. The controller passes itself to the queue as
 * delegate, so starting and stopping travels from the queue into the controller's overrides, while
 * a separate outer delegate receives the controller's own notifications. Control enters through
 * the timer, packet-sent and packet-processed calls, which take the current time as an argument. A
 * cluster's id and its minimum packet and byte counts travel together in one small struct that the
 * queue, the estimator and both start callbacks share.
 */
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "engine/kut/base/bandwidth.h"
#include "engine/kut/base/circular_deque.h"
#include "engine/kut/base/packet_number.h"
#include "engine/kut/base/windowed_filter.h"
#include "engine/utils/tools/time.h"

namespace kelto::kut {

using time::Time;
// Only pointers to this type and the next appear here, so forward declarations are enough. Code
// that calls through them needs the full definitions.
class Random;
class SendAlgorithmInterface;

// What one probe cluster promises to send.
struct ProbeClusterInfo {
  // Stands for "no cluster" and is what the queue reports when it is empty. The controller's ids
  // start counting at 1, so the first ids cannot be mistaken for it.
  static constexpr int32_t kNotAProbe = -1;
  Bandwidth target_bitrate;
  int32_t cluster_id = kNotAProbe;
  uint64_t min_probe_pkts = 0;
  uint64_t min_probe_bytes = 0;
};

// The clusters waiting to be sent and the one being sent; its active state switches the
// connection's probe pacing on and off.
class ProbeClusterQueue {
 public:
  class Delegate {
   public:
    virtual void OnStartProbing(const ProbeClusterInfo& info) = 0;
    virtual void OnStopProbing() = 0;
    virtual ~Delegate() = default;
  };
  enum ProbingState : int32_t { kInactive = 0, kActive = 1 };

  struct ProbeCluster {
    ProbeClusterInfo info;
    Time start_time;
    uint64_t packets_sent = 0;
    uint64_t bytes_sent = 0;
    Time creation_time;
    Time first_sent_time;
  };

  // The delegate is kept as a plain pointer and not owned, so it must outlive the queue.
  explicit ProbeClusterQueue(Delegate* delegate) : delegate_(delegate) {}

  void PushProbeCluster(Bandwidth bitrate, Time::Delta duration, uint64_t min_packets, int32_t id, Time now);
  void StartProbe(Time now);
  void OnPacketSent(Time now, unsigned int size);
  void PopProbeCluster();
  void EraseExpiredClusters(Time now);
  void ClearAllProbeClusters();
  void SetProbingState(ProbingState state);
  // The front element is the current cluster. On an empty queue this returns kNotAProbe instead of
  // touching front(), which would have no element to refer to.
  int32_t CurrentProbeClusterId() const { return clusters_.empty() ? ProbeClusterInfo::kNotAProbe : clusters_.front().info.cluster_id; }
  // An empty queue gives a default Bandwidth, so check empty() or the cluster id where "no
  // cluster" must be told apart from a real target.
  Bandwidth CurrentProbeBandwidth() const { return clusters_.empty() ? Bandwidth() : clusters_.front().info.target_bitrate; }
  Time CurrentStartTime() const { return clusters_.empty() ? Time() : clusters_.front().start_time; }
  bool empty() const { return clusters_.empty(); }
  ProbingState state() const { return state_; }

 private:
  // Not owned; inside ProbeController it points back at the object that contains this queue.
  Delegate* delegate_;
  ProbingState state_ = kInactive;
  CircularDeque<ProbeCluster> clusters_;
};

// Aggregates the acknowledged and lost packets of each cluster into a bandwidth sample.
class ProbeBandwidthEstimator {
 public:
  // 0 while there is no sample yet.
  Bandwidth OnPacketProcess(Time sent_time, Time::Delta receive_time, unsigned int size,
                            const ProbeClusterInfo& info, bool acked);
  void EraseExpiredClusters(Time::Delta receive_time);
  // Drops the partial sums of all clusters at once, including those that have not yet given a
  // sample.
  void Clear() { clusters_.clear(); }

 private:
  struct AggregatedCluster {
    // Starts at infinity so that any finite send time is earlier; a running minimum then needs no
    // special case for the first packet. first_receive below starts the same way.
    Time first_send = Time::Infinite();
    Time last_send;
    Time::Delta first_receive = Time::Delta::Infinite();
    Time::Delta last_receive;
    uint64_t packets = 0;
    uint32_t bytes = 0;
    uint64_t pending_packets = 0;
    uint32_t pending_bytes = 0;
  };
  std::map<int32_t, AggregatedCluster> clusters_;
};

// Active bandwidth probing: every inter-probe interval a ladder of up to four padding clusters at
// growing bitrates; the spreads of their acknowledged packets give samples, and an inter-probe
// succeeds once a sample reaches 90 % of the maximum. Its results feed the estimated bandwidth.
class ProbeController : public ProbeClusterQueue::Delegate {
 public:
  class Delegate {
   public:
    virtual void OnStartProbing(Bandwidth target) = 0;
    virtual void OnStopProbing() = 0;
    virtual void OnProbeEstimatedBandwidthUpdated(Bandwidth bandwidth) = 0;
    virtual ~Delegate() = default;
  };

  ProbeController(Delegate* delegate, Time now, Random* random);

  void OnStartProbing(const ProbeClusterInfo& info) override;
  void OnStopProbing() override;

  void SetProbeBandwidth(Bandwidth min, Bandwidth max, Bandwidth initial);
  void SetIntraProbeInterval(Time::Delta interval);
  void SetInterProbeInterval(Time::Delta interval);
  void OnTimer(Time now);
  void OnPacketSent(Time now, PacketNumber number, unsigned int bytes, bool probe);
  void OnPacketProcess(Time now, PacketNumber number, unsigned int bytes, Time::Delta receive_time, Time sent_time,
                       bool acked);
  bool IsProbing() const;
  bool IsInInterProbe() const;
  bool CanProbe() const;
  unsigned int GetProbePaddingPacketSize() const;
  // The best value of a windowed maximum filter, not the latest sample: a lower sample does not
  // pull it down at once.
  Bandwidth EstimatedBandwidth() const { return estimated_bandwidth_.GetBest(); }

  // The pointer is stored without taking ownership and is null until this is called.
  void set_send_algorithm(SendAlgorithmInterface* algorithm) { send_algorithm_ = algorithm; }
  void set_probe_in_slow_start(bool on) { probe_in_slow_start_ = on; }
  void set_max_intra_probe_count(uint32_t count) { max_intra_probe_count_ = count; }
  void set_max_inter_probe_count(uint32_t count) { max_inter_probe_count_ = count; }
  // Only while no inter-probe has ever started.
  void SetFirstProbeTime(Time at);
  Bandwidth min_bandwidth() const { return min_bandwidth_; }
  Bandwidth max_bandwidth() const { return max_bandwidth_; }
  Bandwidth initial_bandwidth() const { return initial_bandwidth_; }
  Bandwidth success_threshold() const { return success_threshold_; }
  double exponential_scale() const { return scale_; }
  Time next_inter_probe_time() const { return next_inter_probe_time_; }

 private:
  using BandwidthFilter = WindowedFilter<Bandwidth, MaxFilter<Bandwidth>, int64_t, int64_t>;
  struct ActivatedCluster {
    ProbeClusterInfo info;
    Time start_time;
    std::set<uint32_t> packets;
  };

  void UpdateWindowLength();
  void StartInterProbe(Time now);
  void StartIntraProbe(Time now);
  void AddIntraProbeCluster(Bandwidth target, Time now);
  void EraseExpiredClusters(Time now);
  void OnInterProbeComplete(Time now, Bandwidth bandwidth);
  void ScheduleNextInterProbe(Time now);
  void ClearProbeStats();
  void UpdateScale();

  Delegate* delegate_;
  Random* random_;
  SendAlgorithmInterface* send_algorithm_ = nullptr;
  uint32_t next_cluster_id_ = 1;
  // The largest 32-bit value, so in practice there is no limit by default: at one inter-probe
  // every 30 s it would take about four thousand years to reach.
  uint32_t max_inter_probe_count_ = 0xFFFFFFFF;
  uint32_t max_intra_probe_count_ = 4;
  Time::Delta intra_probe_interval_ = Time::Delta::FromSeconds(5);
  Time::Delta inter_probe_interval_ = Time::Delta::FromSeconds(30);
  Bandwidth min_bandwidth_;
  Bandwidth max_bandwidth_;
  Bandwidth initial_bandwidth_;
  bool probe_in_slow_start_ = false;
  Bandwidth success_threshold_;
  double scale_ = 1.5;
  bool in_inter_probe_ = false;
  uint32_t inter_probe_count_ = 0;
  uint32_t intra_probe_count_ = 0;
  Time next_intra_probe_time_;
  Time next_inter_probe_time_;
  Time inter_probe_start_time_;
  Time last_expiry_check_;
  BandwidthFilter max_bandwidth_in_inter_probe_{30000000, Bandwidth(), 0};
  // Starts with a window 2.5 times as long as the filter above (75000000 against 30000000), so an
  // estimate can outlast the maximum kept for a single inter-probe.
  BandwidthFilter estimated_bandwidth_{75000000, Bandwidth(), 0};
  Bandwidth min_bandwidth_to_probe_further_;
  std::map<int32_t, ActivatedCluster> activated_;
  std::map<uint32_t, int32_t> packet_map_;
  // The controller is still being constructed when it hands itself over here. This works because
  // the queue's constructor only stores the pointer; it must not call the delegate, since the
  // estimator below does not exist yet.
  ProbeClusterQueue queue_{this};
  ProbeBandwidthEstimator estimator_;
};

}  // namespace kelto::kut
