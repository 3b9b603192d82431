/*
 * Turns acknowledgements into a maximum bandwidth and a minimum RTT, and derives the pacing rate
 * and congestion window from their product. Each congestion event runs in a fixed order: losses,
 * then acks, go to the sampler; the round counter, model and recovery state follow; then the mode
 * may change, and rates and windows come last so that they use the new gains. OnPacketSent must
 * have recorded a packet before its ack arrives, as round ends are marked with the last sent
 * number. A separate detector can replace the bandwidth maximum when weak samples and a swollen
 * RTT persist.
 */
#include "engine/kut/core/congestion_control/bbr_sender.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "engine/kut/base/counter_record.h"
#include "engine/kut/base/kut_logging.h"
#include "engine/kut/crypto/random.h"
#include "engine/kut/network/connection_stats.h"
#include "engine/kut/network/packet_streams.h"
#include "engine/kut/network/rtt_stats.h"

namespace kelto::kut {
namespace {

constexpr uint32_t kSegmentBytes = 1460;
constexpr uint32_t kMaxPacketBytes = 1452;
constexpr uint32_t kSmallMinWindow = 2 * kSegmentBytes;
constexpr uint32_t kLargeMinWindow = 4 * kSegmentBytes;
constexpr int kGainCycleLength = 8;
// One phase sends above the estimate to look for more bandwidth, the next sends below it to drain
// the queue this built, and six hold steady. The eight gains average 1.
constexpr float kPacingGain[kGainCycleLength] = {1.25f, 0.75f, 1, 1, 1, 1, 1, 1};
constexpr float kLimitedProbeGain = 1.1f;
constexpr float kLimitedDrainGain = 0.9f;
constexpr float kHighGain = 2.885f;
// The reciprocal of kHighGain (1 / 2.885), so DRAIN paces as far below the estimate as STARTUP
// paced above it.
constexpr float kDrainGain = 0.34662044f;
constexpr float kCongestionWindowGainConstant = 1.0f;
constexpr uint64_t kBandwidthWindowRounds = 10;
constexpr uint64_t kNumStartupRtts = 3;
constexpr Time::Delta kMinRttExpiry = Time::Delta::FromSeconds(10);
constexpr Time::Delta kProbeRttTime = Time::Delta::FromMilliseconds(200);
constexpr float kProbeRttGain = 0.75f;
constexpr float kSimilarMinRttThreshold = 1.125f;
// Rates handed to callers are 95% of the internal ones, so 1,000,000 bit/s is reported as 950,000.
// Internal computations keep the full value.
constexpr float kReportedRateShare = 0.95f;
constexpr Time::Delta kStartupRttBalloon = Time::Delta::FromMilliseconds(350);

int64_t Round(double value) { return std::max<int64_t>(0, static_cast<int64_t>(std::llround(value))); }

Bandwidth Scaled(Bandwidth rate, double factor) {
  // Returned as it is, so that scaling cannot turn the marker for "no limit" into an ordinary
  // rate.
  if (rate.IsInfinite()) return rate;
  return Bandwidth(Round(factor * static_cast<double>(rate.ToBitsPerSecond())));
}

// (rate / 8) x interval / 10^6 bytes, in that order of integer steps.
uint32_t BytesOver(Bandwidth rate, Time::Delta interval) {
  // Zero also stands for "nothing known", which GetTargetCongestionWindow answers with the initial
  // window. Otherwise 1 Mbit/s over 100 ms gives 125,000 x 100,000 / 1,000,000 = 12,500 bytes.
  if (rate.IsInfinite() || interval.ToMicroseconds() <= 0) return 0;
  return static_cast<uint32_t>(rate.ToBitsPerSecond() / 8 * interval.ToMicroseconds() / 1000000);
}

Bandwidth RateOf(uint64_t bytes, Time::Delta interval) {
  // Avoids a division by zero, and a negative interval that the unsigned cast would turn into a
  // huge one. 14,600 bytes over 100 ms give 1,168,000 bit/s.
  if (interval.ToMicroseconds() <= 0) return Bandwidth();
  return Bandwidth(static_cast<int64_t>(bytes * 8 * 1000000 / static_cast<uint64_t>(interval.ToMicroseconds())));
}

const char* ModeName(uint32_t mode) {
  static const char* const kNames[] = {"STARTUP", "DRAIN", "PROBE_BW", "PROBE_RTT"};
  return mode < 4 ? kNames[mode] : "???";
}

}  // namespace

// Returns zero until a run of weak samples has lasted more than 800 ms, holds at least 21 samples
// and meets a level above 100. It then returns the largest sample of the run as the new bandwidth
// and starts afresh. One sample that is not weak, or a window with enough room, ends the run.
Bandwidth EarlyCongestionDetector::MaybeEarlyCongestionHappened(Time now, Bandwidth max_bw, Bandwidth sample_bw,
                                                                 uint32_t bytes_acked, uint32_t cwnd,
                                                                 uint32_t bytes_in_flight, Time::Delta srtt,
                                                                 Time::Delta recent_min_rtt, uint32_t level) {
  if (!enabled_) return Bandwidth();
  uint32_t room = cwnd > bytes_in_flight ? cwnd - bytes_in_flight : 0;
  // A slow sample says little when the sender is not using its window, so only a nearly full one
  // counts. With a window of 20,000 and 18,000 in flight, the room of 2,000 is below both 2,920
  // and 4,000. The second test covers larger windows: room 20,000 passes for a window of 100,000
  // if 24,000 bytes were just acked.
  bool nearly_full = (room <= kSmallMinWindow && room < 0.2 * cwnd) || (room < bytes_acked && room < 0.25 * cwnd);
  if (!nearly_full) {
    Reset();
    return Bandwidth();
  }
  if (sample_bw.ToBitsPerSecond() < Round(0.4 * static_cast<double>(max_bw.ToBitsPerSecond())) && !srtt.IsZero() &&
      srtt - recent_min_rtt > Time::Delta::FromMilliseconds(120)) {
    ++count_;
    // Set by the first weak sample only, so the duration is measured over the whole run.
    if (!start_time_.IsInitialized()) start_time_ = now;
    max_sample_ = std::max(max_sample_, sample_bw);
    if (now - start_time_ >= Time::Delta::FromMicroseconds(800001) && count_ >= 21 && level > 100) {
      Bandwidth result = max_sample_;
      Reset();
      return result;
    }
    return Bandwidth();
  }
  Reset();
  return Bandwidth();
}

void EarlyCongestionDetector::Reset() {
  start_time_ = Time();
  max_sample_ = Bandwidth();
  count_ = 0;
}

// rtt_stats is read without a null test and must be valid, while uses of unacked, random and stats
// by this class are guarded. The recovery window starts at the maximum, so it does not constrain
// sending before recovery sets it. max_packets must be at least 4, because the window is later
// clamped between the minimum and this maximum.
BbrSender::BbrSender(Time now, const RttStats* rtt_stats, const UnackedPacketMapInterface* unacked,
                     uint32_t initial_packets, uint32_t max_packets, Random* random, ConnectionStats* stats)
    : rtt_stats_(rtt_stats),
      unacked_(unacked),
      random_(random),
      stats_(stats),
      sampler_(unacked, kBandwidthWindowRounds),
      max_bandwidth_(kBandwidthWindowRounds, Bandwidth(), 0),
      max_ack_height_(kBandwidthWindowRounds, 0, 0),
      congestion_window_(initial_packets * kSegmentBytes),
      initial_congestion_window_(initial_packets * kSegmentBytes),
      max_congestion_window_(max_packets * kSegmentBytes),
      min_congestion_window_(kLargeMinWindow),
      recovery_window_(max_packets * kSegmentBytes) {
  // Must precede EnterStartupMode, which reports a failed check if a start time is still set.
  if (stats_ != nullptr) {
    stats_->slowstart_count = 0;
    stats_->slowstart_start_time = Time();
  }
  ConfigureReviser();
  EnterStartupMode(now);
}

// min_rtt_ is zero until the first sample, and a zero RTT would make each bandwidth-delay product
// zero.
Time::Delta BbrSender::Rtt0() const { return min_rtt_.IsZero() ? rtt_stats_->initial_rtt() : min_rtt_; }

uint32_t BbrSender::BytesInFlight() const { return unacked_ != nullptr ? unacked_->bytes_in_flight() : 0; }

bool BbrSender::RandomLossMode() const { return stats_ != nullptr && stats_->current_loss_type == 2; }

// Multiplies bandwidth by minimum RTT and by the gain: 2 Mbit/s at 50 ms is 12,500 bytes, and a
// gain of 2 makes 25,000. Without an estimate the initial window takes the place of the product.
// The result is at least the minimum window.
uint32_t BbrSender::GetTargetCongestionWindow(float gain) const {
  Bandwidth bw = max_bandwidth_.GetBest();
  // A probed bandwidth may stand in for a lower estimate, but not while the link is marked as
  // bandwidth-limited.
  if (stats_ != nullptr && bw < stats_->max_probe_bandwidth && !stats_->bandwidth_limited) {
    bw = stats_->max_probe_bandwidth;
  }
  uint32_t bdp = BytesOver(bw, Rtt0());
  uint32_t window = static_cast<uint32_t>(static_cast<float>(bdp) * gain);
  if (window == 0) window = static_cast<uint32_t>(static_cast<float>(initial_congestion_window_) * gain);
  return std::max(window, min_congestion_window_);
}

uint32_t BbrSender::ProbeRttCongestionWindow() const {
  return probe_rtt_based_on_bdp_ ? GetTargetCongestionWindow(kProbeRttGain) : min_congestion_window_;
}

// For a product of 12,500 bytes the pipe counts as full at 18,750 in STARTUP, at 15,625 with a
// pacing gain of 1.25, and at 13,750 otherwise. A probing phase thus has to reach its own higher
// target first.
bool BbrSender::IsPipeSufficientlyFull() const {
  uint32_t in_flight = BytesInFlight();
  if (mode_ == STARTUP) return in_flight >= GetTargetCongestionWindow(1.5f);
  if (pacing_gain_ > 1) return in_flight >= GetTargetCongestionWindow(pacing_gain_);
  return in_flight >= GetTargetCongestionWindow(1.1f);
}

bool BbrSender::ShouldSendProbingPacket() const { return pacing_gain_ > 1 && !IsPipeSufficientlyFull(); }

void BbrSender::SetInitialCongestionWindowInPackets(uint32_t packets) {
  // After STARTUP the window follows the model, so a late call is ignored.
  if (mode_ != STARTUP) return;
  initial_congestion_window_ = congestion_window_ = packets * kSegmentBytes;
}

void BbrSender::SetInitialBandwidthEstimation(Bandwidth bandwidth) {
  if (mode_ != STARTUP || bandwidth.IsZero()) return;
  // Rounded down to whole segments: 1 Mbit/s at 100 ms is 12,500 bytes, or 8 segments of 1,460,
  // which is 11,680. The hint can raise the window and the bandwidth maximum but not lower them.
  uint32_t bdp = BytesOver(bandwidth, Rtt0()) / kSegmentBytes * kSegmentBytes;
  if (bdp > initial_congestion_window_) initial_congestion_window_ = congestion_window_ = bdp;
  if (bandwidth > max_bandwidth_.GetBest()) max_bandwidth_.Update(bandwidth, round_trip_count_);
}

// Gives no timed wait: either the packet may go now, or it must wait until acks or losses free
// some window. Packets without retransmittable data are not held back.
Time::Delta BbrSender::TimeUntilSend(Time, uint32_t bytes_in_flight, bool has_retransmittable_data) {
  if (!has_retransmittable_data || GetCongestionWindow() > bytes_in_flight) return Time::Delta::Zero();
  return Time::Delta::Infinite();
}

// Supplies a rate before the first one is computed: 2.885 times the initial window per RTT. For
// 14,600 bytes at 100 ms that is 3,369,680 bit/s, limited to twice the application's maximum where
// one is set.
Bandwidth BbrSender::inner_pacing_rate() const {
  if (!pacing_rate_.IsZero()) return pacing_rate_;
  Time::Delta rtt = Rtt0();
  if (rtt.ToMicroseconds() <= 0) return Bandwidth();
  Bandwidth rate(Round(kHighGain * static_cast<double>(RateOf(initial_congestion_window_, rtt).ToBitsPerSecond())));
  if (!application_max_rate_.IsInfinite()) rate = std::min(rate, Bandwidth(2 * application_max_rate_.ToBitsPerSecond()));
  return rate;
}

Bandwidth BbrSender::PacingRate() const { return Scaled(inner_pacing_rate(), kReportedRateShare); }

// Padding is held to the application's own rate when that rate is bounded and uses less than 80%
// of the estimate. With an estimate of 1 Mbit/s and an application at 700 kbit/s, padding gets 665
// kbit/s; from 800 kbit/s upward it gets the pacing rate.
Bandwidth BbrSender::PaddingRate() const {
  Bandwidth inner = inner_pacing_rate();
  if (application_max_rate_.IsInfinite() || mode_ == STARTUP ||
      smoothed_application_rate_.ToBitsPerSecond() >=
          Round(0.8 * static_cast<double>(max_bandwidth_.GetBest().ToBitsPerSecond()))) {
    return Scaled(inner, kReportedRateShare);
  }
  return Scaled(smoothed_application_rate_, kReportedRateShare);
}

Bandwidth BbrSender::BandwidthEstimate() const { return Scaled(max_bandwidth_.GetBest(), kReportedRateShare); }

// PROBE_RTT takes precedence over recovery, since its purpose is to empty the queue. Bit 1024 of
// the private flags lifts the recovery limit.
uint32_t BbrSender::GetCongestionWindow() const {
  if (mode_ == PROBE_RTT) return ProbeRttCongestionWindow();
  if (InRecovery() && !(private_flag_ & 1024)) return std::min(congestion_window_, recovery_window_);
  return congestion_window_;
}

bool BbrSender::CanProbe() const {
  return (mode_ == STARTUP || mode_ == PROBE_BW) && stats_ != nullptr && !stats_->bandwidth_limited;
}

std::string BbrSender::GetDebugState() const {
  std::ostringstream os;
  os << "Mode: " << ModeName(mode_) << "\n";
  os << "Maximum bandwidth: " << max_bandwidth_.GetBest() << "\n";
  os << "Round trip counter: " << round_trip_count_ << "\n";
  os << "Gain cycle index: " << cycle_current_offset_ << "\n";
  os << "Congestion window: " << GetCongestionWindow() << " bytes\n";
  if (mode_ == STARTUP) {
    os << "(startup) Bandwidth at last round: " << bandwidth_at_last_round_ << "\n";
    os << "(startup) Rounds without gain: " << rounds_without_bandwidth_gain_ << "\n";
  }
  os << "Minimum RTT: " << min_rtt_ << "\n";
  os << "Minimum RTT timestamp: " << min_rtt_timestamp_.ToMilliseconds() << "\n";
  os << "Last sample is app-limited: " << (last_sample_is_app_limited_ ? "yes" : "no");
  return os.str();
}

void BbrSender::OnPacketSent(Time sent_time, uint32_t bytes_in_flight, PacketNumber number, uint32_t bytes,
                             bool has_retransmittable_data) {
  if (mode_ == STARTUP && stats_ != nullptr) {
    ++stats_->slowstart_packets_sent;
    stats_->slowstart_bytes_sent += bytes;
  }
  last_sent_packet_ = number;
  // Marks a restart after idling, so that a minimum RTT that expired meanwhile does not push the
  // next event into PROBE_RTT. bytes_in_flight must exclude this packet, or the test for zero
  // could not succeed.
  if (bytes_in_flight == 0 && sampler_.is_app_limited()) exiting_quiescence_ = true;
  if (aggregation_epoch_start_time_.ToMicroseconds() <= 0) aggregation_epoch_start_time_ = sent_time;
  // Set before the packet is recorded, so that the sampler knows the mode in which it was sent.
  sampler_.set_in_startup(mode_ == STARTUP);
  sampler_.OnPacketSent(sent_time, number, bytes, bytes_in_flight, has_retransmittable_data);
  if (unacked_ != nullptr) sampler_.RemoveObsoletePackets(unacked_->GetLeastValidPacketNumber());
}

void BbrSender::OnCongestionEvent(bool, uint32_t prior_in_flight, Time event_time,
                                  const std::vector<CongestionPacket>& acked,
                                  const std::vector<CongestionPacket>& lost) {
  // Runs only if the link statistics are newer than the event that last read them, so one
  // measurement is not weighted twice.
  if (stats_ != nullptr && stats_->last_link_stats_time.ToMicroseconds() >= 1 &&
      (last_statistics_time_.ToMicroseconds() <= 0 || last_statistics_time_ < stats_->last_link_stats_time)) {
    last_statistics_time_ = event_time;
    int64_t r = std::max<int64_t>(0, (stats_->sent_frame_rate.ToBitsPerSecond() -
                                      stats_->sent_padding_rate.ToBitsPerSecond()));
    int64_t old = smoothed_application_rate_.ToBitsPerSecond();
    if (old == 0) {
      smoothed_application_rate_ = Bandwidth(r);
    } else {
      // Rises faster than it falls: from 500 to a sample of 1,000 kbit/s it moves to 650, but from
      // 1,000 to a sample of 500 only to 925.
      double w = old >= r ? 0.85 : 0.7;
      smoothed_application_rate_ = Bandwidth(Round(old * w) + Round(r * (1 - w)));
    }
  }
  if (!RandomLossMode()) {
    OnCongestionEventCore(prior_in_flight, event_time, acked, lost);
    return;
  }
  // Merges both lists by packet number, so each must be in ascending order: acked 4 and 7 with
  // lost 5 become 4, 5, 7. The core then receives an empty loss list, counts no lost bytes and
  // starts no recovery.
  std::vector<CongestionPacket> merged;
  merged.reserve(acked.size() + lost.size());
  size_t a = 0;
  size_t l = 0;
  while (a < acked.size() || l < lost.size()) {
    bool take_lost = a == acked.size() ||
                     (l < lost.size() && PacketNumber(lost[l].packet_number).IsBefore(acked[a].packet_number));
    if (take_lost) {
      // The largest possible receive time sets a lost packet apart from a real acknowledgement
      // once both share one list.
      merged.push_back({lost[l].packet_number, lost[l].bytes, Time::FromMicroseconds(INT64_MAX), Time::Delta(-1)});
      ++l;
    } else {
      merged.push_back({acked[a].packet_number, acked[a].bytes, acked[a].receive_time, Time::Delta(-1)});
      ++a;
    }
  }
  OnCongestionEventCore(prior_in_flight, event_time, merged, {});
}

void BbrSender::OnCongestionEventCore(uint32_t prior_in_flight, Time event_time,
                                      const std::vector<CongestionPacket>& acked,
                                      const std::vector<CongestionPacket>& lost) {
  // Taken before the sampler sees this event, so later differences give the bytes newly credited
  // by it.
  uint32_t acked_before = sampler_.total_bytes_acked();
  uint32_t bytes_lost = 0;
  for (const CongestionPacket& packet : lost) {
    bytes_lost += packet.bytes;
    sampler_.OnPacketLost(packet.packet_number);
    if (mode_ == STARTUP && stats_ != nullptr) {
      ++stats_->slowstart_packets_lost;
      stats_->slowstart_bytes_lost += packet.bytes;
    }
  }
  bool is_round_start = false;
  bool min_rtt_expired = false;
  uint32_t excess_acked = 0;
  if (!acked.empty()) {
    // Treated as the highest number in the event, so the list must end with the newest packet.
    PacketNumber last_acked = acked.back().packet_number;
    uint32_t event_bytes = 0;
    for (const CongestionPacket& packet : acked) event_bytes += packet.bytes;
    // Counted first, because the bandwidth and ack height filters stamp their entries with the
    // round number. Recovery comes after it, since entering recovery moves the end of the current
    // round.
    is_round_start = UpdateRoundTripCounter(last_acked);
    min_rtt_expired = UpdateBandwidthAndMinRtt(event_time, acked, event_bytes);
    UpdateRecoveryState(last_acked, bytes_lost > 0, is_round_start);
    excess_acked = UpdateAckAggregationBytes(event_time, sampler_.total_bytes_acked() - acked_before);
  }
  if (mode_ == PROBE_BW) UpdateGainCyclePhase(event_time, prior_in_flight, bytes_lost > 0);
  if (is_round_start && !is_at_full_bandwidth_) {
    CheckIfFullBandwidthReached();
  } else if (!is_at_full_bandwidth_ && !application_max_rate_.IsInfinite() && round_trip_count_ >= 2) {
    // A second way out of STARTUP for a bounded application: from round 2, a smoothed RTT more
    // than 350 ms above the base shows a queue building, with no need for three flat rounds. A
    // base of 50 ms ends STARTUP above 400 ms. The recent minimum serves as base only if it is
    // valid and below the initial RTT.
    Time::Delta recent = rtt_stats_->recent_min_rtt();
    Time::Delta initial = rtt_stats_->initial_rtt();
    Time::Delta base = recent.ToMicroseconds() >= 0 && recent < initial ? recent : initial;
    if (base + kStartupRttBalloon < rtt_stats_->smoothed_rtt()) {
      is_at_full_bandwidth_ = true;
      KUT_LOG(0) << "burst rtt at the beginning, quit ss, sm rtt " << rtt_stats_->smoothed_rtt() << ", init rtt "
                 << initial << ", min rtt " << recent;
    }
  }
  MaybeExitStartupOrDrain(event_time);
  MaybeEnterOrExitProbeRtt(event_time, is_round_start, min_rtt_expired);
  uint32_t bytes_acked = sampler_.total_bytes_acked() - acked_before;
  CalculatePacingRate();
  CalculateCongestionWindow(bytes_acked);
  CalculateRecoveryWindow(bytes_acked, bytes_lost);
  if (unacked_ != nullptr) sampler_.RemoveObsoletePackets(unacked_->GetLeastValidPacketNumber());
  if (IsKutPlotEnabled() && logging::IsLoggingEnabled(1)) WritePlotRecords(excess_acked);
}

// A round ends when a packet sent after the previous end mark is acked. With the mark at 20, acks
// up to 20 change nothing; ack 21 starts a round and moves the mark to the last sent packet, say
// 35. The very first ack starts a round as well.
bool BbrSender::UpdateRoundTripCounter(PacketNumber last_acked) {
  if (current_round_trip_end_.IsInitialized() && !last_acked.IsNewerThan(current_round_trip_end_)) return false;
  ++round_trip_count_;
  current_round_trip_end_ = last_sent_packet_;
  if (mode_ == STARTUP && stats_ != nullptr) ++stats_->slowstart_num_rtts;
  return true;
}

// Feeds the samples to the bandwidth filter, adapts the minimum window and maintains the minimum
// RTT. True means that the minimum RTT expired and was replaced, which lets
// MaybeEnterOrExitProbeRtt start a probe.
bool BbrSender::UpdateBandwidthAndMinRtt(Time now, const std::vector<CongestionPacket>& acked,
                                         uint32_t event_acked_bytes) {
  bool plotting = IsKutPlotEnabled();
  Time::Delta sample_min_rtt = Time::Delta::Infinite();
  Bandwidth event_max;
  bool event_max_app_limited = false;
  for (const CongestionPacket& packet : acked) {
    int64_t receive_us = packet.receive_time.ToMicroseconds();
    // Cut to whole milliseconds: 12,345,678 microseconds become 12,345,000.
    Time receive = Time::FromMicroseconds(receive_us - receive_us % 1000);
    BandwidthSample sample = sampler_.OnPacketAcknowledged(now, receive, packet.packet_number);
    // Without a valid send state the sample must not touch the application-limited flags or the
    // RTT minimum.
    if (!sample.state_at_send.is_valid) continue;
    last_sample_is_app_limited_ = sample.state_at_send.is_app_limited;
    has_non_app_limited_sample_ |= !sample.state_at_send.is_app_limited;
    if (sample.rtt.ToMicroseconds() > 0) sample_min_rtt = std::min(sample_min_rtt, sample.rtt);
    Bandwidth fed;
    // With a reviser, event_max stays zero and the update after the loop is skipped; the reviser
    // holds a pointer to the filter itself. The value it returns is used here for plotting only.
    if (reviser_ != nullptr) {
      fed = reviser_->OnBandwidthSample(mode_, sample.state_at_send.is_app_limited, sample.bandwidth,
                                        sample.bandwidth_without_random_loss, sample.long_term_bandwidth,
                                        round_trip_count_, now, startup_start_time_);
    } else {
      Bandwidth bw = sample.bandwidth.IsZero() ? sample.long_term_bandwidth : sample.bandwidth;
      fed = bw;
      if (bw > event_max) {
        event_max = bw;
        event_max_app_limited = sample.state_at_send.is_app_limited;
      }
    }
    if (plotting) {
      plot_sample_ = {sample.state_at_send.is_app_limited, sample.bandwidth, fed, sample.bandwidth_without_random_loss,
                      sample.long_term_bandwidth};
    }
    if (stats_ != nullptr && (mode_ == DRAIN || mode_ == PROBE_BW) && is_at_full_bandwidth_) {
      Bandwidth r = early_congestion_detector_.MaybeEarlyCongestionHappened(
          now, max_bandwidth_.GetBest(), sample.bandwidth, event_acked_bytes, GetCongestionWindow(), BytesInFlight(),
          rtt_stats_->smoothed_rtt(), rtt_stats_->recent_min_rtt(), stats_->loss_differentiation_level);
      if (!r.IsZero()) {
        KUT_LOG(0) << "Early detect congestion. bwe from " << max_bandwidth_.GetBest().ToBitsPerSecond() / 1000
                   << " set to " << r.ToBitsPerSecond() / 1000;
        // Reset rather than Update, because a lower value would lose against the older maximum
        // still in the window. The reviser is told so that both work from the same figure.
        max_bandwidth_.Reset(r, round_trip_count_);
        if (reviser_ != nullptr) reviser_->OnEarlyCongestionDetected(r, round_trip_count_);
      }
    }
  }
  // An application-limited sample shows what the application sent, not what the link can carry, so
  // it may raise the maximum but not stand in for a lower one. With a maximum of 5 Mbit/s, such a
  // sample of 3 is dropped and one of 6 is taken.
  if (!event_max.IsZero() && !(event_max_app_limited && event_max < max_bandwidth_.GetBest())) {
    if (!event_max_app_limited && round_trip_count_ >= 101 &&
        event_max.ToBitsPerSecond() < Round(0.3 * static_cast<double>(max_bandwidth_.GetBest().ToBitsPerSecond()))) {
      KUT_LOG(1) << "update to lower smpl bw: " << event_max << ", max bandwidth: " << max_bandwidth_.GetBest()
                 << ", app limited: " << event_max_app_limited << ", rtt: " << sample_min_rtt
                 << ", current round: " << round_trip_count_;
    }
    max_bandwidth_.Update(event_max, round_trip_count_);
  }
  Bandwidth bw = max_bandwidth_.GetBest();
  uint32_t bdp = std::max(BytesOver(bw, Rtt0()), kSmallMinWindow);
  // At 500 kbit/s a 100 ms RTT gives 6,250 bytes, above three segments, and the minimum is four
  // segments; at 50 ms the 3,125 bytes give two. From 800 kbit/s the rate alone is enough, unless
  // the application has set a maximum.
  bool large = application_max_rate_.IsInfinite()
                   ? bw.ToBitsPerSecond() >= 800000 || (bw.ToBitsPerSecond() >= 400000 && bdp >= 3 * kSegmentBytes)
                   : bw.ToBitsPerSecond() >= 400000 && bdp >= 3 * kSegmentBytes;
  min_congestion_window_ = large ? kLargeMinWindow : kSmallMinWindow;

  // Expiry is judged only with a fresh RTT sample at hand, so an event without one cannot start
  // PROBE_RTT.
  if (sample_min_rtt.IsInfinite()) return false;
  min_rtt_since_last_probe_rtt_ = std::min(min_rtt_since_last_probe_rtt_, sample_min_rtt);
  bool expired = !min_rtt_.IsZero() && now > min_rtt_timestamp_ + kMinRttExpiry;
  if (!expired && !min_rtt_.IsZero() && sample_min_rtt >= min_rtt_) return false;
  KUT_LOG(0) << "Min RTT updated, old value: " << min_rtt_ << ", new value: " << sample_min_rtt
             << ", current time: " << now.ToMilliseconds() << " ms";
  // Either the old minimum is kept for another ten seconds, or the new sample replaces it even if
  // it is higher. The second case lets the model follow a path that has become longer.
  if (expired && ShouldExtendMinRttExpiry()) {
    expired = false;
  } else {
    min_rtt_ = sample_min_rtt;
  }
  min_rtt_timestamp_ = now;
  min_rtt_since_last_probe_rtt_ = Time::Delta::Infinite();
  app_limited_since_last_probe_rtt_ = false;
  return expired;
}

// Spares a PROBE_RTT when the application itself left the pipe underused and the RTTs seen since
// stayed within 12.5% of the minimum. For a minimum of 40 ms the limit is 45 ms.
bool BbrSender::ShouldExtendMinRttExpiry() const {
  return probe_rtt_skipped_if_similar_rtt_ && app_limited_since_last_probe_rtt_ &&
         min_rtt_since_last_probe_rtt_.ToMicroseconds() <=
             Round(kSimilarMinRttThreshold * static_cast<double>(min_rtt_.ToMicroseconds()));
}

void BbrSender::UpdateRecoveryState(PacketNumber last_acked, bool has_losses, bool is_round_start) {
  if (!enable_loss_recovery_) return;
  if (RandomLossMode()) {
    recovery_state_ = NOT_IN_RECOVERY;
    return;
  }
  // Each new loss moves the mark, so recovery ends only when a packet sent after the latest loss
  // is acked in an event without losses.
  if (has_losses) end_recovery_at_ = last_sent_packet_;
  switch (recovery_state_) {
    case NOT_IN_RECOVERY:
      if (has_losses) {
        recovery_state_ = CONSERVATION;
        // Zero tells CalculateRecoveryWindow to start from the bytes in flight. Moving the round
        // end as well makes CONSERVATION last a full round trip.
        recovery_window_ = 0;
        current_round_trip_end_ = last_sent_packet_;
      }
      break;
    case CONSERVATION:
      if (is_round_start) recovery_state_ = GROWTH;
      [[fallthrough]];
    case GROWTH:
      if (!has_losses && last_acked.IsNewerThan(end_recovery_at_)) recovery_state_ = NOT_IN_RECOVERY;
      break;
  }
}

// Measures how far acks run ahead of the estimated bandwidth. At 1 Mbit/s, 10 ms account for 1,250
// bytes; if the epoch already holds 3,000 and 1,500 more arrive, the excess is 3,250. When the
// acks have fallen back to the expected pace, a new epoch starts and the excess is zero.
uint32_t BbrSender::UpdateAckAggregationBytes(Time now, uint32_t newly_acked) {
  uint32_t expected = BytesOver(max_bandwidth_.GetBest(), now - aggregation_epoch_start_time_);
  if (aggregation_epoch_bytes_ <= expected) {
    aggregation_epoch_bytes_ = newly_acked;
    aggregation_epoch_start_time_ = now;
    return 0;
  }
  aggregation_epoch_bytes_ += newly_acked;
  uint32_t excess = aggregation_epoch_bytes_ - expected;
  max_ack_height_.Update(excess, round_trip_count_);
  return excess;
}

void BbrSender::UpdateGainCyclePhase(Time now, uint32_t prior_in_flight, bool has_losses) {
  // A phase normally lasts one minimum RTT. A probing phase goes on until its higher target was in
  // flight or a loss occurred, since otherwise it has tested nothing. A draining phase ends as
  // soon as the bytes in flight fit the bandwidth-delay product.
  bool advance = now - last_cycle_start_ > Rtt0();
  if (pacing_gain_ > 1 && !has_losses && prior_in_flight < GetTargetCongestionWindow(pacing_gain_)) advance = false;
  if (pacing_gain_ < 1 && BytesInFlight() <= GetTargetCongestionWindow(1)) advance = true;
  if (!advance) return;
  cycle_current_offset_ = (cycle_current_offset_ + 1) % kGainCycleLength;
  last_cycle_start_ = now;
  pacing_gain_ = kPacingGain[cycle_current_offset_];
  // A strictly limited link gets a milder swing, 1.1 and 0.9 in place of 1.25 and 0.75.
  if (stats_ != nullptr && stats_->bandwidth_limited_strict && cycle_current_offset_ <= 1) {
    pacing_gain_ = cycle_current_offset_ == 0 ? kLimitedProbeGain : kLimitedDrainGain;
  }
}

// Expects one call per round. Growth of 25% sets a new baseline: from 4 Mbit/s that takes 5. The
// baseline stays put in flat rounds, so slow growth adds up, and the third flat round in a row
// ends the search. Rounds whose last sample was application-limited neither count nor reset.
void BbrSender::CheckIfFullBandwidthReached() {
  if (last_sample_is_app_limited_) return;
  Bandwidth bw = max_bandwidth_.GetBest();
  if (bw.ToBitsPerSecond() >= Round(1.25 * static_cast<double>(bandwidth_at_last_round_.ToBitsPerSecond()))) {
    bandwidth_at_last_round_ = bw;
    rounds_without_bandwidth_gain_ = 0;
    return;
  }
  if (++rounds_without_bandwidth_gain_ >= kNumStartupRtts) {
    is_at_full_bandwidth_ = true;
    if (!has_non_app_limited_sample_) KUT_CHECK_FAILED("has_non_app_limited_sample_");
  }
}

void BbrSender::MaybeExitStartupOrDrain(Time now) {
  if (mode_ == STARTUP && is_at_full_bandwidth_) {
    OnExitStartup(now);
    mode_ = DRAIN;
    pacing_gain_ = kDrainGain;
    // The window stays wide while draining, so the low pacing rate empties the queue and the
    // window does not block sending.
    congestion_window_gain_ = kHighGain;
  }
  // Tested in the same call, so STARTUP can pass through DRAIN to PROBE_BW in one event when
  // little is in flight.
  if (mode_ == DRAIN && BytesInFlight() <= GetTargetCongestionWindow(1)) EnterProbeBandwidthMode(now);
}

void BbrSender::EnterProbeBandwidthMode(Time now) {
  mode_ = PROBE_BW;
  congestion_window_gain_ = kCongestionWindowGainConstant;
  // An application with a set maximum keeps a gain of 1 unless bit 4 is on. Bit 16 comes last and
  // overrides both results with 4.
  if (application_max_rate_.IsInfinite() || (private_flag_ & 4)) congestion_window_gain_ *= 2;
  if (private_flag_ & 16) congestion_window_gain_ = 4 * kCongestionWindowGainConstant;
  // Stays zero without a random source, which starts the cycle at the probing phase. Otherwise the
  // remainder 0 to 6 maps to phases 0 and 2 to 7; 3 becomes 4, for example.
  uint64_t random = 0;
  if (random_ != nullptr) random_->RandBytes(&random, sizeof(random));
  cycle_current_offset_ = static_cast<uint32_t>(random % (kGainCycleLength - 1));
  // Phase 1 drains; a cycle never starts with it.
  if (cycle_current_offset_ != 0) ++cycle_current_offset_;
  last_cycle_start_ = now;
  pacing_gain_ = kPacingGain[cycle_current_offset_];
  if (cycle_current_offset_ == 0 && stats_ != nullptr && stats_->bandwidth_limited_strict) {
    pacing_gain_ = kLimitedProbeGain;
  }
}

// Also entered again after PROBE_RTT when full bandwidth was not reached. The start time must have
// been cleared by OnExitStartup before that.
void BbrSender::EnterStartupMode(Time now) {
  if (stats_ != nullptr) {
    ++stats_->slowstart_count;
    if (stats_->slowstart_start_time != Time()) {
      KUT_CHECK_FAILED("(stats_->slowstart_start_time) == (time::Time::Zero())");
    }
    stats_->slowstart_start_time = now;
  }
  mode_ = STARTUP;
  pacing_gain_ = kHighGain;
  congestion_window_gain_ = kHighGain;
  startup_start_time_ = now;
}

// Must run while mode_ is still STARTUP. The duration adds up over several visits, and the start
// time is cleared to be ready for the next one.
void BbrSender::OnExitStartup(Time now) {
  if (mode_ != STARTUP) KUT_CHECK_FAILED("(mode_) == (STARTUP)");
  if (stats_ == nullptr) return;
  if (stats_->slowstart_start_time == Time()) {
    KUT_CHECK_FAILED("(stats_->slowstart_start_time) != (time::Time::Zero())");
  } else if (stats_->slowstart_start_time < now) {
    stats_->slowstart_duration += now - stats_->slowstart_start_time;
  }
  stats_->slowstart_start_time = Time();
}

void BbrSender::MaybeEnterOrExitProbeRtt(Time now, bool is_round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !exiting_quiescence_ && mode_ != PROBE_RTT) {
    if (mode_ == STARTUP) OnExitStartup(now);
    mode_ = PROBE_RTT;
    pacing_gain_ = 1;
    exit_probe_rtt_at_ = Time();
  }
  if (mode_ == PROBE_RTT) {
    // Samples taken under the reduced window say nothing about the link's capacity, so they are
    // marked as application-limited on each event of this mode.
    sampler_.OnAppLimited(now);
    if (!exit_probe_rtt_at_.IsInitialized()) {
      // The 200 ms begin only when the bytes in flight have come down to the reduced window, give
      // or take a packet. A round must also pass, so that an RTT measured with a short queue can
      // arrive.
      if (BytesInFlight() < ProbeRttCongestionWindow() + kMaxPacketBytes) {
        exit_probe_rtt_at_ = now + kProbeRttTime;
        probe_rtt_round_passed_ = false;
      }
    } else {
      if (is_round_start) probe_rtt_round_passed_ = true;
      if (now >= exit_probe_rtt_at_ && probe_rtt_round_passed_) {
        // Restarts the ten-second expiry; otherwise the next sample could lead straight back into
        // PROBE_RTT.
        min_rtt_timestamp_ = now;
        if (is_at_full_bandwidth_) {
          EnterProbeBandwidthMode(now);
        } else {
          EnterStartupMode(now);
        }
      }
    }
  }
  // The exemption for a restart after idling covers one event only.
  exiting_quiescence_ = false;
}

