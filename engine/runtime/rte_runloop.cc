/*
 * Runs an event loop on libevent, on a base it creates or attached to one that other code runs.
 * Posted tasks go into a locked list, and a notifier event wakes the loop to drain it in
 * TasksAvailable. Public calls check their arguments and go through the operation tables stored in
 * loops, notifiers and timers. Stop and detach first set closing to refuse new tasks, then close
 * the notifier, which runs what is still queued. The loop record is reference counted, so started
 * timers can keep it alive after rte_runloop_destroy.
 */
#include "engine/runtime/rte_runloop.h"

#include <arpa/inet.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>

#include "engine/runtime/rte_platform.h"

namespace {

const char kEvent2[] = "event2";

// A null entry makes the matching public call return early, apart from destroy, which is called
// unchecked and has to be set.
struct Backend {
  void (*destroy)(rte_runloop_t*);
  void (*run)(rte_runloop_t*);
  void (*stop)(rte_runloop_t*);
  void* (*get_raw)(rte_runloop_t*);
  int (*alive)(rte_runloop_t*);
  int (*get_addrinfo)(rte_runloop_t*, rte_addrinfo_func_t, const char*, const char*, const rte_list_t*,
                      const rte_addrinfo_hints_t*, void*);
  rte_runloop_custom_t* (*custom_create)(rte_runloop_t*, rte_runloop_custom_func_t, int, int, void*);
  int (*custom_destroy)(rte_runloop_custom_t*);
  int (*custom_add)(rte_runloop_custom_t*);
  int (*custom_del)(rte_runloop_custom_t*);
};

struct AsyncOps {
  int (*init)(rte_runloop_async_t*, rte_runloop_t*, rte_runloop_async_func_t);
  void (*close)(rte_runloop_async_t*, rte_runloop_async_func_t);
  void (*destroy)(rte_runloop_async_t*);
  int (*notify)(rte_runloop_async_t*);
};

struct TimerOps {
  int (*start)(rte_runloop_timer_t*, rte_runloop_t*, rte_runloop_timer_func_t, void*);
  int (*stop)(rte_runloop_timer_t*, rte_runloop_timer_func_t, void*);
  int (*close)(rte_runloop_timer_t*, rte_runloop_timer_func_t, void*);
  void (*destroy)(rte_runloop_timer_t*);
};

// node has to stay the first member, because list nodes are cast straight to Task.
struct Task {
  rte_listnode_t node;
  rte_runloop_task_func_t function;
  void* first;
  void* second;
};

}  // namespace

struct rte_runloop_t {
  char* backend_name;
  volatile int64_t running;
  // Set under lock by stop and detach; from then on posting a task fails.
  int64_t closing;
  rte_list_t tasks;
  rte_mutex_t* lock;
  rte_runloop_async_t* task_notifier;
  // Task functions now on the stack. It goes above 1 when a task stops or detaches its own loop
  // and the rest of the queue runs inside it.
  int64_t task_depth;
  // Set when the event base belongs to other code, which then runs and frees it.
  volatile int64_t attached;
  rte_runloop_async_t* attach_notifier;
  void* ready_user_data;
  void* detached_user_data;
  rte_runloop_ready_func_t ready;
  rte_runloop_detached_func_t detached;
  Backend ops;
  event_base* base;
  // One for the creator, plus one for each bound notifier and each started timer.
  volatile int64_t backend_refs;
};

struct rte_runloop_async_t {
  char* backend_name;
  rte_runloop_t* loop;
  // Stays set after close has cleared loop, so that the closed callback can still find its loop.
  rte_runloop_t* owner;
  AsyncOps ops;
  event* ev;
  rte_runloop_async_func_t wake;
};

struct rte_runloop_timer_t {
  char* backend_name;
  rte_runloop_t* loop;
  int32_t timeout_ms;
  int32_t periodic;
  void* callback_user_data;
  void* stop_user_data;
  void* close_user_data;
  TimerOps ops;
  event* ev;
  rte_runloop_timer_func_t callback;
};

struct rte_runloop_custom_t {
  rte_runloop_t* loop;
  rte_runloop_custom_func_t callback;
  int fd;
  int events;
  void* user_data;
  event* ev;
};

