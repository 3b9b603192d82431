/*
 * Turns connection statistics into a feedback frame and back. The fixed fields come first, then
 * the stream rates, then the optional receive times, and both directions must keep that order
 * because nothing on the wire names a field. SerializedSize decides the length in the header and
 * the room check, so it has to change together with the writer and with the length checks in the
 * reader.
 */
#include "engine/kut/protocol/congestion_feedback_frame.h"

#include <vector>

#include "engine/kut/base/data_reader.h"
#include "engine/kut/protocol/frame_header.h"

namespace kelto {
namespace kut {
namespace {

int64_t ToMs(CongestionFeedbackFrame::Delta d) { return d.ToMicroseconds() / 1000; }

}  // namespace

size_t CongestionFeedbackFrame::SerializedSize() const {
  size_t size = kFixedSize + 4 * stream_rates_.size();
  // The time block takes 10 bytes for the largest packet, its time and the count, plus 2 for each
  // further packet, hence 8 + 2 * n. With two rates and three times the frame is 20 + 8 + 14 = 42
  // bytes.
  if (!receive_times_.IsEmpty()) size += 8 + 2 * receive_times_.number_of_present_entries();
  return size;
}

bool CongestionFeedbackFrame::SerializeTo(DataWriter* writer) const {
  size_t size = SerializedSize();
  if (writer == nullptr || size > kMaxFrameLength || writer->remaining() < size) return false;
  bool has_times = !receive_times_.IsEmpty();
  writer->WriteValue(MakeFrameHeader(size, kCongestionFeedbackFrameType));
  writer->WriteValue(static_cast<uint8_t>(has_times ? 1 : 0));
  writer->WriteValue(loss_percent);
  writer->WriteValue(timestamp_ms);
  writer->WriteValue(bandwidth_kbps);
  writer->WriteValue(sending_rate_kbps);
  writer->WriteValue(static_cast<uint16_t>(stream_rates_.size()));
  writer->WriteValue(jitter95);
  writer->WriteValue(queueing_delay);
  stream_rates_.ForEach([writer](uint16_t id, Bandwidth rate) {
    writer->WriteValue(id);
    // Whole kilobits travel: 1,999,999 bit/s is written as 1999 and comes back as 1,999,000 bit/s.
    writer->WriteValue(static_cast<uint16_t>(rate.ToBitsPerSecond() / 1000));
  });
  if (!has_times) return true;
  PacketNumber largest = receive_times_.last_present_packet();
  int64_t largest_ms = ToMs(*receive_times_.GetEntry(largest));
  writer->WriteValue(largest.value());
  writer->WriteValue(static_cast<uint32_t>(largest_ms));
  // The largest packet is already written in full, so the count leaves it out and the loop stops
  // before it.
  writer->WriteValue(static_cast<uint16_t>(receive_times_.number_of_present_entries() - 1));
  for (PacketNumber p = receive_times_.first_packet(); p != largest; p = p.Next()) {
    const Delta* time = receive_times_.GetEntry(p);
    // Numbers without a recorded time get no pair, which keeps the pairs equal to the count above.
    if (!time) continue;
    writer->WriteValue(static_cast<uint8_t>(largest.DistanceFrom(p) & 0xFF));
    writer->WriteValue(static_cast<uint8_t>((largest_ms - ToMs(*time)) & 0xFF));
  }
  return true;
}

bool CongestionFeedbackFrame::SerializeFrom(const memory::MemSlice& slice) {
  DataReader reader(slice.data(), slice.length());
  uint16_t header = 0;
  uint8_t has_times = 0;
  uint16_t streams = 0;
  if (!reader.ReadValue(&header) || FrameHeaderLength(header) > slice.length() || slice.length() < kFixedSize) {
    return false;
  }
  reader.ReadValue(&has_times);
  reader.ReadValue(&loss_percent);
  reader.ReadValue(&timestamp_ms);
  reader.ReadValue(&bandwidth_kbps);
  reader.ReadValue(&sending_rate_kbps);
  reader.ReadValue(&streams);
  reader.ReadValue(&jitter95);
  reader.ReadValue(&queueing_delay);
  // The fixed fields are already overwritten here, so a false return can leave new fixed values
  // beside the old rates.
  if (slice.length() < kFixedSize + 4u * streams) return false;
  stream_rates_.clear();
  for (uint16_t i = 0; i < streams; ++i) {
    uint16_t id = 0;
    uint16_t kbps = 0;
    reader.ReadValue(&id);
    reader.ReadValue(&kbps);
    stream_rates_[id] = Bandwidth::FromKBitsPerSecond(kbps);
  }
  receive_times_.Clear();
  if ((has_times & 0x01) == 0) return true;
  uint32_t largest = 0;
  uint32_t largest_ms = 0;
  uint16_t count = 0;
  if (!reader.ReadValue(&largest) || !reader.ReadValue(&largest_ms) || !reader.ReadValue(&count)) return false;
  // 30 is the fixed 20 bytes plus the 10 that open the time block.
  if (slice.length() < 30u + 4u * streams + 2u * count) return false;
  PacketNumber largest_packet(largest & PacketNumber::kMask);
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t distance = 0;
    uint8_t diff = 0;
    reader.ReadValue(&distance);
    reader.ReadValue(&diff);
    // The difference is signed: with the largest at 1000 ms, 10 gives 990 and 0xFD, which is -3,
    // gives 1003, a packet that arrived after the largest one.
    int64_t ms = static_cast<int64_t>(largest_ms) - static_cast<int8_t>(diff);
    receive_times_.Emplace(largest_packet.Minus(distance), Delta::FromMicroseconds(ms * 1000));
  }
  receive_times_.Emplace(largest_packet, Delta::FromMicroseconds(static_cast<int64_t>(largest_ms) * 1000));
  return true;
}

}  // namespace kut
}  // namespace kelto
