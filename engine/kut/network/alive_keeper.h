#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/utils/tools/time.h"

namespace kelto::kut {

using time::Time;

// A fixed window that admits `capacity` units; counts the connection's data packets.
class RateLimiter {
 public:
  // The first window starts at `start`.
  RateLimiter(Time start, Time::Delta window, uint32_t capacity)
      : window_start_(start), window_(window), capacity_(capacity), remaining_(capacity) {}

  // Starts a new window when the current one has passed; true when n units still fit.
  bool Consume(Time now, size_t n);
  // How long the limiter has been unlimited: time since the window start, or 0 once the window is used up.
  Time::Delta UnlimitedDurationUntil(Time now) const;

 private:
  Time window_start_;
  Time::Delta window_;
  uint32_t capacity_;
  uint32_t remaining_;
};

// Decides when to ping, when the peer counts as gone and when the connection may enter or must
// leave low-power mode. Driven by the connection's tick and sends; reports through its delegate.
class AliveKeeper {
 public:
  class Delegate {
   public:
    virtual void OnRemoteTimeout() = 0;
    virtual void TimeToPing(Time now) = 0;
    virtual void OnExitLowPowerMode(Time now) = 0;
    virtual ~Delegate() = default;
  };

  static constexpr Time::Delta kLowPowerIntervalThreshold = Time::Delta::FromSeconds(1);

  // A zero or infinite timeout or interval means never.
  AliveKeeper(Delegate* delegate, Time now, Time::Delta remote_timeout, Time::Delta ping_interval);

  // extension: the connection's maximum in-flight age, granted after recent data sends.
  void OnTimer(Time now, Time::Delta extension);
  void OnPacketSent(Time now, bool carries_data);
  bool MaybeEnterLowPowerMode(Time now);

  bool low_power() const { return low_power_; }
  Time last_receive_time() const { return last_receive_time_; }
  Time last_data_sent_time() const { return last_data_sent_time_; }
  void set_last_receive_time(Time t) { last_receive_time_ = t; }
  Time::Delta remote_timeout() const { return remote_timeout_; }
  void set_remote_timeout(Time::Delta t) { remote_timeout_ = t; }
  Time::Delta ping_interval() const { return ping_interval_; }
  void set_ping_interval(Time::Delta t) { ping_interval_ = t; }

 private:
  static bool IsSet(Time::Delta d) { return !d.IsZero() && !d.IsInfinite(); }

  Delegate* delegate_;
  Time::Delta remote_timeout_;
  Time::Delta ping_interval_;
  Time last_receive_time_;
  Time last_sent_time_;
  Time last_data_sent_time_;
  RateLimiter rate_limiter_;
  bool low_power_ = false;
};

}  // namespace kelto::kut
