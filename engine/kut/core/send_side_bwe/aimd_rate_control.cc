/*
 * Moves a target bitrate up or down from a delay signal and a measured throughput. Update()
 * settles the starting rate if needed, then ChangeBitrate() lets ChangeState() pick hold, increase
 * or decrease, computes the new rate and bounds it through ClampBitrate(). Decreases feed a
 * running average of the throughput at which overuse occurred, and that average later decides
 * whether growth is additive or multiplicative. Loss and round-trip time are set separately and
 * are used by the next calculation, so they should be current before Update() runs.
 */
#include "engine/kut/core/send_side_bwe/aimd_rate_control.h"

#include <algorithm>
#include <cmath>

namespace kelto {
namespace {

constexpr int64_t kMinReductionIntervalMs = 10;
constexpr int64_t kMaxReductionIntervalMs = 200;
constexpr double kBeta = 0.9;
constexpr double kHardBeta = 0.8;

}  // namespace

void AimdRateControl::SetStartBitrate(uint32_t bps) {
  // The throughput is seeded too, because ChangeBitrate() falls back on it when an input carries
  // no measurement.
  current_bps_ = latest_throughput_bps_ = bps;
  initialized_ = true;
}

void AimdRateControl::SetMinBitrate(uint32_t bps) {
  min_configured_bps_ = bps;
  current_bps_ = std::max(current_bps_, bps);
}

void AimdRateControl::SetMaxBitrate(uint32_t bps) {
  // A cap raised far beyond the old one makes the remembered maximum irrelevant, so growth turns
  // multiplicative again. From 1000000 the new cap has to exceed 2100000.
  if (static_cast<int64_t>(static_cast<int32_t>(bps)) >
      2 * static_cast<int64_t>(static_cast<int32_t>(max_configured_bps_)) + 100000) {
    rate_region_ = kMaxUnknown;
  }
  max_configured_bps_ = bps;
  current_bps_ = std::min(current_bps_, bps);
}

void AimdRateControl::SetLoss(float loss) {
  latest_loss_ = loss;
  // A drop of more than 0.1 is taken over at once, anything else moves by a tenth. From 0.3 a loss
  // of 0.1 gives 0.1 directly; from 0 a loss of 0.5 gives 0.05.
  smoothed_loss_ = loss < smoothed_loss_ - 0.1f ? loss : 0.1f * loss + 0.9f * smoothed_loss_;
}

void AimdRateControl::SetEstimate(uint32_t bps, int64_t now_ms) {
  initialized_ = true;
  uint32_t previous = current_bps_;
  // Passing bps as the throughput as well keeps the throughput limit, 1.5 x bps + 10000, above the
  // request, so only the configured minimum and maximum can alter it.
  current_bps_ = ClampBitrate(bps, bps);
  last_change_ms_ = now_ms;
  if (current_bps_ < previous) last_cut_ms_ = now_ms;
}

bool AimdRateControl::TimeToReduceFurther(int64_t now_ms, uint32_t throughput_bps) const {
  // One round trip, kept within 10 to 200 ms, is the normal wait for an earlier change to show in
  // the feedback.
  int64_t interval = std::clamp(rtt_ms_, kMinReductionIntervalMs, kMaxReductionIntervalMs);
  if (now_ms - last_change_ms_ >= interval) return true;
  // A throughput far below the target permits an earlier cut: at a target of 1000000, anything
  // under 900000 does.
  if (initialized_) return static_cast<uint32_t>(kBeta * current_bps_) > throughput_bps;
  return false;
}

bool AimdRateControl::InitialTimeToReduceFurther(int64_t now_ms) const {
  // Stands in for a missing measurement with a value just under half the rate. At 300000 that is
  // 149999, below the 270000 threshold, so the early test passes without waiting for the interval.
  return initialized_ && TimeToReduceFurther(now_ms, current_bps_ / 2 - 1);
}

uint32_t AimdRateControl::Update(const RateControlInput& input, int64_t now_ms) {
  if (!initialized_) {
    // Without a start bitrate, the first measurement only starts a clock. A measurement more than
    // 5000 ms later becomes the rate, unless an overuse has initialised the controller before
    // that.
    if (first_throughput_ms_ < 0) {
      if (input.throughput_bps) first_throughput_ms_ = now_ms;
    } else if (now_ms - first_throughput_ms_ > 5000 && input.throughput_bps) {
      current_bps_ = *input.throughput_bps;
      initialized_ = true;
    }
  }
  current_bps_ = ChangeBitrate(current_bps_, input, now_ms);
  return current_bps_;
}

void AimdRateControl::ChangeState(const RateControlInput& input, int64_t now_ms) {
  switch (input.state) {
    case DelayUsageState::kNormal:
      if (rate_state_ == kHold) {
        // Growth is computed from the time since last_change_ms_, so restarting it here keeps the
        // time spent in hold from counting as growth.
        last_change_ms_ = now_ms;
        rate_state_ = kIncrease;
      }
      break;
    case DelayUsageState::kUnderuse:
      rate_state_ = kHold;
      break;
    case DelayUsageState::kOveruse:
      rate_state_ = kDecrease;
      break;
    case DelayUsageState::kHeavyOveruse:
      rate_state_ = kHardDecrease;
      break;
  }
}

uint32_t AimdRateControl::ChangeBitrate(uint32_t new_bps, const RateControlInput& input, int64_t now_ms) {
  uint32_t throughput = latest_throughput_bps_;
  if (input.throughput_bps) throughput = latest_throughput_bps_ = *input.throughput_bps;
  bool overusing = input.state == DelayUsageState::kOveruse || input.state == DelayUsageState::kHeavyOveruse;
  // Before initialisation only an overuse may change the rate; the throughput has already been
  // recorded above either way.
  if (!initialized_ && !overusing) return current_bps_;
  ChangeState(input, now_ms);
  float throughput_kbps = static_cast<float>(throughput) / 1000.0f;
  // The variance is stored divided by the average, so multiplying by the average restores it.
  // While the average is -1 the result is NaN: the increase case tests the sign first, and the
  // comparison in the decrease case is then false, which leaves -1 in place.
  float std_max = std::sqrt(var_max_kbps_ * avg_max_kbps_);
  switch (rate_state_) {
    case kHold:
      break;
    case kIncrease:
      // Throughput more than three deviations above the remembered maximum shows that the maximum
      // no longer holds, so it is forgotten and growth becomes multiplicative.
      if (avg_max_kbps_ >= 0 && throughput_kbps > avg_max_kbps_ + 3 * std_max) {
        rate_region_ = kMaxUnknown;
        avg_max_kbps_ = -1.0f;
      }
      new_bps += rate_region_ == kNearMax ? AdditiveRateIncrease(now_ms, last_change_ms_)
                                          : MultiplicativeRateIncrease(now_ms, last_change_ms_, new_bps);
      last_change_ms_ = now_ms;
      break;
    case kDecrease:
    case kHardDecrease: {
      bool hard = rate_state_ == kHardDecrease;
      double beta = hard ? kHardBeta : kBeta;
      // Resetting to -1 makes the update below start afresh from this throughput instead of
      // averaging it with a level that no longer fits.
      if (hard || throughput_kbps < avg_max_kbps_ - 3 * std_max) avg_max_kbps_ = -1.0f;
      // Has to run before the new rate is computed, because it refreshes loss_adjusted_max_kbps_.
      // With no average, no loss and 1000 kbit/s measured, overuse then gives 900000 and heavy
      // overuse 800000.
      UpdateMaxThroughputEstimate(throughput_kbps);
      new_bps = hard ? static_cast<uint32_t>(kHardBeta * throughput + 0.5)
                     : static_cast<uint32_t>(kBeta * loss_adjusted_max_kbps_ * 1000 + 0.5);
      if (new_bps > current_bps_) {
        if (rate_region_ != kMaxUnknown) new_bps = static_cast<uint32_t>(beta * loss_adjusted_max_kbps_ * 1000 + 0.5);
        // A decrease must not raise the rate, even when the average or the throughput lies well
        // above the current target.
        new_bps = std::min(new_bps, current_bps_);
      }
      rate_region_ = kNearMax;
      // current_bps_ still holds the old rate here, since Update() stores the result only after
      // this method returns. The difference is the size of the cut that
      // GetExpectedBandwidthPeriodMs() works from.
      if (initialized_ && throughput < current_bps_) last_cut_bps_ = static_cast<int32_t>(current_bps_ - new_bps);
      initialized_ = true;
      // Holding means the next normal signal passes through ChangeState() and restarts the growth
      // clock.
      rate_state_ = kHold;
      last_change_ms_ = last_cut_ms_ = now_ms;
      break;
    }
  }
  return ClampBitrate(new_bps, throughput);
}

uint32_t AimdRateControl::ClampBitrate(uint32_t new_bps, uint32_t throughput_bps) const {
  // Keeps growth from running away from what is being delivered, without forcing a cut. With a
  // throughput of 1000000 the limit is 1510000, so at a current rate of 1600000 and no loss a
  // request for 2000000 becomes 1600000.
  uint32_t limit = static_cast<uint32_t>(1.5 * throughput_bps) + 10000;
  if (new_bps > limit && static_cast<float>(new_bps) > static_cast<float>(current_bps_) /
                                                            std::max(0.5f, 1.0f - latest_loss_)) {
    new_bps = std::max(current_bps_, limit);
  }
  new_bps = std::max(new_bps, min_configured_bps_);
  // Applied last, so the maximum wins if the configured minimum is larger.
  return std::min(new_bps, max_configured_bps_);
}

// Adds about one average packet per response time, in bit/s per second, assuming 30 frames a
// second and packets of up to 1200 bytes. At 300000 bit/s and 200 ms RTT, a frame is 10000 bits in
// 2 packets of 5000, and 5000 bits per 600 ms gives 8333. The floor of 4000 also keeps the result
// usable as a divisor.
int32_t AimdRateControl::GetNearMaxIncreaseRateBps() const {
  float bits_per_frame = static_cast<float>(current_bps_) / 30.0f;
  float packets_per_frame = std::ceil(bits_per_frame / (8.0f * 1200.0f));
  float avg_packet_bits = bits_per_frame / packets_per_frame;
  float response_ms = static_cast<float>(2 * rtt_ms_ + 200);
  return static_cast<int32_t>(std::max(4000.0f, avg_packet_bits * 1000.0f / response_ms));
}

uint32_t AimdRateControl::AdditiveRateIncrease(int64_t now_ms, int64_t last_ms) const {
  return static_cast<uint32_t>(GetNearMaxIncreaseRateBps() * (now_ms - last_ms) / 1000);
}

uint32_t AimdRateControl::MultiplicativeRateIncrease(int64_t now_ms, int64_t last_ms, uint32_t current_bps) const {
  double alpha = 1.08;
  // With no earlier change the full 8 percent applies; otherwise elapsed time counts for at most
  // one second. At 1000000 a full second adds about 80000, and the smallest step is 5000.
  if (last_ms > -1) {
    int64_t since = std::min<int64_t>(now_ms - last_ms, 1000);
    alpha = std::pow(alpha, static_cast<double>(since) / 1000.0);
  }
  return static_cast<uint32_t>(std::max(5000.0, current_bps * (alpha - 1.0)));
}

void AimdRateControl::UpdateMaxThroughputEstimate(float throughput_kbps) {
  const float alpha = 0.05f;
  // The first value is taken as it is, later ones weigh 5 percent: 1000 followed by 800 gives 990.
  // With a smoothed loss of 0.1 the loss-adjusted value is then 1100.
  avg_max_kbps_ = avg_max_kbps_ == -1.0f ? throughput_kbps : (1 - alpha) * avg_max_kbps_ + alpha * throughput_kbps;
  loss_adjusted_max_kbps_ = avg_max_kbps_ / std::max(0.5f, 1.0f - smoothed_loss_);
  float norm = std::max(avg_max_kbps_, 1.0f);
  var_max_kbps_ = (1 - alpha) * var_max_kbps_ +
                  alpha * (avg_max_kbps_ - throughput_kbps) * (avg_max_kbps_ - throughput_kbps) / norm;
  var_max_kbps_ = std::clamp(var_max_kbps_, 0.4f, 2.5f);
}

int32_t AimdRateControl::GetExpectedBandwidthPeriodMs() const {
  if (!last_cut_bps_) return 3000;
  // Time needed to regain the last cut by additive growth: a cut of 100000 at 8333 bit/s per
  // second takes about 12000 ms. The result is kept within 2 to 50 seconds.
  int64_t period = 1000LL * *last_cut_bps_ / GetNearMaxIncreaseRateBps();
  return static_cast<int32_t>(std::clamp<int64_t>(period, 2000, 50000));
}

}  // namespace kelto
