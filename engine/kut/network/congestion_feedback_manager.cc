/*
 * Carries connection statistics between the peers: one function packs the local figures into a
 * frame, another unpacks a received frame into the peer figures, and the manager decides when to
 * send, resend and accept. Frames leave by two routes, composed on request by a caller or handed
 * to the delegate once overdue, and both move the same last-sent time and timestamp. Those two
 * values decide what is due and whether a lost frame is still the newest.
 */
#include "engine/kut/network/congestion_feedback_manager.h"

#include "engine/kut/network/clock.h"
#include "engine/kut/network/connection_stats.h"

namespace kelto::kut {
namespace {

constexpr uint16_t kPaddingStreamId = 0xFFFF;
constexpr Time::Delta kMaxResendAge = Time::Delta::FromMicroseconds(500001);
constexpr Time::Delta kShortIntervalLimit = Time::Delta::FromSeconds(5);

uint16_t Kbps(Bandwidth b) { return static_cast<uint16_t>(b.ToBitsPerSecond() / 1000); }

}  // namespace

CongestionFeedbackFrame ComposeFeedbackFrame(const ConnectionStats& stats, uint32_t timestamp_ms) {
  CongestionFeedbackFrame frame;
  frame.timestamp_ms = timestamp_ms;
  if (stats.sent_loss_ratio.has_value()) {
    // An unset ratio leaves the frame's default in place; a set one loses its fraction, so 0.057
    // goes out as 5.
    frame.loss_percent = static_cast<uint8_t>(stats.sent_loss_ratio.value() * 100);
  }
  frame.bandwidth_kbps = Kbps(stats.bandwidth_estimate);
  frame.sending_rate_kbps = Kbps(stats.sent_rate);
  if (stats.rtt_jitter.p95.has_value()) frame.jitter95 = static_cast<uint16_t>(stats.rtt_jitter.p95.value());
  int64_t pacing = stats.pacing_rate.ToBitsPerSecond();
  uint64_t queued = stats.queued_bytes;
  // Milliseconds to drain the queue: 12500 bytes at 1,000,000 bit/s give 12500 * 8000 / 1000000 =
  // 100. Without a pacing rate the formula assumes 1000 bit/s, which also avoids a division by
  // zero.
  frame.queueing_delay =
      static_cast<uint32_t>(pacing > 0 ? queued * 8000 / static_cast<uint64_t>(pacing) : queued * 8);
  stats.received_stream_stats.streams.ForEach(
      [&](uint16_t id, const ConnectionStats::StreamStats::Stream& stream) { frame.stream_rates()[id] = stream.rate; });
  return frame;
}

void DumpFeedbackFrame(const CongestionFeedbackFrame& frame, ConnectionStats* stats) {
  if (frame.loss_percent == CongestionFeedbackFrame::kUnknownLoss) {
    stats->peer_loss_rate.reset();
  } else {
    stats->peer_loss_rate = static_cast<float>(frame.loss_percent) / 100;
  }
  stats->peer_bandwidth_estimate = Bandwidth::FromKBitsPerSecond(frame.bandwidth_kbps);
  stats->peer_sending_rate = Bandwidth::FromKBitsPerSecond(frame.sending_rate_kbps);
  const Bandwidth* padding = frame.stream_rates().Find(kPaddingStreamId);
  stats->peer_padding_rate = padding != nullptr ? *padding : Bandwidth();
  // Built from empty, so streams missing from this frame disappear from the peer's figures.
  ConnectionStats::StreamStats peer;
  frame.stream_rates().ForEach([&](uint16_t id, const Bandwidth& rate) { peer.streams[id].rate = rate; });
  stats->peer_stream_stats = peer;
  if (frame.jitter95 == CongestionFeedbackFrame::kUnknownJitter) {
    stats->peer_jitter_95.reset();
  } else {
    stats->peer_jitter_95 = static_cast<int32_t>(frame.jitter95);
  }
  stats->peer_queueing_delay_ms = frame.queueing_delay;
}

CongestionFeedbackManager::CongestionFeedbackManager(const Clock* clock, Delegate* delegate,
                                                     const ConnectionStats* stats)
    : clock_(clock),
      delegate_(delegate),
      stats_(stats),
      creation_time_(clock->Now()),
      last_sent_time_(creation_time_),
      last_received_time_(creation_time_) {}

bool CongestionFeedbackManager::IsTimeToSendCongestionFeedback(Time now, const Time::Delta& extra) const {
  if (stats_ == nullptr || !IntervalSet()) return false;
  return last_sent_time_ + interval_ + extra < now;
}

void CongestionFeedbackManager::MaybeGenerateCongestionFeedback(Time now) {
  // With the default interval of 200 ms a standalone frame waits until more than 300 ms have
  // passed, which leaves 100 ms for a data packet to take the feedback along.
  if (!enabled_ || !IsTimeToSendCongestionFeedback(now, kMaxEndurableDelay)) return;
  last_sent_time_ = now;
  if (delegate_ != nullptr) delegate_->OnComposedCongestionFeedback(now, ComposeCongestionFeedbackFrame(now));
}

CongestionFeedbackFrame CongestionFeedbackManager::ComposeCongestionFeedbackFrame(Time now) {
  last_sent_time_ = now;
  last_sent_timestamp_ = static_cast<uint32_t>((now - creation_time_).ToMilliseconds());
  if (stats_ == nullptr) {
    CongestionFeedbackFrame frame;
    frame.timestamp_ms = last_sent_timestamp_;
    return frame;
  }
  return ComposeFeedbackFrame(*stats_, last_sent_timestamp_);
}

size_t CongestionFeedbackManager::PredictSerializedSizeAtMost() const {
  size_t streams = stats_ != nullptr ? stats_->received_stream_stats.streams.size() : 0;
  return CongestionFeedbackFrame::kFixedSize + 4 * streams;
}

void CongestionFeedbackManager::OnCongestionFeedbackLost(Time now, const CongestionFeedbackFrame& frame) {
  // A frame older than the last composed one is dropped, since fresher figures have already been
  // sent.
  if (now - last_sent_time_ < kMaxResendAge && frame.timestamp_ms >= last_sent_timestamp_ && delegate_ != nullptr) {
    delegate_->OnComposedCongestionFeedback(now, frame);
  }
}

bool CongestionFeedbackManager::OnCongestionFeedbackReceived(Time now, const CongestionFeedbackFrame& frame) {
  // The stored timestamp starts at 0, so a frame stamped 0 is refused, as are repeats and late
  // arrivals.
  if (frame.timestamp_ms <= last_received_timestamp_) return false;
  last_received_timestamp_ = frame.timestamp_ms;
  last_received_time_ = now;
  return true;
}

bool CongestionFeedbackManager::IsPeerStatsOutdated(Time now) const {
  Time::Delta validity = kMaxCongestionFeedbackValidTime;
  // An interval of 200 ms makes the peer's figures stale after 400 ms; at 5 s the doubling meets
  // the 10 s used for longer or unset intervals.
  if (IntervalSet() && interval_ <= kShortIntervalLimit) validity = interval_ * 2;
  return last_received_time_ + validity < now;
}

}  // namespace kelto::kut
