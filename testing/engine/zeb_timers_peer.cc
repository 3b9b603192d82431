#include "testing/engine/zeb_timers_peer.h"

#include <mutex>
#include <set>
#include <vector>

#include "engine/rtc_core/zeb_service_base.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/thread/base_worker.h"

namespace kelto {

namespace testing {

ZebTimersPeer::Hold::Hold() { zeb::ZebServiceBase::TimersHeldForTesting() = true; }

ZebTimersPeer::Hold::~Hold() { zeb::ZebServiceBase::TimersHeldForTesting() = false; }

int ZebTimersPeer::Fire(uint64_t interval_ms) {
  return FireWhere([interval_ms](const zeb::ZebServiceBase::Timer& timer) { return timer.interval_ms == interval_ms; });
}

int ZebTimersPeer::FireEach(TimerCallback callback) {
  return FireWhere([callback](const zeb::ZebServiceBase::Timer& timer) { return timer.callback == callback; });
}

int ZebTimersPeer::FireAll() {
  return FireWhere([](const zeb::ZebServiceBase::Timer&) { return true; });
}

int ZebTimersPeer::FireWhere(std::function<bool(const zeb::ZebServiceBase::Timer&)> is_due) {
  return utils::major_worker()->sync_call(KL_FROM_HERE, [is_due] {
    std::vector<zeb::ZebServiceBase::Timer*> due;
    {
      std::lock_guard<std::mutex> lock(zeb::ZebServiceBase::TimerMutex());
      for (auto* timer : zeb::ZebServiceBase::LiveTimers()) {
        if (is_due(*timer)) due.push_back(timer);
      }
    }
    int fired = 0;
    for (auto* timer : due) {
      zeb::general_callback_type callback = nullptr;
      void* user = nullptr;
      {
        // A callback may free a timer that is due later in this round.
        std::lock_guard<std::mutex> lock(zeb::ZebServiceBase::TimerMutex());
        if (zeb::ZebServiceBase::LiveTimers().count(timer) == 0) continue;
        callback = timer->callback;
        user = timer->user;
      }
      callback(user);
      ++fired;
    }
    return fired;
  });
}

int ZebTimersPeer::Count(uint64_t interval_ms) {
  std::lock_guard<std::mutex> lock(zeb::ZebServiceBase::TimerMutex());
  int count = 0;
  for (auto* timer : zeb::ZebServiceBase::LiveTimers()) count += timer->interval_ms == interval_ms ? 1 : 0;
  return count;
}

}  // namespace testing
}  // namespace kelto
