#pragma once

#include <cstdint>

#include "engine/kut/base/packet_number.h"
#include "engine/kut/base/packet_number_queue.h"
#include "engine/kut/protocol/ack_frame.h"
#include "engine/kut/protocol/data_packet.h"
#include "engine/utils/tools/alarm.h"
#include "engine/utils/tools/time.h"

namespace kelto::kut {

using time::Time;
class Clock;

enum HasRetransmittableData : uint8_t { NO_RETRANSMITTABLE_DATA = 0, HAS_RETRANSMITTABLE_DATA = 1 };

// Records which data packets arrived and when, and decides when ack frames are composed: at once,
// after the ack delay, when a frame would be full, or piggybacked on outgoing packets. With ack-ack
// on it keeps acknowledging packets until the peer shows it saw those acks.
class AckCollector {
 public:
  class Delegate {
   public:
    virtual void OnComposedAckFrame(Time now, AckBytes&& frame) = 0;
    virtual ~Delegate() = default;
  };

  // Raises the receiving flag for one datagram; its end sends what became due.
  class PendingInstantAckFrame {
   public:
    PendingInstantAckFrame(AckCollector* collector, Time now);
    ~PendingInstantAckFrame();
    PendingInstantAckFrame(const PendingInstantAckFrame&) = delete;
    PendingInstantAckFrame& operator=(const PendingInstantAckFrame&) = delete;

   private:
    AckCollector* collector_;
    Time now_;
  };

  // A delay of 0 acknowledges at once. Installs OnDelayAckTimeout as the alarm's callback.
  AckCollector(base::Alarm* alarm, const Clock* clock, Delegate* delegate, bool enable_ack_ack, Time::Delta ack_delay);

  void OnDataPacketRecevied(Time now, PacketNumber pn, PacketNumber peer_largest_acked,
                            HasRetransmittableData retransmittable);
  void MaybeSendAckFrame(Time now);
  void FlushAll();
  void FlushFullAckFrames(Time now);
  void OnDelayAckTimeout();
  // One frame of the newest packets for piggybacking; false when nothing is to be acknowledged.
  bool TakeAckFrame(AckBytes* out, Time now);
  // The bytes of a frame that has been written: a long frame's heap storage is kept for the next long frame.
  void RecycleAckBytes(AckBytes&& bytes);
  size_t PredictSerializedSizeAtMost() const;

  void set_ack_delay(Time::Delta delay);
  Time::Delta ack_delay() const { return ack_delay_; }
  void SetEnableAckAck(bool enable);
  bool ack_ack() const { return ack_ack_; }
  void set_piggyback_aggregation(bool on) { piggyback_aggregation_ = on; }
  void set_record_receive_times(bool on) { record_receive_times_ = on; }
  Time piggyback_hold_time() const { return piggyback_hold_time_; }
  bool HasPacketsToAck() const { return !packets_to_ack_.Empty(); }
  const PacketNumberQueue& new_packets() const { return new_packets_; }
  const PacketNumberQueue& packets_to_ack() const { return packets_to_ack_; }

 private:
  bool ComposeAckFrameInternal(Time now, AckBytes* out, AckFrame::TraverseOrder order, PacketNumber* bound);
  void Flush(Time now, bool only_full);
  void DropBeforeLargestAcked();

  base::Alarm* alarm_;
  const Clock* clock_;
  Delegate* delegate_;
  Time::Delta ack_delay_;
  Time last_receive_time_;
  PacketNumberQueue new_packets_;
  PacketNumberQueue packets_to_ack_;
  AckFrame::ReceivedPacketTimes receive_times_;
  // Long acks are built here, so that building one allocates nothing once the storage has grown.
  AckFrame composing_;
  // Heap storage of a long frame already written, so that the next one is composed without allocating.
  AckBytes spare_;
  Time time_base_;
  Time piggyback_hold_time_;
  PacketNumber peer_largest_acked_;
  PacketNumber lowest_unreported_;
  bool piggyback_aggregation_ = false;
  bool record_receive_times_ = true;
  bool ack_ack_;
  bool receiving_ = false;
};

}  // namespace kelto::kut
