#include "testing/engine/zeb_timers_peer.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/thread/base_worker.h"

namespace kelto {
namespace testing {

// A timer the core made while held: listed until the core frees it, run only by hand.
class ZebTimersPeer::HeldTimer : public zeb::ZebServiceBase::Timer {
 public:
  HeldTimer(TimerCallback callback, void* user, uint64_t interval_ms)
      : callback(callback), user(user), interval_ms(interval_ms) {
    std::lock_guard<std::mutex> lock(Mutex());
    Live().insert(this);
  }
  ~HeldTimer() override {
    std::lock_guard<std::mutex> lock(Mutex());
    Live().erase(this);
  }

  const TimerCallback callback;
  void* const user;
  const uint64_t interval_ms;

  // Never destroyed: a held timer may be freed after the test that held it, while the process exits.
  static std::mutex& Mutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
  }
  static std::set<HeldTimer*>& Live() {
    static auto* timers = new std::set<HeldTimer*>();
    return *timers;
  }
  // The callbacks refused, each with the count of its timers refused so far. Under Mutex().
  static std::map<TimerCallback, int>& Refused() {
    static auto* refused = new std::map<TimerCallback, int>();
    return *refused;
  }
};

// The source of held timers, put in place by Hold.
class ZebTimersPeer::HeldTimers : public zeb::ZebServiceBase::TimerSource {
 public:
  std::unique_ptr<zeb::ZebServiceBase::Timer> Make(zeb::general_callback_type callback, uint64_t interval_ms, bool,
                                                   void* user) override {
    {
      std::lock_guard<std::mutex> lock(HeldTimer::Mutex());
      auto refused = HeldTimer::Refused().find(callback);
      if (refused != HeldTimer::Refused().end()) {
        ++refused->second;
        return nullptr;
      }
    }
    return std::make_unique<HeldTimer>(callback, user, interval_ms);
  }

  static HeldTimers& Shared() {
    static auto* held = new HeldTimers();
    return *held;
  }
};

ZebTimersPeer::Hold::Hold() : replaced_(zeb::ZebServiceBase::SetTimerSource(&HeldTimers::Shared())) {}

ZebTimersPeer::Hold::~Hold() { zeb::ZebServiceBase::SetTimerSource(replaced_); }

ZebTimersPeer::Refusal::Refusal(TimerCallback callback) : callback_(callback) {
  std::lock_guard<std::mutex> lock(HeldTimer::Mutex());
  HeldTimer::Refused()[callback_] = 0;
}

ZebTimersPeer::Refusal::~Refusal() {
  std::lock_guard<std::mutex> lock(HeldTimer::Mutex());
  HeldTimer::Refused().erase(callback_);
}

int ZebTimersPeer::Refusal::refused() const {
  std::lock_guard<std::mutex> lock(HeldTimer::Mutex());
  return HeldTimer::Refused()[callback_];
}

int ZebTimersPeer::Fire(uint64_t interval_ms) {
  return FireWhere([interval_ms](const HeldTimer& timer) { return timer.interval_ms == interval_ms; });
}

int ZebTimersPeer::FireEach(TimerCallback callback) {
  return FireWhere([callback](const HeldTimer& timer) { return timer.callback == callback; });
}

int ZebTimersPeer::FireAll() {
  return FireWhere([](const HeldTimer&) { return true; });
}

int ZebTimersPeer::FireWhere(std::function<bool(const HeldTimer&)> is_due) {
  return utils::major_worker()->sync_call(KL_FROM_HERE, [is_due] {
    std::vector<HeldTimer*> due;
    {
      std::lock_guard<std::mutex> lock(HeldTimer::Mutex());
      for (HeldTimer* timer : HeldTimer::Live()) {
        if (is_due(*timer)) due.push_back(timer);
      }
    }
    int fired = 0;
    for (HeldTimer* timer : due) {
      TimerCallback callback = nullptr;
      void* user = nullptr;
      {
        // A callback may free a timer that is due later in this round.
        std::lock_guard<std::mutex> lock(HeldTimer::Mutex());
        if (HeldTimer::Live().count(timer) == 0) continue;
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
  std::lock_guard<std::mutex> lock(HeldTimer::Mutex());
  int count = 0;
  for (HeldTimer* timer : HeldTimer::Live()) count += timer->interval_ms == interval_ms ? 1 : 0;
  return count;
}

}  // namespace testing
}  // namespace kelto
