/*
 * Gives C callers one event loop with everything that hangs on it, through opaque pointers and
 * plain function pointers. Loops, notifiers and timers are made from a backend name, while a
 * descriptor watch is made from an existing loop. A notifier meets its loop at init and a timer at
 * start, so both can be created before a loop is at hand. Results and events come back through
 * callbacks that carry the caller's own pointers, except for the notifier callback, which carries
 * none.
 */
#pragma once

#include <stdint.h>

#include "engine/runtime/rte_list.h"

struct event_base;

// The C run loop: a task queue, timers, async wake-ups, descriptor watches and host-name lookups on one event loop.
extern "C" {

// These structs stay incomplete here, so a caller can hold and pass pointers but cannot declare
// one by value or read a field. Each has its own create and destroy function below.
typedef struct rte_runloop_t rte_runloop_t;
typedef struct rte_runloop_async_t rte_runloop_async_t;
typedef struct rte_runloop_timer_t rte_runloop_timer_t;
typedef struct rte_runloop_custom_t rte_runloop_custom_t;

typedef void (*rte_runloop_task_func_t)(void* first, void* second);
typedef void (*rte_runloop_ready_func_t)(rte_runloop_t* loop, void* user_data);
// Unlike the ready callback this one gets no loop pointer, so whatever it needs has to be
// reachable from user_data.
typedef void (*rte_runloop_detached_func_t)(void* user_data);
// The same signature serves the wake and the closed callback; the notifier pointer is all that
// tells them which object they serve.
typedef void (*rte_runloop_async_func_t)(rte_runloop_async_t* notifier);
typedef void (*rte_runloop_timer_func_t)(rte_runloop_timer_t* timer, void* user_data);

// Bit mask of descriptor readiness.
typedef enum rte_runloop_fd_event_t { RTE_RUNLOOP_FD_READ = 1, RTE_RUNLOOP_FD_WRITE = 2 } rte_runloop_fd_event_t;
// The events argument is a mask despite its enum type: readable and writable together are 1 | 2 =
// 3, which equals neither enumerator, so test it with & and not with ==.
typedef void (*rte_runloop_custom_func_t)(rte_runloop_t* loop, int fd, rte_runloop_fd_event_t events, void* user_data);

typedef struct rte_addrinfo_hints_t {
  uint32_t family;
  uint32_t socktype;
  int64_t protocol;
} rte_addrinfo_hints_t;

// ok 1 with the address texts (freed after the call), or ok 0 with null.
typedef void (*rte_addrinfo_func_t)(int ok, rte_list_t* addresses, void* user_data);

rte_runloop_t* rte_runloop_create(const char* backend);
rte_runloop_t* rte_runloop_attach(const char* backend, void* raw, rte_runloop_ready_func_t ready, void* user_data);
void rte_runloop_run(rte_runloop_t* loop);
void rte_runloop_stop(rte_runloop_t* loop);
void rte_runloop_detach(rte_runloop_t* loop, rte_runloop_detached_func_t detached, void* user_data);
void rte_runloop_destroy(rte_runloop_t* loop);
int rte_runloop_post_task_tail(rte_runloop_t* loop, rte_runloop_task_func_t task, void* first, void* second);
int rte_runloop_post_task_front(rte_runloop_t* loop, rte_runloop_task_func_t task, void* first, void* second);
int rte_runloop_post_task_at(rte_runloop_t* loop, rte_runloop_task_func_t task, void* first, void* second, int front);
int64_t rte_runloop_task_queue_size(rte_runloop_t* loop);
void* rte_runloop_get_raw(rte_runloop_t* loop);
const char* rte_runloop_get_type(rte_runloop_t* loop);
rte_runloop_t* rte_runloop_current(void);
int rte_runloop_alive(rte_runloop_t* loop);

rte_runloop_async_t* rte_runloop_async_create(const char* backend);
int rte_runloop_async_init(rte_runloop_async_t* notifier, rte_runloop_t* loop, rte_runloop_async_func_t wake);
int rte_runloop_async_notify(rte_runloop_async_t* notifier);
void rte_runloop_async_close(rte_runloop_async_t* notifier, rte_runloop_async_func_t closed);
void rte_runloop_async_destroy(rte_runloop_async_t* notifier);

// The int32_t milliseconds limit a timeout to 2147483647, a little under 25 days.
rte_runloop_timer_t* rte_runloop_timer_create(const char* backend, int32_t timeout_ms, int32_t periodic);
int rte_runloop_timer_set_timeout(rte_runloop_timer_t* timer, int32_t timeout_ms, int32_t periodic);
int rte_runloop_timer_start(rte_runloop_timer_t* timer, rte_runloop_t* loop, rte_runloop_timer_func_t callback,
                            void* user_data);
int rte_runloop_timer_stop(rte_runloop_timer_t* timer, rte_runloop_timer_func_t stopped, void* user_data);
int rte_runloop_timer_close(rte_runloop_timer_t* timer, rte_runloop_timer_func_t closed, void* user_data);
void rte_runloop_timer_destroy(rte_runloop_timer_t* timer);

// A watch stays armed after it fired, until it is removed.
rte_runloop_custom_t* rte_runloop_custom_create(rte_runloop_t* loop, rte_runloop_custom_func_t callback, int fd,
                                                int events, void* user_data);
// Add and delete take no loop or descriptor, because both were given when the watch was created.
int rte_runloop_add_custom(rte_runloop_custom_t* watch);
int rte_runloop_del_custom(rte_runloop_custom_t* watch);
int rte_runloop_custom_destroy(rte_runloop_custom_t* watch);

// Resolves through the given name servers ("ip[:port]" texts) on the loop's own resolver.
int rte_runloop_get_addrinfo(rte_runloop_t* loop, rte_addrinfo_func_t callback, const char* host, const char* service,
                             const rte_list_t* name_servers, const rte_addrinfo_hints_t* hints, void* user_data);

}  // extern "C"