// Once full bandwidth is reached, the rate follows estimate times gain both up and down. Before
// that it only rises, so a weak early sample cannot slow STARTUP. The first rate comes from the
// initial window over the recent minimum RTT.
void BbrSender::CalculatePacingRate() {
  Bandwidth bw = max_bandwidth_.GetBest();
  if (bw.IsZero()) return;
  Bandwidth target = Scaled(bw, pacing_gain_);
  if (is_at_full_bandwidth_) {
    pacing_rate_ = target;
    return;
  }
  Time::Delta recent = rtt_stats_->recent_min_rtt();
  if (pacing_rate_.IsZero() && !recent.IsZero()) {
    pacing_rate_ = RateOf(initial_congestion_window_, recent);
    if (!application_max_rate_.IsInfinite()) {
      pacing_rate_ = std::min(pacing_rate_, Bandwidth(2 * application_max_rate_.ToBitsPerSecond()));
    }
    return;
  }
  if (respect_probe_bandwidth_ && stats_ != nullptr) pacing_rate_ = std::max(pacing_rate_, stats_->max_probe_bandwidth);
  pacing_rate_ = std::max(pacing_rate_, target);
}

// Allows for bytes that are late rather than lost, once reordering exceeds 8% over at least five
// samples. At 8 Mbit/s and a delay of 20 ms this adds 20,000 bytes.
uint32_t BbrSender::ReorderCompensation() const {
  if (stats_ == nullptr || !(stats_->reorder_ratio > 0.08f) || stats_->reorder_sample_count < 5) return 0;
  return BytesOver(max_bandwidth_.GetBest(), stats_->max_reorder_delay);
}

