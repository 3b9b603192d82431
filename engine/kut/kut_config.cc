/*
 * Carries the negotiable part of the transport configuration through an option blob. Writing emits
 * one option for each of these fields that is set, changing units on the way; reading parses the
 * blob whole and then overwrites just the fields whose option is present and accepted. A record
 * can therefore hold local values first and have the peer's laid over them.
 */
#include "engine/kut/kut_config.h"

#include "engine/kut/base/options.h"

namespace kelto {
namespace kut {

bool KutConfig::SerializeTo(std::vector<uint8_t>* out) const {
  if (out == nullptr) return false;
  Options options;
  bool ok = true;
  if (congestion_control_type) ok &= options.SetOption(kConfigCongestionControlType, *congestion_control_type);
  if (congestion_control_private_flags) {
    ok &= options.SetOption(kConfigCongestionControlPrivateFlags, *congestion_control_private_flags);
  }
  if (initial_packet_copies) ok &= options.SetOption(kConfigInitialPacketCopies, *initial_packet_copies);
  if (default_ack_delay) {
    // Whole milliseconds travel: a delay of 25,500 us is written as 25 and read back as 25,000 us.
    ok &= options.SetOption(kConfigDefaultAckDelay, static_cast<uint64_t>(default_ack_delay->ToMicroseconds() / 1000));
  }
  if (loss_detection_type) ok &= options.SetOption(kConfigLossDetectionType, *loss_detection_type);
  if (cwnd_jitter_compensation_gain) {
    // Sent in hundredths with the rest cut off, so 1.239 goes out as 123 and returns as 1.23.
    ok &= options.SetOption(kConfigCwndJitterCompensationGain,
                            static_cast<uint64_t>(*cwnd_jitter_compensation_gain * 100));
  }
  if (initial_congestion_window) ok &= options.SetOption(kConfigInitialCongestionWindow, *initial_congestion_window);
  // One refused option keeps the blob from being written, though the later fields are still tried.
  return ok && options.SerializeTo(out);
}

bool KutConfig::SerializeFrom(const std::vector<uint8_t>& data) {
  Options options;
  if (!options.SerializeFrom(data)) return false;
  // The blob comes from an unauthenticated peer: a value outside its field's range counts as absent.
  uint64_t v = 0;
  // The reads below share v, so GetOption's result must be tested before v is looked at.
  if (options.GetOption(kConfigCongestionControlType, &v) && v <= kMaxCongestionControlType) {
    congestion_control_type = static_cast<CongestionControlType>(v);
  }
  // The range test comes before the narrowing cast, which would turn 2^32 into 0.
  if (options.GetOption(kConfigCongestionControlPrivateFlags, &v) && v <= UINT32_MAX) {
    congestion_control_private_flags = static_cast<uint32_t>(v);
  }
  if (options.GetOption(kConfigInitialPacketCopies, &v)) initial_packet_copies = v;
  if (options.GetOption(kConfigDefaultAckDelay, &v) && v <= kMaxPeerAckDelayMs) {
    default_ack_delay = Delta::FromMicroseconds(static_cast<int64_t>(v) * 1000);
  }
  if (options.GetOption(kConfigLossDetectionType, &v) && v <= kMaxLossDetectionType) {
    loss_detection_type = static_cast<LossDetectionType>(v);
  }
  if (options.GetOption(kConfigCwndJitterCompensationGain, &v)) {
    cwnd_jitter_compensation_gain = static_cast<float>(v) / 100;
  }
  if (options.GetOption(kConfigInitialCongestionWindow, &v) && v <= UINT32_MAX) {
    initial_congestion_window = static_cast<uint32_t>(v);
  }
  return true;
}

}  // namespace kut
}  // namespace kelto
