#pragma once

#include <cstdint>

#include "engine/kut/base/packet_number.h"

namespace kelto::kut {

class Clock;

// Raises the connection's maximum packet size from 1000 bytes towards its target (at most 1450) by
// asking for larger probe packets now and then; a series ends after 3 probes or 3 lost probes.
class MtuProber {
 public:
  class Delegate {
   public:
    virtual void TimeToProbeMtu(unsigned size) = 0;
    virtual void OnPathMtuIncreased(unsigned size) = 0;
    virtual void OnProbeMtuFinished(unsigned current, unsigned target) = 0;
    virtual ~Delegate() = default;
  };

  static constexpr uint32_t kDefaultMtu = 1000;
  static constexpr uint32_t kMaxMtu = 1450;
  static constexpr uint32_t kInitialProbeGap = 50;
  static constexpr uint64_t kMaxProbesPerSeries = 3;

  // The clock is not needed: probes are scheduled by packet number.
  MtuProber(Delegate* delegate, const Clock*) : delegate_(delegate) {}

  void SetMtuDiscoveryTarget(unsigned target);
  // Called with the number of every packet sent.
  void MaybeProbeMtu(const PacketNumber& number);
  void DiscoverMtu();
  // Called with the length of every acked or lost packet.
  void OnPacketAcked(unsigned size);
  void OnPacketLost(unsigned size);
  void Restart();

  uint32_t current_mtu() const { return current_mtu_; }
  uint32_t final_target() const { return final_target_; }
  uint32_t probe_size() const { return probe_size_; }
  PacketNumber next_probe() const { return next_probe_; }
  bool finished() const { return finished_; }

 private:
  Delegate* delegate_;
  uint64_t probes_sent_ = 0;
  uint64_t probes_lost_ = 0;
  uint32_t current_mtu_ = kDefaultMtu;
  uint32_t probe_size_ = 0;
  uint32_t final_target_ = kMaxMtu;
  uint32_t probe_gap_ = kInitialProbeGap;
  PacketNumber next_probe_;
  bool finished_ = false;
};

}  // namespace kelto::kut