void BbrSender::CalculateCongestionWindow(uint32_t bytes_acked) {
  // Left untouched so that the former window is available again when PROBE_RTT ends.
  if (mode_ == PROBE_RTT) return;
  float gain = congestion_window_gain_;
  if (mode_ == PROBE_BW && stats_ != nullptr && stats_->latest_loss_type == 2 && stats_->loss_ratio > 0.55f &&
      stats_->sent_loss_ratio.has_value() && stats_->sent_loss_ratio.value() > 0.3f) {
    gain *= 2;
  }
  uint32_t target = GetTargetCongestionWindow(gain);
  if (is_at_full_bandwidth_) {
    uint32_t compensation = ReorderCompensation();
    target += max_ack_height_.GetBest() + compensation;
    if (stats_ != nullptr) {
      KUT_LOG(0) << "reorder win:" << compensation << "; max ack jitter: " << max_ack_height_.GetBest()
                 << "; gain: " << jitter_compensation_gain_;
    }
    // Grows by no more than the bytes acked but drops to the target at once. With a window of
    // 30,000 and 3,000 acked, a target of 40,000 gives 33,000 and one of 25,000 gives 25,000.
    congestion_window_ = std::min(congestion_window_ + bytes_acked, target);
  } else if (congestion_window_ < target || sampler_.total_bytes_acked() < initial_congestion_window_) {
    congestion_window_ += bytes_acked;
  }
  congestion_window_ = std::clamp(congestion_window_, min_congestion_window_, max_congestion_window_);
}

