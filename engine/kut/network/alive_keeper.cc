/*
 * Turns the times of sends and receipts into pings, a peer time-out and the moves in and out of
 * low-power mode. The owner reports sends through OnPacketSent and receipts through
 * set_last_receive_time and calls OnTimer regularly; the delegate hears what is due. Both
 * low-power moves rest on the limiter's window of data packets.
 */
#include "engine/kut/network/alive_keeper.h"

#include <algorithm>

namespace kelto::kut {

bool RateLimiter::Consume(Time now, size_t n) {
  if (window_start_ + window_ < now) {
    window_start_ = now;
    remaining_ = capacity_;
  }
  if (remaining_ < n) return false;
  remaining_ -= static_cast<uint32_t>(n);
  return true;
}

Time::Delta RateLimiter::UnlimitedDurationUntil(Time now) const {
  Time::Delta d = std::max(Time::Delta::Zero(), now - window_start_);
  if (d > window_) return d;
  return remaining_ != 0 ? d : Time::Delta::Zero();
}

AliveKeeper::AliveKeeper(Delegate* delegate, Time now, Time::Delta remote_timeout, Time::Delta ping_interval)
    : delegate_(delegate),
      remote_timeout_(remote_timeout),
      ping_interval_(ping_interval),
      last_receive_time_(now),
      last_sent_time_(now),
      last_data_sent_time_(now),
      // The idle time counts from creation: a new connection is not idle since time 0.
      rate_limiter_(now, Time::Delta::FromSeconds(1), 5) {}

void AliveKeeper::OnTimer(Time now, Time::Delta extension) {
  if (IsSet(ping_interval_) && now - last_sent_time_ > ping_interval_) {
    last_sent_time_ = now;
    delegate_->TimeToPing(now);
  }
  if (!IsSet(remote_timeout_)) return;
  Time deadline = last_receive_time_ + remote_timeout_;
  // Recent data earns the peer more time: last heard at 0 s, with a time-out and an extension of
  // 10 s, data sent at 5 s moves the deadline from 10 s to 20 s, as 10 < 15.
  if (deadline < last_data_sent_time_ + extension) deadline += extension;
  if (deadline < now) {
    // The next timeout needs another full period.
    last_receive_time_ = now;
    delegate_->OnRemoteTimeout();
  }
}

void AliveKeeper::OnPacketSent(Time now, bool carries_data) {
  last_sent_time_ = now;
  if (!carries_data) return;
  last_data_sent_time_ = now;
  // Five data packets fit a window, so the sixth in it ends low-power mode.
  if (!rate_limiter_.Consume(now, 1) && low_power_) {
    low_power_ = false;
    delegate_->OnExitLowPowerMode(now);
  }
}

bool AliveKeeper::MaybeEnterLowPowerMode(Time now) {
  if (low_power_) return false;
  if (rate_limiter_.UnlimitedDurationUntil(now) > kLowPowerIntervalThreshold) {
    low_power_ = true;
    return true;
  }
  return false;
}

}  // namespace kelto::kut
