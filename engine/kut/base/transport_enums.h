#pragma once

#include <cstdint>

namespace kelto {
namespace kut {

// Numeric values that the configuration record and the option blob carry. Their controllers, detectors and
// schedulers live with the congestion-control, loss-detection and session layers.
enum CongestionControlType : uint32_t {
  kCubicBytes = 0,
  kRenoBytes = 1,
  kBBRv1 = 2,
  kBBRv2 = 3,
  kWebRTCGoogCC = 4,
  kWebRTCBBR = 5,
  kWebRTCPCC = 6,
  kPCC = 7,
  kKeltoCC = 8,
  kLEDBAT = 9,
  kCopa = 10,
};

enum LossDetectionType : uint32_t { kAdaptiveSequence = 0, kAdaptiveTime = 1 };

enum PriorityInfoType : uint32_t { kFairPackets = 0, kFairBytes = 1 };

}  // namespace kut
}  // namespace kelto