void BbrSender::CalculateRecoveryWindow(uint32_t bytes_acked, uint32_t bytes_lost) {
  if (!InRecovery() || RandomLossMode()) return;
  // The window does not fall below what is in flight plus what was just acked, so each acked byte
  // can be replaced by a new one.
  uint32_t floor = BytesInFlight() + bytes_acked + ReorderCompensation();
  if (recovery_window_ != 0) {
    // The comparison keeps the unsigned subtraction from wrapping. With a window of 20,000, 3,000
    // lost and 4,000 acked, CONSERVATION gives 17,000 and GROWTH 21,000, provided the floor is
    // lower.
    recovery_window_ = recovery_window_ >= bytes_lost ? recovery_window_ - bytes_lost : kSegmentBytes;
    if (recovery_state_ == GROWTH) recovery_window_ += bytes_acked;
    recovery_window_ = std::max(recovery_window_, floor);
  } else {
    recovery_window_ = floor;
  }
  recovery_window_ = std::max(recovery_window_, min_congestion_window_);
}

void BbrSender::ConfigureReviser() {
  // Dropping the reviser makes UpdateBandwidthAndMinRtt feed the filter directly.
  if (private_flag_ & 64) {
    reviser_.reset();
    return;
  }
  // An existing reviser is kept, with its state, when flags change. A new one is given the
  // application rates here, as earlier SetApplicationParams calls could not reach it.
  if (reviser_ == nullptr) {
    reviser_ = std::make_unique<BandwidthSampleReviser>(stats_, rtt_stats_, &max_bandwidth_);
    reviser_->SetApplicationRates(application_min_rate_, application_max_rate_);
  }
  reviser_->set_limiters_enabled(!(private_flag_ & 1));
  reviser_->set_enabled(!(private_flag_ & 2));
  reviser_->set_hold_shortfall(!(private_flag_ & 8));
}

