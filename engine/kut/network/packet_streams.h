#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/kut/base/block_deque.h"
#include "engine/kut/base/packet_number.h"
#include "engine/kut/base/packet_number_set.h"
#include "engine/kut/protocol/data_packet.h"
#include "engine/utils/tools/time.h"

namespace kelto::kut {

using time::Time;
struct ConnectionStats;

// The read-only view of the sent-packet record that congestion controllers get.
class UnackedPacketMapInterface {
 public:
  virtual uint32_t bytes_in_flight() const = 0;
  virtual PacketNumber GetLeastUnacked() const = 0;
  virtual PacketNumber GetLeastValidPacketNumber() const = 0;
  virtual PacketNumber largest_acked() const = 0;
  virtual ~UnackedPacketMapInterface() = default;
};

// Which packet numbers arrived from the peer and when; decides whether a new number is acceptable. Numbers are held
// as bits, only where they arrived, so a peer that skips numbers costs no more than one that does not, and a number
// costs the same in any order. What is held stays within the acceptance window behind the largest number received.
class IncomingPacketStream {
 public:
  enum Validity { kValid = 0, kDuplicate = 1, kOutOfWindow = 2 };
  // Numbers this far from the largest received are refused.
  static constexpr uint32_t kMaxPacketGap = 1000000;

  explicit IncomingPacketStream(PacketNumber initial) : least_receivable_(initial), largest_received_(initial) {}

  int IsValidPktNoToBeReceived(PacketNumber p) const;
  // Numbers more than the window behind the new largest are forgotten and refused from then on, as the gap check
  // refuses them anyway; the least receivable number thus never falls half the number space behind.
  void OnPacketReceived(PacketNumber p, Time now);
  // Forgets receive times older than max_age, in number order; numbers up to the last forgotten one are refused
  // afterwards.
  void EraseExpiredPackets(Time now, Time::Delta max_age);
  // Used when the 1-RTT handshake fixes the peer's first number.
  void ResetInitial(PacketNumber initial) {
    least_receivable_ = initial;
    largest_received_ = initial;
  }

  PacketNumber least_receivable() const { return least_receivable_; }
  PacketNumber largest_received() const { return largest_received_; }
  bool HasReceived(PacketNumber p) const { return received_.Contains(p); }
  // Numbers held, and the bytes held for them.
  size_t held() const { return received_.size(); }
  size_t RoomBytes() const;

 private:
  struct Arrival {
    PacketNumber number;
    Time time;
  };

  void ForgetBefore(PacketNumber p);

  PacketNumber least_receivable_;
  PacketNumber largest_received_;
  PacketNumberSet received_;
  // Expiry goes in number order and stops at the oldest number still young, which is always one of these: the
  // numbers no later arrival is older than, in arrival order and so in number order. A late number drops the newer
  // ones before it: they expire before it, so they can no longer be the one that stops the expiry.
  BlockDeque<Arrival, 256> arrivals_;
  // Receive times never go backwards here, so that what expires is a front of the arrivals.
  Time last_arrival_time_;
};

// One sent (or being built) data packet and its fate.
struct PacketTransmissionInfo {
  enum State : uint8_t { kInFlight = 0, kLost = 1, kAcked = 2, kNotSent = 3 };

  explicit PacketTransmissionInfo(size_t max_packet_size) : packet(0, max_packet_size, nullptr) {}

  uint8_t state = kNotSent;
  bool acked_after_loss = false;
  uint32_t bytes_sent_total = 0;
  Time sent_time;
  Time::Delta rtt_less_ack_delay{-1};
  Time::Delta send_to_fate_delta{-1};
  Time::Delta peer_receive_time{-1};
  DataPacket packet;
};

// The record of every data packet built and not yet forgotten (the unacked-packet map): packets are
// built in place in new records, marked sent, acked or lost, and dropped from the front when old.
// Records sit in blocks, in packet-number order. A sent packet with nothing to retransmit (acks, a ping) is never
// in flight and the peer never acks it, so its record is only kept until the next packet takes its slot: what the
// stream holds follows this side's own retransmittable packets, not how many acks a peer's order draws. Numbers
// between records may thus be missing; a number's record sits at its distance from the front less the numbers
// missing before it.
class OutgoingPacketStream : public UnackedPacketMapInterface {
 public:
  // 256 records a block (about 96 KB): blocks of 1024 made a fast transfer slower and its peak memory larger.
  using Records = BlockDeque<PacketTransmissionInfo, 256>;
  using const_iterator = Records::const_iterator;

  OutgoingPacketStream(Time creation_time, size_t max_packet_size)
      : max_packet_size_(max_packet_size), creation_time_(creation_time) {}

