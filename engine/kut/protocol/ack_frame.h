#pragma once

#include <cstdint>
#include <vector>

#include "engine/kut/base/data_writer.h"
#include "engine/kut/base/packet_number.h"
#include "engine/kut/base/packet_number_queue.h"
#include "engine/kut/base/small_vector.h"
#include "engine/kut/base/sparse_packet_number_queue.h"
#include "engine/runtime/commons/mem_slice.h"
#include "engine/utils/tools/time.h"

namespace kelto {
namespace kut {

#pragma pack(push, 1)
struct AckRange {
  uint8_t gap = 0;
  uint8_t length = 0;
};
struct RecvPktTime {
  uint8_t distance = 0;
  int8_t difference_ms = 0;
};
#pragma pack(pop)

// Which packets of the peer arrived, with the ack delay and optional receive times. Wire form: u16 header, u32
// (largest << 8 | delay ms << 1 | times flag), u32 time of the largest in ms, u8 first range length, u8 N, N ranges
// {gap, length} newest first, then with the flag u8 T and T {distance, difference ms}.
class AckFrame {
 public:
  using Delta = time::Time::Delta;
  // Only the timed numbers are held: a skipped stretch of numbers costs nothing.
  using ReceivedPacketTimes = SparsePacketNumberQueue<Delta>;
  using SerializedBytes = container::SmallVector<unsigned char, 32>;
  enum TraverseOrder : uint8_t { kFromOldest = 0, kFromNewest = 1 };

  static constexpr size_t kFixedSize = 12;
  static constexpr size_t kMaxRangeEntries = 256;
  static constexpr uint8_t kInvalidTimeDelta = 0x80;
  // The delay field has 7 bits; a longer delay is written as the largest it can hold.
  static constexpr int64_t kMaxAckDelayMs = 127;

  AckFrame();
  // With order kFromOldest and a set bound only packets at or after it are acknowledged; with kFromNewest only
  // packets before it. Short spans are serialised at once.
  AckFrame(Delta ack_delay, PacketNumberQueue packets, ReceivedPacketTimes times, TraverseOrder order,
           PacketNumber bound);
  // The same frame built again in place: a frame kept for composing reuses its storage.
  void Compose(Delta ack_delay, const PacketNumberQueue& packets, const ReceivedPacketTimes& times,
               TraverseOrder order, PacketNumber bound);

  // One run of acked packets or one hole, at most 255 long: the unit the ranges are cut from.
  struct Segment {
    bool run;
    uint32_t size;
  };

  // Writes the wire form of a queue whose span is below 255.
  static bool EarlySerialize(const PacketNumberQueue& packets, const ReceivedPacketTimes& times, uint16_t num_times,
                             int64_t largest_time_ms, uint8_t ack_delay_ms, SerializedBytes* out);

  // Further ranges the queue needs, at most 255.
  static size_t ComputeAckRangeCount(const PacketNumberQueue& packets);
  static bool CanEarlySerialize(const PacketNumberQueue& packets);
  static bool EnoughToFillUp(const PacketNumberQueue& packets);
  static size_t PredictSerializedSizeAtMost(const PacketNumberQueue& packets, size_t extra);

  // 0 for a frame without packets.
  size_t SerializedSize() const { return serialized_size_; }
  bool SerializeTo(DataWriter* writer) const;
  bool SerializeFrom(const memory::MemSlice& slice);

  Delta ack_delay() const { return ack_delay_; }
  Delta largest_received_time() const { return largest_received_time_; }
  const PacketNumberQueue& packets() const { return packets_; }
  const std::vector<AckRange>& ranges() const { return ranges_; }
  uint8_t first_range_length() const { return first_range_length_; }
  const ReceivedPacketTimes& received_packet_times() const { return received_packet_times_; }
  const SerializedBytes& early_serialized() const { return early_serialized_; }
  uint16_t num_timestamps() const { return num_timestamps_; }
  PacketNumber LargestAcked() const { return packets_.Empty() ? PacketNumber() : packets_.Max(); }

 private:
  void Build(TraverseOrder order, PacketNumber bound);
  void Initialize(PacketNumber lower, PacketNumber upper, TraverseOrder order);
  void BuildRanges(TraverseOrder order);
  size_t ComputeSerializedSize() const;

  Delta ack_delay_;
  Delta largest_received_time_;
  PacketNumberQueue packets_;
  uint8_t first_range_length_ = 0;
  std::vector<AckRange> ranges_;
  ReceivedPacketTimes received_packet_times_;
  SerializedBytes early_serialized_;
  uint32_t serialized_size_ = 0;
  uint16_t num_timestamps_ = 0;
  std::vector<Segment> segments_;  // scratch of BuildRanges
};

}  // namespace kut
}  // namespace kelto
