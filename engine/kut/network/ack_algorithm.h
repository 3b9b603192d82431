#pragma once

#include <memory>

#include "engine/kut/base/kut_types.h"
#include "engine/kut/network/reordering_tracker.h"
#include "engine/utils/tools/time.h"

namespace kelto::kut {

using time::Time;
class AckCollector;
struct ConnectionStats;
class RttStats;
class SendAlgorithmInterface;

// Chooses the ack delay from the connection's figures.
class AckDelayAlgorithm {
 public:
  // Builds the algorithm of the type, or null for an unknown type.
  static AckDelayAlgorithm* Create(AckDelayAlgorithmType type);

  virtual Time::Delta EvaluateAckDelay(Time now, Time::Delta default_delay, const ConnectionStats* stats,
                                       const RttStats& rtt) = 0;
  virtual void OnIncomingReorderStateChanged(Time, IncomingReorderingTracker::ReorderState) {}
  // Hands out the wrapped algorithm (ownership passes), or null.
  virtual AckDelayAlgorithm* RetrieveSourceAckDelayAlgorithm() { return nullptr; }
  virtual bool IsEnormousAckDelay() const { return false; }
  virtual AckDelayAlgorithmType type() const = 0;
  virtual ~AckDelayAlgorithm() = default;
};

class ConstAckDelayAlgorithm : public AckDelayAlgorithm {
 public:
  Time::Delta EvaluateAckDelay(Time, Time::Delta default_delay, const ConnectionStats*, const RttStats&) override {
    return default_delay;
  }
  AckDelayAlgorithmType type() const override { return kConst; }
};

// Raises the delay (a tenth of the RTT, capped) while heavy traffic queues up or bandwidth is limited.
class PpsBasedAckDelayAlgorithm : public AckDelayAlgorithm {
 public:
  Time::Delta EvaluateAckDelay(Time now, Time::Delta default_delay, const ConnectionStats* stats,
                               const RttStats& rtt) override;
  AckDelayAlgorithmType type() const override { return kPpsBased; }

 private:
  Time last_raised_;
};

// A fifth of the RTT within [5 ms, 25 ms].
class RttBasedAckDelayAlgorithm : public AckDelayAlgorithm {
 public:
  Time::Delta EvaluateAckDelay(Time now, Time::Delta default_delay, const ConnectionStats* stats,
                               const RttStats& rtt) override;
  AckDelayAlgorithmType type() const override { return kRttBased; }
};

// Wraps another algorithm and, while reception is in order and after 5 s of existence, answers 80 ms.
class EnormousAckDelayAlgorithm : public AckDelayAlgorithm {
 public:
  class Delegate {
   public:
    virtual void OnEnormousAckDelayDisable(Time now) = 0;
    virtual ~Delegate() = default;
  };
  static constexpr Time::Delta kDefaultEnormousAckDelay = Time::Delta::FromMicroseconds(80000);

  EnormousAckDelayAlgorithm(Delegate* delegate, AckDelayAlgorithm* source, Time now,
                            IncomingReorderingTracker::ReorderState state);

  Time::Delta EvaluateAckDelay(Time now, Time::Delta default_delay, const ConnectionStats* stats,
                               const RttStats& rtt) override;
  void OnIncomingReorderStateChanged(Time now, IncomingReorderingTracker::ReorderState state) override;
  AckDelayAlgorithm* RetrieveSourceAckDelayAlgorithm() override { return source_.release(); }
  bool IsEnormousAckDelay() const override { return true; }
  AckDelayAlgorithmType type() const override;
  bool enabled() const { return enabled_; }

 private:
  Delegate* delegate_;
  std::unique_ptr<AckDelayAlgorithm> source_;
  Time creation_time_;
  bool enabled_;
};

// Re-evaluates the collector's ack delay and ack-ack switch at most once a second and on loss events.
class AckAlgorithm : public EnormousAckDelayAlgorithm::Delegate {
 public:
  AckAlgorithm(AckCollector* collector, const ConnectionStats* stats, const RttStats& rtt, Time now);

  void OnEnormousAckDelayDisable(Time now) override { CheckAckMode(now); }

  void SetAckDelayAlgorithm(AckDelayAlgorithmType type);
  void MaybeUpdateAckMode(Time now);
  void CheckAckMode(Time now);
  void CheckAckAck(Time now);
  void OnLossEvent(Time now);
  void SetDefaultAckAck(bool on);
  void SetDynamicAckAck(bool on) { dynamic_ack_ack_ = on; }
  void SetEnormousAckDelay(bool enable, Time now, IncomingReorderingTracker::ReorderState state);
  bool ShouldEnableAckAck(Time now) const;

  void set_send_algorithm(const SendAlgorithmInterface* algorithm) { send_algorithm_ = algorithm; }
  void set_default_ack_delay(Time::Delta delay) { default_ack_delay_ = delay; }
  Time::Delta default_ack_delay() const { return default_ack_delay_; }
  AckDelayAlgorithm* ack_delay_algorithm() const { return algorithm_.get(); }

 private:
  AckCollector* collector_;
  const ConnectionStats* stats_;
  const RttStats& rtt_;
  const SendAlgorithmInterface* send_algorithm_ = nullptr;
  std::unique_ptr<AckDelayAlgorithm> algorithm_;
  Time::Delta default_ack_delay_ = Time::Delta::FromMicroseconds(10000);
  Time last_mode_check_;
  Time last_loss_event_;
  bool default_ack_ack_ = false;
  bool dynamic_ack_ack_ = true;
};

}  // namespace kelto::kut