namespace {

thread_local rte_runloop_t* t_current_loop = nullptr;
rte_thread_once_t g_backend_once = RTE_THREAD_ONCE_INIT;

// evthread_use_pthreads has to come before a base is created, since libevent gives a base its lock
// at creation. rte_runloop_create therefore runs this before calling the factory.
void BackendSetup() {
  signal(SIGHUP, SIG_IGN);
  evthread_use_pthreads();
}

void AddRef(rte_runloop_t* loop) { rte_atomic_add_fetch(&loop->backend_refs, 1); }

// Drops one backend reference; the last one frees the record, and the event base of a created loop.
void ReleaseRef(rte_runloop_t* loop) {
  if (rte_atomic_sub_fetch(&loop->backend_refs, 1) != 0) return;
  if (!rte_atomic_load(&loop->attached) && loop->base != nullptr) event_base_free(loop->base);
  rte_free(loop->backend_name);
  rte_free(loop);
}

void Event2Destroy(rte_runloop_t* loop) { ReleaseRef(loop); }

// Returns after a loopbreak or when no event is pending. The task notifier's event counts as
// pending, so an idle loop stays in here.
void Event2Run(rte_runloop_t* loop) { event_base_loop(loop->base, 0); }

void Event2Stop(rte_runloop_t* loop) { event_base_loopbreak(loop->base); }

void* Event2GetRaw(rte_runloop_t* loop) { return loop->base; }

int Event2Alive(rte_runloop_t*) { return 0; }

void WatchFired(evutil_socket_t fd, short what, void* arg) {
  rte_runloop_custom_t* watch = static_cast<rte_runloop_custom_t*>(arg);
  int events = ((what & EV_READ) ? RTE_RUNLOOP_FD_READ : 0) | ((what & EV_WRITE) ? RTE_RUNLOOP_FD_WRITE : 0);
  watch->callback(watch->loop, static_cast<int>(fd), static_cast<rte_runloop_fd_event_t>(events), watch->user_data);
}

// The new watch is not active until rte_runloop_add_custom. EV_PERSIST then keeps it firing until
// it is removed.
rte_runloop_custom_t* Event2CustomCreate(rte_runloop_t* loop, rte_runloop_custom_func_t callback, int fd, int events,
                                         void* user_data) {
  rte_runloop_custom_t* watch = static_cast<rte_runloop_custom_t*>(rte_malloc(sizeof(rte_runloop_custom_t)));
  if (watch == nullptr) return nullptr;
  watch->loop = loop;
  watch->callback = callback;
  watch->fd = fd;
  watch->events = events;
  watch->user_data = user_data;
  short what = EV_PERSIST | ((events & RTE_RUNLOOP_FD_READ) ? EV_READ : 0) | ((events & RTE_RUNLOOP_FD_WRITE) ? EV_WRITE : 0);
  watch->ev = event_new(loop->base, fd, what, WatchFired, watch);
  if (watch->ev == nullptr) {
    rte_free(watch);
    return nullptr;
  }
  return watch;
}

int Event2CustomDestroy(rte_runloop_custom_t* watch) {
  event_free(watch->ev);
  rte_free(watch);
  return 0;
}

int Event2CustomAdd(rte_runloop_custom_t* watch) { return event_add(watch->ev, nullptr) == 0 ? 0 : -1; }
int Event2CustomDel(rte_runloop_custom_t* watch) { return event_del(watch->ev) == 0 ? 0 : -1; }

struct Lookup {
  evdns_base* dns;
  rte_addrinfo_func_t callback;
  void* user_data;
};

// Turns the raw answer into a list of strings. The list is cleared once the callback returns, so
// the callback has to copy what it wants to keep. A failed or empty answer is reported as 0 with a
// null list.
void LookupDone(int result, char type, int count, int, void* addresses, void* arg) {
  Lookup* lookup = static_cast<Lookup*>(arg);
  bool ok = result == DNS_ERR_NONE && count > 0 &&
            (type == DNS_IPv4_A || type == DNS_PTR || type == DNS_IPv6_AAAA);
  if (ok) {
    rte_list_t list;
    rte_list_init(&list);
    for (int i = 0; i < count; ++i) {
      char text[INET6_ADDRSTRLEN] = {0};
      // Addresses arrive packed, 4 bytes each for IPv4 and 16 for IPv6, so the third IPv4 address
      // (i = 2) starts at byte 8.
      if (type == DNS_IPv4_A) inet_ntop(AF_INET, static_cast<uint8_t*>(addresses) + 4 * i, text, sizeof(text));
      if (type == DNS_IPv6_AAAA) inet_ntop(AF_INET6, static_cast<uint8_t*>(addresses) + 16 * i, text, sizeof(text));
      rte_list_push_str_back(&list, type == DNS_PTR ? static_cast<char**>(addresses)[i] : text);
    }
    lookup->callback(1, &list, lookup->user_data);
    rte_list_clear(&list);
  } else {
    lookup->callback(0, nullptr, lookup->user_data);
  }
  // The request has finished before its callback runs, so its resolver can go here.
  evdns_base_free(lookup->dns, 0);
  rte_free(lookup);
}

// Gives the lookup a resolver of its own. Flag 0 keeps the system's name server settings out, so
// name_servers must supply at least one usable address or the call returns -1. Once the request is
// accepted, LookupDone owns both the resolver and the Lookup record; before that, each failure
// path frees them here.
int Event2GetAddrinfo(rte_runloop_t* loop, rte_addrinfo_func_t callback, const char* host, const char*,
                      const rte_list_t* name_servers, const rte_addrinfo_hints_t* hints, void* user_data) {
  if (host == nullptr || host[0] == '\0') return -1;
  if (callback == nullptr) return 0;
  evdns_base* dns = evdns_base_new(loop->base, 0);
  if (dns == nullptr) return -1;
  int added = 0;
  for (rte_listnode_t* n = rte_list_front(name_servers); n != nullptr; n = n->next) {
    if (evdns_base_nameserver_ip_add(dns, rte_str_listnode_get(n)->text) == 0) ++added;
  }
  Lookup* lookup = added == 0 ? nullptr : static_cast<Lookup*>(rte_malloc(sizeof(Lookup)));
  if (lookup == nullptr) {
    evdns_base_free(dns, 0);
    return -1;
  }
  *lookup = Lookup{dns, callback, user_data};
  bool ipv4 = hints == nullptr || hints->family == AF_INET;
  evdns_request* request = ipv4 ? evdns_base_resolve_ipv4(dns, host, 0, LookupDone, lookup)
                                : evdns_base_resolve_ipv6(dns, host, 0, LookupDone, lookup);
  if (request == nullptr) {
    evdns_base_free(dns, 0);
    rte_free(lookup);
    return -1;
  }
  return 0;
}

const Backend kEvent2Backend = {Event2Destroy,      Event2Run,           Event2Stop,      Event2GetRaw,
                                Event2Alive,        Event2GetAddrinfo,   Event2CustomCreate, Event2CustomDestroy,
                                Event2CustomAdd,    Event2CustomDel};

void AsyncFired(evutil_socket_t, short, void* arg) {
  rte_runloop_async_t* notifier = static_cast<rte_runloop_async_t*>(arg);
  notifier->wake(notifier);
}

// The event has no descriptor (-1), so it fires when Event2AsyncNotify activates it. The loop and
// its reference are taken after the event is armed, so a failed init leaves the notifier unbound.
int Event2AsyncInit(rte_runloop_async_t* notifier, rte_runloop_t* loop, rte_runloop_async_func_t wake) {
  notifier->wake = wake;
  notifier->ev = event_new(loop->base, -1, EV_READ | EV_PERSIST, AsyncFired, notifier);
  if (notifier->ev == nullptr || event_add(notifier->ev, nullptr) != 0) {
    if (notifier->ev != nullptr) event_free(notifier->ev);
    notifier->ev = nullptr;
    return -1;
  }
  notifier->loop = loop;
  AddRef(loop);
  return 0;
}

// Works synchronously: closed runs on the calling thread before this returns. closed may free the
// notifier, so its fields are cleared first and the loop is kept in a local. The reference goes
// last, so the loop record outlives closed even if closed destroys the loop.
void Event2AsyncClose(rte_runloop_async_t* notifier, rte_runloop_async_func_t closed) {
  rte_runloop_t* loop = notifier->loop;
  if (notifier->ev != nullptr) event_free(notifier->ev);
  notifier->ev = nullptr;
  notifier->loop = nullptr;
  if (closed != nullptr) closed(notifier);
  if (loop != nullptr) ReleaseRef(loop);
}

void Event2AsyncDestroy(rte_runloop_async_t* notifier) {
  rte_free(notifier->backend_name);
  rte_free(notifier);
}

// Activations made before the loop gets to the event merge into one callback, so a wake means that
// the queue needs a look, not that exactly one task came.
int Event2AsyncNotify(rte_runloop_async_t* notifier) {
  if (notifier->ev == nullptr) return -1;
  event_active(notifier->ev, EV_READ, 0);
  return 0;
}

const AsyncOps kEvent2Async = {Event2AsyncInit, Event2AsyncClose, Event2AsyncDestroy, Event2AsyncNotify};

// Ends a run of the timer and gives back its loop reference. It does nothing when the timer is not
// started, so start, stop and firing can all call it. ReleaseRef may free the loop and therefore
// comes last.
void FreeTimerEvent(rte_runloop_timer_t* timer) {
  if (timer->ev == nullptr) return;
  event_free(timer->ev);
  timer->ev = nullptr;
  rte_runloop_t* loop = timer->loop;
  timer->loop = nullptr;
  ReleaseRef(loop);
}

// A one-shot timer gives up its event before the callback, so the callback may start the same
// timer again or destroy it.
void TimerFired(evutil_socket_t, short, void* arg) {
  rte_runloop_timer_t* timer = static_cast<rte_runloop_timer_t*>(arg);
  if (!timer->periodic) FreeTimerEvent(timer);
  if (timer->callback != nullptr) timer->callback(timer, timer->callback_user_data);
}

// Starting a running timer replaces its event, and no stopped callback is made for the old one.
int Event2TimerStart(rte_runloop_timer_t* timer, rte_runloop_t* loop, rte_runloop_timer_func_t callback,
                     void* user_data) {
  FreeTimerEvent(timer);
  timer->callback = callback;
  timer->callback_user_data = user_data;
  timer->ev = event_new(loop->base, -1, EV_READ | (timer->periodic ? EV_PERSIST : 0), TimerFired, timer);
  if (timer->ev == nullptr) return -1;
  // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500 * 1000 = 500000.
  timeval tv = {timer->timeout_ms / 1000, (timer->timeout_ms % 1000) * 1000};
  if (event_add(timer->ev, &tv) != 0) {
    event_free(timer->ev);
    timer->ev = nullptr;
    return -1;
  }
  timer->loop = loop;
  AddRef(loop);
  return 0;
}

// stopped runs before the return, and just when there was an event to remove. A one-shot that has
// already fired gets no callback, though the result is still 0.
int Event2TimerStop(rte_runloop_timer_t* timer, rte_runloop_timer_func_t stopped, void* user_data) {
  bool had_event = timer->ev != nullptr;
  FreeTimerEvent(timer);
  if (had_event && stopped != nullptr) {
    timer->stop_user_data = user_data;
    stopped(timer, user_data);
  }
  return 0;
}

int Event2TimerClose(rte_runloop_timer_t* timer, rte_runloop_timer_func_t closed, void* user_data) {
  timer->close_user_data = user_data;
  if (closed != nullptr) closed(timer, user_data);
  return 0;
}

// Frees the record alone. A running timer has to be stopped first, since its event still points
// here.
void Event2TimerDestroy(rte_runloop_timer_t* timer) {
  rte_free(timer->backend_name);
  rte_free(timer);
}

const TimerOps kEvent2Timer = {Event2TimerStart, Event2TimerStop, Event2TimerClose, Event2TimerDestroy};

rte_runloop_t* Event2Create();
rte_runloop_t* Event2Attach(void* raw);
rte_runloop_async_t* Event2AsyncCreate();
rte_runloop_timer_t* Event2TimerCreate(int32_t timeout_ms, int32_t periodic);

struct Factory {
  const char* name;
  rte_runloop_t* (*create)();
  rte_runloop_t* (*attach)(void*);
  rte_runloop_async_t* (*async_create)();
  rte_runloop_timer_t* (*timer_create)(int32_t, int32_t);
};

const Factory kFactories[2] = {
    {kEvent2, Event2Create, Event2Attach, Event2AsyncCreate, Event2TimerCreate},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const Factory* FindFactory(const char* name) {
  if (name == nullptr) name = kEvent2;
  for (const Factory& f : kFactories) {
    if (f.name != nullptr && strcmp(f.name, name) == 0) return &f;
  }
  return nullptr;
}

// Null names do not match, so an object whose name could not be copied is refused by init and
// start.
bool SameBackend(const char* a, const char* b) { return a != nullptr && b != nullptr && strcmp(a, b) == 0; }

void FreeTask(Task* task) { rte_free(task); }

// Reports the detach once the notifier is closed and no task is on the stack. If a task detaches
// its own loop, task_depth is still 1 when the notifier closes, so nothing happens yet;
// TasksAvailable checks again after RunTasks, sees 0 and the callback runs. The pointer is cleared
// first so that the report comes once, and the loop is not touched afterwards because the callback
// may destroy it.
void CheckDetached(rte_runloop_t* loop) {
  if (loop->task_notifier != nullptr || !rte_atomic_load(&loop->attached) || loop->task_depth != 0) return;
  rte_runloop_detached_func_t detached = loop->detached;
  loop->detached = nullptr;
  if (detached != nullptr) detached(loop->detached_user_data);
}

// Drains the queue, including tasks that arrive meanwhile. The lock is released around each
// function so that it can post tasks or stop the loop without deadlock. The task is popped first,
// so a nested drain does not run it again.
void RunTasks(rte_runloop_t* loop) {
  rte_mutex_lock(loop->lock);
  while (!rte_list_is_empty(&loop->tasks)) {
    Task* task = reinterpret_cast<Task*>(rte_list_pop_front(&loop->tasks));
    rte_mutex_unlock(loop->lock);
    ++loop->task_depth;
    task->function(task->first, task->second);
    --loop->task_depth;
    rte_mutex_lock(loop->lock);
    FreeTask(task);
  }
  rte_mutex_unlock(loop->lock);
}

void TasksAvailable(rte_runloop_async_t* notifier) {
  rte_runloop_t* loop = notifier->owner;  // the notifier may be gone once the tasks ran
  RunTasks(loop);
  CheckDetached(loop);
}

// Runs inside the close begun by stop or detach. closing is already set, so the queue cannot grow
// and the drain leaves nothing behind. A created loop is then told to break, while an attached one
// just stops being current on this thread. task_notifier has to be null before CheckDetached,
// which would otherwise return early.
void TaskNotifierClosed(rte_runloop_async_t* notifier) {
  rte_runloop_t* loop = notifier->owner;
  RunTasks(loop);
  if (!rte_atomic_load(&loop->attached)) {
    loop->ops.stop(loop);
  } else if (t_current_loop == loop) {
    t_current_loop = nullptr;
  }
  rte_runloop_async_destroy(notifier);
  loop->task_notifier = nullptr;
  CheckDetached(loop);
}

void DestroyNotifier(rte_runloop_async_t* notifier) { rte_runloop_async_destroy(notifier); }

// Handles the first wake on an attached base. rte_runloop_run refuses such loops, so the current
// loop is set here unless the thread already has one. attach_notifier is cleared before the close
// so that rte_runloop_destroy does not handle the same notifier again.
void AttachedRunning(rte_runloop_async_t* notifier) {
  rte_runloop_t* loop = notifier->owner;
  if (t_current_loop == nullptr) t_current_loop = loop;
  if (loop->ready != nullptr) loop->ready(loop, loop->ready_user_data);
  loop->attach_notifier = nullptr;
  rte_runloop_async_close(notifier, DestroyNotifier);
}

// Builds the record for both kinds of loop. backend_refs starts at 1 before the notifier is bound,
// because init adds a reference: the finished loop stands at 2, one for the creator and one for
// task_notifier.
rte_runloop_t* NewLoop(event_base* base, bool attached) {
  rte_runloop_t* loop = static_cast<rte_runloop_t*>(rte_malloc(sizeof(rte_runloop_t)));
  if (loop == nullptr) return nullptr;
  memset(loop, 0, sizeof(*loop));
  loop->backend_name = rte_strdup(kEvent2);
  loop->attached = attached ? 1 : 0;
  rte_list_init(&loop->tasks);
  loop->lock = rte_mutex_create();
  loop->ops = kEvent2Backend;
  loop->base = base;
  loop->backend_refs = 1;
  loop->task_notifier = rte_runloop_async_create(kEvent2);
  if (loop->task_notifier != nullptr) loop->task_notifier->owner = loop;
  if (loop->lock == nullptr || loop->task_notifier == nullptr ||
      rte_runloop_async_init(loop->task_notifier, loop, TasksAvailable) != 0) {
    rte_runloop_destroy(loop);
    return nullptr;
  }
  return loop;
}

rte_runloop_t* Event2Create() {
  event_config* config = event_config_new();
  if (config == nullptr) return nullptr;
  event_config_set_flag(config, EVENT_BASE_FLAG_PRECISE_TIMER);
  event_base* base = event_base_new_with_config(config);
  event_config_free(config);
  if (base == nullptr) return nullptr;
  rte_runloop_t* loop = NewLoop(base, false);
  if (loop == nullptr) event_base_free(base);
  return loop;
}

rte_runloop_t* Event2Attach(void* raw) {
  if (raw == nullptr) return nullptr;
  return NewLoop(static_cast<event_base*>(raw), true);
}

rte_runloop_async_t* Event2AsyncCreate() {
  rte_runloop_async_t* notifier = static_cast<rte_runloop_async_t*>(rte_malloc(sizeof(rte_runloop_async_t)));
  if (notifier == nullptr) return nullptr;
  memset(notifier, 0, sizeof(*notifier));
  notifier->backend_name = rte_strdup(kEvent2);
  notifier->ops = kEvent2Async;
  return notifier;
}

rte_runloop_timer_t* Event2TimerCreate(int32_t timeout_ms, int32_t periodic) {
  rte_runloop_timer_t* timer = static_cast<rte_runloop_timer_t*>(rte_malloc(sizeof(rte_runloop_timer_t)));
  if (timer == nullptr) return nullptr;
  memset(timer, 0, sizeof(*timer));
  timer->backend_name = rte_strdup(kEvent2);
  timer->timeout_ms = timeout_ms;
  timer->periodic = periodic;
  timer->ops = kEvent2Timer;
  return timer;
}

}  // namespace

extern "C" {

rte_runloop_t* rte_runloop_create(const char* backend) {
  const Factory* factory = FindFactory(backend);
  if (factory == nullptr) return nullptr;
  rte_thread_once(&g_backend_once, BackendSetup);
  return factory->create();
}

// ready is called from the base's first wake and not from here, so it arrives when the owner of
// the base runs it.
rte_runloop_t* rte_runloop_attach(const char* backend, void* raw, rte_runloop_ready_func_t ready, void* user_data) {
  const Factory* factory = FindFactory(backend);
  if (factory == nullptr) return nullptr;
  rte_thread_once(&g_backend_once, BackendSetup);
  rte_runloop_t* loop = factory->attach(raw);
  if (loop == nullptr) return nullptr;
  loop->attach_notifier = rte_runloop_async_create(loop->backend_name);
  if (loop->attach_notifier == nullptr) {
    rte_runloop_destroy(loop);
    return nullptr;
  }
  // owner and the ready fields have to be in place before the notify, since the base may already
  // be running on another thread.
  loop->attach_notifier->owner = loop;
  loop->ready = ready;
  loop->ready_user_data = user_data;
  rte_runloop_async_init(loop->attach_notifier, loop, AttachedRunning);
  rte_runloop_async_notify(loop->attach_notifier);
  return loop;
}

// Blocks until the loop ends. Attached loops are refused, because the code that owns the base runs
// it.
void rte_runloop_run(rte_runloop_t* loop) {
  if (loop == nullptr || rte_atomic_load(&loop->attached) || loop->ops.run == nullptr) return;
  t_current_loop = loop;
  rte_atomic_store(&loop->running, 1);
  loop->ops.run(loop);
  rte_atomic_store(&loop->running, 0);
  t_current_loop = nullptr;
}

// Tasks still queued are run by this call, on its own thread, before the loop is told to break.
// Once the notifier is gone, a further call has nothing to close.
void rte_runloop_stop(rte_runloop_t* loop) {
  if (loop == nullptr || rte_atomic_load(&loop->attached) || loop->ops.stop == nullptr) return;
  rte_mutex_lock(loop->lock);
  loop->closing = 1;
  rte_mutex_unlock(loop->lock);
  if (loop->task_notifier != nullptr) rte_runloop_async_close(loop->task_notifier, TaskNotifierClosed);
}

// Ends the use of an attached base without stopping it. detached may run before this returns or,
// when a task of this loop makes the call, after that task has finished.
void rte_runloop_detach(rte_runloop_t* loop, rte_runloop_detached_func_t detached, void* user_data) {
  if (loop == nullptr || !rte_atomic_load(&loop->attached)) return;
  rte_mutex_lock(loop->lock);
  loop->closing = 1;
  loop->detached = detached;
  loop->detached_user_data = user_data;
  rte_mutex_unlock(loop->lock);
  if (loop->task_notifier != nullptr) rte_runloop_async_close(loop->task_notifier, TaskNotifierClosed);
}

// Frees queued tasks without running them and closes the notifiers with no callback, so detached
// is not called either. ops.destroy gives back the creator's reference; if a timer is still
// started, its own reference keeps the record and the base until the timer ends.
void rte_runloop_destroy(rte_runloop_t* loop) {
  if (loop == nullptr) return;
  rte_runloop_async_t* notifiers[2] = {loop->task_notifier, loop->attach_notifier};
  loop->task_notifier = loop->attach_notifier = nullptr;
  for (rte_runloop_async_t* notifier : notifiers) {
    if (notifier == nullptr) continue;
    rte_runloop_async_close(notifier, nullptr);
    rte_runloop_async_destroy(notifier);
  }
  while (!rte_list_is_empty(&loop->tasks)) FreeTask(reinterpret_cast<Task*>(rte_list_pop_front(&loop->tasks)));
  rte_mutex_destroy(loop->lock);
  loop->lock = nullptr;
  if (t_current_loop == loop) t_current_loop = nullptr;
  loop->ops.destroy(loop);
}

int rte_runloop_post_task_tail(rte_runloop_t* loop, rte_runloop_task_func_t task, void* first, void* second) {
  return rte_runloop_post_task_at(loop, task, first, second, 0);
}

int rte_runloop_post_task_front(rte_runloop_t* loop, rte_runloop_task_func_t task, void* first, void* second) {
  return rte_runloop_post_task_at(loop, task, first, second, 1);
}

// Returns -1 once the loop is closing, and the function will then not run. If A and then B are
// posted to the front while both wait, B runs before A.
int rte_runloop_post_task_at(rte_runloop_t* loop, rte_runloop_task_func_t function, void* first, void* second,
                             int front) {
  if (loop == nullptr || function == nullptr) return -1;
  Task* task = static_cast<Task*>(rte_malloc(sizeof(Task)));
  if (task == nullptr) return -1;
  rte_listnode_init(&task->node, nullptr);
  task->function = function;
  task->first = first;
  task->second = second;
  rte_mutex_lock(loop->lock);
  if (loop->closing) {
    rte_mutex_unlock(loop->lock);
    FreeTask(task);
    return -1;
  }
  // One wake drains the whole queue, so a notify is needed just when the queue was empty.
  bool was_empty = rte_list_is_empty(&loop->tasks);
  if (front) {
    rte_list_push_front(&loop->tasks, &task->node);
  } else {
    rte_list_push_back(&loop->tasks, &task->node);
  }
  // The notifier goes only with closing, which is checked under this lock.
  if (was_empty) rte_runloop_async_notify(loop->task_notifier);
  rte_mutex_unlock(loop->lock);
  return 0;
}

// Counts waiting tasks; one that is running has already left the list.
int64_t rte_runloop_task_queue_size(rte_runloop_t* loop) {
  if (loop == nullptr) return -1;
  rte_mutex_lock(loop->lock);
  int64_t size = static_cast<int64_t>(rte_list_size(&loop->tasks));
  rte_mutex_unlock(loop->lock);
  return size;
}

void* rte_runloop_get_raw(rte_runloop_t* loop) {
  return loop == nullptr || loop->ops.get_raw == nullptr ? nullptr : loop->ops.get_raw(loop);
}

const char* rte_runloop_get_type(rte_runloop_t* loop) { return loop == nullptr ? nullptr : loop->backend_name; }

rte_runloop_t* rte_runloop_current(void) { return t_current_loop; }

int rte_runloop_alive(rte_runloop_t* loop) {
  return loop == nullptr || loop->ops.alive == nullptr ? 0 : loop->ops.alive(loop);
}

rte_runloop_async_t* rte_runloop_async_create(const char* backend) {
  const Factory* factory = FindFactory(backend);
  return factory == nullptr ? nullptr : factory->async_create();
}

// Binds the notifier to one loop at a time; after a close it may be bound again. The backend names
// must match because init works on the event base inside the loop.
int rte_runloop_async_init(rte_runloop_async_t* notifier, rte_runloop_t* loop, rte_runloop_async_func_t wake) {
  if (notifier == nullptr || loop == nullptr || notifier->ops.init == nullptr || notifier->loop != nullptr ||
      !SameBackend(notifier->backend_name, loop->backend_name)) {
    return -1;
  }
  return notifier->ops.init(notifier, loop, wake);
}

int rte_runloop_async_notify(rte_runloop_async_t* notifier) {
  if (notifier == nullptr || notifier->ops.notify == nullptr) return -1;
  return notifier->ops.notify(notifier);
}

void rte_runloop_async_close(rte_runloop_async_t* notifier, rte_runloop_async_func_t closed) {
  if (notifier != nullptr && notifier->ops.close != nullptr) notifier->ops.close(notifier, closed);
}

// Frees the record alone, so a bound notifier has to be closed first to remove its event and give
// back its reference.
void rte_runloop_async_destroy(rte_runloop_async_t* notifier) {
  if (notifier != nullptr && notifier->ops.destroy != nullptr) notifier->ops.destroy(notifier);
}

rte_runloop_timer_t* rte_runloop_timer_create(const char* backend, int32_t timeout_ms, int32_t periodic) {
  const Factory* factory = FindFactory(backend);
  return factory == nullptr ? nullptr : factory->timer_create(timeout_ms, periodic);
}

// The interval is read at start, so a running timer keeps its present one until it is started
// again.
int rte_runloop_timer_set_timeout(rte_runloop_timer_t* timer, int32_t timeout_ms, int32_t periodic) {
  if (timer == nullptr) return -1;
  timer->timeout_ms = timeout_ms;
  timer->periodic = periodic;
  return 0;
}

int rte_runloop_timer_start(rte_runloop_timer_t* timer, rte_runloop_t* loop, rte_runloop_timer_func_t callback,
                            void* user_data) {
  if (timer == nullptr || loop == nullptr || timer->ops.start == nullptr ||
      !SameBackend(timer->backend_name, loop->backend_name)) {
    return -1;
  }
  return timer->ops.start(timer, loop, callback, user_data);
}

int rte_runloop_timer_stop(rte_runloop_timer_t* timer, rte_runloop_timer_func_t stopped, void* user_data) {
  if (timer == nullptr || timer->ops.stop == nullptr) return -1;
  return timer->ops.stop(timer, stopped, user_data);
}

int rte_runloop_timer_close(rte_runloop_timer_t* timer, rte_runloop_timer_func_t closed, void* user_data) {
  if (timer == nullptr || timer->ops.close == nullptr) return -1;
  return timer->ops.close(timer, closed, user_data);
}

void rte_runloop_timer_destroy(rte_runloop_timer_t* timer) {
  if (timer != nullptr && timer->ops.destroy != nullptr) timer->ops.destroy(timer);
}

rte_runloop_custom_t* rte_runloop_custom_create(rte_runloop_t* loop, rte_runloop_custom_func_t callback, int fd,
                                                int events, void* user_data) {
  if (loop == nullptr || callback == nullptr || loop->ops.custom_create == nullptr) return nullptr;
  return loop->ops.custom_create(loop, callback, fd, events, user_data);
}

// A watch reaches its operations through its loop and holds no reference on it, so add, delete and
// destroy need the loop to exist still.
int rte_runloop_add_custom(rte_runloop_custom_t* watch) {
  if (watch == nullptr || watch->loop->ops.custom_add == nullptr) return -1;
  return watch->loop->ops.custom_add(watch);
}

int rte_runloop_del_custom(rte_runloop_custom_t* watch) {
  if (watch == nullptr || watch->loop->ops.custom_del == nullptr) return -1;
  return watch->loop->ops.custom_del(watch);
}

int rte_runloop_custom_destroy(rte_runloop_custom_t* watch) {
  if (watch == nullptr || watch->loop->ops.custom_destroy == nullptr) return -1;
  return watch->loop->ops.custom_destroy(watch);
}

// The answer is delivered by the event base, so the loop has to be running for the callback to
// come.
int rte_runloop_get_addrinfo(rte_runloop_t* loop, rte_addrinfo_func_t callback, const char* host, const char* service,
                             const rte_list_t* name_servers, const rte_addrinfo_hints_t* hints, void* user_data) {
  if (loop == nullptr || loop->ops.get_addrinfo == nullptr) return -1;
  return loop->ops.get_addrinfo(loop, callback, host, service, name_servers, hints, user_data);
}

}  // extern "C"
