#pragma once
// Holds the acceleration core's timers in place of the major worker's loop and runs them by hand on the major worker,
// so tests move the proxies' time (the 10 000 ms connect timer, a relay's tick) without waiting for it, and can refuse
// the timers of chosen callbacks, as a loop that cannot make them would.

#include <cstdint>
#include <functional>

#include "engine/rtc_core/zeb_service_base.h"

namespace kelto {
namespace testing {

class ZebTimersPeer {
 public:
  // The one hold of the proxies' time: while one lives, the core's timers are made by this peer, never armed on the
  // loop, and only Fire, FireEach and FireAll run them, so a test's progress cannot race a real bound (the 10 s connect
  // timer, the request head's 30 s, a relay's end bound).
  class Hold {
   public:
    Hold();
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    zeb::ZebServiceBase::TimerSource* replaced_;
  };

  using TimerCallback = void (*)(void* user);
  // While one lives under a Hold, a timer made with `callback` is none: the core is told it cannot be made.
  class Refusal {
   public:
    explicit Refusal(TimerCallback callback);
    ~Refusal();
    Refusal(const Refusal&) = delete;
    Refusal& operator=(const Refusal&) = delete;
    // Timers of the callback refused so far.
    int refused() const;

   private:
    TimerCallback callback_;
  };

  // Runs, on the major worker, every held timer whose period is `interval_ms`; returns how many ran.
  static int Fire(uint64_t interval_ms);
  // Runs, on the major worker, every held timer made with `callback`, and no other; returns how many ran.
  static int FireEach(TimerCallback callback);
  // Runs every held timer, as though the proxies' clock passed all their deadlines; returns how many ran.
  static int FireAll();
  // Held timers whose period is `interval_ms`.
  static int Count(uint64_t interval_ms);

 private:
  class HeldTimer;
  class HeldTimers;
  static int FireWhere(std::function<bool(const HeldTimer&)> is_due);
};

}  // namespace testing
}  // namespace kelto
