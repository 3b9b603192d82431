#pragma once

#include <cstdint>

#include "engine/utils/tools/time.h"

namespace kelto::kut {

using time::Time;

// The CUBIC window function in bytes, emulating two connections, in integer form with scaled cube arithmetic.
class CubicBytes {
 public:
  CubicBytes() = default;

  void Reset();
  // The window after a loss; remembers the window it was cut from for the next epoch.
  uint32_t CongestionWindowAfterPacketLoss(uint32_t current);
  uint32_t CongestionWindowAfterAck(Time event_time, uint32_t acked_bytes, uint32_t current, Time::Delta delay_min);

  uint32_t last_max_congestion_window() const { return last_max_congestion_window_; }

 private:
  int32_t num_connections_ = 2;
  Time epoch_;
  Time last_update_time_;
  uint32_t last_congestion_window_ = 0;
  uint32_t last_max_congestion_window_ = 0;
  uint32_t acked_bytes_count_ = 0;
  uint32_t estimated_tcp_congestion_window_ = 0;
  uint32_t origin_point_congestion_window_ = 0;
  // In 1/1024 s.
  uint32_t time_to_origin_point_ = 0;
  uint32_t last_target_congestion_window_ = 0;
};

}  // namespace kelto::kut
