/*
 * Maps a controller type to a concrete sender and holds the padding logic that controllers share
 * through their base class. The connection picks a type once through Create and from then on works
 * with the interface alone. SetPaddingLimits stores a pair of limits, and LimitedPaddingRate later
 * combines them with the controller's own padding rate and bandwidth estimate.
 */
#include "engine/kut/core/congestion_control/send_algorithm_interface.h"

#include <algorithm>

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/core/congestion_control/bbr2_sender.h"
#include "engine/kut/core/congestion_control/bbr_sender.h"
#include "engine/kut/core/congestion_control/copa_sender.h"
#include "engine/kut/core/congestion_control/kelto_cc_sender.h"
#include "engine/kut/core/congestion_control/ledbat_sender.h"
#include "engine/kut/core/congestion_control/pcc_sender.h"
#include "engine/kut/core/congestion_control/tcp_cubic_sender_bytes.h"
#include "engine/kut/core/send_side_bwe/webrtc_sender.h"

namespace kelto::kut {
namespace {

// In the 1460-byte segments of TcpCubicSenderBytes this is 63,752,360 bytes, which still fits the
// 32-bit window fields.
constexpr uint32_t kMaxCongestionWindowPackets = 43666;

}  // namespace

SendAlgorithmInterface* SendAlgorithmInterface::Create(Time now, const RttStats* rtt,
                                                       const UnackedPacketMapInterface* unacked,
                                                       CongestionControlType type, Random* random, ConnectionStats* stats,
                                                       unsigned int initial_congestion_window) {
  switch (type) {
    case kCubicBytes:
    case kRenoBytes:
      // Both types share one class; the flag selects Reno growth and cuts instead of CUBIC.
      return new TcpCubicSenderBytes(rtt, type == kRenoBytes, initial_congestion_window, kMaxCongestionWindowPackets,
                                     stats);
    case kBBRv1:
      return new BbrSender(now, rtt, unacked, initial_congestion_window, kMaxCongestionWindowPackets, random, stats);
    case kLEDBAT:
      return new LedbatSender(rtt, unacked, initial_congestion_window, kMaxCongestionWindowPackets, stats);
    case kCopa:
      return new CopaSender(rtt, unacked, initial_congestion_window, kMaxCongestionWindowPackets, random);
    case kBBRv2:
      return new Bbr2Sender(now, rtt, unacked, initial_congestion_window, kMaxCongestionWindowPackets, random, stats);
    case kWebRTCGoogCC:
    case kWebRTCBBR:
    case kWebRTCPCC:
      // The subtraction passes 0, 1 or 2 as the variant, which relies on the three WebRTC types
      // having consecutive values with kWebRTCGoogCC first.
      return new kelto::WebRTCSender(type - kWebRTCGoogCC, now, rtt, unacked, initial_congestion_window,
                              kMaxCongestionWindowPackets, random, stats);
    case kPCC:
      return new PccSender(rtt, unacked, initial_congestion_window, kMaxCongestionWindowPackets, random);
    case kKeltoCC:
      return new KeltoCCSender(now, rtt, unacked, initial_congestion_window, kMaxCongestionWindowPackets, random,
                               stats);
    default:
      return nullptr;
  }
}

void SendAlgorithmInterface::SetPaddingLimits(Bandwidth min, Bandwidth max) {
  // Refusing such a pair keeps min <= max, and LimitedPaddingRate needs that: its last step raises
  // the result towards the minimum without checking the maximum again. Equal limits are accepted.
  if (max < min) {
    KUT_LOG(1) << "Insane params in SetPaddingLimits, min: " << min << ", max: " << max;
    return;
  }
  min_padding_rate_ = min;
  max_padding_rate_ = max;
}

Bandwidth SendAlgorithmInterface::LimitedPaddingRate() const {
  if (max_padding_rate_.IsZero()) return Bandwidth();
  Bandwidth padding = PaddingRate();
  if (max_padding_rate_ < padding) return max_padding_rate_;
  // The estimate caps the minimum, so padding is not forced above what the path seems to carry.
  // With limits of 1 and 5 Mbit/s and a padding rate of 0, an estimate of 3 gives 1 and an
  // estimate of 0.6 gives 0.6.
  return std::max(padding, std::min(BandwidthEstimate(), min_padding_rate_));
}

const char* CongestionControlTypeToString(CongestionControlType type) {
  // Indexed by the enum value, so the order must follow CongestionControlType: 7 yields "PCC". A
  // new type needs an entry here and a new upper bound in the check below.
  static const char* const kNames[] = {"CubicBytes", "RenoBytes", "BBRv1",  "BBRv2", "WebRTCGoogCC", "WebRTCBBR",
                                       "WebRTCPCC",  "PCC",       "KeltoCC", "LEDBAT", "Copa"};
  // The unsigned cast turns a negative value into a huge one, so a single comparison rejects both
  // ends.
  return static_cast<uint32_t>(type) <= kCopa ? kNames[type] : "unknown type";
}

std::ostream& operator<<(std::ostream& os, const SendAlgorithmInterface::CongestionPacket& packet) {
  return os << packet.packet_number << "|" << packet.bytes << "|" << packet.receive_time.ToMilliseconds() << "|"
            << packet.rtt.ToMilliseconds();
}

}  // namespace kelto::kut
