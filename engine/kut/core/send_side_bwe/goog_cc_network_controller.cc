/*
 * Turns network messages into rate, pacing and window updates by feeding three estimators. A
 * packet report goes first to the acknowledged-bitrate estimator, whose figure joins the same
 * packets in the delay-based estimator, whose result in turn caps the loss-based estimate.
 * MaybeTriggerOnNetworkChanged then publishes that estimate if it differs from the last one
 * published, and last_bandwidth_ carries it on to pacing and the congestion window. The starting
 * configuration is held back until the first process interval. In feedback-only mode, loss and
 * round-trip figures are worked out from packet reports, and the separate messages for them are
 * ignored.
 */
#include "engine/kut/core/send_side_bwe/goog_cc_network_controller.h"

#include <algorithm>
#include <cmath>

namespace kelto {
namespace {

constexpr int64_t kMinBitrateBps = 10000;
constexpr double kDefaultPaceMultiplier = 2.5;
constexpr int64_t kMinCongestionWindowBytes = 3000;

// Raises the minimum to the 10000 bps floor first, because the other two are then raised to that
// minimum. A maximum or start that is zero or negative means unset and stays as it is. With min 0,
// start 5000 and max -1 the result is min 10000, start 10000, max -1.
void ClampBitrates(int64_t* start, int64_t* min, int64_t* max) {
  if (*min < kMinBitrateBps) *min = kMinBitrateBps;
  if (*max > 0) *max = std::max(*min, *max);
  if (*start > 0) *start = std::max(*min, *start);
}

// An absent rate and an infinite one both give the fallback, so callers can pass -1 for "no limit"
// and test for a positive value afterwards.
int64_t FiniteOr(const std::optional<DataRate>& rate, int64_t fallback) {
  return rate && rate->IsFinite() ? rate->bps() : fallback;
}

// Bits per second times microseconds, divided by 8000000, gives bytes; adding half the divisor
// rounds to nearest. 2500000 bps over 1000000 us gives 312500 bytes. The product is tried in
// double first, since the integer one could overflow; if it would not fit, the result is 0.
int64_t WindowBytes(int64_t rate_bps, int64_t time_window_us) {
  double product = static_cast<double>(rate_bps) * static_cast<double>(time_window_us);
  if (product >= 9.2e18) return 0;
  return (rate_bps * time_window_us + 4000000) / 8000000;
}

}  // namespace

// Only the minimum bitrate reaches an estimator here. The constraints wait in initial_config_ for
// the first OnProcessInterval, while last_bandwidth_ already holds the starting rate so that
// pacing has a base before any estimate is published.
GoogCcNetworkController::GoogCcNetworkController(const NetworkControllerConfig& config, bool feedback_only)
    : packet_feedback_only_(feedback_only),
      bandwidth_estimation_(new SendSideBandwidthEstimation()),
      delay_based_bwe_(new DelayBasedBwe()),
      acknowledged_bitrate_estimator_(new AcknowledgedBitrateEstimator()),
      initial_config_(config),
      last_bandwidth_(config.constraints.starting_rate.value_or(DataRate())),
      pacing_factor_(config.stream_based_config.pacing_factor.value_or(kDefaultPaceMultiplier)),
      min_pacing_rate_(config.stream_based_config.min_pacing_rate.value_or(DataRate())),
      max_padding_rate_(config.stream_based_config.max_padding_rate.value_or(DataRate())) {
  delay_based_bwe_->SetMinBitrate(kMinBitrateBps);
}

NetworkControlUpdate GoogCcNetworkController::OnNetworkAvailability(NetworkAvailability) {
  return NetworkControlUpdate();
}

// Replaces all three estimators, so measurements from the old route do not shape the new estimate.
// The fresh objects know no limits, which is why the bitrates are set again after each reset and
// before the change is published.
NetworkControlUpdate GoogCcNetworkController::OnNetworkRouteChange(NetworkRouteChange msg) {
  int64_t min = FiniteOr(msg.constraints.min_data_rate, 0);
  int64_t max = FiniteOr(msg.constraints.max_data_rate, -1);
  int64_t start = FiniteOr(msg.constraints.starting_rate, -1);
  ClampBitrates(&start, &min, &max);
  bandwidth_estimation_.reset(new SendSideBandwidthEstimation());
  std::optional<DataRate> start_rate;
  if (start > 0) start_rate = DataRate(start);
  bandwidth_estimation_->SetBitrates(start_rate, DataRate(min), max > 0 ? DataRate(max) : DataRate::PlusInfinity(),
                                     msg.at_time);
  delay_based_bwe_.reset(new DelayBasedBwe());
  acknowledged_bitrate_estimator_.reset(new AcknowledgedBitrateEstimator());
  delay_based_bwe_->SetMinBitrate(static_cast<int32_t>(min));
  delay_based_bwe_->SetMaxBitrate(static_cast<int32_t>(max));
  if (start > 0) delay_based_bwe_->SetStartBitrate(static_cast<int32_t>(start));
  NetworkControlUpdate update;
  MaybeTriggerOnNetworkChanged(&update, msg.at_time);
  return update;
}

// The first call applies the held configuration and sends pacing rates even if no estimate
// changes. Later calls let the loss-based estimate move with time alone, without waiting for a new
// report.
NetworkControlUpdate GoogCcNetworkController::OnProcessInterval(ProcessInterval msg) {
  NetworkControlUpdate update;
  if (initial_config_) {
    UpdateBitrateConstraints(initial_config_->constraints, initial_config_->constraints.starting_rate);
    update.pacer_config = GetPacingRates(msg.at_time);
    // Must come after the constraints are applied. Once this is empty, OnTargetRateConstraints
    // acts on the estimators directly.
    initial_config_.reset();
  }
  bandwidth_estimation_->UpdateEstimate(msg.at_time);
  MaybeTriggerOnNetworkChanged(&update, msg.at_time);
  return update;
}

// The reported bandwidth caps the loss-based estimate at once, but the reply is empty; the new
// rate goes out with the next call that reaches MaybeTriggerOnNetworkChanged.
NetworkControlUpdate GoogCcNetworkController::OnRemoteBitrateReport(RemoteBitrateReport msg) {
  if (packet_feedback_only_) {
    DiscardedLog() << "Received REMB for packet feedback only GoogCC";
  } else {
    bandwidth_estimation_->UpdateReceiverEstimate(msg.receive_time, msg.bandwidth);
  }
  return NetworkControlUpdate();
}

// The smoothed round trip goes to the delay-based estimator and the raw one to the loss-based
// estimator, where it lengthens the wait between decreases.
NetworkControlUpdate GoogCcNetworkController::OnRoundTripTimeUpdate(RoundTripTimeUpdate msg) {
  if (packet_feedback_only_) return NetworkControlUpdate();
  if (msg.smoothed) {
    delay_based_bwe_->OnRttUpdate(msg.round_trip_time.ms());
  } else {
    bandwidth_estimation_->UpdateRtt(msg.round_trip_time, msg.receive_time);
  }
  return NetworkControlUpdate();
}

// Nothing is recorded on sending; send times and sizes come back attached to the packet results in
// the feedback report.
NetworkControlUpdate GoogCcNetworkController::OnSentPacket(SentPacket) { return NetworkControlUpdate(); }

// Absent fields keep their current value. New pacing rates are returned only if a value really
// differs, whereas the unacknowledged allocation is passed on every time.
NetworkControlUpdate GoogCcNetworkController::OnStreamsConfig(StreamsConfig msg) {
  NetworkControlUpdate update;
  bool changed = false;
  if (msg.pacing_factor && *msg.pacing_factor != pacing_factor_) {
    pacing_factor_ = *msg.pacing_factor;
    changed = true;
  }
  if (msg.min_pacing_rate && *msg.min_pacing_rate != min_pacing_rate_) {
    min_pacing_rate_ = *msg.min_pacing_rate;
    changed = true;
  }
  if (msg.max_padding_rate && *msg.max_padding_rate != max_padding_rate_) {
    max_padding_rate_ = *msg.max_padding_rate;
    changed = true;
  }
  acknowledged_bitrate_estimator_->SetAllocatedBitrateWithoutFeedback(
      static_cast<uint32_t>(msg.unacknowledged_rate_allocation.bps()));
  if (changed) update.pacer_config = GetPacingRates(msg.at_time);
  return update;
}

NetworkControlUpdate GoogCcNetworkController::OnTargetRateConstraints(TargetRateConstraints msg) {
  NetworkControlUpdate update;
  if (initial_config_) {
    // Before the first process interval the new constraints just replace the held ones, so the
    // estimators are first configured with the latest set.
    initial_config_->constraints = msg;
    return update;
  }
  UpdateBitrateConstraints(msg, msg.starting_rate);
  MaybeTriggerOnNetworkChanged(&update, msg.at_time);
  return update;
}

NetworkControlUpdate GoogCcNetworkController::OnTransportLossReport(TransportLossReport msg) {
  if (packet_feedback_only_) return NetworkControlUpdate();
  // The estimator wants packets expected, not received: 2 lost and 48 received are passed on as 2
  // of 50.
  int64_t total = static_cast<int64_t>(msg.packets_lost_delta + msg.packets_received_delta);
  bandwidth_estimation_->UpdatePacketsLost(static_cast<int32_t>(msg.packets_lost_delta), static_cast<int32_t>(total),
                                           msg.receive_time);
  return NetworkControlUpdate();
}

void GoogCcNetworkController::UpdateBitrateConstraints(const TargetRateConstraints& constraints,
                                                       std::optional<DataRate> starting_rate) {
  int64_t min = FiniteOr(constraints.min_data_rate, 0);
  int64_t max = FiniteOr(constraints.max_data_rate, -1);
  // Without a starting rate, the delay-based start is 30% of the maximum, so about 600000 for 2
  // Mbps. With no maximum either, -1 * 0.3 truncates to 0, which counts as unset and skips the
  // start below.
  int64_t start = static_cast<int64_t>(static_cast<double>(max) * 0.3);
  if (starting_rate) start = starting_rate->IsFinite() ? starting_rate->bps() : 0;
  ClampBitrates(&start, &min, &max);
  bandwidth_estimation_->SetBitrates(starting_rate, DataRate(min),
                                     constraints.max_data_rate.value_or(DataRate::PlusInfinity()),
                                     constraints.at_time);
  delay_based_bwe_->SetMinBitrate(static_cast<int32_t>(min));
  delay_based_bwe_->SetMaxBitrate(static_cast<int32_t>(max));
  // The start is handed over only when it exceeds the last bandwidth, so new constraints do not
  // pull the delay-based estimator down to a lower start.
  if (start >= 1 && start > last_bandwidth_.bps()) delay_based_bwe_->SetStartBitrate(static_cast<int32_t>(start));
}

// Pacing runs at a multiple of the larger of the minimum pacing rate and the last bandwidth;
// padding never exceeds that bandwidth. Both are given as bytes per one-second window. At 1 Mbps
// with factor 2.5 and a 300 kbps padding limit, the windows are 312500 and 37500 bytes.
PacerConfig GoogCcNetworkController::GetPacingRates(Timestamp at_time) const {
  int64_t pacing = std::llround(static_cast<double>(std::max(min_pacing_rate_, last_bandwidth_).bps()) * pacing_factor_);
  int64_t padding = std::min(max_padding_rate_, last_bandwidth_).bps();
  PacerConfig config;
  config.at_time = at_time;
  config.time_window = TimeDelta::Seconds(1);
  config.data_window = DataSize(WindowBytes(pacing, config.time_window.us()));
  config.pad_window = DataSize(WindowBytes(padding, config.time_window.us()));
  return config;
}

// Publishes only when the bitrate, loss or round trip differs from what was last published;
// otherwise the update is left untouched. Callers must therefore accept an update without a target
// rate.
void GoogCcNetworkController::MaybeTriggerOnNetworkChanged(NetworkControlUpdate* update, Timestamp at_time) {
  int32_t bitrate = 0;
  uint8_t loss = 0;
  int64_t rtt_ms = 0;
  bandwidth_estimation_->CurrentEstimate(&bitrate, &loss, &rtt_ms);
  bitrate = std::max(bitrate, bandwidth_estimation_->GetMinBitrate());
  if (bitrate == last_estimated_bitrate_bps_ && loss == last_estimated_fraction_loss_ &&
      rtt_ms == last_estimated_rtt_ms_) {
    return;
  }
  last_estimated_bitrate_bps_ = bitrate;
  last_estimated_fraction_loss_ = loss;
  last_estimated_rtt_ms_ = rtt_ms;
  // Has to be set before GetPacingRates below, which reads it; otherwise the pacer would follow
  // the previous estimate.
  last_bandwidth_ = DataRate(bitrate);
  TargetTransferRate target;
  target.at_time = at_time;
  target.network_estimate.at_time = at_time;
  target.network_estimate.bandwidth = DataRate(bitrate);
  target.network_estimate.round_trip_time = TimeDelta::Millis(rtt_ms);
  target.network_estimate.bwe_period = TimeDelta::Millis(delay_based_bwe_->GetExpectedBwePeriodMs());
  target.network_estimate.loss_rate_ratio = static_cast<float>(loss) / 255.0f;
  target.target_rate = DataRate(bitrate);
  update->target_rate = target;
  update->pacer_config = GetPacingRates(at_time);
}

// Works in a fixed order: propagation times, loss counts, the two packet-based estimators,
// publishing, and last the congestion window, which uses the bandwidth just published.
NetworkControlUpdate GoogCcNetworkController::OnTransportPacketsFeedback(TransportPacketsFeedback report) {
  NetworkControlUpdate update;
  std::vector<PacketResult> received = report.ReceivedWithSendInfo();
  Timestamp max_recv = Timestamp::MinusInfinity();
  for (const PacketResult& r : received) max_recv = std::max(max_recv, r.receive_time);
  TimeDelta min_propagation = TimeDelta::PlusInfinity();
  for (const PacketResult& r : received) {
    TimeDelta rtt = report.feedback_time - r.sent_packet->send_time;
    // Takes off the time the packet's result waited at the receiver for the last arrival in the
    // report. Only differences between receive times are used, so the two clocks need not agree.
    // With a round trip of 100 ms and an arrival 20 ms before the last one, 80 ms remain.
    TimeDelta propagation = rtt - (max_recv - r.receive_time);
    min_propagation = std::min(min_propagation, propagation);
  }
  // With no received packet that has send data, the minimum is still infinite and the history
  // stays unchanged.
  if (min_propagation.IsFinite()) {
    feedback_max_rtts_.push_back(min_propagation.ms());
    if (feedback_max_rtts_.size() > kPropagationRtts) feedback_max_rtts_.pop_front();
  }
  if (packet_feedback_only_) {
    if (!feedback_max_rtts_.empty()) {
      int64_t sum = 0;
      for (int64_t rtt : feedback_max_rtts_) sum += static_cast<int32_t>(rtt);
      // The delay-based estimator gets the mean of the kept values, while the loss-based one below
      // gets just this report's minimum.
      delay_based_bwe_->OnRttUpdate(sum / static_cast<int64_t>(feedback_max_rtts_.size()));
    }
    if (min_propagation.IsFinite()) bandwidth_estimation_->UpdateRtt(min_propagation, report.feedback_time);
    expected_packets_since_last_loss_update_ += static_cast<int32_t>(report.packet_feedbacks.size());
    for (const PacketResult& r : report.packet_feedbacks) {
      if (r.receive_time.IsPlusInfinity()) ++lost_packets_since_last_loss_update_;
    }
    // Packets acknowledged without a receive time look lost in the loop above, so they are taken
    // off again. The floor of 0 keeps the count from turning negative.
    lost_packets_since_last_loss_update_ =
        std::max(0, lost_packets_since_last_loss_update_ - report.acked_without_receive_time);
    // Loss is passed on at most once a second, with counts adding up across the reports between.
    // The first report always passes, as the deadline starts at minus infinity.
    if (report.feedback_time > next_loss_update_) {
      next_loss_update_ = report.feedback_time + TimeDelta::Seconds(1);
      bandwidth_estimation_->UpdatePacketsLost(lost_packets_since_last_loss_update_,
                                               expected_packets_since_last_loss_update_, report.feedback_time);
      // The delay-based estimator sees a loss ratio only for 21 packets or more, so a few packets
      // cannot produce an extreme ratio. 3 lost of 30 gives 0.1. The counters are cleared either
      // way.
      if (expected_packets_since_last_loss_update_ >= 21) {
        delay_based_bwe_->OnLossUpdate(static_cast<float>(lost_packets_since_last_loss_update_) /
                                       static_cast<float>(expected_packets_since_last_loss_update_));
      }
      lost_packets_since_last_loss_update_ = 0;
      expected_packets_since_last_loss_update_ = 0;
    }
  }
  std::vector<PacketFeedback> input;
  input.reserve(report.packet_feedbacks.size());
  int64_t feedback_ms = report.feedback_time.ms();
  for (const PacketResult& r : report.packet_feedbacks) {
    // Lost packets have no arrival time to measure and are left out. Received ones without send
    // data stay in, with just their arrival and creation times filled in.
    if (!r.receive_time.IsFinite()) continue;
    PacketFeedback pf(r.receive_time.ms(), 0);
    pf.creation_time_ms = feedback_ms;
    if (r.sent_packet) {
      pf.send_time_ms = r.sent_packet->send_time.ms();
      pf.payload_size = static_cast<uint64_t>(r.sent_packet->size.bytes());
      pf.pacing_info = r.sent_packet->pacing_info;
    }
    input.push_back(pf);
  }
  // Must run before the delay-based estimator, which takes the acknowledged bitrate that includes
  // these packets.
  acknowledged_bitrate_estimator_->IncomingPacketFeedbackVector(input);
  std::optional<uint32_t> acked_bitrate = acknowledged_bitrate_estimator_->bitrate_bps();
  DelayBasedBwe::Result result = delay_based_bwe_->IncomingPacketFeedbackVector(input, acked_bitrate, feedback_ms);
  if (result.updated) {
    bandwidth_estimation_->UpdateDelayBasedEstimate(report.feedback_time, DataRate(result.target_bps));
    MaybeTriggerOnNetworkChanged(&update, report.feedback_time);
  }
  if (delay_based_bwe_->RequestProbing()) bandwidth_estimation_->ResetStartPhase();
  if (min_propagation.IsFinite()) {
    // The history cannot be empty here, because a finite minimum was pushed above.
    int64_t min_rtt = *std::min_element(feedback_max_rtts_.begin(), feedback_max_rtts_.end());
    // Bytes that the last bandwidth delivers in the minimum round trip plus the accepted queue. At
    // 1 Mbps and 50 ms this is 200 ms of data, or 25000 bytes. Averaging with a current window of
    // 15000 gives 20000, so the window moves halfway each time, and never below 3000.
    int64_t window = ((kAcceptedQueueMs + min_rtt) * last_bandwidth_.bps() * 1000 + 4000000) / 8000000;
    int64_t next = current_data_window_ ? (window + current_data_window_->bytes()) / 2 : window;
    current_data_window_ = DataSize(std::max(kMinCongestionWindowBytes, next));
  }
  update.congestion_window = current_data_window_;
  return update;
}

}  // namespace kelto
