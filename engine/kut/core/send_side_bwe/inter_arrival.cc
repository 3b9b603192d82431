/*
 * Collects packets into a current group and, when a packet opens the next group, compares the
 * finished group with the one before it. Deltas therefore come one packet late: the first can
 * appear only with the packet that opens the third group. The output values count only when the
 * call returns true. A negative complete_ms marks a group that holds no packet yet.
 */
#include "engine/kut/core/send_side_bwe/inter_arrival.h"

#include "engine/kut/core/send_side_bwe/feedback_types.h"

namespace kelto {

bool InterArrival::ComputeDeltas(int64_t send_time_ms, int64_t arrival_time_ms, int64_t system_time_ms,
                                 uint64_t packet_size, int64_t* send_delta_ms, int64_t* arrival_delta_ms,
                                 int32_t* packet_size_delta) {
  bool computed = false;
  if (current_.complete_ms < 0) {
    current_.first_send_ms = current_.last_send_ms = send_time_ms;
    current_.first_arrival_ms = arrival_time_ms;
  } else if (send_time_ms < current_.last_send_ms) {
    // A packet sent before the newest one in the group is dropped without touching any state.
    return false;
  } else if (NewGroup(send_time_ms, arrival_time_ms)) {
    if (previous_.complete_ms >= 0) {
      *send_delta_ms = current_.last_send_ms - previous_.last_send_ms;
      *arrival_delta_ms = current_.complete_ms - previous_.complete_ms;
      int64_t system_delta = current_.last_system_ms - previous_.last_system_ms;
      // Arrival gaps should roughly match gaps on the local clock. If groups arrive 3500 ms apart
      // but only 400 ms passed locally, the 3100 ms excess means the arrival clock jumped, so both
      // groups are useless.
      if (*arrival_delta_ms - system_delta >= kArrivalTimeOffsetThresholdMs) {
        DiscardedLog() << "The arrival time clock offset has changed (diff = " << *arrival_delta_ms - system_delta
                       << " ms), resetting.";
        Reset();
        return false;
      }
      // The groups finished in reverse order. This returns before the groups advance, so the
      // packet is not counted; the third such result in a row clears everything.
      if (*arrival_delta_ms < 0) {
        if (++num_consecutive_reordered_ >= kReorderedResetThreshold) {
          DiscardedLog() << "Packets are being reordered on the path from the socket to the bandwidth estimator. "
                            "Ignoring this packet for bandwidth estimation, resetting.";
          Reset();
        }
        return false;
      }
      num_consecutive_reordered_ = 0;
      *packet_size_delta = static_cast<int32_t>(current_.size) - static_cast<int32_t>(previous_.size);
      computed = true;
    }
    previous_ = current_;
    current_ = Group();
    current_.first_send_ms = current_.last_send_ms = send_time_ms;
    current_.first_arrival_ms = arrival_time_ms;
  } else {
    current_.last_send_ms = send_time_ms;
  }
  current_.size += packet_size;
  current_.complete_ms = arrival_time_ms;
  current_.last_system_ms = system_time_ms;
  return computed;
}

bool InterArrival::NewGroup(int64_t send_time_ms, int64_t arrival_time_ms) const {
  if (current_.complete_ms < 0) return false;
  if (BelongsToBurst(send_time_ms, arrival_time_ms)) return false;
  // Measured from the group's first packet, and strictly greater: with a length of 5, a packet
  // sent 5 ms later still joins and one sent 6 ms later opens a new group.
  return send_time_ms - current_.first_send_ms > group_length_ms_;
}

// Packets that bunch up on the way belong together even if sent further apart. One sent 10 ms
// after the last but arriving 3 ms after it has a propagation change of -7 and joins. The limit on
// time since the first arrival stops a long burst from growing one group forever.
bool InterArrival::BelongsToBurst(int64_t send_time_ms, int64_t arrival_time_ms) const {
  if (!burst_grouping_) return false;
  if (send_time_ms == current_.last_send_ms) return true;
  int64_t arrival_delta = arrival_time_ms - current_.complete_ms;
  int64_t send_delta = send_time_ms - current_.last_send_ms;
  int32_t propagation_delta = static_cast<int32_t>(arrival_delta - send_delta);
  return propagation_delta < 0 && arrival_delta <= kBurstDeltaThresholdMs &&
         arrival_time_ms - current_.first_arrival_ms < kMaxBurstDurationMs;
}

void InterArrival::Reset() {
  num_consecutive_reordered_ = 0;
  current_ = Group();
  previous_ = Group();
}

}  // namespace kelto
