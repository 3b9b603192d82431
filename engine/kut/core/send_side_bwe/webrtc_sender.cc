/*
 * Connects a transport's congestion-control callbacks to a network controller and a pacer. Sent
 * packets enter the history and are announced to the controller; acks and losses are matched
 * against the history, reported to the controller, and its answer is applied by UpdateNetwork to
 * the bandwidth, the pacing rates and the window. The history is the one source of the bytes in
 * flight, and the pacer is given a fresh figure whenever it may have changed. Time is passed on in
 * whole milliseconds.
 */
#include "engine/kut/core/send_side_bwe/webrtc_sender.h"

#include <algorithm>
#include <cmath>

#include "engine/kut/base/kut_logging.h"

namespace kelto {
namespace {

constexpr int64_t kMinBitrateBps = 10000;
constexpr int64_t kMaxBitrateBps = 25000000;
constexpr int64_t kMaxPaddingBps = 300000;
constexpr int64_t kAlrStartMs = 10001;
constexpr int64_t kAlrCheckMs = 1001;

}  // namespace

WebRTCSender::WebRTCSender(uint32_t sub_type, kut::Time now, const kut::RttStats*,
                           const kut::UnackedPacketMapInterface*, uint32_t, uint32_t, kut::Random*,
                           kut::ConnectionStats*)
    : sub_type_(sub_type) {
  // Microseconds are cut, not rounded, to milliseconds here and in the other callbacks, so times
  // taken from the same clock stay comparable.
  int64_t t = now.ToMicroseconds() / 1000;
  KUT_LOG(1) << this << " Initializing WebRTCSender " << sub_type << " @ " << t;
  NetworkControllerConfig config;
  config.constraints.at_time = Timestamp::Millis(t);
  config.constraints.min_data_rate = DataRate(kMinBitrateBps);
  config.constraints.max_data_rate = DataRate(kMaxBitrateBps);
  config.constraints.starting_rate = DataRate(static_cast<int64_t>(start_rate_kbps_) * 1000);
  config.stream_based_config.at_time = Timestamp::Millis(t);
  config.stream_based_config.min_pacing_rate = DataRate(kMinBitrateBps);
  config.stream_based_config.max_padding_rate = DataRate(kMaxPaddingBps);
  controller_.reset(new GoogCcNetworkController(config, true));
  pacer_.reset(new PacedSender2(t));
  // Entries older than 60 seconds are dropped when a new packet is added.
  history_.reset(new SendTimeHistory(60000));
  // Gives the pacer a rate from the initial bandwidth, since the first controller update arrives
  // only after feedback or new constraints.
  pacing_bps_ = static_cast<uint32_t>(bandwidth_bps_ * PacedSender2::kDefaultPaceMultiplier);
  pacer_->SetPacingRates(pacing_bps_, padding_bps_);
  // All three timers start at construction, so the first processing tick and the first source-rate
  // check wait for their full intervals.
  created_ms_ = last_process_ms_ = last_alr_check_ms_ = t;
}

WebRTCSender::~WebRTCSender() = default;

kut::CongestionControlType WebRTCSender::GetCongestionControlType() const {
  // Selects only the reported type; the constructor builds the same controller for every sub type.
  if (sub_type_ == 2) return kut::kWebRTCPCC;
  if (sub_type_ == 1) return kut::kWebRTCBBR;
  return kut::kWebRTCGoogCC;
}

kut::Bandwidth WebRTCSender::PaddingRate() const {
  // While the application sends less than the bandwidth allows and a maximum is set, padding
  // follows the smoothed source rate, otherwise the controller's padding rate. A source rate of
  // 500000 gives about 450000 bit/s.
  float base = application_limited_ && app_max_bps_ > 0 ? std::trunc(actual_source_bps_)
                                                        : static_cast<float>(padding_bps_);
  return kut::Bandwidth(static_cast<int64_t>(std::max(0.0f, 0.9f * base)));
}

void WebRTCSender::SetActualSourceBitrate(kut::Bandwidth bitrate) {
  // Moving average with a tenth of the weight on the new sample: from 0, two samples of 1000000
  // give 100000 and then 190000.
  actual_source_bps_ = 0.1f * static_cast<float>(bitrate.ToBitsPerSecond()) + 0.9f * actual_source_bps_;
}

kut::Time::Delta WebRTCSender::TimeUntilSend(kut::Time now, uint32_t, bool has_retransmittable_data) {
  // Packets without retransmittable data are not paced; OnPacketSent skips them as well, so they
  // never enter the history or the bytes in flight.
  if (!has_retransmittable_data) return kut::Time::Delta::Zero();
  pacer_->UpdateOutstandingData(static_cast<int64_t>(history_->GetOutstandingBytes(0, 0)));
  int32_t wait_ms = pacer_->CanSendPacket(now.ToMicroseconds() / 1000, true);
  return kut::Time::Delta::FromMilliseconds(wait_ms);
}

void WebRTCSender::OnPacketSent(kut::Time sent_time, uint32_t, kut::PacketNumber number, uint32_t bytes,
                                bool has_retransmittable_data) {
  if (!has_retransmittable_data) return;
  int64_t t = sent_time.ToMicroseconds() / 1000;
  pacer_->OnPacketSent(t, bytes);
  // Comes before the in-flight query, so the figure given to the pacer and the controller includes
  // this packet.
  RecordSentPacket(history_.get(), sent_time.ToMicroseconds(), number.value(), bytes);
  uint64_t in_flight = history_->GetOutstandingBytes(0, 0);
  pacer_->UpdateOutstandingData(static_cast<int64_t>(in_flight));
  // Read back from the history because the controller needs the unwrapped 64-bit sequence, which
  // is assigned there.
  std::optional<PacketFeedback> packet = history_->GetPacket(static_cast<uint16_t>(number.value()));
  if (!packet) return;
  SentPacket sent;
  sent.send_time = Timestamp::Millis(packet->send_time_ms);
  sent.size = DataSize(static_cast<int64_t>(packet->payload_size));
  sent.sequence_number = packet->unwrapped_sequence;
  sent.data_in_flight = DataSize(static_cast<int64_t>(in_flight));
  controller_->OnSentPacket(sent);
}

void WebRTCSender::OnCongestionEvent(bool, uint32_t, kut::Time event_time, const std::vector<CongestionPacket>& acked,
                                     const std::vector<CongestionPacket>& lost) {
  int64_t now_ms = event_time.ToMicroseconds() / 1000;
  // Has to be read before CollectPacketFeedback, which takes the reported packets out of flight;
  // the report carries both the earlier and the later figure.
  uint64_t prior_in_flight = history_->GetOutstandingBytes(0, 0);
  int32_t without_receive_time = 0;
  std::vector<PacketFeedback> records = CollectPacketFeedback(history_.get(), acked, lost, &without_receive_time);
  uint64_t in_flight = history_->GetOutstandingBytes(0, 0);
  pacer_->UpdateOutstandingData(static_cast<int64_t>(in_flight));
  std::optional<TransportPacketsFeedback> report =
      BuildPacketsFeedback(records, now_ms, prior_in_flight, in_flight, without_receive_time);
  if (report) {
    NetworkControlUpdate update = controller_->OnTransportPacketsFeedback(*report);
    UpdateNetwork(update);
    // The periodic tick has no timer of its own: it runs on congestion events that yield a report,
    // once the interval has passed.
    if (now_ms - last_process_ms_ >= kProcessIntervalMs) {
      last_process_ms_ = now_ms;
      UpdateNetwork(update);
      ProcessInterval tick;
      tick.at_time = Timestamp::Millis(now_ms);
      UpdateNetwork(controller_->OnProcessInterval(tick));
    }
  }
  // Starts about ten seconds after construction and then runs at most about once a second, again
  // only when a congestion event arrives.
  if (now_ms - created_ms_ >= kAlrStartMs && now_ms - last_alr_check_ms_ >= kAlrCheckMs) {
    // With a bandwidth of 1000000 the source counts as limited below 800000 bit/s. The controller
    // is told only when the answer changes.
    bool limited = 0.8f * static_cast<float>(bandwidth_bps_) > actual_source_bps_;
    if (limited != application_limited_) {
      KUT_LOG(1) << "Actual Source Bitrate = " << actual_source_bps_ / 1000 << "kbps alr = " << limited;
      application_limited_ = limited;
      StreamsConfig config;
      config.at_time = Timestamp::Millis(now_ms);
      config.requests_alr_probing = limited;
      controller_->OnStreamsConfig(config);
    }
    last_alr_check_ms_ = now_ms;
  }
}

void WebRTCSender::UpdateNetwork(const NetworkControlUpdate& update) {
  if (update.target_rate) {
    int64_t bandwidth = update.target_rate->network_estimate.bandwidth.bps();
    // Estimates at or below the minimum, zero and negative ones included, are raised to it before
    // the conversion to unsigned.
    bandwidth_bps_ = bandwidth <= kMinBandwidthBps ? kMinBandwidthBps : static_cast<uint32_t>(bandwidth);
    // Logged before the pacer settings below are applied, so the pacing and window values are
    // those from before this update. The loss ratio is shown on a scale of 0 to 255, rounded.
    KUT_LOG(0) << "CC" << " bandwidth=" << bandwidth_bps_ / 1000 << "kbps" << " pacing=" << pacing_bps_ / 1000 << "kbps"
               << " Loss=" << static_cast<int>(update.target_rate->network_estimate.loss_rate_ratio * 255.0f + 0.5f)
               << " rtt=" << update.target_rate->network_estimate.round_trip_time.ms() << "ms"
               << " inflight=" << history_->GetOutstandingBytes(0, 0) << " window=" << congestion_window_;
  }
  if (update.pacer_config) {
    int64_t window_us = update.pacer_config->time_window.us();
    // Bytes per window to bits per second: 25000 bytes over 1000000 us give 200000. The window
    // must not be zero, as this is an integer division.
    pacing_bps_ = static_cast<uint32_t>(update.pacer_config->data_window.bytes() * 8000000 / window_us);
    padding_bps_ = static_cast<uint32_t>(update.pacer_config->pad_window.bytes() * 8000000 / window_us);
    pacer_->SetPacingRates(pacing_bps_, padding_bps_);
  }
  if (update.congestion_window) {
    congestion_window_ = update.congestion_window->bytes();
    pacer_->SetCongestionWindow(congestion_window_);
  }
  for (const ProbeClusterConfig& probe : update.probe_cluster_configs) {
    KUT_LOG(1) << "CC" << " probe bitrate=" << probe.target_data_rate.bps() << "bps";
  }
}

void WebRTCSender::SetApplicationParams(kut::Bandwidth min, kut::Bandwidth max) {
  KUT_LOG(1) << "CC SetBitrateConstraints: " << " min " << min.ToBitsPerSecond() << " max " << max.ToBitsPerSecond();
  app_max_bps_ = max.ToBitsPerSecond();
  TargetRateConstraints constraints;
  // The call brings no time of its own, so the last processing time stands in; it can lie somewhat
  // in the past.
  constraints.at_time = Timestamp::Millis(last_process_ms_);
  constraints.min_data_rate = DataRate(min.ToBitsPerSecond());
  constraints.max_data_rate = DataRate(max.ToBitsPerSecond());
  UpdateNetwork(controller_->OnTargetRateConstraints(constraints));
  StreamsConfig config;
  config.at_time = Timestamp::Millis(last_process_ms_);
  config.requests_alr_probing = false;
  // Replaces the padding limit of 300000 bit/s set at construction with the application's maximum.
  config.max_padding_rate = DataRate(max.ToBitsPerSecond());
  controller_->OnStreamsConfig(config);
}

}  // namespace kelto
