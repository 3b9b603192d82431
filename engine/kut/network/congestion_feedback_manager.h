#pragma once

#include <cstdint>

#include "engine/kut/protocol/congestion_feedback_frame.h"
#include "engine/utils/tools/time.h"

namespace kelto::kut {

using time::Time;
class Clock;
struct ConnectionStats;

// Builds a feedback frame from the sender's statistics, stamped `timestamp_ms`, without receive times.
CongestionFeedbackFrame ComposeFeedbackFrame(const ConnectionStats& stats, uint32_t timestamp_ms);
// Copies a received frame into the receiver's peer statistics.
void DumpFeedbackFrame(const CongestionFeedbackFrame& frame, ConnectionStats* stats);

// Decides when the connection tells its peer about its statistics with a congestion feedback frame,
// resends the newest one when it is lost, and accepts only newer incoming frames. Feedback normally
// rides in data packets; a standalone frame goes out when piggybacking has not happened for a while.
class CongestionFeedbackManager {
 public:
  class Delegate {
   public:
    virtual void OnComposedCongestionFeedback(Time now, CongestionFeedbackFrame frame) = 0;
    virtual ~Delegate() = default;
  };

  static constexpr Time::Delta kMaxEndurableDelay = Time::Delta::FromMilliseconds(100);
  static constexpr Time::Delta kMaxCongestionFeedbackValidTime = Time::Delta::FromSeconds(10);

  // Without statistics no feedback is ever due.
  CongestionFeedbackManager(const Clock* clock, Delegate* delegate, const ConnectionStats* stats);

  bool IsTimeToSendCongestionFeedback(Time now, const Time::Delta& extra) const;
  void MaybeGenerateCongestionFeedback(Time now);
  CongestionFeedbackFrame ComposeCongestionFeedbackFrame(Time now);
  size_t PredictSerializedSizeAtMost() const;
  void OnCongestionFeedbackLost(Time now, const CongestionFeedbackFrame& frame);
  // True when the frame is newer than every one accepted before.
  bool OnCongestionFeedbackReceived(Time now, const CongestionFeedbackFrame& frame);
  bool IsPeerStatsOutdated(Time now) const;

  bool enabled() const { return enabled_; }
  void set_enabled(bool on) { enabled_ = on; }
  Time::Delta interval() const { return interval_; }
  void set_interval(Time::Delta interval) { interval_ = interval; }
  void set_stats(const ConnectionStats* stats) { stats_ = stats; }

 private:
  bool IntervalSet() const { return !interval_.IsZero() && !interval_.IsInfinite(); }

  [[maybe_unused]] const Clock* clock_;
  Delegate* delegate_;
  const ConnectionStats* stats_;
  Time creation_time_;
  Time last_sent_time_;
  Time last_received_time_;
  uint32_t last_received_timestamp_ = 0;
  uint32_t last_sent_timestamp_ = 0;
  bool enabled_ = true;
  Time::Delta interval_ = Time::Delta::FromMilliseconds(200);
};

}  // namespace kelto::kut
