/*
 * Implements the small operations on feedback records: construction, comparison, filtering by
 * outcome and conversion of pacer windows to rates. The filters return copies in the original
 * order and leave the report itself unchanged.
 */
#include "engine/kut/core/send_side_bwe/feedback_types.h"

#include <tuple>

namespace kelto {

// Builds a record from the receiving side only: send time stays -1 and the size 0 until they are
// filled in.
PacketFeedback::PacketFeedback(int64_t arrival_time_ms, uint16_t sequence_number)
    : arrival_time_ms(arrival_time_ms), sequence_number(sequence_number) {}

PacketFeedback::PacketFeedback(int64_t creation_time_ms, uint16_t sequence_number, uint64_t payload_size,
                               uint16_t local_net_id, uint16_t remote_net_id, const PacedPacketInfo& pacing_info)
    : creation_time_ms(creation_time_ms),
      sequence_number(sequence_number),
      payload_size(payload_size),
      local_network_id(local_net_id),
      remote_network_id(remote_net_id),
      pacing_info(pacing_info) {}

// Records that differ only in network ids or unacked_bytes also compare equal.
bool PacketFeedback::operator==(const PacketFeedback& o) const {
  return arrival_time_ms == o.arrival_time_ms && send_time_ms == o.send_time_ms &&
         sequence_number == o.sequence_number && payload_size == o.payload_size && pacing_info == o.pacing_info;
}

bool PacketFeedbackComparator::operator()(const PacketFeedback& a, const PacketFeedback& b) const {
  // Later fields matter only on a tie, so (10, 5, 7) sorts before (10, 6, 1). The 16-bit sequence
  // is compared as a plain number, with 65535 after 0.
  return std::tie(a.arrival_time_ms, a.send_time_ms, a.sequence_number) <
         std::tie(b.arrival_time_ms, b.send_time_ms, b.sequence_number);
}

std::vector<PacketResult> TransportPacketsFeedback::ReceivedWithSendInfo() const {
  std::vector<PacketResult> out;
  for (const PacketResult& r : packet_feedbacks) {
    if (r.sent_packet && r.receive_time.IsFinite()) out.push_back(r);
  }
  return out;
}

std::vector<PacketResult> TransportPacketsFeedback::LostWithSendInfo() const {
  std::vector<PacketResult> out;
  for (const PacketResult& r : packet_feedbacks) {
    // Loss is an arrival time of plus infinity; results without send information appear in neither
    // list.
    if (r.sent_packet && r.receive_time.IsPlusInfinity()) out.push_back(r);
  }
  return out;
}

// Bytes times 8000000 over microseconds is bit/s: 25000 bytes in 1000000 us give 200000. The time
// window is the divisor and must not be zero.
DataRate PacerConfig::data_rate() const { return DataRate(data_window.bytes() * 8000000 / time_window.us()); }
DataRate PacerConfig::pad_rate() const { return DataRate(pad_window.bytes() * 8000000 / time_window.us()); }

}  // namespace kelto