void BbrSender::WritePlotRecords(uint32_t excess_acked) const {
  // Infinite rates and delays are plotted as -1, which keeps the marker out of the narrowing cast.
  auto kbps = [](Bandwidth rate) { return static_cast<int32_t>(rate.IsInfinite() ? -1 : rate.ToKBitsPerSecond()); };
  auto ms = [](Time::Delta delta) { return static_cast<int32_t>(delta.IsInfinite() ? -1 : delta.ToMilliseconds()); };
  Bandwidth bw = max_bandwidth_.GetBest();
  CounterRecord record("bbr", CounterRecord::kLine, CounterRecord::kRaw);
  record.AddCounters("bbr", "",
                     {{"this", static_cast<int32_t>(reinterpret_cast<uintptr_t>(this))},
                      {"smpl_bw_is_app_limited", plot_sample_.app_limited},
                      {"max bw", kbps(bw)},
                      {"smpl bw", kbps(plot_sample_.bandwidth)},
                      {"revise smpl", kbps(plot_sample_.fed)},
                      {"raw smpl", kbps(plot_sample_.without_random_loss)},
                      {"longterm smpl", kbps(plot_sample_.long_term)},
                      {"pacing target", kbps(Scaled(bw, pacing_gain_))},
                      {"pacing gain*1000", static_cast<int32_t>(pacing_gain_ * 1000)},
                      {"mode*100", static_cast<int32_t>(mode_ * 100)},
                      {"cur_rtt", ms(rtt_stats_->latest_rtt())},
                      {"smoothed_rtt", ms(rtt_stats_->smoothed_rtt())},
                      {"min_rtt", ms(min_rtt_)},
                      {"round", static_cast<int32_t>(round_trip_count_)},
                      {"cwin", static_cast<int32_t>(GetCongestionWindow())},
                      {"inflight", static_cast<int32_t>(BytesInFlight())},
                      {"in recovery", InRecovery()},
                      {"recovery window", static_cast<int32_t>(recovery_window_)},
                      {"excess acked", static_cast<int32_t>(excess_acked)}});
  KUT_LOG(1) << record;
  if (stats_ == nullptr) return;
  CounterRecord link("bbr", CounterRecord::kLine, CounterRecord::kRaw);
  link.AddCounters("bbr", "",
                   {{"peer quiescence duration", ms(stats_->time_since_last_received)},
                    {"app quiescence duration", ms(stats_->time_since_last_data_sent)},
                    {"queueing time", ms(stats_->smoothed_queueing_time)},
                    {"bw in limit", stats_->bandwidth_limited},
                    {"uplink_jitter", stats_->uplink_jitter.p95.value_or(0)},
                    {"downlink_jitter", stats_->downlink_jitter.p95.value_or(0)},
                    {"max_reorder_delay", ms(stats_->max_reorder_delay)},
                    {"recent_reorder_ratio*100", static_cast<int32_t>(stats_->reorder_ratio * 100)},
                    {"congestion_window_jitter_compensation", static_cast<int32_t>(ReorderCompensation())}});
  KUT_LOG(1) << link;
}

