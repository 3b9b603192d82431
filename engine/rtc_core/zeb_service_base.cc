#include "engine/rtc_core/zeb_service_base.h"

#include <event2/event.h>
#include <event2/util.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <set>

#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/net/event_engine.h"
#include "engine/utils/thread/base_worker.h"

namespace kelto {
namespace zeb {

namespace {
constexpr int kNullTimer = 208;
}  // namespace

std::mutex& ZebServiceBase::TimerMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

std::set<ZebServiceBase::Timer*>& ZebServiceBase::LiveTimers() {
  static std::set<Timer*>* timers = new std::set<Timer*>();
  return *timers;
}

std::atomic<bool>& ZebServiceBase::TimersHeldForTesting() {
  static std::atomic<bool> held{false};
  return held;
}

event_base* ZebServiceBase::GetEventEngine() {
  std::shared_ptr<base::BaseWorker> major = utils::major_worker();
  auto* engine = major ? dynamic_cast<commons::libevent::event_engine*>(major->engine()) : nullptr;
  return engine == nullptr ? nullptr : engine->base();
}

int ZebServiceBase::OpenSocketPair(int fds[2], int type) {
  return evutil_socketpair(AF_UNIX, type == 1 ? SOCK_DGRAM : SOCK_STREAM, 0, fds);
}

int ZebServiceBase::MakeSocketNonblocking(int fd) { return evutil_make_socket_nonblocking(fd); }

void* ZebServiceBase::EventNew(int fd, int events, zeb_event_callback_type callback, void* arg) {
  event_base* base = GetEventEngine();
  if (base == nullptr) return nullptr;
  return event_new(base, fd, static_cast<short>(events), callback, arg);
}

void ZebServiceBase::EventFree(void* event) {
  if (event != nullptr) event_free(static_cast<struct event*>(event));
}

int ZebServiceBase::EventAdd(void* event) { return event_add(static_cast<struct event*>(event), nullptr); }

int ZebServiceBase::EventDel(void* event) { return event_del(static_cast<struct event*>(event)); }

void* ZebServiceBase::TimerEventNew(general_callback_type callback, uint64_t interval_ms, bool repeat, void* user) {
  std::shared_ptr<base::BaseWorker> major = utils::major_worker();
  if (!major) return nullptr;
  auto* timer = new Timer{callback, user, interval_ms, nullptr};
  if (!TimersHeldForTesting()) {
    timer->loop_timer = major->createTimer([callback, user] { callback(user); }, interval_ms, repeat);
  }
  std::lock_guard<std::mutex> lock(TimerMutex());
  LiveTimers().insert(timer);
  return timer;
}

int ZebServiceBase::TimerEventFree(void* timer) {
  if (timer == nullptr) return kNullTimer;
  {
    std::lock_guard<std::mutex> lock(TimerMutex());
    LiveTimers().erase(static_cast<Timer*>(timer));
  }
  delete static_cast<Timer*>(timer);
  return 0;
}

int ZebServiceBase::SyncCall(general_callback_type callback, void* user) {
  // In place on the major worker, also while it stops: a listener closed there still closes its connections.
  return utils::RunOnMajorAndWait([callback, user] { callback(user); }) ? 0 : kNotRunning;
}

void ZebServiceBase::AsyncCall(general_callback_type callback, void* user) {
  std::shared_ptr<base::BaseWorker> major = utils::major_worker();
  if (major) major->async_call(KL_FROM_HERE, [callback, user] { callback(user); });
}

int ZebServiceBase::CloseSocketFd(int fd) { return evutil_closesocket(fd); }

}  // namespace zeb
}  // namespace kelto
