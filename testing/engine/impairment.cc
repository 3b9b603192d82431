/*
 * Decides what happens to each datagram on one direction of a path, from its arrival time, its
 * bytes and a seeded generator. Process runs the drop checks in a fixed order and returns at the
 * first hit; survivors pass the rate limiter, then delay, jitter, reordering and duplication. Loss
 * state, token bucket, queue and in-order floor carry over between calls, so the order of calls
 * shapes the verdicts.
 */
#include "testing/engine/impairment.h"

#include <algorithm>

namespace kelto::testing {

const char* FateToString(Fate fate) {
  switch (fate) {
    case Fate::kDelivered:
      return "delivered";
    case Fate::kDuplicated:
      return "duplicated";
    case Fate::kLoss:
      return "loss";
    case Fate::kBurstLoss:
      return "burst loss";
    case Fate::kQueueDrop:
      return "queue drop";
    case Fate::kMtuDrop:
      return "mtu drop";
    case Fate::kBlackhole:
      return "blackhole";
    case Fate::kPredicate:
      return "predicate";
  }
  return "unknown";
}

ImpairmentModel::ImpairmentModel(ImpairmentProfile profile, uint64_t seed)
    : profile_(std::move(profile)), rng_(seed) {}

double ImpairmentModel::Uniform() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }

// A probability of zero returns before the draw, so an impairment left off does not shift the
// random sequence the others see.
bool ImpairmentModel::Chance(double probability) { return probability > 0 && Uniform() < probability; }

bool ImpairmentModel::LoseByLossModel(Fate* fate) {
  if (profile_.good_to_bad > 0 || profile_.bad_to_good > 0) {
    // The chain moves before the loss draw, so the datagram that enters the bad state already
    // faces loss_in_bad.
    bad_state_ = bad_state_ ? !Chance(profile_.bad_to_good) : Chance(profile_.good_to_bad);
    *fate = bad_state_ ? Fate::kBurstLoss : Fate::kLoss;
    return Chance(bad_state_ ? profile_.loss_in_bad : profile_.loss_in_good);
  }
  *fate = Fate::kLoss;
  return Chance(profile_.loss);
}

int64_t ImpairmentModel::Shape(int64_t now_us, size_t size) {
  while (!queued_.empty() && queued_.front().first <= now_us) {
    queued_bytes_ -= queued_.front().second;
    queued_.pop_front();
  }
  if (queued_bytes_ + size > profile_.queue_limit_bytes) return -1;
  const double bytes_per_us = static_cast<double>(profile_.rate_bps) / 8e6;
  if (tokens_time_us_ < 0) {
    tokens_time_us_ = now_us;
    tokens_ = static_cast<double>(profile_.burst_bytes);
  }
  int64_t depart = std::max(now_us, tokens_time_us_);
  double tokens = std::min(static_cast<double>(profile_.burst_bytes),
                           tokens_ + static_cast<double>(depart - tokens_time_us_) * bytes_per_us);
  if (tokens < static_cast<double>(size)) {
    // Waits for the missing tokens, rounded up to whole microseconds: at 8,000,000 bps (1 byte per
    // microsecond) with 500 tokens left, 1500 bytes leave 1000 later.
    depart += static_cast<int64_t>((static_cast<double>(size) - tokens) / bytes_per_us + 0.999);
    tokens = static_cast<double>(size);
  }
  tokens_ = tokens - static_cast<double>(size);
  // This may lie in the future; the next datagram then starts from it, which keeps departures in
  // order and the queue sorted.
  tokens_time_us_ = depart;
  queued_.emplace_back(depart, size);
  queued_bytes_ += size;
  return depart;
}

Verdict ImpairmentModel::Process(int64_t now_us, const uint8_t* data, size_t size) {
  Verdict verdict;
  for (const auto& window : profile_.blackholes_us) {
    if (now_us >= window.first && now_us < window.second) {
      verdict.fate = Fate::kBlackhole;
      return verdict;
    }
  }
  if (profile_.mtu > 0 && size > profile_.mtu) {
    verdict.fate = Fate::kMtuDrop;
    return verdict;
  }
  if (profile_.drop_if && profile_.drop_if(data, size)) {
    verdict.fate = Fate::kPredicate;
    return verdict;
  }
  Fate loss_fate = Fate::kLoss;
  if (LoseByLossModel(&loss_fate)) {
    verdict.fate = loss_fate;
    return verdict;
  }
  int64_t depart = now_us;
  if (profile_.rate_bps > 0) {
    depart = Shape(now_us, size);
    if (depart < 0) {
      verdict.fate = Fate::kQueueDrop;
      return verdict;
    }
  }
  int64_t deliver = depart + profile_.delay_us;
  if (profile_.jitter_us > 0) {
    // The range includes both ends: a jitter of 2 scales the draw to 0..4, then shifts it to
    // -2..2.
    deliver += static_cast<int64_t>(Uniform() * static_cast<double>(2 * profile_.jitter_us + 1)) - profile_.jitter_us;
  }
  if (Chance(profile_.reorder)) {
    // Held back without moving the in-order floor, so the datagrams behind it overtake it.
    deliver = std::max(deliver, last_in_order_us_) + profile_.reorder_extra_us;
  } else {
    deliver = std::max(deliver, last_in_order_us_);
    last_in_order_us_ = deliver;
  }
  verdict.deliver_at_us.push_back(deliver);
  if (Chance(profile_.duplicate)) {
    verdict.fate = Fate::kDuplicated;
    verdict.deliver_at_us.push_back(deliver);
  }
  return verdict;
}

}  // namespace kelto::testing
