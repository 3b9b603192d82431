#pragma once

#include <cstdint>

namespace kelto {

// Groups packets by send time (a group spans at most the group length, bursts join while they last) and yields the
// send- and arrival-time deltas between consecutive complete groups. All times in ms.
class InterArrival {
 public:
  static constexpr int64_t kBurstDeltaThresholdMs = 5;
  static constexpr int64_t kMaxBurstDurationMs = 100;
  static constexpr int64_t kArrivalTimeOffsetThresholdMs = 3000;
  static constexpr int kReorderedResetThreshold = 3;

  InterArrival(int64_t group_length_ms, bool enable_burst_grouping)
      : group_length_ms_(group_length_ms), burst_grouping_(enable_burst_grouping) {}

  // True when a pair of complete groups produced the deltas.
  bool ComputeDeltas(int64_t send_time_ms, int64_t arrival_time_ms, int64_t system_time_ms, uint64_t packet_size,
                     int64_t* send_delta_ms, int64_t* arrival_delta_ms, int32_t* packet_size_delta);

 private:
  struct Group {
    uint64_t size = 0;
    int64_t first_send_ms = 0;
    int64_t last_send_ms = 0;
    int64_t first_arrival_ms = -1;
    int64_t complete_ms = -1;
    int64_t last_system_ms = -1;
  };

  bool NewGroup(int64_t send_time_ms, int64_t arrival_time_ms) const;
  bool BelongsToBurst(int64_t send_time_ms, int64_t arrival_time_ms) const;
  void Reset();

  const int64_t group_length_ms_;
  const bool burst_grouping_;
  Group current_;
  Group previous_;
  int num_consecutive_reordered_ = 0;
};

}  // namespace kelto
