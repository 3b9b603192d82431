/*
 * Computes a congestion window in bytes along a cubic curve, cut on loss and regrown on acks. A
 * loss stores the window it was cut from and clears the epoch; the next ack opens a new epoch and
 * places the curve's plateau at that stored window if it lies higher. Each result is the larger of
 * the curve and a linearly growing estimate, so the estimate carries growth where the curve is
 * flat.
 */
#include "engine/kut/core/congestion_control/cubic_bytes.h"

#include <algorithm>
#include <cmath>

#include "engine/kut/base/kut_logging.h"

namespace kelto::kut {
namespace {

constexpr uint32_t kSegmentBytes = 1460;
constexpr int kCubeScale = 40;
constexpr int64_t kCubeCongestionWindowScale = 410;
constexpr uint64_t kCubeFactor = (uint64_t{1} << kCubeScale) / kCubeCongestionWindowScale / kSegmentBytes;
constexpr float kBeta = 0.85f;
constexpr float kBetaLastMax = 0.85f;
constexpr int64_t kMaxOffset = int64_t{1} << 18;
constexpr Time::Delta kCachedTargetInterval = Time::Delta::FromMilliseconds(30);

// For the two connections set in the header this gives 3 * 4 * 0.15 / 1.85, about 0.97 segments of
// growth per window of acked bytes.
float Alpha(int connections) {
  float n = static_cast<float>(connections);
  return 3 * n * n * (1 - kBeta) / (1 + kBeta);
}

}  // namespace

void CubicBytes::Reset() {
  epoch_ = Time();
  last_update_time_ = Time();
  last_congestion_window_ = 0;
  last_max_congestion_window_ = 0;
  acked_bytes_count_ = 0;
  estimated_tcp_congestion_window_ = 0;
  origin_point_congestion_window_ = 0;
  time_to_origin_point_ = 0;
  last_target_congestion_window_ = 0;
}

uint32_t CubicBytes::CongestionWindowAfterPacketLoss(uint32_t current) {
  // A loss below the remembered maximum lowers it further: at 100000 against 120000 it becomes
  // 85000, which equals the returned window, so an epoch starting there has no higher origin to
  // climb back to.
  if (current < last_max_congestion_window_) {
    last_max_congestion_window_ = static_cast<uint32_t>(kBetaLastMax * current);
  } else {
    last_max_congestion_window_ = current;
  }
  epoch_ = Time();
  return static_cast<uint32_t>(current * kBeta);
}

uint32_t CubicBytes::CongestionWindowAfterAck(Time event_time, uint32_t acked_bytes, uint32_t current,
                                              Time::Delta delay_min) {
  acked_bytes_count_ += acked_bytes;
  // Acks within 30 ms at an unchanged window reuse the last result; their bytes stay counted for
  // the next computation within the epoch.
  if (current == last_congestion_window_ && event_time - last_update_time_ <= kCachedTargetInterval) {
    return std::max(last_target_congestion_window_, estimated_tcp_congestion_window_);
  }
  last_congestion_window_ = current;
  last_update_time_ = event_time;
  if (!epoch_.IsInitialized()) {
    epoch_ = event_time;
    acked_bytes_count_ = acked_bytes;
    estimated_tcp_congestion_window_ = current;
    if (last_max_congestion_window_ > current) {
      // Inverts the cube to find when the curve reaches the old maximum. After a cut from 146000
      // to 124100 the gap of 21900 gives about 3426 units, or 3.3 s.
      time_to_origin_point_ =
          static_cast<uint32_t>(std::cbrt(static_cast<double>(kCubeFactor * (last_max_congestion_window_ - current))));
      origin_point_congestion_window_ = last_max_congestion_window_;
    } else {
      time_to_origin_point_ = 0;
      origin_point_congestion_window_ = current;
    }
    KUT_LOG(0) << "Start of epoch, estimated_tcp_congestion_window_: " << estimated_tcp_congestion_window_
               << ", current: " << current;
  }
  int64_t elapsed = ((event_time + delay_min - epoch_).ToMicroseconds() / 1000) * 1024 / 1000;
  // Bounded so the cube stays within 64 bits; the bound lies far above any window the sender allows.
  int64_t offset = std::clamp<int64_t>(static_cast<int64_t>(time_to_origin_point_) - elapsed, -kMaxOffset, kMaxOffset);
  // The shift of a negative cube is arithmetic, so a time past the origin point adds.
  int64_t delta_window = (kCubeCongestionWindowScale * offset * offset * offset) >> kCubeScale;
  uint32_t target =
      static_cast<uint32_t>(static_cast<int64_t>(origin_point_congestion_window_) - kSegmentBytes * delta_window);
  if (estimated_tcp_congestion_window_ == 0) {
    KUT_CHECK_FAILED("(0u) < (estimated_tcp_congestion_window_)");
  } else {
    estimated_tcp_congestion_window_ += static_cast<uint32_t>(Alpha(num_connections_) * kSegmentBytes *
                                                              acked_bytes_count_ / estimated_tcp_congestion_window_);
  }
  acked_bytes_count_ = 0;
  last_target_congestion_window_ = target;
  KUT_LOG(0) << "Target congestion_window: " << target;
  return std::max(target, estimated_tcp_congestion_window_);
}

}  // namespace kelto::kut
