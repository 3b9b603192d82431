#pragma once

#include <stddef.h>
#include <stdint.h>

// Process primitives of the C runtime: memory, threads' identity, locks, events, atomics, keys, clocks, random.
extern "C" {

void* rte_malloc(size_t size);
void* rte_realloc(void* p, size_t size);
void rte_free(void* p);
char* rte_strdup(const char* text);

typedef struct rte_mutex_t rte_mutex_t;
typedef struct rte_cond_t rte_cond_t;

typedef struct rte_event_t {
  rte_mutex_t* mutex;
  rte_cond_t* cond;
  uint32_t signalled;
  uint32_t auto_reset;
} rte_event_t;

rte_mutex_t* rte_mutex_create(void);
int rte_mutex_lock(rte_mutex_t* mutex);
int rte_mutex_unlock(rte_mutex_t* mutex);
void rte_mutex_destroy(rte_mutex_t* mutex);
void* rte_mutex_get_native_handle(rte_mutex_t* mutex);

rte_cond_t* rte_cond_create(void);
void rte_cond_destroy(rte_cond_t* cond);
int rte_cond_signal(rte_cond_t* cond);
int rte_cond_broadcast(rte_cond_t* cond);
// 0 woken, the negated error number on time-out or refusal; a negative timeout waits without limit.
int rte_cond_wait(rte_cond_t* cond, rte_mutex_t* mutex, int64_t timeout_ms);
// Waits while predicate(arg) is non-zero; timeout 0 only tests (-1 while it holds).
int rte_cond_wait_while(rte_cond_t* cond, rte_mutex_t* mutex, int (*predicate)(void*), void* arg, int64_t timeout_ms);

rte_event_t* rte_event_create(int signalled, int auto_reset);
// 0 when signalled, non-zero otherwise; -1 waits without limit, 0 polls.
int rte_event_wait(rte_event_t* event, int64_t timeout_ms);
void rte_event_set(rte_event_t* event);
void rte_event_reset(rte_event_t* event);
void rte_event_destroy(rte_event_t* event);

int64_t rte_atomic_load(volatile int64_t* a);
void rte_atomic_store(volatile int64_t* a, int64_t v);
int64_t rte_atomic_fetch_add(volatile int64_t* a, int64_t v);
int64_t rte_atomic_add_fetch(volatile int64_t* a, int64_t v);
int64_t rte_atomic_fetch_sub(volatile int64_t* a, int64_t v);
int64_t rte_atomic_sub_fetch(volatile int64_t* a, int64_t v);
int64_t rte_atomic_fetch_and(volatile int64_t* a, int64_t v);
int64_t rte_atomic_fetch_or(volatile int64_t* a, int64_t v);
int64_t rte_atomic_test_set(volatile int64_t* a, int64_t v);
int rte_atomic_bool_compare_swap(volatile int64_t* a, int64_t comparand, int64_t v);
// Adds 1 only when the value is not 0; returns the value seen before.
int64_t rte_atomic_conditional_increment(volatile int64_t* a);
void rte_memory_barrier(void);

typedef struct rte_thread_t rte_thread_t;
typedef uint32_t rte_thread_once_t;  // must start as 0 (RTE_THREAD_ONCE_INIT)
#define RTE_THREAD_ONCE_INIT 0

void rte_thread_yield(void);
int rte_thread_equal(rte_thread_t* a, rte_thread_t* b);
int64_t rte_thread_get_id(rte_thread_t* thread);
// Thread suspension needs signals here, so both always fail.
int rte_thread_suspend(rte_thread_t* thread);
int rte_thread_resume(rte_thread_t* thread);
int rte_thread_set_name(rte_thread_t* thread, const char* name);
int rte_thread_set_affinity(rte_thread_t* thread, int64_t tag);
void rte_thread_once(rte_thread_once_t* once, void (*function)(void));
int64_t rte_thread_key_create(void);
void rte_thread_key_destroy(int64_t key);
int rte_thread_set_key(int64_t key, void* value);
void* rte_thread_get_key(int64_t key);
uint64_t rte_thread_audit_current_id(void);
uint64_t rte_thread_audit_get_thread_cpu_time(uint64_t handle);

int64_t rte_current_time(void);
int64_t rte_current_time_us(void);
// Monotonic clock in nanoseconds.
uint64_t rte_monotonic_ns(void);
void rte_sleep(int64_t ms);
void rte_usleep(int64_t us);
// 0 on success, non-zero when the random source fails.
int rte_random(void* buffer, size_t length);
void rte_uuid4_seed(uint64_t* state);
int rte_number_of_cores(void);
int rte_host_get(char* name, size_t name_size, char* address, size_t address_size);
int rte_get_ipv6_prefix(void);

}  // extern "C"
