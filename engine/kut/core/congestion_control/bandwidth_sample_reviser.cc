/*
 * Corrects bandwidth samples before they enter the shared maximum filter, bbr_filter_.
 * OnBandwidthSample works in a chain: c bounds b, the filtered and loss-compensated b can bound a,
 * and the revised a feeds filter_final_ and then bbr_filter_. A snapshot of the connection
 * statistics steers the chain, and two limiters slow down increases. The counters and held values
 * carry application-limited phases from one call to the next, so calls must follow the order of
 * the samples.
 */
#include "engine/kut/core/congestion_control/bandwidth_sample_reviser.h"

#include <algorithm>
#include <cmath>

#include "engine/kut/network/connection_stats.h"
#include "engine/kut/network/rtt_stats.h"

namespace kelto::kut {
namespace {

constexpr uint32_t kProbeBw = 2;
constexpr uint32_t kProbeRtt = 3;
constexpr uint32_t kStartup = 0;
constexpr int64_t kMinFloorBps = 50000;

Bandwidth Times(Bandwidth rate, double factor) {
  // An infinite rate passes through unscaled, so later IsInfinite checks still recognise it.
  if (rate.IsInfinite()) return rate;
  return Bandwidth(std::max<int64_t>(0, static_cast<int64_t>(factor * static_cast<double>(rate.ToBitsPerSecond()))));
}

}  // namespace

// Caps a sample that exceeds the reference by a factor that grows with time since the ramp began.
// Each early return of the plain sample means that no cap applies.
Bandwidth BandwidthIncreaseLimiter::IncreaseLimit(Time now, Bandwidth sample, Bandwidth reference, bool probe_bw,
                                                  bool bandwidth_limited, Time::Delta queueing_time,
                                                  Time::Delta smoothed_queueing_time, bool application_limited_rate,
                                                  bool random_loss, float loss_ratio, float sent_loss_ratio) {
  // A falling reference ends the current ramp; a zero start time lets the next limited sample
  // begin a new one.
  if (last_reference_ > reference) start_time_ = Time();
  last_reference_ = reference;
  if (!bandwidth_limited || !(reference < sample) || !probe_bw || !enabled_) return sample;
  if (smoothed_queueing_time.ToMicroseconds() >= 300001 && queueing_time.ToMicroseconds() >= 400001 &&
      !(application_limited_rate && random_loss)) {
    return sample;
  }
  if (start_time_.ToMicroseconds() <= 0) {
    start_time_ = now;
    // The base stays fixed for the whole ramp, so caps do not compound as the reference rises.
    // From 1 Mbps without much loss, the cap is 1.15 Mbps for the first second, 1.5 Mbps until 1.5
    // s and 2 Mbps until 2 s.
    base_ = reference;
  }
  int64_t elapsed = (now - start_time_).ToMicroseconds();
  double factor;
  if (loss_ratio >= 0.05f && sent_loss_ratio > 0.05f) {
    if (elapsed <= 999999) {
      factor = 1.1;
    } else if (elapsed <= 1999999) {
      factor = 1.3;
    } else if (elapsed <= 2499999) {
      factor = 1.6;
    } else if (elapsed <= 3000000) {
      factor = 2;
    } else {
      return sample;
    }
  } else if (elapsed <= 999999) {
    factor = 1.15;
  } else if (elapsed <= 1499999) {
    factor = 1.5;
  } else if (elapsed <= 2000000) {
    factor = 2;
  } else {
    // start_time_ is kept, so samples stay uncapped until the reference falls.
    return sample;
  }
  return std::min(sample, Times(base_, factor));
}

BandwidthSampleReviser::BandwidthSampleReviser(const ConnectionStats* stats, const RttStats* rtt_stats,
                                               MaxBandwidthFilter* bbr_filter)
    : stats_(stats),
      rtt_stats_(rtt_stats),
      filter_b_(10, Bandwidth(), 0),
      filter_c_(16, Bandwidth(), 0),
      filter_final_(10, Bandwidth(), 0),
      bbr_filter_(bbr_filter) {}

void BandwidthSampleReviser::set_limiters_enabled(bool enabled) {
  limiter_a_.set_enabled(enabled);
  limiter_b_.set_enabled(enabled);
}

void BandwidthSampleReviser::SetApplicationRates(Bandwidth min_rate, Bandwidth max_rate) {
  // An infinite maximum means that the application sets no limit.
  application_limited_rate_ = !max_rate.IsInfinite();
  min_rate_floor_ = Times(min_rate, 0.2);
}

BandwidthSampleReviser::Statistics BandwidthSampleReviser::ReadStatistics() const {
  Statistics s;
  if (stats_ == nullptr) return s;
  int64_t estimate = stats_->bandwidth_estimate.ToBitsPerSecond();
  if (estimate > 0 && !stats_->bandwidth_estimate.IsInfinite()) {
    // Microseconds needed to drain the queue: 25000 bytes at 1 Mbps give 200000, or 200 ms. A zero
    // estimate is excluded above because it is the divisor.
    s.queueing_time = Time::Delta(static_cast<int64_t>(stats_->queued_bytes) * 8 * 1000000 / estimate);
  }
  s.smoothed_queueing_time = stats_->smoothed_queueing_time;
  s.policing_detected = stats_->policing_detected;
  s.bandwidth_limited = stats_->bandwidth_limited;
  s.loss_ratio = stats_->loss_ratio;
  s.has_sent_loss_ratio = stats_->sent_loss_ratio.has_value();
  if (s.has_sent_loss_ratio) s.sent_loss_ratio = stats_->sent_loss_ratio.value();
  s.current_loss_type = stats_->current_loss_type;
  s.latest_loss_type = stats_->latest_loss_type;
  s.loss_differentiation_level = stats_->loss_differentiation_level;
  s.has_uplink_jitter = true;
  s.uplink_jitter_95 = stats_->smoothed_uplink_jitter_95;
  return s;
}

bool BandwidthSampleReviser::RttNearMinimum(Time::Delta margin) const {
  Time::Delta srtt = rtt_stats_->smoothed_rtt();
  return srtt.ToMicroseconds() >= 0 && srtt < rtt_stats_->recent_min_rtt() + margin;
}

Bandwidth BandwidthSampleReviser::Limit(BandwidthIncreaseLimiter* limiter, Time now, Bandwidth sample,
                                        Bandwidth reference, uint32_t mode, const Statistics& s) const {
  return limiter->IncreaseLimit(now, sample, reference, mode == kProbeBw, s.bandwidth_limited, s.queueing_time,
                                s.smoothed_queueing_time, application_limited_rate_, s.current_loss_type == 2,
                                s.loss_ratio, s.sent_loss_ratio);
}

Bandwidth BandwidthSampleReviser::OnBandwidthSample(uint32_t mode, bool is_app_limited, Bandwidth a, Bandwidth b,
                                                    Bandwidth c, uint64_t round, Time now, Time startup_start) {
  Statistics s = ReadStatistics();
  // Taken before this sample enters the filter, so m is the earlier best throughout the call.
  Bandwidth m = bbr_filter_->GetBest();
  // After a limited phase the counters run down with nonzero samples. Above 0 lower samples are
  // held back, 0 is the one call that may release the held value, and -1 is the resting state. For
  // c this takes two samples, for b and a one.
  if (is_app_limited) {
    count_c_ = 2;
    count_b_ = 1;
    count_a_ = 1;
  } else {
    if (!c.IsZero() && count_c_ >= 0) --count_c_;
    if (!b.IsZero() && count_b_ >= 0) --count_b_;
    if (!a.IsZero() && count_a_ >= 0) --count_a_;
  }
  if (count_c_ > 0 && c < filter_c_.GetBest() && c > held_c_) held_c_ = c;
  if (count_b_ > 0 && b < filter_b_.GetBest() && b > held_b_) held_b_ = b;
  if (count_a_ > 0 && a < m && a > held_a_) held_a_ = a;

  if (!c.IsZero()) {
    if (count_c_ <= 0) {
      filter_c_.Update(c, round);
      // The held value was below the best when recorded, so it matters only if that best has
      // dropped since.
      if (filter_c_.GetBest() < held_c_) filter_c_.Reset(held_c_, round);
    } else if (c >= filter_c_.GetBest()) {
      filter_c_.Update(c, round);
    }
  }

  if (!b.IsZero()) {
    bool use = true;
    Bandwidth revised = b;
    if (count_b_ == 0 && held_b_ > b) {
      revised = held_b_;
    } else if (is_app_limited && filter_b_.GetBest() > b) {
      // Near the minimum RTT, the old best is fed in again under the current round, so that it
      // does not age out during the limited phase unless the caps below lower it. With a higher
      // RTT the sample is skipped.
      use = RttNearMinimum(Time::Delta::FromMilliseconds(100));
      revised = filter_b_.GetBest();
    } else if (count_b_ > 0 && filter_b_.GetBest() > b) {
      use = false;
    }
    if (use) {
      if (s.has_sent_loss_ratio) revised = Limit(&limiter_b_, now, revised, filter_b_.GetBest(), mode, s);
      if (!filter_c_.GetBest().IsZero() && mode != kStartup) {
        revised = std::min(revised, Times(filter_c_.GetBest(), 1.1));
      }
      filter_b_.Update(revised, round);
      if (!filter_b_.GetBest().IsZero()) {
        // Scales the delivered rate up to the rate before loss: 9 Mbps at 10% loss becomes 10
        // Mbps. Loss type 1 gets no such credit.
        float factor = s.current_loss_type == 1 ? 1.0f : 1.0f / (1.0f - s.loss_ratio);
        compensated_b_ = Times(filter_b_.GetBest(), factor);
      }
    }
  }

  Bandwidth r;
  Bandwidth x;
  bool have_x = true;
  if (count_a_ == 0 && held_a_ > a) {
    x = held_a_;
  } else if (is_app_limited) {
    if (m <= a) {
      x = a;
    } else if (RttNearMinimum(Time::Delta::FromMilliseconds(80))) {
      x = m;
    } else {
      // With no usable value r stays zero, and the function returns before touching filter_final_
      // or bbr_filter_.
      have_x = false;
    }
  } else {
    x = a;
  }
  if (have_x && !x.IsZero()) {
    // The floor is never below 50 kbps; an infinite configured floor also falls back to that.
    int64_t floor = min_rate_floor_.IsInfinite() || min_rate_floor_.ToBitsPerSecond() <= kMinFloorBps
                        ? kMinFloorBps
                        : min_rate_floor_.ToBitsPerSecond();
    Bandwidth y = std::max(x, Bandwidth(floor));
    r = y;
    bool late = startup_start.ToMicroseconds() > 0 && (now - startup_start).ToMicroseconds() > 3200000;
    if ((late || s.current_loss_type == 2) && mode != kStartup && enabled_) {
      // Heavy loss on a limited link, or policing, pulls the result right down to compensated_b_;
      // otherwise 35% above it is tolerated. With 10 Mbps, 12 passes and 15 may become 13.5.
      if (((s.loss_ratio > 0.05f && s.bandwidth_limited) || s.policing_detected) && compensated_b_ < y) {
        r = compensated_b_;
      } else if (!compensated_b_.IsZero() && !compensated_b_.IsInfinite()) {
        Bandwidth z = Times(compensated_b_, 1.35);
        if (z < y) {
          // Within 6 s of the last shortfall the clamp always applies; after that hold_shortfall_
          // decides.
          if ((now - last_shortfall_time_).ToMicroseconds() < 6000000) {
            r = z;
          } else {
            r = hold_shortfall_ ? z : y;
          }
        }
      }
    }
    if (s.has_sent_loss_ratio) r = Limit(&limiter_a_, now, r, m, mode, s);
  }

  // Held values are cleared only here, after the release steps above have had their chance to use
  // them.
  if (count_c_ == 0) held_c_ = Bandwidth();
  if (count_b_ == 0) held_b_ = Bandwidth();
  if (count_a_ == 0) held_a_ = Bandwidth();

  if ((mode == kProbeBw || mode == kProbeRtt) && !compensated_b_.IsInfinite() &&
      std::max(r, m) < Times(compensated_b_, 1.1)) {
    // Recorded after the clamp above has read it, so it affects later calls only.
    last_shortfall_time_ = now;
  }

  bool strong = s.loss_differentiation_level > 15 ||
                (s.has_sent_loss_ratio && s.sent_loss_ratio >= 0.05f && s.latest_loss_type == 1) ||
                (s.has_uplink_jitter && s.uplink_jitter_95 >= 21);
  if (r.IsZero()) return r;
  filter_final_.Update(r, round);
  // Without a strong signal, a sample below the current maximum goes into filter_final_ alone.
  if (!strong && r < bbr_filter_->GetBest()) return r;
  bbr_filter_->Update(r, round);
  // Once the shared maximum trails filter_final_ by more than 100 kbps, it is reset to that best:
  // 900 kbps against 1050 is replaced, 1000 against 1050 is not.
  if (bbr_filter_->GetBest().ToBitsPerSecond() + 100000 < filter_final_.GetBest().ToBitsPerSecond()) {
    bbr_filter_->Reset(filter_final_.GetBest(), round);
  }
  return r;
}

// filter_final_ takes the new bandwidth even if that raises it, while the other two are only ever
// lowered; bbr_filter_ is not changed here.
void BandwidthSampleReviser::OnEarlyCongestionDetected(Bandwidth bandwidth, uint64_t round) {
  filter_final_.Reset(bandwidth, round);
  if (filter_b_.GetBest() > bandwidth) filter_b_.Reset(bandwidth, round);
  if (filter_c_.GetBest() > bandwidth) filter_c_.Reset(bandwidth, round);
}

}  // namespace kelto::kut
