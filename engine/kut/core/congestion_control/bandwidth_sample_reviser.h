#pragma once

#include "engine/kut/base/bandwidth.h"
#include "engine/kut/base/windowed_filter.h"
#include "engine/utils/tools/time.h"

namespace kelto::kut {

using time::Time;
struct ConnectionStats;
class RttStats;

// Caps how fast a sample may grow past a reference while the link statistics report a bandwidth limit.
class BandwidthIncreaseLimiter {
 public:
  Bandwidth IncreaseLimit(Time now, Bandwidth sample, Bandwidth reference, bool probe_bw, bool bandwidth_limited,
                          Time::Delta queueing_time, Time::Delta smoothed_queueing_time, bool application_limited_rate,
                          bool random_loss, float loss_ratio, float sent_loss_ratio);
  void set_enabled(bool enabled) { enabled_ = enabled; }

 private:
  bool enabled_ = true;
  Time start_time_;
  Bandwidth base_;
  Bandwidth last_reference_;
};

// Sits between the bandwidth sampler and the BBR maximum filter: holds samples taken while the application limited
// sending, refuses growth the link statistics do not support, and feeds (or resets) the BBR filter.
class BandwidthSampleReviser {
 public:
  using MaxBandwidthFilter = WindowedFilter<Bandwidth, MaxFilter<Bandwidth>, uint64_t, uint64_t>;

  // Null statistics count as none: no losses, no limits, no queue.
  BandwidthSampleReviser(const ConnectionStats* stats, const RttStats* rtt_stats, MaxBandwidthFilter* bbr_filter);

  Bandwidth OnBandwidthSample(uint32_t mode, bool is_app_limited, Bandwidth a, Bandwidth b, Bandwidth c,
                              uint64_t round, Time now, Time startup_start);
  void OnEarlyCongestionDetected(Bandwidth bandwidth, uint64_t round);

  void set_enabled(bool enabled) { enabled_ = enabled; }
  void set_limiters_enabled(bool enabled);
  void set_hold_shortfall(bool hold) { hold_shortfall_ = hold; }
  void SetApplicationRates(Bandwidth min_rate, Bandwidth max_rate);

 private:
  struct Statistics {
    Time::Delta queueing_time;
    Time::Delta smoothed_queueing_time;
    bool policing_detected = false;
    bool bandwidth_limited = false;
    float loss_ratio = 0;
    bool has_sent_loss_ratio = false;
    float sent_loss_ratio = 0;
    uint8_t current_loss_type = 0;
    uint8_t latest_loss_type = 0;
    uint32_t loss_differentiation_level = 0;
    bool has_uplink_jitter = false;
    int32_t uplink_jitter_95 = 0;
  };
  Statistics ReadStatistics() const;
  bool RttNearMinimum(Time::Delta margin) const;
  Bandwidth Limit(BandwidthIncreaseLimiter* limiter, Time now, Bandwidth sample, Bandwidth reference, uint32_t mode,
                  const Statistics& s) const;

  bool enabled_ = true;
  bool application_limited_rate_ = false;
  Bandwidth min_rate_floor_;
  const ConnectionStats* stats_;
  const RttStats* rtt_stats_;
  BandwidthIncreaseLimiter limiter_a_;
  BandwidthIncreaseLimiter limiter_b_;
  bool hold_shortfall_ = true;
  MaxBandwidthFilter filter_b_;
  Bandwidth compensated_b_ = Bandwidth::Infinite();
  MaxBandwidthFilter filter_c_;
  int32_t count_c_ = -1;
  int32_t count_b_ = -1;
  int32_t count_a_ = -1;
  Bandwidth held_c_;
  Bandwidth held_b_;
  Bandwidth held_a_;
  Time last_shortfall_time_;
  MaxBandwidthFilter filter_final_;
  MaxBandwidthFilter* bbr_filter_;
};

}  // namespace kelto::kut
