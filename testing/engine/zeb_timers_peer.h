#pragma once
// Runs the acceleration core's timers by their period on the major worker, so tests move the proxies' time (the
// 10 000 ms connect timer) without waiting for it.

#include <cstdint>
#include <functional>

#include "engine/rtc_core/zeb_service_base.h"

namespace kelto {
namespace testing {

class ZebTimersPeer {
 public:
  // The one hold of the proxies' time: while one lives, the core's timers made are never armed on the loop, only Fire,
  // FireEach and FireAll run them, so a test's progress cannot race a real bound (the 10 s connect timer, the request
  // head's 30 s, a relay's end bound).
  class Hold {
   public:
    Hold();
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
  };

  // Runs, on the major worker, every live timer whose period is `interval_ms`; returns how many ran.
  static int Fire(uint64_t interval_ms);
  // Runs, on the major worker, every live timer made with `callback`, and no other; returns how many ran.
  using TimerCallback = void (*)(void* user);
  static int FireEach(TimerCallback callback);
  // Runs every live timer, as though the proxies' clock passed all their deadlines; returns how many ran.
  static int FireAll();
  static int Count(uint64_t interval_ms);

 private:
  static int FireWhere(std::function<bool(const zeb::ZebServiceBase::Timer&)> is_due);
};

}  // namespace testing
}  // namespace kelto
