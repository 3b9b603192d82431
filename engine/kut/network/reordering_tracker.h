#pragma once

#include <cstdint>

#include "engine/kut/base/optional.h"
#include "engine/kut/base/packet_number.h"
#include "engine/kut/base/windowed_filter.h"
#include "engine/utils/tools/alarm.h"
#include "engine/utils/tools/time.h"

namespace kelto::kut {

using time::Time;
class Clock;
class IncomingPacketStream;

struct ReorderingStats {
  Time::Delta reordering_delay;
  float reordering_ratio = 0;
  uint32_t reordered_packets = 0;
};

// Measures how late reordered acks arrive (delay above the minimum RTT) and how often, over two
// consecutive 2 s counting intervals. Feeds the statistics that the time-based detector reads.
class ReorderingTracker {
 public:
  explicit ReorderingTracker(const Time::Delta& window);

  // One newly acked packet of a late ack frame.
  void OnPacketAcked(PacketNumber number, Time now, const Time::Delta& rtt);
  // One ack frame in order: its largest number, the RTT of the newest packet and the newly acked count.
  void OnNoReorderPacketsAcked(PacketNumber largest, Time now, const Time::Delta& rtt, unsigned count);
  ReorderingStats GetReorderingStats() const;
  void MaybeCountingIntervalEnd(Time now);

 private:
  // Windowed filters run on microsecond integers.
  PacketNumber largest_acked_;
  WindowedFilter<int64_t, MaxFilter<int64_t>, int64_t, int64_t> max_reorder_delay_;
  WindowedFilter<int64_t, MinFilter<int64_t>, int64_t, int64_t> min_rtt_;
  Time interval_start_;
  Time::Delta interval_length_ = Time::Delta::FromSeconds(2);
  uint32_t acked_ = 0;
  uint32_t reordered_ = 0;
  uint32_t previous_acked_ = 0;
  uint32_t previous_reordered_ = 0;
};

// Watches the order of received packets: a gap that lasts 20 ms reports kReordering; eleven in-order
// packets over more than a second afterwards report kInOrder. Only while enabled.
class IncomingReorderingTracker {
 public:
  enum ReorderState { kReordering = 0, kInOrder = 1 };

  class Delegate {
   public:
    virtual void OnIncomingReorderStateChanged(Time now, ReorderState state) = 0;
    virtual ~Delegate() = default;
  };

  IncomingReorderingTracker(Delegate* delegate, const IncomingPacketStream* stream, base::Alarm* alarm,
                            const Clock* clock);

  void Enable(bool on);
  bool enabled() const { return enabled_; }
  void OnPacketReceived(PacketNumber number, Time now);
  void OnContinousTimeout();

 private:
  struct ReorderingRecord {
    uint32_t count = 0;
    Time first;
  };

  bool enabled_ = false;
  Delegate* delegate_;
  const IncomingPacketStream* stream_;
  base::Alarm* alarm_;
  const Clock* clock_;
  PacketNumber continuous_;
  Optional<ReorderingRecord> record_;
};

}  // namespace kelto::kut
