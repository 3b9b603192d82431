#pragma once

#include <memory>

#include "engine/rtc_core/zeb_service_interface.h"

namespace kelto {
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

  // One of the core's timers: it runs until deleted, on the major worker.
  class Timer {
   public:
    virtual ~Timer() = default;
  };
  // Where the core's timers come from: the major worker's loop, unless a test put its own in place.
  class TimerSource {
   public:
    virtual ~TimerSource() = default;
    // A timer that calls callback(user) after interval_ms, and every interval_ms after that when `repeat`; null when
    // none can be made.
    virtual std::unique_ptr<Timer> Make(general_callback_type callback, uint64_t interval_ms, bool repeat,
                                        void* user) = 0;
  };
  // Puts `source` in place of the current one for every core, null for the loop's; returns the one it replaced (null
  // for the loop's). Timers made before keep running as they were made.
  static TimerSource* SetTimerSource(TimerSource* source);
};

}  // namespace zeb
}  // namespace kelto
