/*
 * Sets a congestion window and a pacing rate from measured bandwidth, minimum round-trip time and
 * loss, in the manner of BBRv2. Each congestion event passes through OnCongestionEvent: the acks
 * and losses go through the sampler into the model, the mode machine picks mode, phase and gains
 * from it, and the pacing rate and window are derived last. STARTUP leads to DRAIN and then
 * PROBE_BW, which cycles through its phases and visits PROBE_RTT when the minimum RTT has expired.
 * The steps share the round marker, the bytes lost in the round and the upper and lower inflight
 * bounds, so their order matters. A bound of UINT32_MAX means not set.
 */
#include "engine/kut/core/congestion_control/bbr2_sender.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/crypto/random.h"
#include "engine/kut/network/packet_streams.h"
#include "engine/kut/network/rtt_stats.h"

namespace kelto::kut {
namespace {

constexpr uint32_t kSegmentBytes = 1460;
constexpr uint32_t kMaxPacketBytes = 1452;
// The two floors are 2920 and 5840 bytes; OnCongestionEvent picks between them on each event.
constexpr uint32_t kSmallMinWindow = 2 * kSegmentBytes;
constexpr uint32_t kLargeMinWindow = 4 * kSegmentBytes;
constexpr float kStartupGain = 2.885f;
constexpr float kDrainPacingGain = 0.34662044f;
constexpr double kFullBandwidthThreshold = 1.25;
constexpr uint64_t kFullBandwidthRounds = 3;
// With zero the count test in STARTUP passes for any number of loss events, so the share of lost
// bytes decides.
constexpr uint64_t kFullLossCount = 0;
constexpr uint64_t kMaxProbeRandRounds = 2;
constexpr uint64_t kProbeMaxRounds = 63;
constexpr double kProbeRenoGain = 1.0;
constexpr Time::Delta kProbeBaseDuration = Time::Delta::FromSeconds(2);
constexpr int64_t kProbeMaxRandDurationMs = 1000;
constexpr double kProbeInflightGain = 1.25;
constexpr float kProbeUpPacingGain = 1.25f;
constexpr float kProbeDownPacingGain = 0.75f;
constexpr float kProbeBwCwndGain = 2.0f;
constexpr double kProbeRttInflightFraction = 0.5;
constexpr Time::Delta kProbeRttPeriod = Time::Delta::FromSeconds(10);
constexpr Time::Delta kProbeRttDuration = Time::Delta::FromMilliseconds(200);
constexpr double kInflightHiHeadroom = 0.15;
constexpr double kLossThreshold = 0.02;
constexpr double kCruiseFraction = 0.2;

// The value is used as an index, so the order of names has to follow the values of Mode.
const char* ModeName(uint32_t mode) {
  static const char* const kNames[] = {"STARTUP", "DRAIN", "PROBE_BW", "PROBE_RTT"};
  return mode < 4 ? kNames[mode] : "<Invalid Mode>";
}

const char* PhaseName(uint32_t phase) {
  static const char* const kNames[] = {"PROBE_NOT_STARTED", "PROBE_UP", "PROBE_DOWN", "PROBE_CRUISE", "PROBE_REFILL"};
  return phase < 5 ? kNames[phase] : "<Invalid CyclePhase>";
}

// The packet's own bytes are included, as its snapshot is taken after they are counted: 50000
// sent, 30000 acked and 2000 lost leave 18000.
uint32_t InflightAtSend(const SendTimeState& s) {
  return s.total_bytes_sent - s.total_bytes_acked - s.total_bytes_lost;
}

}  // namespace

// rtt_stats is read here and must not be null. max_packets has to be at least 4, because
// std::clamp needs a lower limit that is not above the upper one. The sampler gets no packet map
// of its own; this class keeps it and calls RemoveObsoletePackets itself.
Bbr2Sender::Bbr2Sender(Time now, const RttStats* rtt_stats, const UnackedPacketMapInterface* unacked,
                       uint32_t initial_packets, uint32_t max_packets, Random* random, ConnectionStats*)
    : rtt_stats_(rtt_stats),
      unacked_(unacked),
      random_(random),
      sampler_(nullptr, 10),
      min_rtt_(rtt_stats->SmoothedOrInitialRtt()),
      min_rtt_timestamp_(rtt_stats->last_update_time()),
      cwnd_min_(kLargeMinWindow),
      cwnd_max_(max_packets * kSegmentBytes) {
  initial_cwnd_ = cwnd_ = std::clamp(initial_packets * kSegmentBytes, cwnd_min_, cwnd_max_);
  // The first rate sends the startup gain times one window per RTT: 14600 bytes at 100 ms are
  // 1.168 Mbit/s, times 2.885 about 3.37 Mbit/s.
  int64_t rtt = rtt_stats->SmoothedOrInitialRtt().ToMicroseconds();
  if (rtt > 0) {
    pacing_rate_ = Bandwidth(static_cast<int64_t>(kStartupGain * static_cast<double>(cwnd_) * 8 * 1000000 /
                                                  static_cast<double>(rtt)));
  }
  KUT_LOG(0) << " Initializing Bbr2Sender. mode:" << ModeName(mode_) << ", PacingRate:" << pacing_rate_
             << ", Cwnd:" << cwnd_ << ", CwndLimits:" << cwnd_min_ << "," << cwnd_max_ << "  @ " << now;
}

// Without a random source the result is 0, which gives the shortest probe wait rather than a
// failure.
uint64_t Bbr2Sender::Rand() {
  uint64_t value = 0;
  if (random_ != nullptr) random_->RandBytes(&value, sizeof(value));
  return value;
}

// Bytes that fit into one minimum RTT: 8 Mbit/s at 50 ms gives 50000. An unknown RTT or an
// infinite rate gives 0, so callers that need a usable window apply cwnd_min_ as a floor.
uint32_t Bbr2Sender::Bdp(Bandwidth bw) const {
  if (bw.IsInfinite() || min_rtt_.IsInfinite() || min_rtt_.ToMicroseconds() <= 0) return 0;
  return static_cast<uint32_t>(bw.ToBitsPerSecond() / 8 * min_rtt_.ToMicroseconds() / 1000000);
}

uint32_t Bbr2Sender::TargetCwnd(float gain) const {
  return std::max(cwnd_min_, static_cast<uint32_t>(static_cast<double>(Bdp(BandwidthEstimate())) * gain));
}

uint32_t Bbr2Sender::InflightHiWithHeadroom() const {
  // The unset mark has to pass through unchanged; taking headroom from it would turn it into a
  // real limit.
  if (inflight_hi_ == UINT32_MAX) return UINT32_MAX;
  uint32_t headroom = static_cast<uint32_t>(kInflightHiHeadroom * inflight_hi_);
  return inflight_hi_ > headroom ? inflight_hi_ - headroom : 0;
}

// The mode is tested first because phase_ keeps its last PROBE_BW value during PROBE_RTT.
bool Bbr2Sender::ShouldSendProbingPacket() const {
  if (mode_ == DRAIN || mode_ == PROBE_RTT) return false;
  return mode_ == STARTUP || IsProbing();
}

bool Bbr2Sender::IsProbing() const { return phase_ == PROBE_REFILL || phase_ == PROBE_UP; }

// Has no effect after STARTUP, when the window follows the measured model.
void Bbr2Sender::SetInitialCongestionWindowInPackets(uint32_t packets) {
  if (mode_ == STARTUP) cwnd_ = std::clamp(packets * kSegmentBytes, cwnd_min_, cwnd_max_);
}

void Bbr2Sender::OnPacketSent(Time sent_time, uint32_t bytes_in_flight, PacketNumber number, uint32_t bytes,
                              bool has_retransmittable_data) {
  // Numbers have to increase, since the ends of rounds are found by comparing them.
  if (last_sent_packet_.IsInitialized() && !number.IsNewerThan(last_sent_packet_)) {
    KUT_CHECK_FAILED("!last_sent_packet_.IsInitialized() || last_sent_packet_ < packet_number");
  }
  last_sent_packet_ = number;
  sampler_.OnPacketSent(sent_time, number, bytes, bytes_in_flight, has_retransmittable_data);
}

// Answers only whether the window has room. Packets with nothing to retransmit pass even when it
// is full; others get an infinite wait, which ends when acks or losses lower the bytes in flight
// or the window grows.
Time::Delta Bbr2Sender::TimeUntilSend(Time, uint32_t bytes_in_flight, bool has_retransmittable_data) {
  if (!has_retransmittable_data || cwnd_ > bytes_in_flight) return Time::Delta::Zero();
  return Time::Delta::Infinite();
}

// If the window is full, it is the window and not the application that holds back sending, so the
// samples stay unmarked.
void Bbr2Sender::OnApplicationLimited(Time now, uint32_t bytes_in_flight) {
  if (cwnd_ > bytes_in_flight) sampler_.OnAppLimited(now);
}

// The new round ends with the first ack of a packet sent after this point, and its loss count
// starts from zero.
void Bbr2Sender::RestartRound() {
  end_of_round_trip_ = last_sent_packet_;
  bytes_lost_in_round_ = 0;
}

// Slot 1 collects the current maximum and slot 0 keeps the previous one. With nothing collected
// the shift is skipped, or the older maximum would be replaced by zero.
void Bbr2Sender::AdvanceMaxBandwidthFilter() {
  if (max_bandwidth_[1].IsZero()) return;
  max_bandwidth_[0] = max_bandwidth_[1];
  max_bandwidth_[1] = Bandwidth();
}

void Bbr2Sender::OnCongestionEvent(bool, uint32_t prior_in_flight, Time event_time,
                                   const std::vector<CongestionPacket>& acked,
                                   const std::vector<CongestionPacket>& lost) {
  Event e;
  e.event_time = event_time;
  e.prior_cwnd = cwnd_;
  e.prior_in_flight = prior_in_flight;
  // Taken before the mode can change, so the losses of this event are judged by the mode and phase
  // they occurred in.
  e.is_probing_for_bandwidth = mode_ == STARTUP || (mode_ == PROBE_BW && IsProbing());
  e.empty_lost = lost.empty();
  KUT_LOG(0) << " OnCongestionEvent. prior_in_flight:" << prior_in_flight << " prior_cwnd:" << cwnd_ << "  @ "
             << event_time;
  ModelStart(acked, lost, &e);
  SwitchModes(
      mode_, [&] { return NextMode(e); },
      [&](Mode next) {
        KUT_LOG(0) << " Mode change:  " << ModeName(mode_) << " ==> " << ModeName(next) << "  @ " << event_time;
        EnterMode(next, e);
      });
  UpdatePacingRate(e.bytes_acked);
  if (pacing_rate_.IsZero()) KUT_CHECK_FAILED("") << "Pacing rate must not be zero!";
  Bandwidth max_bw = MaxBandwidth();
  // The small floor applies below 400 kbit/s or when the BDP is under 4380 bytes. At 1 Mbit/s, 20
  // ms gives 2500 bytes and the floor 2920, while 40 ms gives 5000 and the floor 5840. This has to
  // come before the window update, which clamps to it.
  cwnd_min_ = max_bw.ToBitsPerSecond() < 400000 || std::max(Bdp(max_bw), kSmallMinWindow) < 3 * kSegmentBytes
                  ? kSmallMinWindow
                  : kLargeMinWindow;
  UpdateCongestionWindow(e.bytes_acked);
  if (cwnd_ == 0) KUT_CHECK_FAILED("") << "Congestion window must not be zero!";
  // Runs last because it clears the round's lost bytes, which the mode decisions above still read.
  ModelFinish(e);
  last_sample_is_app_limited_ = e.last_sample_is_app_limited;
  KUT_LOG(0) << " END CongestionEvent(acked size:" << acked.size() << ", lost:" << lost.size() << ") "
             << ModeName(mode_) << ", RoundCount:" << round_trip_count_ << ", BytesInFlight:" << e.bytes_in_flight
             << ", PacingRate:" << pacing_rate_ << ", CWND:" << cwnd_ << ", PacingGain:" << pacing_gain_
             << ", CwndGain:" << cwnd_gain_ << ", BandwidthEstimate(kbps):" << BandwidthEstimate().ToKBitsPerSecond()
             << ", MinRTT(ms):" << min_rtt_.ToMilliseconds() << ", BDP:" << Bdp(BandwidthEstimate());
}

// Fills the event and updates the model before any mode decision. The event's acked and lost bytes
// are differences of the sampler's totals, so packets the sampler does not track add nothing.
void Bbr2Sender::ModelStart(const std::vector<CongestionPacket>& acked, const std::vector<CongestionPacket>& lost,
                            Event* e) {
  uint32_t prior_acked = sampler_.total_bytes_acked();
  uint32_t prior_lost = sampler_.total_bytes_lost();
  if (!acked.empty()) {
    // The last entry stands for the newest packet, so acked has to be in ascending order. If the
    // marker is 40 and 60 was the last packet sent, an ack of 41 ends the round and moves the
    // marker to 60.
    PacketNumber last_acked = acked.back().packet_number;
    if (!end_of_round_trip_.IsInitialized() || last_acked.IsNewerThan(end_of_round_trip_)) {
      ++round_trip_count_;
      end_of_round_trip_ = last_sent_packet_;
      e->end_of_round_trip = true;
    }
  }
  for (const CongestionPacket& packet : acked) {
    int64_t receive_us = packet.receive_time.ToMicroseconds();
    // Receive times are cut to whole milliseconds, so 12345678 us becomes 12345000.
    Time receive = Time::FromMicroseconds(receive_us - receive_us % 1000);
    BandwidthSample sample = sampler_.OnPacketAcknowledged(e->event_time, receive, packet.packet_number);
    if (!sample.state_at_send.is_valid) continue;
    e->last_sample_is_app_limited = sample.state_at_send.is_app_limited;
    if (sample.rtt.ToMicroseconds() > 0) e->sample_min_rtt = std::min(e->sample_min_rtt, sample.rtt);
    // A sample limited by the application only shows that the path carries at least this much, so
    // it may raise the maximum but is otherwise ignored.
    if (!sample.state_at_send.is_app_limited || sample.bandwidth > MaxBandwidth()) {
      e->sample_max_bandwidth = std::max(e->sample_max_bandwidth, sample.bandwidth);
    }
    bandwidth_latest_ = std::max(bandwidth_latest_, sample.bandwidth);
    // Bytes delivered between the sending of this packet and its ack.
    uint32_t inflight = sampler_.total_bytes_acked() - sample.state_at_send.total_bytes_acked;
    inflight_latest_ = std::max(inflight_latest_, inflight);
    e->has_acked_sample = true;
    e->acked_number = packet.packet_number;
    e->acked_bandwidth = sample.bandwidth;
    e->acked_inflight = inflight;
    e->acked_state = sample.state_at_send;
  }
  // A lower RTT is taken at once; a higher one can replace the minimum only through
  // MaybeExpireMinRtt.
  if (!e->sample_min_rtt.IsInfinite() && (min_rtt_ > e->sample_min_rtt || !min_rtt_timestamp_.IsInitialized())) {
    min_rtt_ = e->sample_min_rtt;
    min_rtt_timestamp_ = e->event_time;
  }
  if (!e->sample_max_bandwidth.IsZero()) max_bandwidth_[1] = std::max(max_bandwidth_[1], e->sample_max_bandwidth);
  for (const CongestionPacket& packet : lost) {
    SendTimeState state = sampler_.OnPacketLost(packet.packet_number);
    if (!state.is_valid) continue;
    e->has_lost_sample = true;
    e->lost_number = packet.packet_number;
    e->lost_state = state;
  }
  e->bytes_in_flight = sampler_.total_bytes_sent() - sampler_.total_bytes_acked() - sampler_.total_bytes_lost();
  e->bytes_acked = sampler_.total_bytes_acked() - prior_acked;
  e->bytes_lost = sampler_.total_bytes_lost() - prior_lost;
  bytes_lost_in_round_ += e->bytes_lost;
  // Needs the acks above to be processed, since it measures the bytes they added as one burst.
  sampler_.OnAckEventEnd(BandwidthEstimate(), round_trip_count_);
  // The lower bounds shrink at most once per round, and not while probing, where some loss is
  // expected and is handled by the upper bound.
  if (!e->end_of_round_trip || e->is_probing_for_bandwidth || bytes_lost_in_round_ == 0) return;
  if (bandwidth_lo_.IsInfinite()) bandwidth_lo_ = MaxBandwidth();
  if (inflight_lo_ == UINT32_MAX) inflight_lo_ = e->prior_cwnd;
  // Cuts to 70 percent but not below what was just delivered. From 10 Mbit/s, a latest rate of 8
  // gives 8, and a latest rate of 6 gives 7.
  bandwidth_lo_ = std::max(bandwidth_latest_, Bandwidth(std::llround(0.7 * bandwidth_lo_.ToBitsPerSecond())));
  KUT_LOG(0) << "bandwidth_lo_ updated to " << bandwidth_lo_ << ", bandwidth_latest_ is " << bandwidth_latest_;
  inflight_lo_ = std::max(inflight_latest_, static_cast<uint32_t>(0.7 * inflight_lo_));
}

void Bbr2Sender::ModelFinish(const Event& e) {
  if (e.end_of_round_trip) {
    if (e.has_acked_sample) {
      // During a round these values hold maxima; the next round starts again from the last sample,
      // so an old peak does not last.
      bandwidth_latest_ = e.acked_bandwidth;
      inflight_latest_ = e.acked_inflight;
    }
    bytes_lost_in_round_ = 0;
  }
  if (unacked_ != nullptr) sampler_.RemoveObsoletePackets(unacked_->GetLeastUnacked());
}

// Picks the newer of the last acked and last lost packets, as its snapshot is the most recent view
// of the bytes in flight. The pointer refers into e and is valid only as long as e; it is null
// when the event gave no valid sample.
const SendTimeState* Bbr2Sender::LargestState(const Event& e) const {
  if (e.has_lost_sample && e.has_acked_sample && e.lost_number == e.acked_number) {
    KUT_CHECK_FAILED("(last_acked_sample.packet_number) != (last_lost_sample.packet_number)");
  }
  if (e.has_lost_sample && (!e.has_acked_sample || e.lost_number.IsNewerThan(e.acked_number))) return &e.lost_state;
  if (e.has_acked_sample) return &e.acked_state;
  return nullptr;
}

// Compares the round's losses with 2 percent of the bytes in flight when the newest packet was
// sent. For 100000 bytes the threshold is 2000, and exactly 2000 lost bytes still pass.
bool Bbr2Sender::IsInflightTooHigh(const Event& e) const {
  const SendTimeState* state = LargestState(e);
  if (state == nullptr || !state->is_valid) return false;
  uint32_t inflight_at_send = InflightAtSend(*state);
  if (inflight_at_send == 0 || bytes_lost_in_round_ == 0) return false;
  auto threshold = static_cast<uint32_t>(inflight_at_send * kLossThreshold);
  KUT_LOG(0) << "IsInflightTooHigh: bytes_lost_in_round:" << bytes_lost_in_round_
             << ", lost_in_round_threshold:" << threshold;
  return bytes_lost_in_round_ > threshold;
}

// Accepts even a higher RTT once the minimum is 10 seconds old, so the model can follow a path
// that became longer. It needs an RTT sample in this event; a true result sends PROBE_BW to
// PROBE_RTT.
bool Bbr2Sender::MaybeExpireMinRtt(const Event& e) {
  if (e.event_time < min_rtt_timestamp_ + kProbeRttPeriod || e.sample_min_rtt.IsInfinite()) return false;
  KUT_LOG(0) << "Replacing expired min rtt of " << min_rtt_ << " by " << e.sample_min_rtt << "  @ " << e.event_time;
  min_rtt_ = e.sample_min_rtt;
  min_rtt_timestamp_ = e.event_time;
  return true;
}

// Besides choosing the mode it sets the gains and advances the startup and probing state, so it
// must not be called just to look up the next mode.
Bbr2Sender::Mode Bbr2Sender::NextMode(const Event& e) {
  switch (mode_) {
    case STARTUP:
      // Growth is judged once per round and not on application-limited samples, which say little
      // about the path. With a baseline of 10 Mbit/s the maximum has to reach 12.5 to count as
      // growth; the third round in a row that fails this ends STARTUP.
      if (e.end_of_round_trip && !e.last_sample_is_app_limited && !full_bandwidth_reached_) {
        Bandwidth max_bw = MaxBandwidth();
        if (max_bw.ToBitsPerSecond() >=
            std::llround(kFullBandwidthThreshold * static_cast<double>(full_bandwidth_baseline_.ToBitsPerSecond()))) {
          full_bandwidth_baseline_ = max_bw;
          round_trips_without_bandwidth_growth_ = 0;
          KUT_LOG(0) << " (Still growing)";
        } else {
          full_bandwidth_reached_ = ++round_trips_without_bandwidth_growth_ >= kFullBandwidthRounds;
        }
      }
      if (!full_bandwidth_reached_) {
        if (!e.empty_lost) ++loss_events_in_round_;
        if (e.end_of_round_trip) {
          // Heavy loss ends STARTUP without waiting for three flat rounds, and the BDP becomes the
          // first upper bound for inflight.
          if (loss_events_in_round_ >= kFullLossCount && IsInflightTooHigh(e)) {
            inflight_hi_ = Bdp(MaxBandwidth());
            full_bandwidth_reached_ = true;
          }
          loss_events_in_round_ = 0;
        }
      }
      pacing_gain_ = cwnd_gain_ = kStartupGain;
      return full_bandwidth_reached_ ? DRAIN : STARTUP;
    case DRAIN: {
      // Only pacing drops; the window gain stays at its startup value, so the queue empties
      // through slower sending. The mode ends once the bytes in flight are down to the BDP or
      // cwnd_min_, whichever is larger.
      pacing_gain_ = kDrainPacingGain;
      if (cwnd_gain_ != kStartupGain) KUT_CHECK_FAILED("(model_->cwnd_gain()) == (Params().drain_cwnd_gain)");
      cwnd_gain_ = kStartupGain;
      uint32_t target = std::max(cwnd_min_, Bdp(MaxBandwidth()));
      if (e.bytes_in_flight <= target) {
        KUT_LOG(0) << " Exiting DRAIN. bytes_in_flight:" << e.bytes_in_flight << ", bdp:" << target;
        return PROBE_BW;
      }
      KUT_LOG(0) << " Staying in DRAIN. bytes_in_flight:" << e.bytes_in_flight << ", bdp:" << target;
      return DRAIN;
    }
    case PROBE_RTT: {
      uint32_t target = std::min(static_cast<uint32_t>(kProbeRttInflightFraction * Bdp(MaxBandwidth())), cwnd_min_);
      // The 200 ms hold begins only after the bytes in flight have fallen close to the target or
      // to cwnd_min_, so that RTT samples are taken with a short queue. The target is half the BDP
      // capped at cwnd_min_: with a floor of 5840, a BDP of 8000 gives 4000 and one of 50000 gives
      // 5840.
      if (!probe_rtt_exit_time_.IsInitialized()) {
        if (e.bytes_in_flight < target + kMaxPacketBytes || e.bytes_in_flight <= cwnd_min_) {
          probe_rtt_exit_time_ = e.event_time + kProbeRttDuration;
        }
        return PROBE_RTT;
      }
      return e.event_time > probe_rtt_exit_time_ ? PROBE_BW : PROBE_RTT;
    }
    case PROBE_BW:
      return ProbeBwOnEvent(e);
  }
  return mode_;
}

void Bbr2Sender::EnterMode(Mode mode, const Event& e) {
  mode_ = mode;
  Time now = e.event_time;
  if (mode == PROBE_RTT) {
    pacing_gain_ = cwnd_gain_ = 1.0f;
    // Cleared so that NextMode starts a new hold instead of using the time of an earlier visit.
    probe_rtt_exit_time_ = Time();
  } else if (mode == PROBE_BW) {
    // The first entry, after DRAIN, begins a cycle with PROBE_DOWN. Later entries return from
    // PROBE_RTT, which is not entered from PROBE_DOWN: a cruise goes on, while an interrupted
    // refill or up phase refills again and keeps its growth step.
    if (phase_ == PROBE_NOT_STARTED) {
      EnterProbeDown(false, false, now);
    } else {
      cycle_start_time_ = now;
      if (phase_ == PROBE_CRUISE) {
        EnterProbeCruise(now);
      } else {
        EnterProbeRefill(probe_up_rounds_, now);
      }
    }
  }
}

Bbr2Sender::Mode Bbr2Sender::ProbeBwOnEvent(const Event& e) {
  Time now = e.event_time;
  if (e.end_of_round_trip) {
    // An event that itself started the cycle or phase does not count as a round of it.
    if (cycle_start_time_ != now) ++rounds_since_probe_;
    if (phase_start_time_ != now) ++rounds_in_phase_;
  }
  switch (phase_) {
    case PROBE_DOWN:
      // After one round the samples from the probe have come in, so the maximum filter can
      // advance. A last probe that was stopped as risky, without proof of too much loss, is
      // retried at once.
      if (rounds_in_phase_ == 1 && e.end_of_round_trip) {
        is_sample_from_probing_ = false;
        if (!e.last_sample_is_app_limited) {
          AdvanceMaxBandwidthFilter();
          has_advanced_max_bw_ = true;
        }
        if (last_cycle_stopped_risky_probe_ && !last_cycle_probed_too_high_) {
          EnterProbeRefill(0, now);
          break;
        }
      }
      MaybeAdaptUpperBounds(e);
      if (IsTimeToProbe(now)) {
        EnterProbeRefill(0, now);
      } else if (HasStayedLongEnough(now)) {
        EnterProbeCruise(now);
      } else if (e.prior_in_flight <= InflightHiWithHeadroom() && e.prior_in_flight < Bdp(MaxBandwidth())) {
        // The queue counts as drained when the bytes in flight are below the BDP and leave
        // headroom under the upper bound.
        EnterProbeCruise(now);
      }
      break;
    case PROBE_CRUISE:
      MaybeAdaptUpperBounds(e);
      if (IsTimeToProbe(now)) EnterProbeRefill(0, now);
      break;
    case PROBE_REFILL:
      MaybeAdaptUpperBounds(e);
      // Refilling takes at least one full round, so the pipe is full before the rate goes above
      // the estimate.
      if (rounds_in_phase_ > 0 && e.end_of_round_trip) EnterProbeUp(now);
      break;
    case PROBE_UP:
      if (MaybeAdaptUpperBounds(e)) {
        EnterProbeDown(true, false, now);
        break;
      }
      ProbeInflightHighUpward(e);
      // If the previous cycle met too much loss, this probe stops on reaching the upper bound
      // instead of pushing past it.
      if (last_cycle_probed_too_high_ && e.prior_in_flight >= inflight_hi_) {
        KUT_LOG(0) << " Probe is too risky. last_cycle_probed_too_high_:" << last_cycle_probed_too_high_
                   << ", prior_in_flight:" << e.prior_in_flight << ", inflight_hi:" << inflight_hi_;
        EnterProbeDown(false, true, now);
      } else if (rounds_in_phase_ > 0) {
        // More than 1.25 BDP plus two segments in flight is taken as a queue: with a BDP of 50000
        // the limit is 65420 bytes.
        uint32_t queuing_threshold = static_cast<uint32_t>(kProbeInflightGain * Bdp(MaxBandwidth())) + kSmallMinWindow;
        KUT_LOG(0) << " Checking if building up a queue. prior_in_flight:" << e.prior_in_flight
                   << ", threshold:" << queuing_threshold;
        if (e.prior_in_flight >= queuing_threshold) EnterProbeDown(false, false, now);
      }
      break;
    case PROBE_NOT_STARTED:
      break;
  }
  // Set after the switch so that the gains match a phase entered in this same event.
  pacing_gain_ = phase_ == PROBE_UP ? kProbeUpPacingGain : phase_ == PROBE_DOWN ? kProbeDownPacingGain : 1.0f;
  cwnd_gain_ = kProbeBwCwndGain;
  if (phase_ != PROBE_DOWN && MaybeExpireMinRtt(e)) return PROBE_RTT;
  return PROBE_BW;
}

// The two flags describe the probe just finished and steer the next cycle. The wait is drawn from
// 2000 to 2999 ms and the round count starts at 0 or 1, so that flows do not probe in step.
void Bbr2Sender::EnterProbeDown(bool probed_too_high, bool stopped_risky_probe, Time now) {
  last_cycle_probed_too_high_ = probed_too_high;
  last_cycle_stopped_risky_probe_ = stopped_risky_probe;
  phase_ = PROBE_DOWN;
  cycle_start_time_ = phase_start_time_ = now;
  rounds_in_phase_ = 0;
  rounds_since_probe_ = Rand() % kMaxProbeRandRounds;
  probe_wait_time_ =
      kProbeBaseDuration + Time::Delta::FromMilliseconds(static_cast<int64_t>(Rand() % kProbeMaxRandDurationMs));
  // The largest step keeps the upper bound from growing until RaiseSlope sets a real one.
  probe_up_bytes_ = UINT32_MAX;
  has_advanced_max_bw_ = false;
  RestartRound();
}

// Makes sure the filter advances once per down phase even if it ends before its first round. It
// tests phase_, so callers have to run it before setting the new phase.
void Bbr2Sender::LeaveProbeDown() {
  if (phase_ != PROBE_DOWN || has_advanced_max_bw_) return;
  AdvanceMaxBandwidthFilter();
  has_advanced_max_bw_ = true;
}

void Bbr2Sender::EnterProbeCruise(Time now) {
  LeaveProbeDown();
  phase_ = PROBE_CRUISE;
  phase_start_time_ = now;
  rounds_in_phase_ = 0;
  is_sample_from_probing_ = false;
}

void Bbr2Sender::EnterProbeRefill(uint64_t probe_up_rounds, Time now) {
  LeaveProbeDown();
  phase_ = PROBE_REFILL;
  phase_start_time_ = now;
  rounds_in_phase_ = 0;
  last_cycle_stopped_risky_probe_ = false;
  // Lifting both lower bounds lets the probe exceed limits left by earlier loss. Restarting the
  // round keeps old losses from being held against the probe.
  bandwidth_lo_ = Bandwidth::Infinite();
  inflight_lo_ = UINT32_MAX;
  probe_up_rounds_ = probe_up_rounds;
  probe_up_acked_ = 0;
  RestartRound();
}

void Bbr2Sender::EnterProbeUp(Time now) {
  phase_ = PROBE_UP;
  phase_start_time_ = now;
  rounds_in_phase_ = 0;
  // Allows MaybeAdaptUpperBounds to lower the upper bound once for this probe.
  is_sample_from_probing_ = true;
  RaiseSlope();
  RestartRound();
}

// Probes about as often as a Reno flow would need to regain its window, at most every 63 rounds.
// For 58400 bytes that is 40 rounds, so a fraction of 0.2 is met after 8.
bool Bbr2Sender::RenoCoexistence(double fraction) const {
  uint64_t rounds = kProbeMaxRounds;
  auto reno_rounds = static_cast<uint64_t>(kProbeRenoGain * std::min(cwnd_, Bdp(BandwidthEstimate())) / kSegmentBytes);
  rounds = std::min(rounds, reno_rounds);
  return static_cast<double>(rounds_since_probe_) >= static_cast<double>(rounds) * fraction;
}

// One fifth of the probe wait is enough: with a wait of 2.5 s, PROBE_DOWN gives way to cruising
// after 0.5 s even if the queue has not drained.
bool Bbr2Sender::HasStayedLongEnough(Time now) const {
  return (now - cycle_start_time_).ToMicroseconds() > kCruiseFraction * probe_wait_time_.ToMicroseconds() ||
         RenoCoexistence(kCruiseFraction);
}

bool Bbr2Sender::IsTimeToProbe(Time now) const {
  return now - cycle_start_time_ > probe_wait_time_ || RenoCoexistence(1.0);
}

// Returns true only when a probe caused too much loss, which ends PROBE_UP.
bool Bbr2Sender::MaybeAdaptUpperBounds(const Event& e) {
  const SendTimeState* state = LargestState(e);
  if (state == nullptr || !state->is_valid) {
    KUT_LOG(0) << PhaseName(phase_) << ": NOT_ADAPTED_INVALID_SAMPLE";
    return false;
  }
  uint32_t inflight_at_send = InflightAtSend(*state);
  if (IsInflightTooHigh(e)) {
    if (!is_sample_from_probing_) return false;
    // Cleared so that later losses from the same probe do not lower the bound again. An
    // application-limited packet still ends the probe but leaves the bound alone, as its bytes in
    // flight do not show what the path can hold.
    is_sample_from_probing_ = false;
    if (!state->is_app_limited) inflight_hi_ = inflight_at_send;
    KUT_LOG(0) << PhaseName(phase_) << ": ADAPTED_PROBED_TOO_HIGH";
    return true;
  }
  if (inflight_hi_ == UINT32_MAX) {
    KUT_LOG(0) << PhaseName(phase_) << ": NOT_ADAPTED_INFLIGHT_HIGH_NOT_SET";
    return false;
  }
  // Loss was acceptable with this much in flight, so the bound rises to at least that amount.
  inflight_hi_ = std::max(inflight_hi_, inflight_at_send);
  return false;
}

void Bbr2Sender::ProbeInflightHighUpward(const Event& e) {
  // The bound grows only if the window was filled before this event; otherwise the probe has not
  // tested it.
  if (e.bytes_in_flight + e.bytes_acked + e.bytes_lost < e.prior_cwnd) return;
  probe_up_acked_ += e.bytes_acked;
  if (probe_up_acked_ >= probe_up_bytes_ && inflight_hi_ != UINT32_MAX) {
    // One segment is added per probe_up_bytes_ acked, and the rest is carried over: with a step of
    // 10000, 25000 acked bytes add 2920 and leave 5000.
    uint32_t delta = probe_up_acked_ / probe_up_bytes_;
    probe_up_acked_ -= delta * probe_up_bytes_;
    inflight_hi_ += delta * kSegmentBytes;
  }
  if (e.end_of_round_trip) RaiseSlope();
}

// Halves the acked bytes needed per added segment each time, so growth doubles per round. A window
// of 58400 gives steps of 58400, 29200, 14600 and so on down to 1460. The cap of 30 keeps the
// shift within range.
void Bbr2Sender::RaiseSlope() {
  uint64_t growth = uint64_t{1} << probe_up_rounds_;
  probe_up_rounds_ = std::min<uint64_t>(probe_up_rounds_ + 1, 30);
  probe_up_bytes_ = std::max(static_cast<uint32_t>(cwnd_ / growth), kSegmentBytes);
}

void Bbr2Sender::UpdatePacingRate(uint32_t bytes_acked) {
  Bandwidth bw = BandwidthEstimate();
  if (bw.IsZero() || min_rtt_.ToMicroseconds() <= 0 || min_rtt_.IsInfinite()) return;
  // True when everything acked so far came in this event. The rate is then one window per minimum
  // RTT: 14600 bytes at 50 ms give 2.336 Mbit/s.
  if (sampler_.total_bytes_acked() == bytes_acked) {
    pacing_rate_ = Bandwidth(static_cast<int64_t>(cwnd_) * 8 * 1000000 / min_rtt_.ToMicroseconds());
    return;
  }
  Bandwidth target(std::llround(pacing_gain_ * static_cast<double>(bw.ToBitsPerSecond())));
  // Until full bandwidth is reached the rate may only rise, so one low sample does not slow
  // STARTUP; afterwards it follows the target both ways.
  if (full_bandwidth_reached_ || target > pacing_rate_) pacing_rate_ = target;
}

uint32_t Bbr2Sender::ModeCwndLimit() const {
  switch (mode_) {
    case STARTUP:
    case DRAIN:
      return inflight_lo_;
    case PROBE_BW:
      // Cruising stays below the upper bound to leave room for other flows; the other phases may
      // use all of it.
      return std::min(inflight_lo_, phase_ == PROBE_CRUISE ? InflightHiWithHeadroom() : inflight_hi_);
    case PROBE_RTT: {
      uint32_t target = std::min(static_cast<uint32_t>(kProbeRttInflightFraction * Bdp(MaxBandwidth())), cwnd_min_);
      return std::min({target, InflightHiWithHeadroom(), inflight_lo_});
    }
  }
  return UINT32_MAX;
}

// Once full bandwidth is reached, the window grows by the acked bytes up to the target plus the
// ack burst allowance. With a target of 100000, an allowance of 6000 and a window of 104000, 3000
// acked bytes give 106000. Before that it grows without this cap while under the target or twice
// the initial window.
void Bbr2Sender::UpdateCongestionWindow(uint32_t bytes_acked) {
  uint32_t target = TargetCwnd(cwnd_gain_);
  if (full_bandwidth_reached_) {
    cwnd_ = std::min(target + sampler_.max_ack_height(), cwnd_ + bytes_acked);
  } else if (cwnd_ < target || cwnd_ < 2 * initial_cwnd_) {
    cwnd_ += bytes_acked;
  }
  // The mode limit comes first and the clamp last, so cwnd_min_ wins when a mode asks for less.
  cwnd_ = std::clamp(std::min(cwnd_, ModeCwndLimit()), cwnd_min_, cwnd_max_);
}

std::string Bbr2Sender::GetDebugState() const {
  std::ostringstream os;
  os << "mode: " << ModeName(mode_) << "\n";
  os << "round_trip_count: " << round_trip_count_ << "\n";
  os << "bandwidth_hi ~ lo ~ est: " << MaxBandwidth() << " ~ " << bandwidth_lo_ << " ~ " << BandwidthEstimate()
     << "\n";
  os << "min_rtt: " << min_rtt_ << "\n";
  os << "min_rtt_timestamp: " << min_rtt_timestamp_ << "\n";
  os << "congestion_window: " << cwnd_ << "\n";
  os << "pacing_rate: " << pacing_rate_ << "\n";
  os << "last_sample_is_app_limited: " << last_sample_is_app_limited_ << "\n";
  if (mode_ == STARTUP) {
    os << "[STARTUP] full_bandwidth_reached: " << full_bandwidth_reached_ << "\n";
    os << "[STARTUP] full_bandwidth_baseline: " << full_bandwidth_baseline_ << "\n";
    os << "[STARTUP] round_trips_without_bandwidth_growth: " << round_trips_without_bandwidth_growth_ << "\n";
  } else if (mode_ == PROBE_BW) {
    os << "[PROBE_BW] phase: " << PhaseName(phase_) << "\n";
    os << "[PROBE_BW] cycle_start_time: " << cycle_start_time_ << "\n";
    os << "[PROBE_BW] phase_start_time: " << phase_start_time_ << "\n";
  } else if (mode_ == PROBE_RTT) {
    // Same formula as in NextMode and ModeCwndLimit; the three have to change together.
    os << "[PROBE_RTT] inflight_target: "
       << std::min(static_cast<uint32_t>(kProbeRttInflightFraction * Bdp(MaxBandwidth())), cwnd_min_) << "\n";
    os << "[PROBE_RTT] exit_time: " << probe_rtt_exit_time_ << "\n";
  }
  return os.str();
}

}  // namespace kelto::kut