  // Appends a record (in the slot of the newest one when that was sent with nothing to retransmit) and returns its
  // packet for filling; the packet number is stamped by its writer.
  DataPacket* GetNextDataPacket();
  // Drops the newest record when it was never sent (its packet failed to serialize).
  void DiscardUnsentPacket();
  void OnPacketSent(DataPacket* packet, Time now, uint32_t bytes_sent_total);
  // Null when p is unknown, not sent, already acked, or lost and already acked after the loss. A number between the
  // oldest and the newest record moves the largest acked even when its record was given up.
  PacketTransmissionInfo* MarkAsAcked(PacketNumber p, Time ack_time, Time::Delta ack_delay,
                                      Time::Delta peer_receive_time);
  // Null unless p is in flight.
  PacketTransmissionInfo* MarkAsLost(PacketNumber p, Time now);
  PacketTransmissionInfo* GetTransmissionInfo(PacketNumber p);
  const PacketTransmissionInfo* GetTransmissionInfo(PacketNumber p) const;
  void EraseExpiredPackets(Time now, Time::Delta max_age);
  // Drops front records older than max_age whose fate is settled (acked, lost, or never in flight), stopping at the
  // first one still in flight.
  void EraseSettledPackets(Time now, Time::Delta max_age);
  void PopPacket();
  void AdjustStartInflightIndex();
  // From the least unacked record to the end.
  const_iterator begin() const;
  const_iterator end() const { return records_.end(); }
  const Records& records() const { return records_; }
  PacketNumber NumberOf(const_iterator it) const { return it->packet.packet_number(); }
  Time GetCacheBeginTime() const { return records_.empty() ? Time() : records_.front().sent_time; }
  // Gives `packet` the room of a feedback frame that a dropped record held, so that adding one allocates nothing.
  void LendFeedbackStorage(DataPacket* packet);
  // Link statistics over the records sent within `window`.
  bool CalculateLinkStats(Time now, Time::Delta window, ConnectionStats* stats) const;
  // The room the link statistics keep for their series, in values.
  size_t LinkSeriesCapacity() const;

  uint32_t bytes_in_flight() const override { return bytes_in_flight_; }
  PacketNumber GetLeastUnacked() const override { return least_unacked_; }
  PacketNumber GetLeastValidPacketNumber() const override { return first_packet_number_; }
  PacketNumber largest_acked() const override { return largest_acked_; }
  uint32_t packets_in_flight() const { return packets_in_flight_; }
  PacketNumber last_sent() const { return last_sent_; }
  Time last_sent_time() const { return last_sent_time_; }
  Time last_retransmittable_sent_time() const { return last_retransmittable_sent_time_; }
  Time least_unacked_sent_time() const { return least_unacked_sent_time_; }
  size_t max_packet_size() const { return max_packet_size_; }
  void set_max_packet_size(size_t size) { max_packet_size_ = size; }
  Time creation_time() const { return creation_time_; }

 private:
  // The millisecond series the link statistics sort, kept between ticks so that a tick allocates nothing.
  struct LinkSeries {
    std::vector<int> delayed_rtt, rtt, uplink, downlink, loss_detection;
    std::array<std::vector<int>*, 5> all() { return {&delayed_rtt, &rtt, &uplink, &downlink, &loss_detection}; }
  };

  // What IndexOf finds besides an index.
  static constexpr int64_t kUnknown = -1;  // outside the records
  static constexpr int64_t kGivenUp = -2;  // between records: a packet with nothing to retransmit, no longer held

  // Index of p in the records, kUnknown or kGivenUp.
  int64_t IndexOf(PacketNumber p) const;
  PacketNumber NumberAt(size_t index) const { return records_[index].packet.packet_number(); }
  // The newest record sent, or the only one.
  size_t NewestSentIndex() const;
  // Updates numbers_missing_ after the records changed.
  void CountMissingNumbers();
  // Takes the room of a feedback frame from a record that goes, for LendFeedbackStorage.
  void KeepFeedbackStorage(DataPacket* packet);
  // A sent packet that was never in flight: nothing to retransmit, never acked nor lost.
  static bool SentWithNothingToRetransmit(const PacketTransmissionInfo& info) {
    return info.state == PacketTransmissionInfo::kNotSent && info.sent_time.IsInitialized();
  }

  size_t max_packet_size_;
  Time creation_time_;
  Records records_;
  uint32_t bytes_in_flight_ = 0;
  uint32_t packets_in_flight_ = 0;
  PacketNumber first_packet_number_;
  // Numbers from the front to the newest sent record that have no record: without any, a number's record sits at
  // its distance from the front.
  size_t numbers_missing_ = 0;
  PacketNumber least_unacked_;
  PacketNumber largest_acked_;
  PacketNumber last_sent_;
  Time last_sent_time_;
  Time last_retransmittable_sent_time_;
  Time least_unacked_sent_time_;
  // Room for feedback frames taken from dropped records; a few records carrying feedback are alive at once.
  std::vector<UnclearVector<CongestionFeedbackFrame>> spare_feedback_storage_;
  mutable LinkSeries link_series_;
};

}  // namespace kelto::kut
