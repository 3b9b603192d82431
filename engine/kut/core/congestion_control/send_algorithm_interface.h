#pragma once

#include <cstdint>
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

// A congestion controller as the connection drives it.
class SendAlgorithmInterface {
 public:
  struct CongestionPacket {
    uint32_t packet_number = 0;
    uint32_t bytes = 0;
    Time::Delta receive_time_delta{-1};  // -1 for a lost packet
    Time::Delta rtt_without_ack_delay{-1};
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
  virtual void SetInitialCongestionWindowInPackets(uint32_t packets) = 0;
  virtual void SetInitialBandwidthEstimation(Bandwidth bandwidth) = 0;
  virtual void OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, Time now,
                                 const std::vector<CongestionPacket>& acked,
                                 const std::vector<CongestionPacket>& lost) = 0;
  virtual void OnPacketSent(Time now, uint32_t prior_in_flight, PacketNumber number, uint32_t bytes,
                            bool retransmittable) = 0;
  // 0 when a packet may go now, a positive pacing delay, or the infinite delta while the window is full.
  virtual Time::Delta TimeUntilSend(Time now, uint32_t bytes_in_flight, bool has_retransmittable_data) = 0;
  virtual Bandwidth PacingRate() const = 0;
  virtual Bandwidth BandwidthEstimate() const = 0;
  // Bytes.
  virtual uint32_t GetCongestionWindow() const = 0;
  virtual bool InSlowStart() const = 0;
  virtual CongestionControlType GetCongestionControlType() const = 0;
  virtual void AdjustNetworkParameters(const Bandwidth&, Time::Delta) {}
  virtual void SetApplicationParams(Bandwidth, Bandwidth) {}
  virtual void OnCongestionFeedback(const Bandwidth&, const Bandwidth&, float, const std::vector<CongestionPacket>&) {}
  virtual bool CanProbe() const = 0;
  // The controller wrapped by a pacing sender (ownership handed over), or null.
  virtual SendAlgorithmInterface* RetrieveSourceSendAlgorithm() { return nullptr; }
  virtual void OnApplicationLimited(Time, uint32_t) {}
  virtual void SetPrivateConfig(const PrivateConfig&) {}
  virtual void SetPacingGranularity(Time::Delta) {}
  // 0 ends forcing.
  virtual void SetForcePacingRate(Bandwidth) {}
  virtual void SetMinPacingRate(Bandwidth) {}
  virtual bool NeedPacing() const { return false; }
  virtual bool IsPacing() const { return false; }
  // 0 ends it.
  virtual void SetExtendedPacingDuration(Time::Delta) {}

  // A maximum below the minimum keeps the old limits and logs.
  void SetPaddingLimits(Bandwidth min, Bandwidth max);
  // 0 without a maximum; else the padding rate clamped to the maximum and raised to min(minimum, estimate).
  Bandwidth LimitedPaddingRate() const;

 protected:
  // The rate the controller would pad up to; the window controller has none of its own.
  virtual Bandwidth PaddingRate() const { return Bandwidth(); }

 private:
  Bandwidth min_padding_rate_;
  Bandwidth max_padding_rate_;
};

const char* CongestionControlTypeToString(CongestionControlType type);

}  // namespace kelto::kut
