/*
 * Turns running counters into rates for one reporting period. Delta compares the current counters
 * with an earlier snapshot and stores the results in this object, leaving the snapshot untouched.
 * Per-stream figures work differently: AddBytes accumulates bytes and Stats consumes them, so they
 * need no snapshot.
 */
#include "engine/kut/network/connection_stats.h"

namespace kelto::kut {
namespace {

// Subtracting in uint32_t keeps the difference right across one counter wrap: from 4294967290 to 4
// is 10 bytes, and over 1000 us that gives 80000 bits per second. Widening to 64 bits comes before
// the multiplication, which would overflow 32 bits.
Bandwidth Rate(uint32_t now_value, uint32_t previous, Time::Delta elapsed) {
  if (elapsed <= Time::Delta::Zero()) return Bandwidth();
  int64_t bits = static_cast<int64_t>(static_cast<uint32_t>(now_value - previous)) * 8 * 1000000;
  int64_t rate = bits / elapsed.ToMicroseconds();
  return Bandwidth(rate < 0 ? 0 : rate);
}

uint32_t Pps(uint32_t now_value, uint32_t previous, Time::Delta elapsed) {
  int64_t ms = elapsed.ToMicroseconds() / 1000;
  // Whole milliseconds are the divisor, so a period under 1 ms yields 0 instead of dividing by
  // zero; 50 packets in 200 ms give 250.
  if (ms <= 0) return 0;
  return static_cast<uint32_t>(static_cast<int64_t>(static_cast<uint32_t>(now_value - previous)) * 1000 / ms);
}

}  // namespace

void ConnectionStats::StreamStats::AddBytes(uint16_t stream_id, uint32_t bytes) {
  if (enabled) streams[stream_id].bytes += bytes;
}

void ConnectionStats::StreamStats::Stats(Time::Delta elapsed) {
  // Returning here keeps the collected bytes for the next call, as no rate can be formed yet.
  if (elapsed.IsZero()) return;
  streams.EraseIf([&](uint16_t, Stream& stream) {
    // No bytes since the last call means an idle stream; dropping it keeps the map from growing
    // with finished streams.
    if (stream.bytes == 0) return true;
    stream.rate = Rate(stream.bytes, 0, elapsed);
    stream.bytes = 0;
    return false;
  });
}

void ConnectionStats::Delta(const ConnectionStats& previous, const Time::Delta& elapsed) {
  received_rate = Rate(bytes_received, previous.bytes_received, elapsed);
  processed_rate = Rate(bytes_processed, previous.bytes_processed, elapsed);
  received_frame_rate = Rate(frame_bytes_received, previous.frame_bytes_received, elapsed);
  received_ack_rate = Rate(ack_bytes_received, previous.ack_bytes_received, elapsed);
  received_padding_rate = Rate(padding_bytes_received, previous.padding_bytes_received, elapsed);
  acked_rate = Rate(acked_bytes, previous.acked_bytes, elapsed);
  sent_rate = Rate(bytes_sent, previous.bytes_sent, elapsed);
  sent_frame_rate = Rate(frame_bytes_sent, previous.frame_bytes_sent, elapsed);
  sent_ack_rate = Rate(ack_bytes_sent, previous.ack_bytes_sent, elapsed);
  sent_padding_rate = Rate(padding_bytes_sent, previous.padding_bytes_sent, elapsed);
  overhead_rate = Rate(overhead_bytes_sent, previous.overhead_bytes_sent, elapsed);
  offered_input_rate = Rate(offered_input_bytes, previous.offered_input_bytes, elapsed);
  accepted_input_rate = Rate(accepted_input_bytes, previous.accepted_input_bytes, elapsed);
  for (int i = 0; i < kControlFrameKinds; ++i) {
    sent_control_rates[i] = Rate(sent_control_bytes[i], previous.sent_control_bytes[i], elapsed);
    received_control_rates[i] = Rate(received_control_bytes[i], previous.received_control_bytes[i], elapsed);
  }
  datagrams_received_pps = Pps(datagrams_received, previous.datagrams_received, elapsed);
  packets_processed_pps = Pps(packets_processed, previous.packets_processed, elapsed);
  packets_sent_pps = Pps(packets_sent, previous.packets_sent, elapsed);
  packets_sent_fast_path_pps = Pps(packets_sent_fast_path, previous.packets_sent_fast_path, elapsed);
  packets_received_with_frames_pps = Pps(packets_received_with_frames, previous.packets_received_with_frames, elapsed);
  retransmittable_packets_sent_pps = Pps(retransmittable_packets_sent, previous.retransmittable_packets_sent, elapsed);
  packets_sent_with_acks_pps = Pps(packets_sent_with_acks, previous.packets_sent_with_acks, elapsed);
  ack_frames_received_pps = Pps(ack_frames_received, previous.ack_frames_received, elapsed);
  // These calls restart the per-stream byte counts, so a second Delta for the same period would
  // find them at zero and remove the entries.
  received_stream_stats.Stats(elapsed);
  sent_stream_stats.Stats(elapsed);
}

void ConnectionStats::ClearPeerStats() {
  peer_stream_stats.reset();
  peer_bandwidth_estimate.reset();
  peer_sending_rate.reset();
  peer_padding_rate.reset();
  peer_loss_rate.reset();
  peer_jitter_95.reset();
}

}  // namespace kelto::kut
