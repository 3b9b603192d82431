#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "engine/kut/base/bandwidth.h"
#include "engine/kut/base/optional.h"
#include "engine/kut/base/packet_number.h"
#include "engine/kut/base/transport_enums.h"
#include "engine/utils/tools/time.h"

namespace kelto::kut {

using time::Time;
struct ConnectionStats;
class Random;
class RttStats;
class UnackedPacketMapInterface;

// A congestion controller as the connection drives it. The connection calls, on its one thread: OnPacketSent (bytes
// in flight before the packet), TimeUntilSend before each write, OnCongestionEvent after acks and loss detection,
// OnApplicationLimited when it has nothing to write, and OnRetransmissionTimeout.
class SendAlgorithmInterface {
 public:
  struct CongestionPacket {
    uint32_t packet_number = 0;
    uint32_t bytes = 0;
    // The peer's receive time; negative when unknown, -1 for a lost packet.
    Time receive_time = Time::FromMicroseconds(-1);
    // The packet's round trip less the ack delay; negative when unknown.
    Time::Delta rtt{-1};
  };

  struct PrivateConfig {
    Optional<uint32_t> private_flags;
    Optional<float> cwnd_jitter_compensation_gain;
    Optional<bool> flag;
    Optional<bool> probe_flag;
  };

  // A new controller owned by the caller, or null for a type outside 0 to 10.
  static SendAlgorithmInterface* Create(Time now, const RttStats* rtt, const UnackedPacketMapInterface* unacked,
                                        CongestionControlType type, Random* random, ConnectionStats* stats,
                                        unsigned int initial_congestion_window);

  virtual ~SendAlgorithmInterface() = default;
  virtual bool ShouldSendProbingPacket() const { return false; }
  virtual void SetInitialCongestionWindowInPackets(uint32_t packets) = 0;
  virtual void SetInitialBandwidthEstimation(Bandwidth bandwidth) = 0;
  virtual void OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, Time event_time,
                                 const std::vector<CongestionPacket>& acked,
                                 const std::vector<CongestionPacket>& lost) = 0;
  // bytes_in_flight excludes this packet.
  virtual void OnPacketSent(Time sent_time, uint32_t bytes_in_flight, PacketNumber number, uint32_t bytes,
                            bool has_retransmittable_data) = 0;
  virtual void OnRetransmissionTimeout(bool packets_retransmitted) = 0;
  // 0 when a packet may go now, a positive pacing delay, or the infinite delta while the window is full.
  virtual Time::Delta TimeUntilSend(Time now, uint32_t bytes_in_flight, bool has_retransmittable_data) = 0;
  virtual Bandwidth PacingRate() const { return Bandwidth(); }
  // The rate the connection may pad up to.
  virtual Bandwidth PaddingRate() const { return Bandwidth(); }
  virtual Bandwidth BandwidthEstimate() const = 0;
  // Bytes.
  virtual uint32_t GetCongestionWindow() const = 0;
  virtual bool InSlowStart() const = 0;
  virtual bool InRecovery() const = 0;
  virtual bool IsProbingForMoreBandwidth() const { return false; }
  virtual std::string GetDebugState() const { return std::string(); }
  virtual uint32_t GetSlowStartThreshold() const = 0;
  virtual CongestionControlType GetCongestionControlType() const = 0;
  virtual void AdjustNetworkParameters(const Bandwidth&, Time::Delta) {}
  virtual void SetApplicationParams(Bandwidth, Bandwidth) {}
  virtual void SetActualSourceBitrate(Bandwidth) {}
  virtual void OnCongestionFeedback(const Bandwidth&, const Bandwidth&, float, const std::vector<CongestionPacket>&) {}
  virtual void OnQueuingBytesUpdate(Time, uint32_t) {}
  virtual bool CanProbe() const { return true; }
  // The controller wrapped by a decorator (ownership handed over), or null.
  virtual SendAlgorithmInterface* RetrieveSourceSendAlgorithm() { return nullptr; }
  virtual void OnApplicationLimited(Time, uint32_t) {}
  virtual void SetPrivateConfig(const PrivateConfig&) {}
  virtual void SetPacingGranularity(Time::Delta) {}
  // 0 ends forcing.
  virtual void SetForcePacingRate(Bandwidth) {}
  virtual void SetMinPacingRate(Bandwidth) {}
  virtual bool NeedPacing() const { return true; }
  virtual bool IsPacing() const { return false; }
  // 0 ends it.
  virtual void SetExtendedPacingDuration(Time::Delta) {}

  // A maximum below the minimum keeps the old limits and logs.
  void SetPaddingLimits(Bandwidth min, Bandwidth max);
  // 0 without a maximum; else the padding rate capped at the maximum and raised to min(minimum, estimate).
  Bandwidth LimitedPaddingRate() const;

 private:
  Bandwidth max_padding_rate_;
  Bandwidth min_padding_rate_;
};

const char* CongestionControlTypeToString(CongestionControlType type);
std::ostream& operator<<(std::ostream& os, const SendAlgorithmInterface::CongestionPacket& packet);

}  // namespace kelto::kut
