#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include "engine/rtc_core/zeb_service_interface.h"
#include "engine/utils/net/io_engine.h"

namespace kelto {
namespace testing {
class ZebTimersPeer;
}  // namespace testing

namespace zeb {

// The part of the acceleration core that lends the local proxies the major worker's event loop: raw libevent
// events, timers, synchronous and asynchronous calls and socket helpers.
class ZebServiceBase : public IZebService {
 public:
  event_base* GetEventEngine() override;
  int OpenSocketPair(int fds[2], int type) override;
  int MakeSocketNonblocking(int fd) override;
  void* EventNew(int fd, int events, zeb_event_callback_type callback, void* arg) override;
  void EventFree(void* event) override;
  int EventAdd(void* event) override;
  int EventDel(void* event) override;
  void* TimerEventNew(general_callback_type callback, uint64_t interval_ms, bool repeat, void* user) override;
  int TimerEventFree(void* timer) override;
  int SyncCall(general_callback_type callback, void* user) override;
  void AsyncCall(general_callback_type callback, void* user) override;
  int CloseSocketFd(int fd) override;

 private:
  friend class testing::ZebTimersPeer;
  // A timer of the major worker's loop, also listed so that tests can run it by its period.
  struct Timer {
    general_callback_type callback;
    void* user;
    uint64_t interval_ms;
    std::unique_ptr<commons::timer_base> loop_timer;
  };
  static std::mutex& TimerMutex();
  static std::set<Timer*>& LiveTimers();
  // Set only by a test (ZebTimersPeer::Hold): timers made are then listed only, never armed on the loop, and the test
  // moves the proxies' time by hand alone.
  static std::atomic<bool>& TimersHeldForTesting();
};

}  // namespace zeb
}  // namespace kelto