void BbrSender::OnApplicationLimited(Time now, uint32_t bytes_in_flight) {
  // With a full window or pipe the network sets the pace, not the application, so nothing is
  // marked.
  if (bytes_in_flight >= GetCongestionWindow() || IsPipeSufficientlyFull()) return;
  app_limited_since_last_probe_rtt_ = true;
  sampler_.OnAppLimited(now);
  if (!keep_bandwidth_when_app_limited_) return;
  // Enters the best bandwidth again, dated k rounds back, so that it outlasts an idle application;
  // a smaller k keeps it longer. A smoothed RTT of 20 ms gives q = 5 and k = 5, 50 ms gives 7, and
  // 10 ms gives 0.
  uint64_t k = 7;
  int64_t srtt = rtt_stats_->smoothed_rtt().ToMicroseconds();
  if (srtt > 0) {
    int64_t q = 100000 / srtt;
    k = q < 4 ? 7 : q > 9 ? 0 : static_cast<uint64_t>(10 - q);
  }
  // The comparison keeps the unsigned round number from wrapping below zero.
  if (round_trip_count_ > k) max_bandwidth_.Update(max_bandwidth_.GetBest(), round_trip_count_ - k);
}

void BbrSender::SetApplicationParams(Bandwidth min_rate, Bandwidth max_rate) {
  application_max_rate_ = max_rate;
  application_min_rate_ = min_rate;
  if (reviser_ != nullptr) reviser_->SetApplicationRates(min_rate, max_rate);
  if (max_rate.IsInfinite()) return;
  if (!is_at_full_bandwidth_) {
    // Limits the initial window to what twice the maximum rate delivers in one initial RTT: 1
    // Mbit/s at 100 ms allows 25,000 bytes.
    uint32_t cap = BytesOver(Bandwidth(2 * max_rate.ToBitsPerSecond()), rtt_stats_->initial_rtt());
    if (initial_congestion_window_ > cap) initial_congestion_window_ = congestion_window_ = cap;
  }
  // With a bounded application PROBE_RTT uses the minimum window and is no longer skipped for
  // similar RTTs.
  probe_rtt_based_on_bdp_ = false;
  probe_rtt_skipped_if_similar_rtt_ = false;
}

void BbrSender::SetPrivateConfig(const PrivateConfig& config) {
  if (config.private_flags.has_value()) {
    uint64_t flag = config.private_flags.value();
    KUT_LOG(0) << "cc type 1 with priv flag " << flag;
    // Bits 128 and 512 switch their feature off, while bit 256 switches one on. The recovery state
    // is cleared only if its switch changed, so repeating the same flags does not end a recovery
    // in progress.
    bool recovery = !(flag & 128);
    if (recovery != enable_loss_recovery_) recovery_state_ = NOT_IN_RECOVERY;
    enable_loss_recovery_ = recovery;
    keep_bandwidth_when_app_limited_ = (flag & 256) != 0;
    probe_rtt_based_on_bdp_ = !(flag & 512);
    private_flag_ = flag;
    // Reads private_flag_, so it must follow the assignment.
    ConfigureReviser();
  }
  if (config.cwnd_jitter_compensation_gain.has_value()) {
    jitter_compensation_gain_ = config.cwnd_jitter_compensation_gain.value();
  }
  if (config.flag.has_value()) jitter_compensation_enabled_ = config.flag.value();
  if (config.probe_flag.has_value()) respect_probe_bandwidth_ = config.probe_flag.value();
}

}  // namespace kelto::kut
