#pragma once

#include <cstdint>

#include "engine/kut/network/connection_stats.h"
#include "engine/utils/tools/time.h"

namespace kelto::kut {

using time::Time;
class RttStats;

// Classifies recent losses as congestion losses or random losses, once a second, from the loss,
// burst, delay and jitter figures of the statistics; the verdicts look at the last three updates.
class LossDifferentiationAlgorithm {
 public:
  struct NetStats {
    float loss = 0;
    float burst_loss = 0;
    float rtt_ms = 0;
    float jitter_ms = 0;
    int32_t frequent_burst_count = 0;
    uint32_t packets = 0;
    int32_t bitrate_kbps = 0;
    bool policing = false;
  };

  void Update(Time now, const ConnectionStats& stats, const RttStats& rtt);
  void Update(const NetStats& stats);
  bool IsLikelyCongestLoss() const;
  bool IsLikelyRandomLoss() const;
  uint8_t CurrentLossType() const;
  uint8_t LatestLossType() const;
  // The jitter divergence, -1 until measured.
  float score() const { return jitter_divergence_; }

 private:
  static int Count(uint8_t history) { return (history & 1) + ((history >> 1) & 1) + ((history >> 2) & 1); }

  bool enabled_ = true;
  Time stable_since_;
  float previous_loss_ = 0;
  float smoothed_loss_ = 0;
  float min_rtt_ms_ = -1;
  float min_jitter_ms_ = 1000000;
  float jitter_divergence_ = -1;
  Time last_update_;
  uint8_t congestion_history_ = 0;
  uint8_t random_history_ = 0;
};

}  // namespace kelto::kut
