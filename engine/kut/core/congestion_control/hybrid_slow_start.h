#pragma once

#include <cstdint>

#include "engine/kut/base/packet_number.h"
#include "engine/utils/tools/time.h"

namespace kelto::kut {

using time::Time;

// HyStart delay detection: ends slow start when the first RTT samples of a round rise clearly above the minimum.
class HybridSlowStart {
 public:
  void OnPacketSent(PacketNumber number) { last_sent_packet_ = number; }
  // A new round starts with the next check once the round's end packet is acked.
  void OnPacketAcked(PacketNumber number);
  bool ShouldExitSlowStart(Time::Delta latest_rtt, Time::Delta min_rtt, uint32_t window_packets);
  void Restart();

  bool started() const { return started_; }
  bool hystart_found() const { return hystart_found_ != 0; }
  PacketNumber end_packet() const { return end_packet_; }

 private:
  bool started_ = false;
  int32_t hystart_found_ = 0;
  PacketNumber last_sent_packet_;
  PacketNumber end_packet_;
  uint32_t rtt_sample_count_ = 0;
  Time::Delta current_min_rtt_;
};

}  // namespace kelto::kut
