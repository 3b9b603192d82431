#pragma once

#include <vector>

#include "engine/kut/base/packet_number.h"
#include "engine/kut/base/transport_enums.h"
#include "engine/kut/kut_config.h"
#include "engine/utils/tools/time.h"

namespace kelto::kut {

using time::Time;
class Clock;
struct ConnectionStats;
class OutgoingPacketStream;
class RttStats;

// Packet numbers declared lost, in packet-number order.
using LostPacketVector = std::vector<PacketNumber>;

// A packet-loss detector over the outgoing packet stream. It may leave a loss timeout behind, which
// puts the retransmission manager into its loss mode.
class LossDetectionInterface {
 public:
  // 0 and 1 make the two detectors; any other type gives null. The detector keeps a copy of
  // max_loss_delay; the owner updates it with SetMaxLossDelay.
  static LossDetectionInterface* Create(LossDetectionType type, const Clock* clock, const Time::Delta& max_loss_delay,
                                        const ConnectionStats* stats);

  virtual ~LossDetectionInterface() = default;
  virtual LossDetectionType GetLossDetectionType() const = 0;
  // A negative loss_delay uses the adaptive delay; otherwise older packets are lost outright.
  virtual LostPacketVector DetectLostPackets(const OutgoingPacketStream& stream, Time now, const RttStats& rtt,
                                             PacketNumber largest_to_check, const Time::Delta& loss_delay) = 0;
  // A packet declared lost was acknowledged after all.
  virtual void SpuriousLossDetected(const OutgoingPacketStream& stream, const RttStats& rtt, Time ack_time,
                                    Time sent_time, PacketNumber number) = 0;
  // 0 when none is pending.
  virtual Time GetLossTimeout() const = 0;
  virtual void SetFromConfig(const KutConfig& config) = 0;
  virtual void SetMaxLossDelay(const Time::Delta& max_loss_delay) = 0;
};

const char* LossDetectionTypeToString(LossDetectionType type);

}  // namespace kelto::kut
