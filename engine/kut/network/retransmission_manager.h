#pragma once

#include <cstdint>
#include <memory>

#include "engine/utils/tools/time.h"
#include "engine/utils/tools/timer.h"

namespace kelto::kut {

using time::Time;
class Clock;
struct ConnectionStats;
class LossDetectionInterface;
class OutgoingPacketStream;
class RttStats;

enum RetransmissionTimeoutMode : uint8_t { LOSS_MODE = 0, PTO_MODE = 1 };
const char* ModeToString(RetransmissionTimeoutMode mode);

// Owns the retransmission deadline (probe timeout with exponential backoff, or the loss detector's
// timeout) and the ack-stuck deadline, polls both with a 10 ms timer and calls back into the
// connection when one passes. It retransmits nothing itself.
class RetransmissionManager {
 public:
  class Delegate {
   public:
    virtual void OnNormalLossTimeout(Time now) = 0;
    virtual void OnTailLossProbeTimeout(Time now, uint64_t consecutive_pto_count, uint64_t probe_count) = 0;
    virtual void OnAckStuckTimeout(Time now) = 0;
    virtual std::unique_ptr<base::Timer> CreateTimer() = 0;
    virtual ~Delegate() = default;
  };

  static constexpr unsigned kPollIntervalMs = 10;

  RetransmissionManager(Delegate* delegate, const Clock* clock, const RttStats& rtt,
                        const OutgoingPacketStream& stream);

  void OnPacketSent(bool retransmittable, Time now);
  void OnAckFrame(Time now, bool new_data_acked);
  RetransmissionTimeoutMode GetRetransmissionMode() const;
  // 0 when no deadline applies; never earlier than now + 2 ms.
  Time GetRetransmissionTime(Time now) const;
  // At most 600 ms, whatever the backoff.
  Time::Delta GetProbeTimeoutDelay() const;
  void OnHighResolutionTimer();
  void OnRetransmissionTimeout();
  // A probe timeout that sent fewer probes than it asked for (every eighth sends none) waits for no more: the
  // deadline is set again for what is still in flight.
  void StopWaitingForProbes(Time now);
  // A peer address change of another kind than a port or subnet change restarts the backoff.
  void ResetBackoff() {
    consecutive_pto_count_ = 0;
    backoff_ = 1;
  }

  void set_loss_algorithm(LossDetectionInterface* loss) { loss_algorithm_ = loss; }
  void set_stats(const ConnectionStats* stats) { stats_ = stats; }
  Time ack_stuck_time() const { return ack_stuck_time_; }
  void set_ack_stuck_time(Time t) { ack_stuck_time_ = t; }
  Time retransmission_time() const { return retransmission_time_; }
  uint64_t consecutive_pto_count() const { return consecutive_pto_count_; }
  uint32_t backoff() const { return backoff_; }
  uint64_t pending_probe_count() const { return pending_probe_count_; }
  bool has_timer() const { return timer_ != nullptr && !timer_->Empty(); }

 private:
  Delegate* delegate_;
  LossDetectionInterface* loss_algorithm_ = nullptr;
  const Clock* clock_;
  const OutgoingPacketStream& stream_;
  const ConnectionStats* stats_ = nullptr;
  std::unique_ptr<base::Timer> timer_;
  Time last_rearm_time_;
  Time retransmission_time_;
  Time ack_stuck_time_;
  const RttStats& rtt_;
  uint64_t pending_probe_count_ = 0;
  RetransmissionTimeoutMode mode_ = PTO_MODE;
  uint64_t probe_count_ = 2;
  uint64_t consecutive_pto_count_ = 0;
  uint32_t backoff_ = 1;
};

}  // namespace kelto::kut
