/*
 * Turns packet events into delivery-rate samples and measures how far acks arrive in bursts.
 * OnPacketSent stores a snapshot of the running byte counters under the packet number; an ack or a
 * loss finds that snapshot, updates the counters and removes it, and an ack also derives rates
 * from how far the counters moved since the send. The counters and reference times are shared by
 * these paths, so events have to arrive in the order they happened. OnAckEventEnd closes an ack
 * event after its packets have been handled. OnAppLimited marks stretches in which the sender had
 * too little data, so that their samples can be told apart.
 */
#include "engine/kut/core/congestion_control/bandwidth_sampler.h"

#include <algorithm>

#include "engine/kut/base/counter_record.h"
#include "engine/kut/base/kut_logging.h"
#include "engine/kut/network/packet_streams.h"

namespace kelto::kut {
namespace {

// A silence longer than this between two receive times restarts the long-term interval, so idle
// time does not dilute its rate.
constexpr Time::Delta kLongTermRestartGap = Time::Delta::FromMilliseconds(220);
constexpr Time::Delta kMinLongTermInterval = Time::Delta::FromMicroseconds(400001);
// An ack in the same microsecond as the previous one counts over this interval.
constexpr int64_t kSameTimeAckRateFactor = 8 * 500;

// bytes over interval in bit/s; infinite for an interval that is not positive.
Bandwidth Rate(uint32_t bytes, Time::Delta interval) {
  // Covers a zero divisor and times that run backwards. For a normal case, 1500 bytes over 10000
  // us give 1500 * 8 * 1000000 / 10000 = 1200000 bit/s.
  if (interval.ToMicroseconds() <= 0) return Bandwidth::Infinite();
  return Bandwidth(std::max<int64_t>(static_cast<int64_t>(bytes) * 8 * 1000000 / interval.ToMicroseconds(), 0));
}

// Keeps both special values, unknown and randomly lost, out of the interval arithmetic on receive
// times.
bool IsKnownReceiveTime(Time receive_time) {
  return receive_time.ToMicroseconds() > 0 && receive_time != Time::Infinite();
}

}  // namespace

// An epoch lasts while acked bytes stay ahead of what the estimate predicts since its start. At 8
// Mbit/s, an epoch of 3000 bytes begun 1 ms ago expects 1000; an ack of 2000 more raises it to
// 5000 and yields an excess of 4000.
uint32_t MaxAckHeightTracker::Update(Bandwidth bandwidth_estimate, uint64_t round_trip_count, Time ack_time,
                                     uint32_t bytes_acked) {
  uint32_t expected = 0;
  bool running = aggregation_epoch_start_time_.IsInitialized();
  if (running) {
    int64_t elapsed = (ack_time - aggregation_epoch_start_time_).ToMicroseconds();
    expected = static_cast<uint32_t>(bandwidth_estimate.ToBitsPerSecond() / 8 * elapsed / 1000000);
  }
  // The test uses the bytes from before this ack. Once they no longer exceed the expectation the
  // burst is over, and this ack opens a new epoch with no excess. Passing the test also means the
  // subtraction below cannot go under zero.
  if (!running || aggregation_epoch_bytes_ <= expected) {
    aggregation_epoch_bytes_ = bytes_acked;
    aggregation_epoch_start_time_ = ack_time;
    return 0;
  }
  aggregation_epoch_bytes_ += bytes_acked;
  uint32_t excess = aggregation_epoch_bytes_ - expected;
  max_ack_height_filter_.Update(excess, round_trip_count);
  return excess;
}

BandwidthSampler::BandwidthSampler(const UnackedPacketMapInterface* unacked, uint64_t ack_height_window)
    : unacked_(unacked), max_ack_height_tracker_(ack_height_window) {}

// OnPacketSent adds the packet to total_bytes_sent_ before calling this, so the stored total
// includes the packet itself.
BandwidthSampler::ConnectionStateOnSentPacket BandwidthSampler::Snapshot(Time sent_time, uint32_t bytes) const {
  ConnectionStateOnSentPacket entry;
  entry.sent_time = sent_time;
  entry.size = bytes;
  entry.total_bytes_sent_at_last_acked_packet = total_bytes_sent_at_last_acked_packet_;
  entry.last_acked_packet_sent_time = last_acked_packet_sent_time_;
  entry.last_acked_packet_ack_time = last_acked_packet_ack_time_;
  entry.last_receive_time = last_receive_time_;
  entry.receive_reference_sent_time = receive_reference_sent_time_;
  entry.receive_reference_total_bytes_acked = receive_reference_total_bytes_acked_;
  entry.total_bytes_acked_without_random_loss = total_bytes_acked_without_random_loss_;
  entry.receive_reference_total_bytes_sent = receive_reference_total_bytes_sent_;
  entry.state = {true, is_app_limited_, total_bytes_sent_, total_bytes_acked_, total_bytes_lost_};
  return entry;
}

void BandwidthSampler::OnPacketSent(Time sent_time, PacketNumber number, uint32_t bytes, uint32_t bytes_in_flight,
                                    bool has_retransmittable_data) {
  last_sent_packet_ = number;
  // The number is recorded even for packets that get no snapshot, because OnAppLimited uses the
  // last sent number as the end of its phase.
  if (!has_retransmittable_data) return;
  total_bytes_sent_ += bytes;
  // With nothing in flight, the time since the last ack was idle and would lower the rates. Moving
  // the references to this send leaves the packet a send interval of zero, for which Rate returns
  // infinite, so the minimum later picks the ack rate.
  if (bytes_in_flight == 0) {
    last_acked_packet_ack_time_ = last_acked_packet_sent_time_ = sent_time;
    total_bytes_sent_at_last_acked_packet_ = total_bytes_sent_;
    if (in_startup_) {
      receive_reference_total_bytes_sent_ = total_bytes_sent_;
      receive_reference_sent_time_ = sent_time;
    }
  }
  PacketNumber last = connection_state_map_.last_packet();
  if (!connection_state_map_.empty() && number.IsNewerThan(last.Plus(kMaxTrackedPackets))) {
    if (unacked_ != nullptr) {
      KUT_LOG(4) << "BandwidthSampler in-flight packet map has exceeded maximum number of tracked packets("
                           << kMaxTrackedPackets << ").  First tracked: " << connection_state_map_.first_packet()
                           << "; last tracked: " << last << "; least unacked: " << unacked_->GetLeastUnacked()
                           << "; packet number: " << number << "; largest observed: " << unacked_->largest_acked();
    } else {
      KUT_LOG(4) << "BandwidthSampler in-flight packet map has exceeded maximum number of tracked packets.";
    }
  }
  // Numbers have to grow, since the queue is searched and trimmed in number order.
  bool fresh = connection_state_map_.empty() || number.IsNewerThan(last);
  if (!fresh || !connection_state_map_.Emplace(number, Snapshot(sent_time, bytes))) {
    KUT_LOG(4) << "BandwidthSampler failed to insert the packet into the map, most likely because it's "
                            "already in it.";
    return;
  }
  ++tracked_packets_;
}

// A snapshot can stay in the queue after its packet was acked or lost, so being found is not
// enough; present has to hold as well. This keeps a repeated ack or loss from being counted twice.
BandwidthSampler::ConnectionStateOnSentPacket* BandwidthSampler::FindTracked(PacketNumber number) {
  ConnectionStateOnSentPacket* entry = connection_state_map_.Find(number);
  return entry != nullptr && entry->present ? entry : nullptr;
}

// May remove the entry from the queue, so callers copy what they need first and do not use the
// pointer afterwards.
void BandwidthSampler::Forget(ConnectionStateOnSentPacket* entry) {
  entry->present = false;
  --tracked_packets_;
  TrimFront();
}

void BandwidthSampler::TrimFront() {
  while (!connection_state_map_.empty() && !connection_state_map_.front().value.present) {
    connection_state_map_.pop_front();
  }
  connection_state_map_.ReleaseSpareRoom(kKeptRoom);
}

// Counters and references are updated even when no rate can be formed. The returned sample is
// usable only if state_at_send.is_valid is set, which happens at the end; an untracked packet or
// one without a reference send time returns early with it false.
BandwidthSample BandwidthSampler::OnPacketAcknowledged(Time ack_time, Time receive_time, PacketNumber number) {
  BandwidthSample sample;
  ConnectionStateOnSentPacket* found = FindTracked(number);
  if (found == nullptr) return sample;
  // A copy, because Forget may drop the stored snapshot while the rates below still need it.
  const ConnectionStateOnSentPacket entry = *found;
  Forget(found);

  total_bytes_acked_ += entry.size;
  total_bytes_sent_at_last_acked_packet_ = entry.state.total_bytes_sent;
  last_acked_packet_sent_time_ = entry.sent_time;
  last_acked_packet_ack_time_ = ack_time;
  // A randomly lost packet counts in total_bytes_acked_ but not in the total without random loss,
  // and does not move the receive-time references.
  if (receive_time != Time::Infinite()) {
    total_bytes_acked_without_random_loss_ += entry.size;
    if (receive_time.ToMicroseconds() > 0) {
      receive_reference_sent_time_ = entry.sent_time;
      receive_reference_total_bytes_acked_ = total_bytes_acked_;
      receive_reference_total_bytes_sent_ = entry.state.total_bytes_sent;
      // The start bytes are taken after this packet was added, so the interval counts only what
      // arrives after its starting point.
      if (last_receive_time_ + kLongTermRestartGap < receive_time || long_term_start_.ToMicroseconds() <= 0) {
        long_term_start_ = receive_time;
        long_term_start_bytes_ = total_bytes_acked_without_random_loss_;
      }
      last_receive_time_ = receive_time;
    }
  }
  // The phase ends with the first ack of a packet sent after the phase was last marked. The exit
  // time and last sent number let OnAppLimited extend the mark if the application runs dry again
  // at the same moment.
  if (is_app_limited_ &&
      (!end_of_app_limited_phase_.IsInitialized() || number.IsNewerThan(end_of_app_limited_phase_))) {
    is_app_limited_ = false;
    app_limited_exit_last_sent_ = last_sent_packet_;
    app_limited_exit_time_ = ack_time;
  }
  if (!entry.last_acked_packet_sent_time.IsInitialized()) return sample;

  // Suppose 12500 bytes were sent in the 10 ms since the reference packet, giving 10 Mbit/s, and
  // 10000 bytes were acked in 12.5 ms, giving 6.4 Mbit/s; the lower one becomes the sample. The
  // differences are unsigned, so they stay right when a 32-bit counter wraps.
  Bandwidth send_rate = Rate(entry.state.total_bytes_sent - entry.total_bytes_sent_at_last_acked_packet,
                             entry.sent_time - entry.last_acked_packet_sent_time);
  uint32_t acked_bytes = total_bytes_acked_ - entry.state.total_bytes_acked;
  Bandwidth ack_rate = Rate(acked_bytes, ack_time - entry.last_acked_packet_ack_time);
  // Without a positive ack interval the bytes are counted as if spread over 2 ms: 1000 bytes
  // become 4 Mbit/s.
  if (ack_rate.IsInfinite()) ack_rate = Bandwidth(static_cast<int64_t>(acked_bytes) * kSameTimeAckRateFactor);

  Bandwidth receive_rate;
  Bandwidth receive_rate_without_random_loss;
  // Infinite here and zero for the receive rates make the minimum below zero when no receive
  // interval exists, which selects the ack and send rates.
  Bandwidth receive_send_rate = Bandwidth::Infinite();
  bool known = IsKnownReceiveTime(receive_time);
  // Equal or reordered receive times span no usable interval.
  if (known && entry.last_receive_time.ToMicroseconds() > 0 && entry.last_receive_time < receive_time) {
    Time::Delta interval = receive_time - entry.last_receive_time;
    receive_rate = Rate(total_bytes_acked_ - entry.receive_reference_total_bytes_acked, interval);
    receive_rate_without_random_loss =
        Rate(total_bytes_acked_without_random_loss_ - entry.total_bytes_acked_without_random_loss, interval);
    receive_send_rate = Rate(entry.state.total_bytes_sent - entry.receive_reference_total_bytes_sent,
                             entry.sent_time - entry.receive_reference_sent_time);
  }
  // Each measurement starts where the previous one ended, so no bytes are counted twice. 50000
  // bytes over 500 ms give 800000 bit/s; before the minimum interval has passed the field keeps
  // its default.
  if (known && receive_time - long_term_start_ >= kMinLongTermInterval) {
    sample.long_term_bandwidth =
        Rate(total_bytes_acked_without_random_loss_ - long_term_start_bytes_, receive_time - long_term_start_);
    long_term_start_ = receive_time;
    long_term_start_bytes_ = total_bytes_acked_without_random_loss_;
  }

  Bandwidth receive_based = std::min(receive_rate, receive_send_rate);
  sample.bandwidth = receive_based.IsZero() ? std::min(ack_rate, send_rate) : receive_based;
  // Has no fallback to the ack rate, so it is zero without a receive interval.
  sample.bandwidth_without_random_loss = std::min(receive_rate_without_random_loss, receive_send_rate);
  sample.rtt = ack_time - entry.sent_time;
  sample.state_at_send = entry.state;
  if (IsKutPlotEnabled() && logging::IsLoggingEnabled(1)) {
    CounterRecord record("sampler", CounterRecord::kLine, CounterRecord::kRaw);
    record.AddCounters("sampler", "",
                       {{"ack rate", static_cast<int32_t>(ack_rate.ToKBitsPerSecond())},
                        {"send_rate", static_cast<int32_t>(send_rate.ToKBitsPerSecond())},
                        {"is_app_limited", is_app_limited_},
                        {"total_bytes_sent", static_cast<int32_t>(total_bytes_sent_)},
                        {"total_bytes_acked", static_cast<int32_t>(total_bytes_acked_)},
                        {"total_acked_without_random_loss", static_cast<int32_t>(total_bytes_acked_without_random_loss_)}});
    KUT_LOG(1) << record;
  }
  return sample;
}

// The state tells the caller how much was outstanding when the packet left; it is invalid for a
// packet not tracked. It is copied before Forget, which may remove the entry.
SendTimeState BandwidthSampler::OnPacketLost(PacketNumber number) {
  ConnectionStateOnSentPacket* entry = FindTracked(number);
  if (entry == nullptr) return SendTimeState();
  total_bytes_lost_ += entry->size;
  SendTimeState state = entry->state;
  Forget(entry);
  return state;
}

// Calling this again during a phase still moves its end to the newest packet, so the phase lasts
// until something sent later is acked.
void BandwidthSampler::OnAppLimited(Time now) {
  end_of_app_limited_phase_ = last_sent_packet_;
  if (is_app_limited_) return;
  is_app_limited_ = true;
  // If an ack ended the phase at this same time, packets sent since then were recorded as not
  // limited. With the exit at packet 20 and 21 and 22 sent after it, both snapshots are marked
  // afterwards.
  if (app_limited_exit_time_ >= now && app_limited_exit_last_sent_.IsInitialized() &&
      app_limited_exit_last_sent_ != last_sent_packet_) {
    // Walked by snapshot, not by number: the acks sent meanwhile have none.
    for (size_t i = connection_state_map_.size();
         i-- > 0 && connection_state_map_[i].number.IsNewerThan(app_limited_exit_last_sent_);) {
      ConnectionStateOnSentPacket& entry = connection_state_map_[i].value;
      if (entry.present && !connection_state_map_[i].number.IsNewerThan(last_sent_packet_)) {
        entry.state.is_app_limited = true;
      }
    }
  }
}

void BandwidthSampler::RemoveObsoletePackets(PacketNumber least_unacked) {
  if (!least_unacked.IsInitialized()) return;
  while (!connection_state_map_.empty() && connection_state_map_.front().number.IsBefore(least_unacked)) {
    // Acked and lost snapshots were already subtracted by Forget, so only present ones lower the
    // count.
    if (connection_state_map_.front().value.present) --tracked_packets_;
    connection_state_map_.pop_front();
  }
  TrimFront();
}

// Call once per ack event, after its acks. If the acked total went from 9000 to 12000, the tracker
// gets 3000 bytes in one update; an event that acked nothing leaves the epoch untouched.
uint32_t BandwidthSampler::OnAckEventEnd(Bandwidth bandwidth_estimate, uint64_t round_trip_count) {
  uint32_t newly_acked = total_bytes_acked_ - total_bytes_acked_after_last_ack_event_;
  if (newly_acked == 0) return 0;
  total_bytes_acked_after_last_ack_event_ = total_bytes_acked_;
  return max_ack_height_tracker_.Update(bandwidth_estimate, round_trip_count, last_acked_packet_ack_time_,
                                        newly_acked);
}

}  // namespace kelto::kut
