#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <random>
#include <utility>
#include <vector>

namespace kelto::testing {

// What happened to one datagram that entered an impaired path.
enum class Fate {
  kDelivered,   // passed (possibly late or out of order)
  kDuplicated,  // passed twice
  kLoss,        // random loss (Bernoulli, or the Gilbert-Elliott good state)
  kBurstLoss,   // loss in the Gilbert-Elliott bad state
  kQueueDrop,   // tail drop: the rate limiter's queue was full
  kMtuDrop,     // larger than the path's MTU cap
  kBlackhole,   // sent inside a blackhole window
  kPredicate,   // dropped by the profile's drop predicate
};

const char* FateToString(Fate fate);

// How one direction of a path treats datagrams. Every field is off by default; times are
// microseconds since the path started.
struct ImpairmentProfile {
  // Bernoulli loss: each datagram is lost with this probability.
  double loss = 0;
  // Gilbert-Elliott bursts, used when either transition probability is non-zero: the chain moves
  // between a good and a bad state once per datagram and loses with the state's probability.
  double good_to_bad = 0;
  double bad_to_good = 0;
  double loss_in_good = 0;
  double loss_in_bad = 1;
  // One-way delay and a uniform jitter in [-jitter, +jitter]; order is kept unless reordered.
  int64_t delay_us = 0;
  int64_t jitter_us = 0;
  // A reordered datagram is held back by the extra delay so that later ones overtake it.
  double reorder = 0;
  int64_t reorder_extra_us = 10000;
  // A duplicated datagram is delivered twice at the same time.
  double duplicate = 0;
  // Token bucket of rate_bps with burst_bytes of credit; bytes waiting beyond queue_limit_bytes
  // are tail-dropped. rate_bps 0 means no limit.
  int64_t rate_bps = 0;
  size_t burst_bytes = 1500;
  size_t queue_limit_bytes = 64 * 1024;
  // Datagrams above this size are dropped; 0 means no cap.
  size_t mtu = 0;
  // Datagrams sent inside one of these [begin, end) windows are dropped.
  std::vector<std::pair<int64_t, int64_t>> blackholes_us;
  // Datagrams for which this returns true are dropped (e.g. "payload tag X", "above 1250 bytes").
  std::function<bool(const uint8_t* data, size_t size)> drop_if;
};

// The decision for one datagram: its fate and the times at which copies leave the path.
struct Verdict {
  Fate fate = Fate::kDelivered;
  std::vector<int64_t> deliver_at_us;
};

// One direction of an impaired path as a pure function of arrival time and bytes: it never reads a
// clock, so the lossy relay (wall time) and the simulated network (virtual time) share it. Seeded,
// so the same inputs give the same verdicts.
class ImpairmentModel {
 public:
  ImpairmentModel(ImpairmentProfile profile, uint64_t seed);

  Verdict Process(int64_t now_us, const uint8_t* data, size_t size);

  const ImpairmentProfile& profile() const { return profile_; }

 private:
  double Uniform();
  bool Chance(double probability);
  bool LoseByLossModel(Fate* fate);
  // Departure from the token bucket, or -1 when the queue is full.
  int64_t Shape(int64_t now_us, size_t size);

  ImpairmentProfile profile_;
  std::mt19937_64 rng_;
  bool bad_state_ = false;
  int64_t last_in_order_us_ = 0;
  double tokens_ = 0;
  int64_t tokens_time_us_ = -1;
  std::deque<std::pair<int64_t, size_t>> queued_;  // departure time, size
  size_t queued_bytes_ = 0;
};

}  // namespace kelto::testing
