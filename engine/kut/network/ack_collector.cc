/*
 * Turns arriving data packets into ack frames. An arrival enters the queues and the table of
 * receive times, then arms the delay alarm or, with a zero delay, is acknowledged at once or when
 * the datagram ends. Flushes and piggybacking meet in ComposeAckFrameInternal, which writes a
 * frame and takes what it covered out of the books. new_packets_ holds what still awaits its first
 * report, while packets_to_ack_ may also keep reported packets for repetition when ack-ack is on.
 */
#include "engine/kut/network/ack_collector.h"

#include <algorithm>
#include <cmath>

#include "engine/kut/base/data_writer.h"
#include "engine/kut/base/kut_logging.h"
#include "engine/kut/network/clock.h"

namespace kelto::kut {
namespace {

constexpr Time::Delta kAlarmGranularity = Time::Delta::FromMicroseconds(1000);
constexpr Time::Delta kShrinkFlushThreshold = Time::Delta::FromMicroseconds(30000);
// With ack-ack on, reported packets stay acknowledged while they span fewer intervals than this.
constexpr size_t kMaxAckAckIntervals = 251;

}  // namespace

AckCollector::PendingInstantAckFrame::PendingInstantAckFrame(AckCollector* collector, Time now)
    : collector_(collector), now_(now) {
  // While this is up, arrivals under a zero delay only queue, so the packets of one datagram share
  // the frames sent by the destructor.
  collector_->receiving_ = true;
}

AckCollector::PendingInstantAckFrame::~PendingInstantAckFrame() {
  collector_->receiving_ = false;
  collector_->MaybeSendAckFrame(now_);
}

AckCollector::AckCollector(base::Alarm* alarm, const Clock* clock, Delegate* delegate, bool enable_ack_ack,
                           Time::Delta ack_delay)
    : alarm_(alarm), clock_(clock), delegate_(delegate), ack_delay_(ack_delay), time_base_(clock->Now()),
      ack_ack_(enable_ack_ack) {
  alarm_->SetCallback(&AckCollector::OnDelayAckTimeout, this);
}

void AckCollector::OnDataPacketRecevied(Time now, PacketNumber pn, PacketNumber peer_largest_acked,
                                        HasRetransmittableData retransmittable) {
  if (ack_ack_) {
    // A value that is not older than the arriving packet is discarded, and an unset one makes
    // DropBeforeLargestAcked do nothing.
    peer_largest_acked_ =
        peer_largest_acked.IsInitialized() && pn.IsNewerThan(peer_largest_acked) ? peer_largest_acked : PacketNumber();
  }
  // A late, older packet pulls the mark back, which keeps the cut below it until it has been
  // reported.
  if (!lowest_unreported_.IsInitialized() || lowest_unreported_.IsNewerThan(pn)) lowest_unreported_ = pn;
  if (ack_ack_) DropBeforeLargestAcked();
  // Such packets are not acknowledged themselves, yet they have already moved the marks above.
  if (retransmittable == NO_RETRANSMITTABLE_DATA) return;
  new_packets_.Add(pn);
  packets_to_ack_.Add(pn);
  if (record_receive_times_) receive_times_.Emplace(pn, now - time_base_);
  last_receive_time_ = now;
  // The first packet of a batch sets the deadline and later ones leave it alone, so a steady
  // stream cannot keep pushing the ack back.
  if (!ack_delay_.IsZero() && !alarm_->IsSet()) {
    // With aggregation and a 40 ms delay, the hold ends 30 ms after this arrival, ahead of the
    // alarm.
    piggyback_hold_time_ =
        piggyback_aggregation_
            ? now + Time::Delta(std::llround(0.75 * static_cast<double>(ack_delay_.ToMicroseconds())))
            : Time();
    alarm_->Update(now + ack_delay_, kAlarmGranularity);
    return;
  }
  if (!receiving_) MaybeSendAckFrame(now);
}

void AckCollector::MaybeSendAckFrame(Time now) {
  // Looks at new_packets_ because with ack-ack on packets_to_ack_ can hold nothing but reported
  // packets, which are no reason to send.
  if (new_packets_.Empty()) return;
  if (ack_delay_.IsZero()) {
    FlushAll();
  } else if (AckFrame::EnoughToFillUp(new_packets_)) {
    FlushFullAckFrames(now);
  }
}

void AckCollector::OnDelayAckTimeout() {
  piggyback_hold_time_ = Time();
  FlushAll();
}

void AckCollector::FlushAll() { Flush(clock_->Now(), false); }

void AckCollector::FlushFullAckFrames(Time now) { Flush(now, true); }

void AckCollector::Flush(Time now, bool only_full) {
  // Lives across the loop: each round moves it past the packets just covered, and the next frame
  // starts from there.
  PacketNumber bound;
  AckBytes frame;
  while (!(only_full && !AckFrame::EnoughToFillUp(new_packets_))) {
    if (!ComposeAckFrameInternal(now, &frame, AckFrame::kFromOldest, &bound)) break;
    delegate_->OnComposedAckFrame(now, std::move(frame));
    // The moved-from frame is made empty again, as spare storage is handed only to an empty one.
    frame = AckBytes();
  }
  // Storage taken for a frame that did not come about stays for the next one.
  RecycleAckBytes(std::move(frame));
}

bool AckCollector::TakeAckFrame(AckBytes* out, Time now) {
  // Without a bound, packets that were already reported may be repeated in this frame.
  if (ComposeAckFrameInternal(now, out, AckFrame::kFromNewest, nullptr)) return true;
  RecycleAckBytes(std::move(*out));
  return false;
}

void AckCollector::RecycleAckBytes(AckBytes&& bytes) {
  // Only a larger buffer replaces the spare; otherwise the caller's bytes are left untouched.
  if (bytes.capacity() <= spare_.capacity()) return;
  bytes.clear();
  spare_ = std::move(bytes);
}

size_t AckCollector::PredictSerializedSizeAtMost() const {
  return AckFrame::PredictSerializedSizeAtMost(packets_to_ack_, receive_times_.size());
}

bool AckCollector::ComposeAckFrameInternal(Time now, AckBytes* out, AckFrame::TraverseOrder order,
                                           PacketNumber* bound) {
  if (packets_to_ack_.Empty() || out == nullptr) return false;
  // Times are removed as they are reported, so an empty table means nothing new has arrived and
  // packets kept for ack-ack are not repeated by themselves.
  if (record_receive_times_ && receive_times_.empty()) return false;
  // With ack-ack on, reported packets stay in the queue: a bound that already covers them ends the flush.
  if (bound != nullptr && bound->IsInitialized() && !packets_to_ack_.Max().IsAtOrAfter(*bound)) return false;
  // An unset time is replaced by the clock's, and the delay is held at zero should now lie before
  // the last arrival.
  if (now <= Time()) now = clock_->Now();
  Time::Delta delay = std::max(Time::Delta::Zero(), now - last_receive_time_);

  if (out->empty() && out->capacity() < spare_.capacity()) *out = std::move(spare_);
  PacketNumber covered_min, covered_end;
  if (AckFrame::CanEarlySerialize(packets_to_ack_)) {
    size_t held = receive_times_.size();
    const Time::Delta* largest_time = receive_times_.Find(packets_to_ack_.Max());
    int64_t largest_ms = largest_time != nullptr ? largest_time->ToMilliseconds() : 0;
    // Capped while still 64 bits wide, since narrowing first would wrap a long delay into a short
    // one.
    uint8_t delay_ms = static_cast<uint8_t>(std::min<int64_t>(delay.ToMilliseconds(), AckFrame::kMaxAckDelayMs));
    // The count is one less than the times held, as the largest packet's time is passed
    // separately: 5 held give 4, and 0 stays 0.
    if (!AckFrame::EarlySerialize(packets_to_ack_, receive_times_, static_cast<uint16_t>(held > 0 ? held - 1 : 0),
                                  largest_ms, delay_ms, out)) {
      return false;
    }
    covered_min = packets_to_ack_.Min();
    covered_end = packets_to_ack_.Max().Next();
  } else {
    AckFrame& frame = composing_;
    // The frame may take only part of the queue, so the covered range is read back from it below.
    frame.Compose(delay, packets_to_ack_, receive_times_, order, bound != nullptr ? *bound : PacketNumber());
    if (frame.packets().Empty()) return false;
    out->resize(frame.SerializedSize());
    DataWriter writer(out->size(), out->data());
    if (!frame.SerializeTo(&writer)) return false;
    covered_min = frame.packets().Min();
    covered_end = frame.packets().Max().Next();
  }
  // The packet books change only from here on, after the frame has been written, so a failure
  // above leaves the packets queued for another attempt.
  if (bound != nullptr) *bound = covered_end;

  lowest_unreported_ = covered_end;
  new_packets_.RemoveRange(covered_min, covered_end);
  receive_times_.RemoveRange(covered_min, covered_end);
  // At 250 intervals the covered packets stay for repetition; at 251 they go, even with ack-ack
  // on.
  if (!(ack_ack_ && packets_to_ack_.NumIntervals() < kMaxAckAckIntervals)) {
    packets_to_ack_.RemoveRange(covered_min, covered_end);
  }
  if (alarm_->IsSet() && (packets_to_ack_.Empty() || receive_times_.empty())) {
    piggyback_hold_time_ = Time();
    alarm_->Cancel();
  }
  return true;
}

void AckCollector::DropBeforeLargestAcked() {
  if (!peer_largest_acked_.IsInitialized() || !lowest_unreported_.IsInitialized()) return;
  // The cut never passes an unreported packet. With 20 as the lowest unreported, a peer value of
  // 15 cuts at 15, but one of 25 cuts at 19.
  PacketNumber below_unreported = lowest_unreported_.Prev();
  PacketNumber cut = below_unreported.IsNewerThan(peer_largest_acked_) ? peer_largest_acked_ : below_unreported;
  receive_times_.RemoveUpTo(cut.Next());
  new_packets_.RemoveUpTo(cut.Next());
  packets_to_ack_.RemoveUpTo(cut.Next());
}

void AckCollector::set_ack_delay(Time::Delta delay) {
  Time::Delta previous = ack_delay_;
  ack_delay_ = delay;
  // A running alarm still has the old, longer deadline. Going from 80 to 10 ms therefore flushes,
  // while 40 to 10 ms is exactly the threshold and does not.
  if (delay + kShrinkFlushThreshold < previous) FlushAll();
}

void AckCollector::SetEnableAckAck(bool enable) {
  bool was = ack_ack_;
  // Stored before the flush, because composing reads it to decide whether covered packets leave
  // the queue.
  ack_ack_ = enable;
  if (was && !enable) FlushAll();
}

}  // namespace kelto::kut
