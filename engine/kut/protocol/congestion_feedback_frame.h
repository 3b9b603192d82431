#pragma once

#include <cstdint>
#include <unordered_map>

#include "engine/kut/base/bandwidth.h"
#include "engine/kut/base/data_writer.h"
#include "engine/kut/base/packet_number_indexed_queue.h"
#include "engine/kut/base/small_map.h"
#include "engine/runtime/commons/mem_slice.h"
#include "engine/utils/tools/time.h"

namespace kelto {
namespace kut {

// A summary of the sender's connection statistics for its peer: a 20-byte fixed part, N per-stream rates and an
// optional receive-time block. Filled from and dumped into the statistics record by the feedback manager.
class CongestionFeedbackFrame {
 public:
  using Delta = time::Time::Delta;
  using ReceivedPacketTimes = PacketNumberIndexedQueue<Delta, Delta>;
  using StreamRates = SmallMap<std::unordered_map<uint16_t, Bandwidth>, 4>;

  static constexpr size_t kFixedSize = 20;
  static constexpr uint8_t kUnknownLoss = 255;
  static constexpr uint16_t kUnknownJitter = 65535;

  CongestionFeedbackFrame() : receive_times_(Delta::FromMicroseconds(-1)) {}

  size_t SerializedSize() const;
  bool SerializeTo(DataWriter* writer) const;
  bool SerializeFrom(const memory::MemSlice& slice);

  // Fixed fields as they travel.
  uint8_t loss_percent = kUnknownLoss;
  uint32_t timestamp_ms = 0;
  uint16_t bandwidth_kbps = 0;
  uint16_t sending_rate_kbps = 0;
  uint16_t jitter95 = kUnknownJitter;
  uint32_t queueing_delay = 0;

  StreamRates& stream_rates() { return stream_rates_; }
  const StreamRates& stream_rates() const { return stream_rates_; }
  ReceivedPacketTimes& receive_times() { return receive_times_; }
  const ReceivedPacketTimes& receive_times() const { return receive_times_; }

 private:
  StreamRates stream_rates_;
  ReceivedPacketTimes receive_times_;
};

}  // namespace kut
}  // namespace kelto
