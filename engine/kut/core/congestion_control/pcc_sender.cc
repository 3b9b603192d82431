/*
 * Searches for the best sending rate by trying rates in monitor intervals and comparing the
 * utility that each one earns. OnPacketSent opens intervals and assigns packets to them;
 * OnCongestionEvent passes acks and losses to the interval queue, which calls back into
 * OnUtilityAvailable when a set is complete, and that call adjusts the rate and the mode.
 * sending_rate_, direction_ and rounds_ are shared by all these steps: a trial shifts
 * sending_rate_ itself, so the shift has to be undone with the direction and round that made it
 * before either changes.
 */
#include "engine/kut/core/congestion_control/pcc_sender.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/core/congestion_control/pcc_utility_manager.h"
#include "engine/kut/crypto/random.h"
#include "engine/kut/network/packet_streams.h"
#include "engine/kut/network/rtt_stats.h"

namespace kelto::kut {
namespace {

constexpr uint64_t kBandwidthWindowRounds = 6;
constexpr uint32_t kBitsPerMaxPacket = 11680;  // 1460 bytes
constexpr float kMonitorDurationRtts = 1.5f;
constexpr size_t kNumIntervalGroupsInProbing = 2;
constexpr float kProbingStepSize = 0.05f;
constexpr float kDecisionMadeStepSize = 0.02f;
constexpr float kMaxDecisionMadeStepSize = 0.1f;
constexpr float kStartingTolerance = 0.3f;
constexpr float kDecisionMadeTolerance = 0.05f;
constexpr float kWindowGain = 2.5f;
constexpr float kNonUsefulStartingFactor = 0.5f;
// The single-precision reciprocals of the probe factors, widened.
constexpr double kUndoDecrease = 1.0526315921561542;
constexpr double kUndoIncrease = 0.9523809956314903;

// Rounds half away from zero; negative rates become 0.
Bandwidth Scale(Bandwidth rate, double factor) {
  double product = std::round(static_cast<double>(rate.ToBitsPerSecond()) * factor);
  return Bandwidth(product < 0 ? 0 : static_cast<int64_t>(product));
}

// The step grows with each successful round: 0.02 in round 1, 0.06 in round 3, and 0.1 from round
// 5 on.
float DecisionStep(uint64_t rounds) {
  return std::min(kMaxDecisionMadeStepSize, kDecisionMadeStepSize * static_cast<float>(rounds));
}

}  // namespace

PccSender::PccSender(const RttStats* rtt_stats, const UnackedPacketMapInterface* unacked,
                     uint32_t initial_window_packets, uint32_t, Random* random)
    : interval_queue_(this),
      rtt_stats_(rtt_stats),
      unacked_(unacked),
      random_(random),
      sampler_(unacked, kBandwidthWindowRounds),
      max_bandwidth_(kBandwidthWindowRounds, Bandwidth(), 0) {
  // The starting rate sends the initial window once per initial RTT: 10 packets over 100 ms are
  // 116800 bits in 0.1 s, or 1168000 bit/s. An initial RTT of zero gives rate 0 instead of a
  // division by zero.
  int64_t initial_rtt_us = rtt_stats->initial_rtt().ToMicroseconds();
  uint32_t initial_bits = initial_window_packets * kBitsPerMaxPacket;
  int64_t rate = initial_rtt_us > 0 ? static_cast<int64_t>(initial_bits) * 1000000 / initial_rtt_us : 0;
  sending_rate_ = Bandwidth(std::max<int64_t>(rate, 0));
}

void PccSender::OnPacketSent(Time sent_time, uint32_t bytes_in_flight, PacketNumber number, uint32_t bytes,
                             bool has_retransmittable_data) {
  // Recorded before the early return, so that packets with nothing to retransmit also move the
  // round-trip marker used by UpdateBandwidthSampler.
  last_sent_packet_ = number;
  if (!has_retransmittable_data) return;
  bool start_interval = interval_queue_.empty();
  // Until an RTT has been measured, the first interval stays open however long it lasts. After
  // that, a packet opens a new one when no useful interval is queued or the current one has run
  // its time.
  if (!start_interval && !rtt_stats_->latest_rtt().IsZero()) {
    start_interval = interval_queue_.num_useful_intervals() == 0 ||
                     sent_time - interval_queue_.current().first_packet_sent_time > monitor_duration_;
  }
  if (start_interval) {
    // Has to run before the new interval is enqueued: it inspects the previous interval through
    // current(), and the new one takes the rate chosen here.
    MaybeSetSendingRate();
    // With a minimum RTT of 40 ms an interval lasts 60 ms.
    monitor_duration_ = Time::Delta(static_cast<int64_t>(
        std::round(kMonitorDurationRtts * static_cast<double>(rtt_stats_->min_rtt().ToMicroseconds()))));
    bool useful = CreateUsefulInterval();
    Bandwidth rate = useful ? sending_rate_ : GetSendingRateForNonUsefulInterval();
    interval_queue_.EnqueueNewMonitorInterval(rate, useful, GetMaxRttFluctuationTolerance(),
                                              rtt_stats_->smoothed_rtt());
  }
  interval_queue_.OnPacketSent(sent_time, number, bytes);
  if (exit_starting_based_on_sampled_bandwidth_) {
    sampler_.OnPacketSent(sent_time, number, bytes, bytes_in_flight, true);
  }
}

void PccSender::OnCongestionEvent(bool, uint32_t, Time event_time, const std::vector<CongestionPacket>& acked,
                                  const std::vector<CongestionPacket>& lost) {
  if (exit_starting_based_on_sampled_bandwidth_) UpdateBandwidthSampler(event_time, acked, lost);
  Time::Delta avg_rtt = rtt_stats_->smoothed_rtt();
  if (avg_rtt.IsZero()) KUT_LOG(1);
  // Done on the first event only. The initial rate was derived from the assumed RTT, so a shorter
  // measured one scales it up: 100 ms assumed and 25 ms measured multiply the rate by 4.
  if (!has_seen_valid_rtt_) {
    has_seen_valid_rtt_ = true;
    int64_t initial_ms = rtt_stats_->initial_rtt().ToMicroseconds() / 1000;
    int64_t latest_ms = rtt_stats_->latest_rtt().ToMicroseconds() / 1000;
    // A latest round trip under 1 ms has no usable ratio.
    if (latest_ms >= 1 && rtt_stats_->latest_rtt() < rtt_stats_->initial_rtt()) {
      sending_rate_ = Scale(sending_rate_, static_cast<float>(initial_ms) / static_cast<float>(latest_ms));
    }
  }
  // A rising RTT ends the start phase without waiting for a utility. The queue is emptied, so this
  // event's acks and losses have no interval left to go to.
  if (mode_ == STARTING && CheckForRttInflation()) {
    interval_queue_.OnRttInflationInStarting();
    EnterProbing();
    return;
  }
  interval_queue_.OnCongestionEvent(acked, lost, avg_rtt);
}

Time::Delta PccSender::TimeUntilSend(Time, uint32_t bytes_in_flight, bool has_retransmittable_data) {
  if (!has_retransmittable_data) return Time::Delta::Zero();
  // Infinite means blocked by the window: no amount of waiting helps until the bytes in flight
  // drop.
  return CanSend(bytes_in_flight) ? Time::Delta::Zero() : Time::Delta::Infinite();
}

Bandwidth PccSender::PacingRate() const {
  // The interval's rate wins over sending_rate_ because a non-useful interval may run at a lower
  // one.
  return interval_queue_.empty() ? sending_rate_ : interval_queue_.current().sending_rate;
}

Bandwidth PccSender::BandwidthEstimate() const {
  return exit_starting_based_on_sampled_bandwidth_ ? max_bandwidth_.GetBest() : Bandwidth();
}

// The bandwidth-delay product in bytes: 8000000 bit/s and 50 ms give 1000000 * 50000 / 1000000 =
// 50000. The initial RTT stands in while there is no minimum, as the window would otherwise be 0.
uint32_t PccSender::GetCongestionWindow() const {
  Time::Delta rtt = rtt_stats_->min_rtt().IsZero() ? rtt_stats_->initial_rtt() : rtt_stats_->min_rtt();
  return static_cast<uint32_t>(sending_rate_.ToBitsPerSecond() / 8 * rtt.ToMicroseconds() / 1000000);
}

void PccSender::OnApplicationLimited(Time now, uint32_t bytes_in_flight) {
  // Tells the sampler only when the bytes in flight leave the window unfilled.
  if (exit_starting_based_on_sampled_bandwidth_ && GetCongestionWindow() > bytes_in_flight) {
    sampler_.OnAppLimited(now);
  }
}

bool PccSender::CanSend(uint32_t bytes_in_flight) const {
  // When the RTT varies by more than its own minimum, the window, which is built on that minimum,
  // is not applied.
  if (rtt_stats_->min_rtt() < rtt_stats_->mean_deviation()) return true;
  // A window of 50000 bytes lets packets out while fewer than 125000 bytes are in flight.
  return kWindowGain * static_cast<float>(GetCongestionWindow()) > static_cast<float>(bytes_in_flight);
}

// CheckForRttInflation runs only in STARTING, so the other two values matter only as the tolerance
// stored in new intervals.
float PccSender::GetMaxRttFluctuationTolerance() const {
  switch (mode_) {
    case STARTING:
      return kStartingTolerance;
    case PROBING:
      return 0;
    default:
      return kDecisionMadeTolerance;
  }
}

bool PccSender::CreateUsefulInterval() const {
  if (rtt_stats_->smoothed_rtt().ToMicroseconds() / 1000 == 0) {
    if (mode_ != STARTING) KUT_LOG(4);
    return false;
  }
  // Probing needs two pairs of intervals, four in all; the other modes judge one interval at a
  // time.
  size_t limit = mode_ == PROBING ? 2 * kNumIntervalGroupsInProbing : 1;
  return interval_queue_.num_useful_intervals() < limit;
}

// Picks the rate used while results are pending. It never exceeds sending_rate_, and in an upward
// DECISION_MADE it takes back the latest step, for example dividing by 1.04 in round 2.
Bandwidth PccSender::GetSendingRateForNonUsefulInterval() const {
  switch (mode_) {
    case STARTING:
      return Scale(sending_rate_, kNonUsefulStartingFactor);
    case PROBING:
      return Scale(sending_rate_, 1 - kProbingStepSize);
    default:
      if (direction_ == DECREASE) return sending_rate_;
      return Scale(sending_rate_, 1.0 / (1.0 + DecisionStep(rounds_)));
  }
}

void PccSender::MaybeSetSendingRate() {
  if (mode_ != PROBING) return;
  size_t useful = interval_queue_.num_useful_intervals();
  // All four trials are out and a filler interval has followed them, so the rate was already
  // restored when that one was opened.
  if (useful == 2 * kNumIntervalGroupsInProbing && !interval_queue_.current().is_useful) return;
  if (useful > 0) {
    // Undoes the previous trial using direction_, so it has to come before the new direction is
    // chosen.
    RestoreCentralSendingRate();
    if (useful == 2 * kNumIntervalGroupsInProbing) return;
  }
  // An odd count means the second half of a pair, which takes the opposite direction. Each pair
  // thus tries one higher and one lower rate, such as 1050000 and 950000 around 1000000.
  if (useful % 2 == 1) {
    direction_ = direction_ == INCREASE ? DECREASE : INCREASE;
  } else {
    // Without a random source the draw is 0, so each pair starts with DECREASE.
    uint64_t draw = random_ != nullptr ? random_->RandUint64() : 0;
    direction_ = draw % 2 == 0 ? DECREASE : INCREASE;
  }
  sending_rate_ = Scale(sending_rate_, direction_ == INCREASE ? 1 + kProbingStepSize : 1 - kProbingStepSize);
}

void PccSender::RestoreCentralSendingRate() {
  switch (mode_) {
    case STARTING:
      KUT_LOG(4) << "Attempt to set probing rate while in STARTING";
      return;
    case PROBING:
      // A newest interval that is not useful carries no trial shift to undo.
      if (interval_queue_.empty() || !interval_queue_.current().is_useful) return;
      // A rate lowered from 1000000 to 950000 is multiplied by about 1.0526 and returns to
      // 1000000.
      sending_rate_ = Scale(sending_rate_, direction_ == DECREASE ? kUndoDecrease : kUndoIncrease);
      return;
    case DECISION_MADE: {
      // Reverses the last step only, so rounds_ must still hold the round that applied it: a rate
      // raised in round 3 is divided by 1.06.
      double step = DecisionStep(rounds_);
      sending_rate_ = Scale(sending_rate_, direction_ == DECREASE ? 1.0 / (1.0 - step) : 1.0 / (1.0 + step));
      return;
    }
  }
}

void PccSender::EnterProbing() {
  switch (mode_) {
    case STARTING:
      // Takes back the last doubling, since the rate before it was the last one that improved
      // utility.
      sending_rate_ = Scale(sending_rate_, 0.5);
      if (exit_starting_based_on_sampled_bandwidth_ && !max_bandwidth_.GetBest().IsZero()) {
        // Also stays 5 percent below the best sampled bandwidth, when there is a sample.
        sending_rate_ = std::min(sending_rate_, Scale(max_bandwidth_.GetBest(), 1 - kProbingStepSize));
      }
      mode_ = PROBING;
      rounds_ = 1;
      return;
    case PROBING:
      RestoreCentralSendingRate();
      ++rounds_;
      return;
    case DECISION_MADE:
      // Must precede the reset of rounds_, which sets the size of the step being undone.
      RestoreCentralSendingRate();
      mode_ = PROBING;
      rounds_ = 1;
      return;
  }
}

// Applies the winning probe step and then the first decision step: upward, 1000000 becomes 1050000
// and then 1071000. Setting rounds_ to 1 matches that 2 percent step, so that a later restore can
// undo it.
void PccSender::EnterDecisionMade() {
  if (mode_ != PROBING) KUT_LOG(4) << "Check failed: (PROBING) == (mode_)";
  if (direction_ == INCREASE) {
    sending_rate_ = Scale(Scale(sending_rate_, 1 + kProbingStepSize), 1 + kDecisionMadeStepSize);
  } else {
    sending_rate_ = Scale(Scale(sending_rate_, 1 - kProbingStepSize), 1 - kDecisionMadeStepSize);
  }
  mode_ = DECISION_MADE;
  rounds_ = 1;
}

// Both pairs have to point the same way. If the first favours the higher rate and the second the
// lower, the result is false and probing repeats.
bool PccSender::CanMakeDecision(const std::vector<UtilityInfo>& utility_info) const {
  if (utility_info.size() < 2 * kNumIntervalGroupsInProbing) return false;
  bool increase = false;
  for (size_t i = 0; i < kNumIntervalGroupsInProbing; ++i) {
    const UtilityInfo& a = utility_info[2 * i];
    const UtilityInfo& b = utility_info[2 * i + 1];
    // On equal utilities the second interval of the pair counts as the better one.
    bool higher_utility = a.utility > b.utility;
    bool pair_increase = (higher_utility && a.sending_rate > b.sending_rate) ||
                         (!higher_utility && a.sending_rate < b.sending_rate);
    if (i == 0) {
      increase = pair_increase;
    } else if (pair_increase != increase) {
      return false;
    }
  }
  return true;
}

// Called by the interval queue while the intervals are still in it, so EnterProbing can inspect
// the newest one through current().
void PccSender::OnUtilityAvailable(const std::vector<const MonitorInterval*>& useful_intervals) {
  std::vector<UtilityInfo> utility_info;
  utility_info.reserve(useful_intervals.size());
  for (const MonitorInterval* interval : useful_intervals) {
    utility_info.push_back({interval->sending_rate, CalculateUtility(*interval)});
  }
  switch (mode_) {
    case STARTING:
      if (utility_info.size() != 1) KUT_LOG(4) << "Check failed: (1u) == (utility_info.size())";
      // Doubles for as long as utility keeps rising; the first interval that fails to beat the
      // last result ends the start phase.
      if (utility_info[0].utility > latest_utility_) {
        sending_rate_ = Bandwidth(sending_rate_.ToBitsPerSecond() * 2);
        latest_utility_ = utility_info[0].utility;
        ++rounds_;
      } else {
        EnterProbing();
      }
      return;
    case PROBING:
      if (CanMakeDecision(utility_info)) {
        if (utility_info.size() != 2 * kNumIntervalGroupsInProbing) {
          KUT_LOG(4) << "Check failed: (2 * kNumIntervalGroupsInProbing) == (utility_info.size())";
        }
        // The first pair is enough to set the direction, since CanMakeDecision has just confirmed
        // that the second agrees.
        if (utility_info[0].utility > utility_info[1].utility) {
          direction_ = utility_info[0].sending_rate > utility_info[1].sending_rate ? INCREASE : DECREASE;
        } else {
          direction_ = utility_info[0].sending_rate <= utility_info[1].sending_rate ? INCREASE : DECREASE;
        }
        // Sets the mark that the first DECISION_MADE interval has to beat, taken from the more
        // recent pair.
        latest_utility_ = std::max(utility_info[2].utility, utility_info[3].utility);
        EnterDecisionMade();
      } else {
        EnterProbing();
      }
      return;
    case DECISION_MADE:
      if (utility_info.size() != 1) KUT_LOG(4) << "Check failed: (1u) == (utility_info.size())";
      if (utility_info[0].utility > latest_utility_) {
        // Incremented before the step is computed, so the second round moves by 4 percent and the
        // third by 6, measured from the current rate.
        ++rounds_;
        double step = DecisionStep(rounds_);
        sending_rate_ = Scale(sending_rate_, direction_ == INCREASE ? 1 + step : 1 - step);
        latest_utility_ = utility_info[0].utility;
      } else {
        // Here rounds_ still names the step that failed to improve utility, and EnterProbing takes
        // that step back.
        EnterProbing();
      }
      return;
  }
}

// Reports inflation only while the latest RTT is above the smoothed one, so an RTT that is already
// falling does not count. With a starting RTT of 40 ms and a tolerance of 0.3, the smoothed RTT
// has to exceed 52 ms.
bool PccSender::CheckForRttInflation() const {
  if (interval_queue_.empty() || interval_queue_.front().rtt_on_monitor_start.IsZero() ||
      rtt_stats_->latest_rtt() <= rtt_stats_->smoothed_rtt()) {
    return false;
  }
  float factor = 1 + GetMaxRttFluctuationTolerance();
  double limit = std::round(static_cast<double>(interval_queue_.current().rtt_on_monitor_start.ToMicroseconds()) *
                            static_cast<double>(factor));
  return limit < static_cast<double>(rtt_stats_->smoothed_rtt().ToMicroseconds());
}

void PccSender::UpdateBandwidthSampler(Time event_time, const std::vector<CongestionPacket>& acked,
                                       const std::vector<CongestionPacket>& lost) {
  if (!acked.empty()) {
    // Only the last entry is compared, so the round count relies on acked ending with its newest
    // packet.
    PacketNumber last_acked = acked.back().packet_number;
    // A round ends when a packet sent after the previous marker is acked; the marker then moves to
    // the newest packet sent. The count serves as the clock of the max_bandwidth_ filter.
    if (last_acked.IsNewerThan(current_round_trip_end_)) {
      ++round_trip_count_;
      current_round_trip_end_ = last_sent_packet_;
    }
  }
  for (const CongestionPacket& packet : acked) {
    if (packet.bytes == 0) continue;
    // Receive times are cut to whole milliseconds: 12345 us becomes 12000 us.
    Time receive = Time::FromMicroseconds(packet.receive_time.ToMicroseconds() / 1000 * 1000);
    BandwidthSample sample = sampler_.OnPacketAcknowledged(event_time, receive, packet.packet_number);
    // A sample taken while the application had too little to send may understate the path, so it
    // is used only if it beats the current best.
    if (sample.state_at_send.is_app_limited && sample.bandwidth <= max_bandwidth_.GetBest()) continue;
    max_bandwidth_.Update(sample.bandwidth, round_trip_count_);
  }
  for (const CongestionPacket& packet : lost) sampler_.OnPacketLost(packet.packet_number);
  if (unacked_ != nullptr) sampler_.RemoveObsoletePackets(unacked_->GetLeastUnacked());
}

// Reads the newest interval, so the queue must not be empty; GetDebugState checks this first.
PccSender::DebugState PccSender::ExportDebugState() const {
  const MonitorInterval& interval = interval_queue_.current();
  return {mode_,
          interval.sending_rate,
          rtt_stats_->latest_rtt(),
          rtt_stats_->smoothed_rtt(),
          rtt_stats_->mean_deviation(),
          interval.is_useful,
          interval.first_packet_sent_time,
          interval.last_packet_sent_time,
          interval.first_packet_number,
          interval.last_packet_number,
          interval.bytes_sent,
          interval.bytes_acked,
          interval.bytes_lost,
          interval.rtt_on_monitor_start,
          interval.rtt_on_monitor_end,
          latest_utility_,
          BandwidthEstimate()};
}

std::string PccSender::GetDebugState() const {
  if (interval_queue_.empty()) return "pcc??";
  std::ostringstream os;
  os << ExportDebugState();
  return os.str();
}

// Takes a plain integer, so a value outside the enum is possible and gives the placeholder text.
const char* PccSenderModeToString(uint32_t mode) {
  switch (mode) {
    case PccSender::STARTING:
      return "STARTING";
    case PccSender::PROBING:
      return "PROBING";
    case PccSender::DECISION_MADE:
      return "DECISION_MADE";
    default:
      return "???";
  }
}

std::ostream& operator<<(std::ostream& os, const PccSender::DebugState& state) {
  os << "Mode: " << PccSenderModeToString(state.mode) << std::endl;
  os << "Sending rate: " << state.sending_rate.ToKBitsPerSecond() << std::endl;
  os << "Latest rtt: " << state.latest_rtt.ToMilliseconds() << std::endl;
  os << "Smoothed rtt: " << state.smoothed_rtt.ToMilliseconds() << std::endl;
  os << "Rtt deviation: " << state.rtt_dev.ToMilliseconds() << std::endl;
  os << "Monitor useful: " << (state.is_useful ? "yes" : "no") << std::endl;
  os << "Monitor packet sent time: " << state.first_packet_sent_time.ToMilliseconds() << " -> "
     << state.last_packet_sent_time.ToMilliseconds() << std::endl;
  os << "Monitor packet number: " << state.first_packet_number.value() << " -> " << state.last_packet_number.value()
     << std::endl;
  os << "Monitor bytes: " << state.bytes_sent << " (sent), " << state.bytes_acked << " (acked), " << state.bytes_lost
     << " (lost)" << std::endl;
  os << "Monitor rtt change: " << state.rtt_on_monitor_start.ToMilliseconds() << " -> "
     << state.rtt_on_monitor_end.ToMilliseconds() << std::endl;
  os << "Latest utility: " << state.latest_utility << std::endl;
  os << "Bandwidth sample: " << state.bandwidth.ToKBitsPerSecond() << std::endl;
  return os;
}

}  // namespace kelto::kut
