/*
 * Offers the major worker's libevent loop through plain functions: events and timers travel as
 * void pointers, and callbacks take a user pointer. Events are bound to the loop that
 * GetEventEngine finds, while timers come from a replaceable source that defaults to engine
 * timers. SyncCall and AsyncCall move work onto the same worker. What EventNew and TimerEventNew
 * return belongs to the caller until passed to the matching free function.
 */
#include "engine/rtc_core/zeb_service_base.h"

#include <event2/event.h>
#include <event2/util.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <utility>

#include "engine/rtc_core/zeb_time.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/net/event_engine.h"
#include "engine/utils/thread/base_worker.h"

namespace kelto {
namespace zeb {

namespace {

constexpr int kNullTimer = 208;

// Owns the engine timer, so deleting the wrapper in TimerEventFree destroys the timer too.
class LoopTimer : public ZebServiceBase::Timer {
 public:
  explicit LoopTimer(std::unique_ptr<commons::timer_base> timer) : timer_(std::move(timer)) {}

 private:
  std::unique_ptr<commons::timer_base> timer_;
};

class LoopTimers : public ZebServiceBase::TimerSource {
 public:
  std::unique_ptr<ZebServiceBase::Timer> Make(general_callback_type callback, uint64_t interval_ms, bool repeat,
                                              void* user) override {
    // None without a major worker, or when it did not run the call that makes it (stopping).
    std::unique_ptr<commons::timer_base> timer =
        ZebTime::Engine().CreateTimer([callback, user] { callback(user); }, interval_ms, repeat);
    if (!timer) return nullptr;
    return std::make_unique<LoopTimer>(std::move(timer));
  }
};

std::atomic<ZebServiceBase::TimerSource*> g_timer_source{nullptr};

// An installed source wins over the default one. The acquire load pairs with the exchange in
// SetTimerSource, so a source set up before it was installed is seen complete.
ZebServiceBase::TimerSource& CurrentTimerSource() {
  // Never destroyed: a timer may still be made while the process exits.
  static LoopTimers* loop = new LoopTimers;
  ZebServiceBase::TimerSource* source = g_timer_source.load(std::memory_order_acquire);
  return source != nullptr ? *source : *loop;
}

}  // namespace

// Returns the previous source so that the caller can put it back; null restores the engine timers.
// The source is not owned and must outlive its use.
ZebServiceBase::TimerSource* ZebServiceBase::SetTimerSource(TimerSource* source) {
  return g_timer_source.exchange(source, std::memory_order_acq_rel);
}

// Null without a major worker, or when its engine is not the libevent one.
event_base* ZebServiceBase::GetEventEngine() {
  std::shared_ptr<base::BaseWorker> major = utils::major_worker();
  auto* engine = major ? dynamic_cast<commons::libevent::event_engine*>(major->engine()) : nullptr;
  return engine == nullptr ? nullptr : engine->base();
}

// Type 1 gives a datagram pair, any other value a stream pair.
int ZebServiceBase::OpenSocketPair(int fds[2], int type) {
  return evutil_socketpair(AF_UNIX, type == 1 ? SOCK_DGRAM : SOCK_STREAM, 0, fds);
}

int ZebServiceBase::MakeSocketNonblocking(int fd) { return evutil_make_socket_nonblocking(fd); }

// The new event is not yet pending: it fires only after EventAdd.
void* ZebServiceBase::EventNew(int fd, int events, zeb_event_callback_type callback, void* arg) {
  event_base* base = GetEventEngine();
  if (base == nullptr) return nullptr;
  return event_new(base, fd, static_cast<short>(events), callback, arg);
}

void ZebServiceBase::EventFree(void* event) {
  if (event != nullptr) event_free(static_cast<struct event*>(event));
}

// The null timeout makes the event wait without a time limit. Unlike EventFree, this and EventDel
// need a non-null event.
int ZebServiceBase::EventAdd(void* event) { return event_add(static_cast<struct event*>(event), nullptr); }

int ZebServiceBase::EventDel(void* event) { return event_del(static_cast<struct event*>(event)); }

// Ownership leaves the smart pointer here, so a timer not given to TimerEventFree leaks. Null
// means that the source made none.
void* ZebServiceBase::TimerEventNew(general_callback_type callback, uint64_t interval_ms, bool repeat, void* user) {
  return CurrentTimerSource().Make(callback, interval_ms, repeat, user).release();
}

int ZebServiceBase::TimerEventFree(void* timer) {
  if (timer == nullptr) return kNullTimer;
  // The cast names the type that TimerEventNew released, as a void pointer must be turned back
  // into the type it came from.
  delete static_cast<Timer*>(timer);
  return 0;
}

int ZebServiceBase::SyncCall(general_callback_type callback, void* user) {
  // In place on the major worker, also while it stops: a listener closed there still closes its connections.
  return utils::RunOnMajorAndWait([callback, user] { callback(user); }) ? 0 : kNotRunning;
}

// Returns without waiting, so `user` must stay valid until the callback runs. Without a major
// worker the callback is dropped, and whatever `user` owns is not freed here.
void ZebServiceBase::AsyncCall(general_callback_type callback, void* user) {
  std::shared_ptr<base::BaseWorker> major = utils::major_worker();
  if (major) major->async_call(KL_FROM_HERE, [callback, user] { callback(user); });
}

int ZebServiceBase::CloseSocketFd(int fd) { return evutil_closesocket(fd); }

}  // namespace zeb
}  // namespace kelto
