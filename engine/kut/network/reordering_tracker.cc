/*
 * Judges packet reordering in both directions. For sent packets, each ack feeds windowed filters
 * for the minimum RTT and the extra delay of late acks, plus counters that roll over between two
 * intervals and are read together as statistics. For received packets, a cursor follows the
 * highest number reached without a gap, and an alarm bounds the wait for a missing one. There the
 * presence of the record is the state: present while order is still to be proven, absent once
 * in-order delivery has been reported.
 */
#include "engine/kut/network/reordering_tracker.h"

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/network/clock.h"
#include "engine/kut/network/packet_streams.h"

namespace kelto::kut {
namespace {

constexpr Time::Delta kGapTimeout = Time::Delta::FromMilliseconds(20);
constexpr Time::Delta kInOrderSpan = Time::Delta::FromSeconds(1);
constexpr uint32_t kMinInOrderPackets = 11;

}  // namespace

ReorderingTracker::ReorderingTracker(const Time::Delta& window)
    : max_reorder_delay_(window.ToMicroseconds(), 0, 0), min_rtt_(window.ToMicroseconds(), 0, 0) {}

void ReorderingTracker::OnPacketAcked(PacketNumber number, Time now, const Time::Delta& rtt) {
  // Runs before the comparison below, so a new largest number never counts as reordered. With acks
  // for 5, 7, 6 only 6 does.
  if (!largest_acked_.IsInitialized() || number.IsNewerThan(largest_acked_)) largest_acked_ = number;
  if (rtt >= Time::Delta::Zero()) min_rtt_.Update(rtt.ToMicroseconds(), now.ToMicroseconds());
  ++acked_;
  if (largest_acked_.IsNewerThan(number)) {
    KUT_LOG(0) << "ack pkt: " << number << ", largest acked: " << largest_acked_ << ", now: " << now
               << ", round_trip_delay: " << rtt << ", min_rtt: " << min_rtt_.GetBest() / 1000;
    // The minimum already includes this RTT. An RTT of 80 ms over a minimum of 50 ms records
    // 30000.
    max_reorder_delay_.Update(rtt.ToMicroseconds() - min_rtt_.GetBest(), now.ToMicroseconds());
    ++reordered_;
  } else {
    // Zero samples keep the filter's time moving, so an old peak can age out when reordering
    // stops.
    max_reorder_delay_.Update(0, now.ToMicroseconds());
  }
  MaybeCountingIntervalEnd(now);
}

void ReorderingTracker::OnNoReorderPacketsAcked(PacketNumber largest, Time now, const Time::Delta& rtt,
                                                unsigned count) {
  // Overwrites without comparing, so callers must pass frames that really are in order.
  largest_acked_ = largest;
  max_reorder_delay_.Update(0, now.ToMicroseconds());
  if (rtt >= Time::Delta::Zero()) min_rtt_.Update(rtt.ToMicroseconds(), now.ToMicroseconds());
  acked_ += count;
  MaybeCountingIntervalEnd(now);
}

void ReorderingTracker::MaybeCountingIntervalEnd(Time now) {
  // Checked only when acks arrive, so a quiet connection stretches the interval beyond its length.
  if (now - interval_start_ < interval_length_) return;
  previous_acked_ = acked_;
  previous_reordered_ = reordered_;
  acked_ = reordered_ = 0;
  interval_start_ = now;
}

ReorderingStats ReorderingTracker::GetReorderingStats() const {
  ReorderingStats stats;
  if (max_reorder_delay_.GetBest() <= 0) return stats;
  stats.reordering_delay = Time::Delta(max_reorder_delay_.GetBest());
  stats.reordered_packets = reordered_ + previous_reordered_;
  uint32_t acked = acked_ + previous_acked_;
  // Both intervals count: 3 of 100 now and 5 of 300 before give 8 / 400 = 0.02.
  stats.reordering_ratio = acked == 0 ? 0.0f : static_cast<float>(stats.reordered_packets) / static_cast<float>(acked);
  return stats;
}

IncomingReorderingTracker::IncomingReorderingTracker(Delegate* delegate, const IncomingPacketStream* stream,
                                                     base::Alarm* alarm, const Clock* clock)
    : delegate_(delegate), stream_(stream), alarm_(alarm), clock_(clock), record_(ReorderingRecord{}) {
  alarm_->SetCallback(&IncomingReorderingTracker::OnContinousTimeout, this);
}

void IncomingReorderingTracker::Enable(bool on) {
  if (on == enabled_) return;
  enabled_ = on;
  if (on) {
    // Starts at the newest packet, so gaps from before enabling are ignored.
    continuous_ = stream_->largest_received();
  } else {
    continuous_ = PacketNumber();
    alarm_->Cancel();
  }
  record_ = ReorderingRecord{};
}

void IncomingReorderingTracker::OnPacketReceived(PacketNumber number, Time now) {
  if (!enabled_) return;
  if (continuous_.IsInitialized() && number != continuous_.Next()) {
    // An alarm already running keeps its deadline; otherwise steady traffic behind a gap would
    // postpone the timeout forever.
    if (!alarm_->IsSet()) alarm_->Set(now + kGapTimeout);
    return;
  }
  continuous_ = number;
  // Walks over packets that arrived ahead of the gap. If 4 was the cursor and 6 and 7 are in, the
  // arrival of 5 counts three packets. The stream must already have recorded this packet.
  for (;;) {
    if (record_.has_value()) {
      ++record_->count;
      if (!record_->first.IsInitialized()) record_->first = now;
    }
    if (continuous_ == stream_->largest_received()) break;
    if (!stream_->HasReceived(continuous_.Next())) return;  // a gap remains
    continuous_ = continuous_.Next();
  }
  alarm_->Cancel();
  if (record_.has_value() && record_->first.IsInitialized() && now - record_->first > kInOrderSpan &&
      record_->count >= kMinInOrderPackets) {
    record_.reset();
    KUT_LOG(0) << "OnIncomingReorderStateChanged: " << 1;
    delegate_->OnIncomingReorderStateChanged(now, kInOrder);
  }
}

void IncomingReorderingTracker::OnContinousTimeout() {
  continuous_ = stream_->largest_received();
  // Only the change from proven order is reported; a timeout while the record exists just restarts
  // the count.
  bool was_absent = !record_.has_value();
  record_ = ReorderingRecord{};
  if (was_absent) {
    KUT_LOG(0) << "OnIncomingReorderStateChanged: " << 0;
    delegate_->OnIncomingReorderStateChanged(clock_->Now(), kReordering);
  }
}

}  // namespace kelto::kut
