#include "engine/kut/network/packet_streams.h"

#include "engine/kut/base/kut_logging.h"

namespace kelto::kut {

int IncomingPacketStream::IsValidPktNoToBeReceived(PacketNumber p) const {
  if (least_receivable_.IsInitialized() && least_receivable_.IsNewerThan(p)) return kOutOfWindow;
  if (!largest_received_.IsInitialized()) return kValid;
  if (p.IsNewerThan(largest_received_.Plus(kMaxPacketGap)) || largest_received_.Minus(kMaxPacketGap).IsNewerThan(p)) {
    return kOutOfWindow;
  }
  return received_.GetEntry(p) != nullptr ? kDuplicate : kValid;
}

void IncomingPacketStream::OnPacketReceived(PacketNumber p, Time now) {
  if (!p.IsInitialized()) {
    KUT_LOG(2) << "Try to insert an uninitialized packet number";
    return;
  }
  largest_received_.UpdateMax(p);
  received_.Emplace(p, now);
}

void IncomingPacketStream::EraseExpiredPackets(Time now, Time::Delta max_age) {
  while (!received_.IsEmpty()) {
    PacketNumber first = received_.first_packet();
    const Time* received_at = received_.GetEntry(first);
    if (received_at == nullptr || *received_at + max_age > now) return;
    received_.Remove(first);
    least_receivable_ = first.Next();
  }
}

int64_t OutgoingPacketStream::IndexOf(PacketNumber p) const {
  if (!p.IsInitialized() || !first_packet_number_.IsInitialized() || first_packet_number_.IsNewerThan(p)) return -1;
  uint32_t index = p.DistanceFrom(first_packet_number_);
  return index < records_.size() ? static_cast<int64_t>(index) : -1;
}

DataPacket* OutgoingPacketStream::GetNextDataPacket() { return &records_.emplace_back(max_packet_size_).packet; }

void OutgoingPacketStream::DiscardUnsentPacket() {
  if (!records_.empty() && records_.back().state == PacketTransmissionInfo::kNotSent &&
      !records_.back().sent_time.IsInitialized()) {
    records_.pop_back();
  }
}

void OutgoingPacketStream::OnPacketSent(DataPacket* packet, Time now, uint32_t bytes_sent_total) {
  last_sent_time_ = now;
  last_sent_ = packet->packet_number();
  if (!first_packet_number_.IsInitialized()) first_packet_number_ = last_sent_;
  bool retransmittable = packet->IsRetransmittable();
  if (retransmittable) {
    if (!least_unacked_.IsInitialized()) {
      least_unacked_ = last_sent_;
      least_unacked_sent_time_ = now;
    }
    bytes_in_flight_ += static_cast<uint32_t>(packet->size());
    packets_in_flight_ += 1;
    last_retransmittable_sent_time_ = now;
  }
  if (!records_.empty() && &records_.back().packet == packet) {
    PacketTransmissionInfo& info = records_.back();
    info.sent_time = now;
    info.bytes_sent_total = bytes_sent_total;
    if (retransmittable) info.state = PacketTransmissionInfo::kInFlight;
  }
}

PacketTransmissionInfo* OutgoingPacketStream::MarkAsAcked(PacketNumber p, Time ack_time, Time::Delta ack_delay,
                                                           Time::Delta peer_receive_time) {
  int64_t index = IndexOf(p);
  if (index < 0) return nullptr;
  largest_acked_.UpdateMax(p);
  PacketTransmissionInfo& info = records_[static_cast<size_t>(index)];
  if (info.state == PacketTransmissionInfo::kAcked || info.state == PacketTransmissionInfo::kNotSent ||
      (info.state == PacketTransmissionInfo::kLost && info.acked_after_loss)) {
    return nullptr;
  }
  if (ack_delay >= Time::Delta::Zero() && info.rtt_less_ack_delay < Time::Delta::Zero()) {
    info.rtt_less_ack_delay = ack_time - (info.sent_time + ack_delay);
  }
  if (info.peer_receive_time < Time::Delta::Zero()) info.peer_receive_time = peer_receive_time;
  info.send_to_fate_delta = ack_time - info.sent_time;
  if (info.state == PacketTransmissionInfo::kInFlight) {
    info.state = PacketTransmissionInfo::kAcked;
    bytes_in_flight_ -= static_cast<uint32_t>(info.packet.size());
    packets_in_flight_ -= 1;
  } else {
    info.acked_after_loss = true;
  }
  return &info;
}

PacketTransmissionInfo* OutgoingPacketStream::MarkAsLost(PacketNumber p, Time now) {
  if (!last_sent_.IsInitialized()) return nullptr;
  int64_t index = IndexOf(p);
  if (index < 0) return nullptr;
  largest_acked_.UpdateMax(p);
  PacketTransmissionInfo& info = records_[static_cast<size_t>(index)];
  if (info.state != PacketTransmissionInfo::kInFlight) return nullptr;
  info.state = PacketTransmissionInfo::kLost;
  info.send_to_fate_delta = now - info.sent_time;
  bytes_in_flight_ -= static_cast<uint32_t>(info.packet.size());
  packets_in_flight_ -= 1;
  return &info;
}

PacketTransmissionInfo* OutgoingPacketStream::GetTransmissionInfo(PacketNumber p) {
  int64_t index = IndexOf(p);
  return index < 0 ? nullptr : &records_[static_cast<size_t>(index)];
}

const PacketTransmissionInfo* OutgoingPacketStream::GetTransmissionInfo(PacketNumber p) const {
  int64_t index = IndexOf(p);
  return index < 0 ? nullptr : &records_[static_cast<size_t>(index)];
}

void OutgoingPacketStream::AdjustStartInflightIndex() {
  if (!first_packet_number_.IsInitialized()) {
    least_unacked_ = PacketNumber();
    least_unacked_sent_time_ = Time();
    return;
  }
  if (!least_unacked_.IsInitialized()) return;
  if (first_packet_number_.IsNewerThan(least_unacked_)) least_unacked_ = first_packet_number_;
  const PacketTransmissionInfo* info = GetTransmissionInfo(least_unacked_);
  while (info != nullptr && info->state != PacketTransmissionInfo::kInFlight) {
    least_unacked_ = least_unacked_.Next();
    info = GetTransmissionInfo(least_unacked_);
  }
  if (info != nullptr) {
    least_unacked_sent_time_ = info->sent_time;
  } else {
    least_unacked_ = PacketNumber();
    least_unacked_sent_time_ = Time();
  }
}

void OutgoingPacketStream::EraseExpiredPackets(Time now, Time::Delta max_age) {
  while (!records_.empty() && records_.front().sent_time.IsInitialized() &&
         now - records_.front().sent_time > max_age) {
    PopPacket();
  }
  AdjustStartInflightIndex();
}

void OutgoingPacketStream::PopPacket() {
  if (records_.empty()) return;
  const PacketTransmissionInfo& front = records_.front();
  // A record still in flight leaves the accounting with it.
  if (front.state == PacketTransmissionInfo::kInFlight) {
    bytes_in_flight_ -= static_cast<uint32_t>(front.packet.size());
    packets_in_flight_ -= 1;
  }
  records_.pop_front();
  first_packet_number_ = records_.empty() ? PacketNumber() : first_packet_number_.Next();
}

OutgoingPacketStream::const_iterator OutgoingPacketStream::begin() const {
  if (!least_unacked_.IsInitialized() || !first_packet_number_.IsInitialized()) return records_.begin();
  int64_t index = IndexOf(least_unacked_);
  return index < 0 ? records_.begin() : records_.begin() + index;
}

}  // namespace kelto::kut
