/*
 * Keeps two three-bit histories, one of congestion and one of random loss, with the newest verdict
 * in bit 0. The timed Update maintains the lowest delay and jitter as baselines and passes samples
 * to the other Update, which judges the excess over them together with loss and bursts. The query
 * methods only read the histories, so their answers change only with a new sample.
 */
#include "engine/kut/network/loss_differentiation_algorithm.h"

#include <algorithm>
#include <cmath>

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/network/rtt_stats.h"

namespace kelto::kut {

void LossDifferentiationAlgorithm::Update(Time now, const ConnectionStats& stats, const RttStats& rtt) {
  // The first call only starts the clock, so the first sample comes more than a second later.
  if (!last_update_.IsInitialized()) last_update_ = now;
  float smoothed_ms = static_cast<float>(rtt.smoothed_rtt().ToMicroseconds()) / 1000;
  if (stats.rtt_jitter.mean.has_value() && stats.sent_loss_ratio.has_value() && stats.burst_loss_ratio.has_value() &&
      now - last_update_ > Time::Delta::FromSeconds(1)) {
    last_update_ = now;
    int64_t stable = stable_since_.IsInitialized() ? (now - stable_since_).ToMicroseconds() / 1000000 : 0;
    float recent_min_ms = static_cast<float>(rtt.recent_min_rtt().ToMicroseconds()) / 1000;
    float jitter = static_cast<float>(stats.rtt_jitter.mean.value());
    // Drops the old baseline when the path itself seems to have become slower; otherwise its extra
    // delay would keep counting as congestion. With a minimum of 40 ms, a recent minimum of 130 ms
    // resets it after 2 stable seconds; 9 stable seconds do so at any delay.
    if ((recent_min_ms > min_rtt_ms_ + 80 && stable >= 2) || stable >= 9) {
      KUT_LOG(0) << "Seems delay changed, Reset Min rtt from " << min_rtt_ms_ << ", to " << smoothed_ms << ", accum "
                 << jitter << ", stable time " << stable << ", local min " << recent_min_ms;
      stable_since_ = Time();
      min_jitter_ms_ = jitter;
      jitter_divergence_ = -1;
      min_rtt_ms_ = smoothed_ms;
    }
    NetStats net;
    net.loss = stats.sent_loss_ratio.value();
    net.burst_loss = stats.burst_loss_ratio.value();
    net.rtt_ms = smoothed_ms;
    net.jitter_ms = jitter;
    net.frequent_burst_count = static_cast<int32_t>(stats.frequent_burst_count);
    net.packets = stats.link_packet_count;
    net.bitrate_kbps = static_cast<int32_t>(std::max(stats.sent_rate, stats.sent_frame_rate).ToKBitsPerSecond());
    net.policing = stats.policing_detected;
    Update(net);
  } else if (min_rtt_ms_ < 0 || min_rtt_ms_ > smoothed_ms) {
    min_rtt_ms_ = smoothed_ms;
  }
  // Stable means a deviation of at most 4% of the smoothed RTT, but never less than 5 ms: 100 ms
  // allows 5, 200 ms allows 8.
  Time::Delta threshold = std::max(Time::Delta::FromMilliseconds(5),
                                   Time::Delta(std::llround(0.04 * static_cast<double>(rtt.smoothed_rtt().ToMicroseconds()))));
  if (rtt.mean_deviation() > threshold) {
    stable_since_ = Time();
  } else if (!stable_since_.IsInitialized()) {
    stable_since_ = now;
  }
}

void LossDifferentiationAlgorithm::Update(const NetStats& s) {
  // Both baselines are lowered before the differences are taken, so dj and dr cannot be negative.
  if (min_rtt_ms_ < 0 || min_rtt_ms_ > s.rtt_ms) min_rtt_ms_ = s.rtt_ms;
  if (min_jitter_ms_ > s.jitter_ms) min_jitter_ms_ = s.jitter_ms;
  float dj = s.jitter_ms - min_jitter_ms_;
  jitter_divergence_ = dj;
  float dr = s.rtt_ms - min_rtt_ms_;
  if (!enabled_) return;
  // At 150 kbps, 40 packets count as low traffic but 70 do not.
  bool low_traffic = (s.bitrate_kbps < 200 || s.packets < 30) && (s.packets < 60 || s.bitrate_kbps < 100);
  // Needs the values of the previous sample, so it must come before they are overwritten below.
  bool boost = s.loss > previous_loss_ + 0.6f && s.loss > smoothed_loss_ + 0.5f;
  float share = s.loss > 0 && s.burst_loss > 0.01f ? s.burst_loss / s.loss : 0;
  float l = s.loss;
  int32_t c = s.frequent_burst_count;
  bool guess = false;
  // Each loss band has its own limits. A loss of 0.2 with a burst share of 0.3, two bursts and 30
  // ms of extra delay and jitter gives a guess of congestion.
  if (l > 0.05f && l < 0.1f) {
    guess = c < 3 && share > 0.25f && dj > 20 && dr > 20;
  } else if (l >= 0.1f && l < 0.65f) {
    bool g = dj > 20 && dr > 20 && c <= 3 && (share > 0.25f || (share >= 0.2f && dj > 400 && dr > 400));
    guess = (share > 0.75f && c <= 3 && l >= 0.2f) || g;
  } else if (l >= 0.7f) {
    bool g = dj > 20 && dr > 20 && ((c <= 2 && share > 0.34f) || (c < 4 && share > 0.5f));
    guess = (share > 0.8f && c < 4) || g;
  }
  previous_loss_ = l;
  // Rises faster than it falls: from 0.4, a sample of 0.8 gives 0.55 and a sample of 0 gives 0.35.
  smoothed_loss_ = l >= smoothed_loss_ ? (3 * l + 5 * smoothed_loss_) / 8 : (l + 7 * smoothed_loss_) / 8;
  // Low traffic mutes only the guess; the other three signs count regardless.
  bool congest = (guess && !low_traffic) || boost || s.policing || smoothed_loss_ >= 0.8f;
  // Read before the shift below, so it is the verdict of the previous sample.
  bool newest_random = (random_history_ & 1) != 0;
  bool candidate = dj <= 50 && dr <= 50;
  if (!candidate) {
    candidate = (c >= 7 && dj < 150) || (c >= 12 && share < 0.125f && dj < 200) ||
                (newest_random && share < 0.2f && c >= 10 && dj < 250) || (c >= 7 && share < 0.25f && newest_random) ||
                (c >= 5 && share < 0.25f && Count(random_history_) >= 2 && newest_random);
  }
  bool random = !congest && candidate && l > 0;
  // The mask keeps three verdicts: 101 followed by a congestion verdict becomes 011.
  congestion_history_ = static_cast<uint8_t>(((congestion_history_ << 1) | (congest ? 1 : 0)) & 7);
  random_history_ = static_cast<uint8_t>(((random_history_ << 1) | (random ? 1 : 0)) & 7);
}

bool LossDifferentiationAlgorithm::IsLikelyCongestLoss() const {
  // One sample is never both kinds, so a newest random verdict overrules even two older congestion
  // ones.
  if ((random_history_ & 1) != 0) return (congestion_history_ & 1) != 0;
  return Count(congestion_history_) >= 2 || (congestion_history_ & 1) != 0;
}

bool LossDifferentiationAlgorithm::IsLikelyRandomLoss() const {
  // Congestion in either of the last two samples rules random loss out.
  if ((congestion_history_ & 3) != 0) return false;
  return Count(random_history_) >= 2;
}

uint8_t LossDifferentiationAlgorithm::CurrentLossType() const {
  if (IsLikelyCongestLoss()) return kCongestionLoss;
  return IsLikelyRandomLoss() ? kRandomLoss : kLossUndetermined;
}

// Leans towards congestion: with both histories empty it returns kCongestionLoss, where
// CurrentLossType returns kLossUndetermined.
uint8_t LossDifferentiationAlgorithm::LatestLossType() const {
  bool newest_random = (random_history_ & 1) != 0;
  if (!IsLikelyRandomLoss()) return newest_random ? kLossUndetermined : kCongestionLoss;
  return newest_random ? kRandomLoss : kLossUndetermined;
}

}  // namespace kelto::kut
