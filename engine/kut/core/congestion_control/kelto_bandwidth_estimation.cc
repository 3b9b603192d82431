/*
 * Turns RTT samples and packet reports into one send rate in kbps. SetCurrentRtt and SetPacketStat
 * gather statistics in bc_ and may flag an update; TimeToUpdateUserBwEst reports that flag, and
 * CheckUserBandwidth consumes the statistics, moves bwe and publishes it as target, which
 * GetNetworkParameters hands out. A check first adjusts the rate, then starts or smooths a hold,
 * re-bases stale minimums, applies the limits and publishes, and later steps rely on that order.
 * aggressive_level_ selects the thresholds, and levels of 4 and above use no hold.
 */
#include "engine/kut/core/congestion_control/kelto_bandwidth_estimation.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "engine/kut/base/kut_logging.h"

namespace kelto::kut {
namespace {

constexpr int32_t kMinLocalRtt = 15;
constexpr int32_t kMaxLocalRtt = 800;
constexpr int32_t kDefaultMaxKbps = 800;
constexpr uint32_t kLowestBwe = 49;
constexpr int64_t kLimitedClearMs = 2001;
constexpr int64_t kHoldCountResetMs = 60000;

int32_t ClampLocalRtt(int32_t rtt) { return std::clamp(rtt, kMinLocalRtt, kMaxLocalRtt); }

}  // namespace

// Several values mean "not set yet": smoothed_artt, onhold and hold_end at -1, and acca below
// -1000, which makes the next report seed it directly. prhold starts high so that the first hold
// counts as a repeat unless its ceiling reaches 20080.
void KeltoBandwidthEstimation::BackChannel::SoftReset() {
  rtt_sum = artt = 0;
  smoothed_artt = -1;
  rtt = rttmax = min1 = 0;
  bwe = 0;
  min_rtt = max_rtt = 0;
  last_bwsent = startup_sum = 0;
  arttmin = 0;
  startup_phase = 1;
  std::fill(std::begin(rtt_ring), std::end(rtt_ring), 0);
  rtt_ring_count = rtt_ring_index = 0;
  var = 0;
  bwsent = target = 0;
  curloss = aloss = max_loss = 0;
  acc = accbase = 0;
  acca = -10001;
  accv = 0;
  has_bwe = false;
  smoothed_bwe = 200.0;
  prhold = 20000;
  onhold = -1;
  hold_end = -1;
  holdcnt = 0;
  chold = 0;
  up = goodrtt = 0;
  accCnt = below_min_count = 0;
  idle_sum = idle_count = 0;
  rtt_updated = false;
  last_check_ms = -1;
  last_bwe_cut_ms = 0;
  last_quick_bw_up_stop_time = 0;
}

KeltoBandwidthEstimation::KeltoBandwidthEstimation(BandwidthAggressiveLevel level, int32_t min_kbps,
                                                   int32_t max_kbps, int32_t start_kbps, int64_t now_ms)
    : aggressive_level_(level),
      min_kbps_(min_kbps),
      max_kbps_(max_kbps),
      start_kbps_(start_kbps),
      limited_since_ms_(now_ms) {
  KUT_LOG(0) << "KeltoBandwidthEstimation" << ", aggressive level = " << level << ", min_kbps = " << min_kbps
             << ", max_kbps = " << max_kbps << ", start_kbps = " << start_kbps;
}

void KeltoBandwidthEstimation::SetBitrates(int32_t min_kbps, int32_t max_kbps, int32_t start_kbps) {
  min_kbps_ = min_kbps;
  max_kbps_ = max_kbps;
  if (start_kbps > 0) start_kbps_ = start_kbps;
  KUT_LOG(0) << "SetBitrates" << ", min_kbps = " << min_kbps << ", max_kbps = " << max_kbps
             << ", start_kbps = " << start_kbps;
}

int32_t KeltoBandwidthEstimation::RingMean() const {
  return bc_.rtt_ring_count > 0 ? bc_.rtt_sum / bc_.rtt_ring_count : 0;
}

void KeltoBandwidthEstimation::SetCurrentRtt(int32_t r, int64_t) {
  bc_.rtt_updated = true;
  bc_.rtt = r;
  if (bc_.min_rtt == 0) bc_.min_rtt = r;
  bc_.rttmax = std::max(bc_.rttmax, r);
  if (bc_.startup_phase >= -1) {
    bc_.max_rtt = std::max(bc_.max_rtt, r);
    bc_.min_rtt = std::min(bc_.min_rtt, r);
  }
  // Slots start at zero, so subtracting the overwritten slot keeps rtt_sum exact both while the
  // ring fills and after it wraps. artt stays 0 until the ring is full, and readers fall back to
  // RingMean until then.
  bc_.rtt_sum += r - bc_.rtt_ring[bc_.rtt_ring_index];
  bc_.rtt_ring[bc_.rtt_ring_index] = r;
  bc_.rtt_ring_count = std::min(bc_.rtt_ring_count + 1, kRingSize);
  bc_.rtt_ring_index = (bc_.rtt_ring_index + 1) % kRingSize;
  bool full = bc_.rtt_ring_count == kRingSize;
  int32_t a = bc_.artt;
  if (full) {
    a = bc_.rtt_sum / kRingSize;
    if (bc_.smoothed_artt == -1) bc_.min1 = bc_.smoothed_artt = a;
    bc_.artt = a;
    bc_.min1 = ClampLocalRtt(std::min(bc_.min1, a));
    bc_.smoothed_artt = (bc_.smoothed_artt + a) / 2;
  }
  // Truncation to an integer lets var decay fully to 0 when samples match the mean: 9 becomes 8,
  // and 1 becomes 0. The checks for var below 3 depend on this.
  bc_.var = static_cast<int32_t>(static_cast<float>(std::abs(r - a)) * 0.1f + static_cast<float>(bc_.var) * 0.9f);
  int32_t x = a < 1 ? RingMean() : a;
  bc_.arttmin = bc_.arttmin == 0 ? x : std::min(bc_.arttmin, x);
  // A spike asks for a check without waiting for a report: with a mean of 150 a sample of 601
  // qualifies, 600 does not.
  if (full && r > 4 * a && r >= 601) time_to_update_ = true;
}

void KeltoBandwidthEstimation::SetPacketStat(const PacketActStat::StatReport& report) {
  bc_.bwsent = static_cast<uint32_t>(report.bandwidth);
  int32_t jitter = report.average_uplink_jitter;
  bc_.acc = jitter;
  // Keeps accbase at or below acc, so the difference the checks use is never negative. Only
  // ResetLocalMinimalRtt or a soft reset can raise the base.
  if (jitter < bc_.accbase) bc_.accbase = jitter;
  bc_.acca = bc_.acca < -1000 ? jitter
                              : static_cast<int32_t>(0.1f * static_cast<float>(jitter) + 0.9f * static_cast<float>(bc_.acca));
  bc_.accv = static_cast<int32_t>(0.2f * static_cast<float>(std::abs(jitter - bc_.acca)) +
                                  0.8f * static_cast<float>(bc_.accv));
  KUT_LOG(0) << "SetPacketStat" << ", average_uplink_jitter = " << jitter << ", loss_rate = " << report.loss_rate
             << ", bandwidth = " << report.bandwidth << ", accumulated_indicator_send = " << bc_.acc
             << ", accumulated_indicator_base_send = " << bc_.accbase;
  bc_.curloss = report.loss_rate;
  // Rises faster than it falls: from 0 a loss of 0.16 gives 0.06, and a following clean report
  // only lowers that to 0.0525.
  bc_.aloss = bc_.curloss >= bc_.aloss ? (3 * bc_.curloss + 5 * bc_.aloss) / 8 : (7 * bc_.aloss + bc_.curloss) / 8;
  if (bc_.startup_phase >= -1) bc_.max_loss = std::max(bc_.max_loss, bc_.curloss);
  time_to_update_ = true;
}

bool KeltoBandwidthEstimation::TimeToUpdateUserBwEst(int64_t now_ms) {
  // Outside a hold, a check can also become due without a report, so that a rate well below the
  // maximum recovers sooner. High RTT or loss of 8% restarts the calm period by moving
  // last_quick_bw_up_stop_time, and so does a recent cut.
  if (bc_.onhold == -1 && bc_.last_check_ms > 0 && bc_.rtt_ring_count >= 6) {
    int32_t a = bc_.artt < 1 ? RingMean() : bc_.artt;
    bc_.arttmin = bc_.arttmin == 0 ? a : std::min(bc_.arttmin, a);
    bool low = bc_.arttmin >= 1 && bc_.rtt <= bc_.arttmin + 50;
    if ((a < 50 && bc_.rtt <= 99 && bc_.smoothed_artt >= 50 && !low) || ((a >= 50 || bc_.rtt >= 100) && !low) ||
        bc_.curloss >= 0.08) {
      bc_.last_quick_bw_up_stop_time = now_ms;
    }
    if (bc_.last_bwe_cut_ms > bc_.last_quick_bw_up_stop_time) bc_.last_quick_bw_up_stop_time = bc_.last_bwe_cut_ms;
    // Repeated holds lengthen the calm period: a holdcnt of 4 needs 20 s, 6 needs 60 s, and 8 or
    // more needs 120 s.
    int64_t calm_ms = bc_.holdcnt < 5 ? 20000 : bc_.holdcnt < 8 ? 60000 : 120000;
    int64_t since_stop = now_ms - bc_.last_quick_bw_up_stop_time;
    if (now_ms - bc_.last_check_ms >= std::max<int64_t>(140, bc_.arttmin) && bc_.rtt_updated && max_kbps_ >= 300 &&
        last_target_ > 0 && max_kbps_ - last_target_ >= 101 && since_stop >= calm_ms && bc_.aloss < 0.1) {
      time_to_update_ = true;
      KUT_LOG(0) << "TimeToUpdateUserBwEst" << "may be quick bw up, at_time = " << now_ms
                 << ", last_quick_bw_up_stop_time = " << bc_.last_quick_bw_up_stop_time << ", diff = " << since_stop;
    }
  }
  return time_to_update_;
}

// Accepts the present delay as the new baseline. With an RTT of 300, min1 becomes 320 and the acc
// difference 0, so a next check with the same inputs takes the largest increase step instead of
// cutting. SetCurrentRtt can pull min1 down again when the ring mean is lower.
void KeltoBandwidthEstimation::ResetLocalMinimalRtt() {
  bc_.accbase = bc_.acc;
  bc_.min1 = ClampLocalRtt(bc_.rtt + 20);
}

void KeltoBandwidthEstimation::GetUserInitBandwidth(int32_t start_kbps) {
  bc_.target = static_cast<uint32_t>(start_kbps);
  bc_.bwe = static_cast<uint32_t>(static_cast<float>(start_kbps) / 0.9f);
}

// Cuts bwe only when loss is high and bwsent is under half of it. At level 3 with bwe 1000, bwsent
// 300, aloss 0.45 and a difference of 100, the loss limit is 0.3 and bwe becomes 600. Above a
// difference of 400 it would drop to bwsent itself.
bool KeltoBandwidthEstimation::ChopBweForLowRecvBr() {
  double loss_threshold = 0.4;
  int32_t first_delay_limit = 300;
  int32_t second_delay_limit = 150;
  if (aggressive_level_ <= 2) {
    loss_threshold = 0.2;
  } else if (aggressive_level_ >= 4) {
    loss_threshold = 0.5;
    first_delay_limit = 800;
    second_delay_limit = 400;
  }
  int32_t d = bc_.acc - bc_.accbase;
  double loss_limit = aggressive_level_ == 3 ? (d < 60 ? 0.4 : 0.3) : loss_threshold;
  bool lossy = bc_.aloss > loss_limit || (bc_.aloss > 0.2 && d > first_delay_limit);
  if (!lossy || 2 * bc_.bwsent >= bc_.bwe) return false;
  if (!((bc_.bwe >= 301 && d > second_delay_limit) || bc_.bwsent >= 151)) return false;
  bc_.bwe = d <= 400 ? 2 * bc_.bwsent : bc_.bwsent;
  return true;
}

// hold_end starts the 60 s after which holdcnt is forgotten, so every way out of a hold must go
// through here.
void KeltoBandwidthEstimation::EndHold(int64_t now_ms) {
  bc_.onhold = -1;
  bc_.hold_end = now_ms;
}

// Falls twice as fast as it rises: 1000 towards 600 gives 920, and 920 towards 1000 gives 928.
void KeltoBandwidthEstimation::SmoothTowards(uint32_t bwe) {
  double value = static_cast<double>(bwe);
  bc_.smoothed_bwe = bc_.smoothed_bwe <= value ? 0.9 * bc_.smoothed_bwe + 0.1 * value
                                               : 0.8 * bc_.smoothed_bwe + 0.2 * value;
}

void KeltoBandwidthEstimation::CheckUserBandwidth(int64_t now_ms) {
  const bool level4 = aggressive_level_ >= 4;
  const bool mild = aggressive_level_ <= 2;
  const bool loose_hold = aggressive_level_ <= 1;
  int32_t max_eff = max_kbps_ == 0 ? kDefaultMaxKbps : max_kbps_;
  // A minimum above the maximum is ignored, so applying the minimum last can never publish more
  // than max_eff.
  int32_t min_eff = min_kbps_ >= 1 && min_kbps_ <= max_eff ? min_kbps_ : 0;
  bool settled = bc_.has_bwe && !level4;
  const uint32_t pre = bc_.bwe;
  // Snapshot taken before any re-basing: the rate and startup steps compare against m, while the
  // counter and hold steps read the possibly changed min1.
  const int32_t m = bc_.min1;
  bool cut = false;
  bool acc_high = false;
  bool hard_cut = false;
  KUT_LOG(0) << "CheckUserBandwidth" << ", pre = " << pre << ", target = " << bc_.target << ", rttmax = " << bc_.rttmax
             << ", rtt = " << bc_.rtt << ", artt = " << bc_.artt << ", bwsent = " << bc_.bwsent
             << ", acc = " << bc_.acc << ", accbase = " << bc_.accbase << ", diff = " << bc_.acc - bc_.accbase
             << ", min1 = " << bc_.min1 << ", aloss = " << bc_.aloss << ", curloss = " << bc_.curloss
             << ", arttmin = " << bc_.arttmin << ", at_time = " << now_ms << ", no_sufficient_bw = " << no_sufficient_bw_;

  if (bc_.startup_phase == 1) {
    bc_.startup_phase = 0;
    bc_.startup_sum = static_cast<uint32_t>(static_cast<float>(bc_.bwsent) * 0.15f);
    bc_.last_bwsent = bc_.bwsent;
    GetUserInitBandwidth(start_kbps_);
  } else {
    int32_t d = bc_.acc - bc_.accbase;
    int32_t increase_limit = level4 || !settled ? m + 110 : m + 90;
    // Growth needs both a low RTT and a small acc difference. At bwe 640 the steps are 25, 14 and
    // 11 kbps; from a difference of 70 the rate stays and acc_high is set.
    if (bc_.rtt < increase_limit) {
      if (d < 30) {
        bc_.bwe += bc_.bwe / 64 + 15;
      } else if (d < 50) {
        bc_.bwe += bc_.bwe / 128 + 9;
      } else if (d < 70) {
        bc_.bwe += bc_.bwe / 128 + 6;
      } else {
        acc_high = true;
      }
    } else {
      int32_t a = bc_.artt;
      // With m at 100, an average above 400 is severe and one above 280 is moderate. Moderate acts
      // only while the average exceeds its smoothed value, that is, while delay is still growing.
      bool severe = (a > 250 && a > 3 * m + 240) || (a > 400 && a > m + 280);
      bool moderate = !severe && ((a > 200 && a > m + 180) || (a > 150 && a > 2 * m + 160));
      if (severe) {
        if (d > 200) {
          if (bc_.bwe > bc_.bwsent) {
            bc_.bwe = bc_.bwsent;
            hard_cut = true;
          } else {
            bc_.bwe -= bc_.bwe / 16;
          }
        } else if (d > 150) {
          bc_.bwe -= bc_.bwe / 32;
        } else if (d > 100) {
          bc_.bwe -= bc_.bwe / 64;
        }
        bc_.last_bwe_cut_ms = now_ms;
        // Marks delay evidence, not a changed rate: with a difference of 100 or less bwe is
        // untouched, yet the flag and cut time are set.
        cut = true;
      } else if (moderate && bc_.smoothed_artt < a) {
        if (d > 250) {
          if (bc_.bwe > bc_.bwsent) {
            bc_.bwe = bc_.bwsent;
            hard_cut = true;
          }
        } else if (d > 200) {
          bc_.bwe -= bc_.bwe / 64;
        } else if (d > 100) {
          bc_.bwe -= bc_.bwe / 128;
        }
        bc_.last_bwe_cut_ms = now_ms;
        cut = true;
      }
    }

    // Second look for checks that left bwe alone, using the peak since the last check and the
    // average. Only a settled estimate is lowered: 640 goes to 600 or 620.
    if (bc_.has_bwe && bc_.rtt_updated && bc_.bwe == pre) {
      if ((bc_.rttmax > m + 140 && bc_.smoothed_artt < bc_.artt) || bc_.artt > m + 120) {
        cut = true;
        if (settled) {
          int32_t diff = bc_.acc - bc_.accbase;
          if (diff > 150) {
            bc_.bwe = pre - pre / 16;
          } else if (diff > 80) {
            bc_.bwe = pre - pre / 32;
          }
          bc_.last_bwe_cut_ms = now_ms;
        }
      }
    }

    if (bc_.has_bwe && bc_.rtt_updated) {
      bool quiet = bc_.var < 3;
      bool near = bc_.var < 3 || bc_.artt < m + 45;
      bool hold_active = bc_.onhold != -1;
      // High delay with almost no variation is taken as the path's new base rather than a passing
      // queue, so the minimum is moved up. Levels from 3 add more cases and may end the hold too.
      bool reset = cut && quiet;
      if (!mild) {
        reset = reset || (acc_high && quiet) || (acc_high && bc_.accCnt > 2 && bc_.artt < m + 50) ||
                (near && hold_active && bc_.chold <= bc_.bwe) || (near && bc_.var <= 1 && bc_.artt > m + 90);
      }
      if (reset) {
        ResetLocalMinimalRtt();
        if (hold_active && !mild) EndHold(now_ms);
      }
    }

    // Startup advances only when bwsent changes. The weights 0.15, 0.25 and 0.6 add up to one, so
    // reports of 200, 300 and 400 give 30 + 75 + 240 = 345. A very large RTT rise at the second
    // report gives that report the remaining 0.6 as well and ends startup early.
    if (bc_.bwsent != bc_.last_bwsent && bc_.startup_phase >= -1) {
      int32_t phase = bc_.startup_phase;
      bc_.startup_phase -= 1;
      bc_.last_bwsent = bc_.bwsent;
      bool quiet_rtt = bc_.artt >= 1 && bc_.artt < 100 && bc_.artt < m + 20 && bc_.rttmax < m + 40;
      bool far_above = (bc_.arttmin > 0 && bc_.max_rtt > bc_.arttmin + 400) ||
                       (bc_.min_rtt > 0 && bc_.max_rtt > bc_.min_rtt + 500);
      bool jump = false;
      if (phase == 0) {
        bc_.startup_sum = static_cast<uint32_t>(static_cast<float>(bc_.startup_sum) + 0.25f * bc_.bwsent);
        if (far_above && bc_.max_rtt > 500 && !quiet_rtt) {
          bc_.startup_sum = static_cast<uint32_t>(static_cast<float>(bc_.startup_sum) + 0.6f * bc_.bwsent);
          bc_.bwe = bc_.startup_sum;
          bc_.startup_phase = -3;
          jump = true;
        }
      } else if (phase == -1) {
        bc_.startup_sum = static_cast<uint32_t>(static_cast<float>(bc_.startup_sum) + 0.6f * bc_.bwsent);
        bc_.max_loss = std::max(bc_.max_loss, bc_.aloss);
        bool grew = (bc_.arttmin > 0 && bc_.max_rtt > bc_.arttmin + 250) ||
                    (bc_.min_rtt > 0 && bc_.max_rtt > bc_.min_rtt + 350);
        bool lossy = bc_.max_loss > 0.4 || bc_.aloss > 0.25;
        if (!quiet_rtt && (far_above || (grew && lossy))) {
          uint32_t s = bc_.startup_sum;
          // Scales the sum up for the share that was lost, unless loss was heavy: 345 with aloss
          // 0.1 becomes 383, then 425 after the division by 0.9.
          if (1 - bc_.aloss > 0.2 && bc_.max_loss < 0.3) s = static_cast<uint32_t>(s / (1 - bc_.aloss));
          s = static_cast<uint32_t>(s / 0.9);
          bc_.bwe = s;
          jump = true;
        }
      }
      if (jump) {
        bc_.has_bwe = true;
        bc_.smoothed_bwe = bc_.bwe;
        bc_.last_bwe_cut_ms = now_ms;
        settled = true;
      }
    }

    // The achieved rate serves as a floor, but a settled estimate that was just cut is not lifted
    // back by it.
    if ((level4 || !bc_.has_bwe || bc_.bwe > pre) && bc_.bwe < bc_.bwsent) bc_.bwe = bc_.bwsent;

    if (ChopBweForLowRecvBr()) bc_.last_bwe_cut_ms = now_ms;
    // Without new RTT samples there is no delay evidence, so after five such checks in a row the
    // average sent rate bounds the estimate: an average of 200 against bwe 1000 gives 400. One
    // fresh sample restarts the count.
    if (!bc_.rtt_updated) {
      bc_.idle_sum += bc_.bwsent;
      bc_.idle_count += 1;
      if (bc_.idle_count > 4) {
        uint32_t average = bc_.idle_sum / bc_.idle_count;
        if (average > 80 && 2.0 * average < 0.9 * bc_.bwe - 20) {
          bc_.bwe = 2 * average;
          bc_.last_bwe_cut_ms = now_ms;
          bc_.idle_sum = bc_.idle_count = 0;
        }
      }
    } else {
      bc_.idle_sum = bc_.idle_count = 0;
    }
    if (bc_.bwe <= kLowestBwe) bc_.bwe = kLowestBwe;
  }

  // Hold start and smoothing.
  if (!level4) {
    // Any net decrease in this check starts a hold at the smoothed rate. If the ceiling is not at
    // least 80 above the previous one, the cut counts as a repeat: holdcnt grows, which lengthens
    // the hold, and the ceiling may not exceed the earlier one.
    if (bc_.bwe < pre) {
      bc_.has_bwe = true;
      SmoothTowards(bc_.bwe);
      int64_t ceiling = static_cast<int64_t>(bc_.smoothed_bwe);
      bc_.chold = ceiling <= 0 ? static_cast<uint32_t>(max_kbps_) : static_cast<uint32_t>(ceiling);
      bc_.onhold = now_ms;
      if (bc_.chold < bc_.prhold + 80) {
        bc_.holdcnt += 1;
        bc_.chold = std::min(bc_.chold, bc_.prhold);
      }
      bc_.prhold = bc_.chold;
      bc_.up = 0;
      bc_.goodrtt = 0;
    } else {
      if (bc_.has_bwe) {
        SmoothTowards(bc_.bwe);
      } else {
        bc_.smoothed_bwe = bc_.bwe;
        if (bc_.onhold != -1) EndHold(now_ms);
      }
      bc_.up = bc_.bwe == pre ? 0 : bc_.up + 1;
    }
  } else if (bc_.bwe < pre) {
    bc_.has_bwe = true;
  }

  // Counters.
  bc_.accCnt = acc_high ? bc_.accCnt + 1 : 0;
  // An estimate stuck under the configured minimum suggests an outdated baseline. Near-minimum
  // delay re-bases at once, steady delay after four checks, and anything else after thirty.
  if (static_cast<int64_t>(bc_.bwe) < min_eff) {
    bc_.below_min_count += 1;
    if (bc_.artt < bc_.min1 + 60 || !bc_.has_bwe) {
      ResetLocalMinimalRtt();
    } else if (bc_.below_min_count >= 4 && bc_.rtt_updated && bc_.var <= 4) {
      if (bc_.var < 2 && bc_.onhold != -1) EndHold(now_ms);
      ResetLocalMinimalRtt();
    } else if (bc_.below_min_count >= 30) {
      ResetLocalMinimalRtt();
    }
  } else {
    bc_.below_min_count = 0;
  }
  if (bc_.accCnt > 20 && bc_.rttmax > 0 && bc_.artt > 0) ResetLocalMinimalRtt();
  // Cleared each time so that rttmax is the peak since the last check; the re-basing above must
  // read it first.
  bc_.rttmax = 0;
  bc_.bwe = std::min(bc_.bwe, static_cast<uint32_t>(max_eff));

  // Hold enforcement.
  int32_t d = bc_.acc - bc_.accbase;
  if (!level4) {
    int32_t mp = bc_.min1;
    int32_t v = 0;
    bool calm = false;
    if (loose_hold) {
      v = bc_.var;
      int32_t wide = bc_.curloss >= 0.08 ? 2 : 8;
      int32_t narrow = bc_.curloss >= 0.08 ? 2 : 5;
      calm = (v <= wide && d < 10) ||
             (v <= narrow && (bc_.artt < 20 || (bc_.artt < 50 && d <= 70) || (bc_.artt < 90 && d <= 36)));
    } else {
      // Here var is judged as a percentage of the average, so 8 at an average of 100 is 8%; the
      // loose levels use var directly. Values that are neither calm nor above 10 leave goodrtt as
      // it is.
      v = bc_.artt == 0 ? 0 : bc_.var * 100 / bc_.artt;
      calm = (v <= 20 && d < 30) ||
             (v <= 10 && (bc_.artt < mp + 30 || (bc_.artt < mp + 50 && d <= 80) || (bc_.artt < mp + 80 && d <= 50)));
    }
    if (calm) {
      bc_.goodrtt += 1;
    } else if (v > 10) {
      bc_.goodrtt = 0;
    }
    if (bc_.onhold == -1) {
      if (bc_.hold_end > 0 && now_ms - bc_.hold_end > kHoldCountResetMs) bc_.holdcnt = 0;
    } else {
      // A holdcnt of 3 holds for up to 60 s at the loose levels and 30 s otherwise. A holdcnt of 0
      // gives a limit of 0, so the hold ends in the check that began it.
      int64_t limit = loose_hold ? std::min<int64_t>(bc_.holdcnt * 20000LL, 150000)
                                 : std::min<int64_t>(bc_.holdcnt * 10000LL, 40000);
      bool calm_enough = loose_hold ? (bc_.up >= 10 && bc_.goodrtt >= 8) || bc_.goodrtt >= 25
                                    : (bc_.up >= 5 && bc_.goodrtt >= 4) || bc_.goodrtt >= 10;
      if (now_ms - bc_.onhold >= limit || calm_enough) {
        EndHold(now_ms);
      } else {
        bc_.bwe = std::min(bc_.bwe, bc_.chold);
      }
    }
  }
  KUT_LOG(0) << "CheckUserBandwidth" << ", onhold = " << bc_.onhold << ", chold = " << bc_.chold
             << ", prhold = " << bc_.prhold << ", holdcnt = " << bc_.holdcnt << ", goodrtt = " << bc_.goodrtt
             << ", up = " << bc_.up << ", var = " << bc_.var << ", loss = " << bc_.curloss << ", bwe = " << bc_.bwe
             << ", diff = " << d << ", accCnt = " << bc_.accCnt << ", acca = " << bc_.acca << ", accv = " << bc_.accv;

  // Publication.
  if (static_cast<int64_t>(bc_.bwe) < min_eff) bc_.bwe = static_cast<uint32_t>(min_eff);
  bc_.target = bc_.bwe;
  last_target_ = static_cast<int32_t>(bc_.bwe);
  // Marks the inputs as used; the next check reads rtt_updated to tell whether any sample arrived
  // in between.
  bc_.rtt_updated = false;
  bc_.last_check_ms = now_ms;
  time_to_update_ = false;
  if (bc_.has_bwe) {
    // Each limited check restarts the timer, so the flag clears only after 2001 ms without one.
    // With a maximum of 1000, 899 counts as limited and 900 does not.
    if (hard_cut || bc_.bwe < 0.9 * max_eff) {
      no_sufficient_bw_ = true;
      limited_since_ms_ = now_ms;
    } else if (no_sufficient_bw_ && now_ms - limited_since_ms_ >= kLimitedClearMs) {
      no_sufficient_bw_ = false;
      limited_since_ms_ = now_ms;
    }
  }
}

// Before the first target the configured start rate is reported; if that is below 1 too, the
// output is left untouched.
bool KeltoBandwidthEstimation::GetNetworkParameters(int64_t* target_kbps) const {
  if (bc_.target != 0) {
    *target_kbps = bc_.target;
    return true;
  }
  if (start_kbps_ >= 1) {
    *target_kbps = start_kbps_;
    return true;
  }
  return false;
}

// MaxBw2MaxSendBr undoes this for the same flag and extra: 500 with the flag and 30 extra gives
// 580, and 580 gives 500 again. The inverse stops at 0.
int32_t KeltoBandwidthEstimation::MaxSendBr2MaxBw(int32_t send_br, int32_t fallback, bool flag, int32_t extra) {
  return (send_br != 0 ? send_br : fallback) + (flag ? 50 : 0) + extra;
}

int32_t KeltoBandwidthEstimation::MaxBw2MaxSendBr(int32_t bw, bool flag, int32_t extra) {
  int32_t result = bw - extra - (flag ? 50 : 0);
  return result <= 0 ? 0 : result;
}

int32_t KeltoBandwidthEstimation::GetResetThresholdBw(int32_t bw, int32_t max) {
  return bw >= 1 && bw <= max ? bw : 0;
}

}  // namespace kelto::kut
