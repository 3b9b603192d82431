#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "engine/kut/core/congestion_control/send_algorithm_interface.h"
#include "engine/kut/core/send_side_bwe/feedback_types.h"

namespace kelto {

// True when value is ahead of previous by 1..32767 modulo 2^16; at exactly 32768 the larger value is newer.
bool IsNewerSequence(uint16_t value, uint16_t previous);

// Turns 16-bit sequence numbers into a monotonic 64-bit sequence.
class SequenceUnwrapper {
 public:
  int64_t UnwrapWithoutUpdate(uint16_t value) const;
  int64_t Unwrap(uint16_t value);

 private:
  std::optional<int64_t> last_value_;
};

// Every sent packet until it is acknowledged, declared lost or older than the age limit, and the bytes in flight.
class SendTimeHistory {
 public:
  explicit SendTimeHistory(int64_t packet_age_limit_ms) : packet_age_limit_ms_(packet_age_limit_ms) {}

  // Drops entries older than the age limit, then stores a copy of the packet.
  void AddAndRemoveOld(int64_t at_time_ms, const PacketFeedback& packet);
  // Records the send time; false for an unknown packet.
  bool OnSentPacket(uint16_t sequence_number, int64_t send_time_ms);
  std::optional<PacketFeedback> GetPacket(uint16_t sequence_number) const;
  // Fills the record from the history, keeping its arrival time; false for an unknown packet.
  bool GetFeedback(PacketFeedback* packet_feedback, bool remove);
  uint64_t GetOutstandingBytes(uint16_t local_network_id, uint16_t remote_network_id) const;
  size_t size() const { return history_.size(); }

 private:
  void AddPacketBytes(const PacketFeedback& packet);
  void RemovePacketBytes(const PacketFeedback& packet);
  bool CountsInFlight(const PacketFeedback& packet) const;
  void UpdateAckedSeqNum(int64_t acked_seq_num);

  const int64_t packet_age_limit_ms_;
  SequenceUnwrapper seq_num_unwrapper_;
  std::map<int64_t, PacketFeedback> history_;
  std::map<std::pair<uint16_t, uint16_t>, uint64_t> in_flight_bytes_;
  std::optional<int64_t> last_ack_seq_num_;
};

// Enters one sent transport packet with retransmittable data (send time in µs).
void RecordSentPacket(SendTimeHistory* history, int64_t send_time_us, uint32_t packet_number, uint32_t bytes);

// The records of one congestion event through the history, sorted; counts acks that carried no receive time.
std::vector<PacketFeedback> CollectPacketFeedback(
    SendTimeHistory* history, const std::vector<kut::SendAlgorithmInterface::CongestionPacket>& acked,
    const std::vector<kut::SendAlgorithmInterface::CongestionPacket>& lost, int32_t* acked_without_receive_time);

// The report for sorted records; none for an empty list.
std::optional<TransportPacketsFeedback> BuildPacketsFeedback(const std::vector<PacketFeedback>& records,
                                                             int64_t now_ms, uint64_t prior_in_flight,
                                                             uint64_t in_flight, int32_t acked_without_receive_time);

}  // namespace kelto
