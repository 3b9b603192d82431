/*
 * Keeps sent packets in a map ordered by unwrapped sequence number, with a byte total for each
 * pair of network ids. RecordSentPacket enters a packet, CollectPacketFeedback later joins acks
 * and losses with the stored entries and takes those out, and BuildPacketsFeedback turns the
 * joined records into a report. The byte total follows the highest sequence reported so far, not
 * single acks: reporting one packet also ends the in-flight time of the older ones. Sending and
 * feedback share one unwrapper, so both move its reference point.
 */
#include "engine/kut/core/send_side_bwe/send_time_history.h"

#include <algorithm>

namespace kelto {

bool IsNewerSequence(uint16_t value, uint16_t previous) {
  uint16_t diff = static_cast<uint16_t>(value - previous);
  // At this distance the general test below fails in both directions, so without a tie rule
  // neither of 0 and 32768 would be newer than the other.
  if (diff == 0x8000) return value > previous;
  return diff != 0 && diff < 0x8000;
}

// Picks the 64-bit number nearest to the last one whose low 16 bits equal the value. The first
// value is taken as it is.
int64_t SequenceUnwrapper::UnwrapWithoutUpdate(uint16_t value) const {
  if (!last_value_) return value;
  uint16_t cropped = static_cast<uint16_t>(*last_value_);
  int64_t delta = static_cast<int64_t>(value) - cropped;
  if (IsNewerSequence(value, cropped)) {
    // Forward wrap: after 65535 the value 0 gives a delta of -65535, which becomes 1, so the
    // result is 65536.
    if (delta < 0) delta += 65536;
  } else if (delta > 0 && *last_value_ + delta - 65536 >= 0) {
    // Backward wrap: after 65536 the value 65535 gives a delta of 65535, which becomes -1, so the
    // result is 65535. The condition above keeps results from going negative: right after 0, the
    // value 65535 stays 65535.
    delta -= 65536;
  }
  return *last_value_ + delta;
}

// The reference moves to every value passed in, also to an older one, so it is the last number
// seen and not the highest.
int64_t SequenceUnwrapper::Unwrap(uint16_t value) {
  int64_t unwrapped = UnwrapWithoutUpdate(value);
  last_value_ = unwrapped;
  return unwrapped;
}

void SendTimeHistory::AddAndRemoveOld(int64_t at_time_ms, const PacketFeedback& packet) {
  // The map is ordered by sequence, so the scan starts at the lowest number and stops at the first
  // entry still within the limit.
  while (!history_.empty() && at_time_ms - history_.begin()->second.creation_time_ms > packet_age_limit_ms_) {
    // Must come before the erase, which destroys the entry whose size and network ids are needed
    // here.
    RemovePacketBytes(history_.begin()->second);
    history_.erase(history_.begin());
  }
  int64_t unwrapped = seq_num_unwrapper_.Unwrap(packet.sequence_number);
  auto inserted = history_.emplace(unwrapped, packet);
  if (inserted.second) inserted.first->second.unwrapped_sequence = unwrapped;
  if (packet.send_time_ms >= 0) AddPacketBytes(inserted.first->second);
}

bool SendTimeHistory::OnSentPacket(uint16_t sequence_number, int64_t send_time_ms) {
  int64_t unwrapped = seq_num_unwrapper_.Unwrap(sequence_number);
  auto it = history_.find(unwrapped);
  if (it == history_.end()) return false;
  bool already_sent = it->second.send_time_ms >= 0;
  it->second.send_time_ms = send_time_ms;
  // A second call for the same packet only replaces its send time; its bytes were counted the
  // first time.
  if (!already_sent) AddPacketBytes(it->second);
  return true;
}

std::optional<PacketFeedback> SendTimeHistory::GetPacket(uint16_t sequence_number) const {
  // Lookup leaves the unwrapper's reference alone, which lets this method be const.
  auto it = history_.find(seq_num_unwrapper_.UnwrapWithoutUpdate(sequence_number));
  if (it == history_.end()) return std::nullopt;
  return it->second;
}

bool SendTimeHistory::GetFeedback(PacketFeedback* packet_feedback, bool remove) {
  int64_t acked = seq_num_unwrapper_.Unwrap(packet_feedback->sequence_number);
  // Runs before the lookup and the erase: the entry must still be in the map for its bytes to be
  // subtracted, and even an unknown sequence takes older packets out of flight.
  UpdateAckedSeqNum(acked);
  auto it = history_.find(acked);
  if (it == history_.end()) return false;
  // The stored entry overwrites the whole record, so the arrival time from the feedback is saved
  // and put back.
  int64_t arrival_time_ms = packet_feedback->arrival_time_ms;
  *packet_feedback = it->second;
  packet_feedback->arrival_time_ms = arrival_time_ms;
  if (remove) history_.erase(it);
  return true;
}

uint64_t SendTimeHistory::GetOutstandingBytes(uint16_t local_network_id, uint16_t remote_network_id) const {
  auto it = in_flight_bytes_.find({local_network_id, remote_network_id});
  return it == in_flight_bytes_.end() ? 0 : it->second;
}

// Adding and removing share this test. A packet at or below the highest reported sequence has
// already been subtracted, so erasing it later by age does not subtract it twice.
bool SendTimeHistory::CountsInFlight(const PacketFeedback& packet) const {
  return packet.send_time_ms >= 0 && packet.payload_size > 0 &&
         (!last_ack_seq_num_ || packet.unwrapped_sequence > *last_ack_seq_num_);
}

void SendTimeHistory::AddPacketBytes(const PacketFeedback& packet) {
  if (!CountsInFlight(packet)) return;
  in_flight_bytes_[{packet.local_network_id, packet.remote_network_id}] += packet.payload_size;
}

void SendTimeHistory::RemovePacketBytes(const PacketFeedback& packet) {
  if (!CountsInFlight(packet)) return;
  auto it = in_flight_bytes_.find({packet.local_network_id, packet.remote_network_id});
  if (it == in_flight_bytes_.end()) return;
  // The total is unsigned; limiting the subtraction to what is left stops it from wrapping below
  // zero.
  it->second -= std::min(it->second, packet.payload_size);
  if (it->second == 0) in_flight_bytes_.erase(it);
}

void SendTimeHistory::UpdateAckedSeqNum(int64_t acked_seq_num) {
  if (last_ack_seq_num_ && *last_ack_seq_num_ >= acked_seq_num) return;
  auto begin = last_ack_seq_num_ ? history_.lower_bound(*last_ack_seq_num_) : history_.begin();
  auto end = history_.upper_bound(acked_seq_num);
  // With 10 reported before and 13 now, this subtracts 11, 12 and 13; entry 10 is in the range but
  // fails CountsInFlight. The new maximum is stored only after the loop, otherwise all of them
  // would fail that test.
  for (auto it = begin; it != end; ++it) RemovePacketBytes(it->second);
  last_ack_seq_num_ = acked_seq_num;
}

void RecordSentPacket(SendTimeHistory* history, int64_t send_time_us, uint32_t packet_number, uint32_t bytes) {
  int64_t t = send_time_us / 1000;
  // Only the low 16 bits are passed on; the history's unwrapper restores the order across wraps.
  uint16_t sequence = static_cast<uint16_t>(packet_number);
  history->AddAndRemoveOld(t, PacketFeedback(t, sequence, bytes, 0, 0, PacedPacketInfo()));
  history->OnSentPacket(sequence, t);
}

std::vector<PacketFeedback> CollectPacketFeedback(
    SendTimeHistory* history, const std::vector<kut::SendAlgorithmInterface::CongestionPacket>& acked,
    const std::vector<kut::SendAlgorithmInterface::CongestionPacket>& lost, int32_t* acked_without_receive_time) {
  std::vector<PacketFeedback> records;
  records.reserve(acked.size() + lost.size());
  *acked_without_receive_time = 0;
  for (const auto& packet : lost) {
    PacketFeedback pf(-1, static_cast<uint16_t>(packet.packet_number));
    // The result is ignored on purpose of completeness: a packet the history does not know still
    // gets a record, just without stored data.
    history->GetFeedback(&pf, true);
    records.push_back(pf);
  }
  for (const auto& packet : acked) {
    int64_t arrival = -1;
    // A negative receive time means none was given; the packet is counted and keeps -1 as its
    // arrival, the same value the losses carry.
    if (packet.receive_time.ToMicroseconds() < 0) {
      ++*acked_without_receive_time;
    } else {
      arrival = packet.receive_time.ToMicroseconds() / 1000;
    }
    PacketFeedback pf(arrival, static_cast<uint16_t>(packet.packet_number));
    history->GetFeedback(&pf, true);
    records.push_back(pf);
  }
  std::sort(records.begin(), records.end(), PacketFeedbackComparator());
  return records;
}

std::optional<TransportPacketsFeedback> BuildPacketsFeedback(const std::vector<PacketFeedback>& records,
                                                             int64_t now_ms, uint64_t prior_in_flight,
                                                             uint64_t in_flight, int32_t acked_without_receive_time) {
  if (records.empty()) return std::nullopt;
  TransportPacketsFeedback report;
  report.feedback_time = Timestamp::Millis(now_ms);
  report.data_in_flight = DataSize(static_cast<int64_t>(in_flight));
  report.prior_in_flight = DataSize(static_cast<int64_t>(prior_in_flight));
  report.acked_without_receive_time = acked_without_receive_time;
  report.packet_feedbacks.reserve(records.size());
  for (const PacketFeedback& pf : records) {
    PacketResult result;
    if (pf.arrival_time_ms != -1) result.receive_time = Timestamp::Millis(pf.arrival_time_ms);
    // Without a send time the result carries no sent_packet, so a reader of the report has to
    // check for it.
    if (pf.send_time_ms != -1) {
      SentPacket sent;
      sent.send_time = Timestamp::Millis(pf.send_time_ms);
      sent.size = DataSize(static_cast<int64_t>(pf.payload_size));
      sent.pacing_info = pf.pacing_info;
      sent.sequence_number = pf.unwrapped_sequence;
      result.sent_packet = sent;
    }
    report.packet_feedbacks.push_back(result);
  }
  return report;
}

}  // namespace kelto
