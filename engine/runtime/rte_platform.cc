/*
 * Implements the runtime's C interface over POSIX threads, clocks and Linux system calls. Locks
 * and condition variables are heap objects wrapping the native ones, and an event joins one of
 * each to a flag that is read and written under the event's mutex. Event waits pass through the
 * predicate loop, which turns a relative timeout into one absolute deadline. The thread functions
 * treat a null thread as the caller. Seeding for identifiers mixes clock, process, thread and
 * address values with two process-wide atomics that change on each call.
 */
#include "engine/runtime/rte_platform.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "engine/runtime/rte_string.h"
#include "engine/runtime/rte_thread.h"

struct rte_mutex_t {
  pthread_mutex_t native;
};

struct rte_cond_t {
  pthread_cond_t native;
};

extern "C" {

void* rte_malloc(size_t size) { return malloc(size); }
void* rte_realloc(void* p, size_t size) { return realloc(p, size); }
void rte_free(void* p) { free(p); }
char* rte_strdup(const char* text) { return text == nullptr ? nullptr : strdup(text); }

// Null attributes give the default mutex type, so a thread must not lock it again while already
// holding it. The result is null when allocation fails.
rte_mutex_t* rte_mutex_create(void) {
  rte_mutex_t* mutex = static_cast<rte_mutex_t*>(rte_malloc(sizeof(rte_mutex_t)));
  if (mutex != nullptr) pthread_mutex_init(&mutex->native, nullptr);
  return mutex;
}

// A null mutex gives -1, while a pthread failure comes back as its positive error number, so
// callers should test for non-zero rather than for a negative value.
int rte_mutex_lock(rte_mutex_t* mutex) { return mutex == nullptr ? -1 : pthread_mutex_lock(&mutex->native); }
int rte_mutex_unlock(rte_mutex_t* mutex) { return mutex == nullptr ? -1 : pthread_mutex_unlock(&mutex->native); }

void rte_mutex_destroy(rte_mutex_t* mutex) {
  if (mutex == nullptr) return;
  pthread_mutex_destroy(&mutex->native);
  rte_free(mutex);
}

// Points into the wrapper itself, so the handle is valid only until rte_mutex_destroy.
void* rte_mutex_get_native_handle(rte_mutex_t* mutex) { return mutex == nullptr ? nullptr : &mutex->native; }

rte_cond_t* rte_cond_create(void) {
  rte_cond_t* cond = static_cast<rte_cond_t*>(rte_malloc(sizeof(rte_cond_t)));
  if (cond != nullptr) pthread_cond_init(&cond->native, nullptr);
  return cond;
}

void rte_cond_destroy(rte_cond_t* cond) {
  if (cond == nullptr) return;
  pthread_cond_destroy(&cond->native);
  rte_free(cond);
}

int rte_cond_signal(rte_cond_t* cond) { return cond == nullptr ? -1 : pthread_cond_signal(&cond->native); }
int rte_cond_broadcast(rte_cond_t* cond) { return cond == nullptr ? -1 : pthread_cond_broadcast(&cond->native); }

// pthread_cond_timedwait takes an absolute time, and condition variables made with null attributes
// measure it on CLOCK_REALTIME, so the deadline must use that clock. Nanoseconds are carried into
// seconds because tv_nsec must stay below 1000000000. With the clock at 10.7 s and a timeout of
// 1500 ms, ns is 1200000000, which gives 12 s and 200000000 ns.
static timespec DeadlineAfter(int64_t timeout_ms) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t ns = now.tv_nsec + (timeout_ms % 1000) * 1000000;
  timespec deadline;
  deadline.tv_sec = now.tv_sec + timeout_ms / 1000 + ns / 1000000000;
  deadline.tv_nsec = ns % 1000000000;
  return deadline;
}

// The caller must hold the mutex. A return of 0 can also be a spurious wake-up, so the caller has
// to test its own condition again; rte_cond_wait_while does that itself.
int rte_cond_wait(rte_cond_t* cond, rte_mutex_t* mutex, int64_t timeout_ms) {
  if (cond == nullptr || mutex == nullptr) return -1;
  if (timeout_ms < 0) return -pthread_cond_wait(&cond->native, &mutex->native);
  timespec deadline = DeadlineAfter(timeout_ms);
  return -pthread_cond_timedwait(&cond->native, &mutex->native, &deadline);
}

// The caller must hold the mutex, since the predicate is evaluated under it both before the first
// wait and after each wake-up. If the predicate is already false, no wait takes place.
int rte_cond_wait_while(rte_cond_t* cond, rte_mutex_t* mutex, int (*predicate)(void*), void* arg, int64_t timeout_ms) {
  if (cond == nullptr || mutex == nullptr || predicate == nullptr) return -1;
  if (timeout_ms == 0) return predicate(arg) ? -1 : 0;
  // Computed once, outside the loop, so repeated wake-ups cannot stretch the total wait. For a
  // negative timeout the value is merely a placeholder that the untimed branch does not read.
  timespec deadline = DeadlineAfter(timeout_ms < 0 ? 0 : timeout_ms);
  while (predicate(arg)) {
    int rc = timeout_ms < 0 ? pthread_cond_wait(&cond->native, &mutex->native)
                            : pthread_cond_timedwait(&cond->native, &mutex->native, &deadline);
    if (rc == ETIMEDOUT || rc == EINVAL) return -rc;
  }
  return 0;
}

rte_event_t* rte_event_create(int signalled, int auto_reset) {
  rte_event_t* event = static_cast<rte_event_t*>(rte_malloc(sizeof(rte_event_t)));
  if (event == nullptr) return nullptr;
  event->mutex = rte_mutex_create();
  event->cond = rte_cond_create();
  // Either half may have failed; both destroy functions accept null, so one clean-up path covers
  // each case.
  if (event->mutex == nullptr || event->cond == nullptr) {
    rte_mutex_destroy(event->mutex);
    rte_cond_destroy(event->cond);
    rte_free(event);
    return nullptr;
  }
  event->signalled = signalled ? 1 : 0;
  event->auto_reset = auto_reset ? 1 : 0;
  return event;
}

static int EventNotSignalled(void* event) { return static_cast<rte_event_t*>(event)->signalled == 0; }

// An auto-reset event is consumed here, under the same lock as the test, so one set lets a single
// waiter through. A failed or timed-out wait leaves the flag alone.
int rte_event_wait(rte_event_t* event, int64_t timeout_ms) {
  if (event == nullptr) return -1;
  rte_mutex_lock(event->mutex);
  int rc = rte_cond_wait_while(event->cond, event->mutex, EventNotSignalled, event, timeout_ms);
  if (rc == 0 && event->auto_reset) event->signalled = 0;
  rte_mutex_unlock(event->mutex);
  return rc;
}

// The flag is stored before waking anyone, so a set with no waiter is remembered for the next
// wait. Two sets before a wait count as one, because this is a flag and not a counter.
void rte_event_set(rte_event_t* event) {
  if (event == nullptr) return;
  rte_mutex_lock(event->mutex);
  event->signalled = 1;
  // Only one waiter can consume an auto-reset event, so waking one is enough; a manual event stays
  // set and must release them all.
  if (event->auto_reset) {
    rte_cond_signal(event->cond);
  } else {
    rte_cond_broadcast(event->cond);
  }
  rte_mutex_unlock(event->mutex);
}

// Does nothing to an auto-reset event, whose flag is cleared by a successful wait instead.
void rte_event_reset(rte_event_t* event) {
  if (event == nullptr || event->auto_reset) return;
  rte_mutex_lock(event->mutex);
  event->signalled = 0;
  rte_mutex_unlock(event->mutex);
}

// No thread may still be waiting on or using the event, as its mutex, condition variable and
// memory all go.
void rte_event_destroy(rte_event_t* event) {
  if (event == nullptr) return;
  rte_mutex_destroy(event->mutex);
  rte_cond_destroy(event->cond);
  rte_free(event);
}

int64_t rte_atomic_load(volatile int64_t* a) { return __atomic_load_n(a, __ATOMIC_SEQ_CST); }
void rte_atomic_store(volatile int64_t* a, int64_t v) { __atomic_store_n(a, v, __ATOMIC_SEQ_CST); }
// The fetch_add, fetch_sub, fetch_and and fetch_or forms return the value before the change;
// add_fetch and sub_fetch return the value after it. From 5, adding 2 returns 5 here and 7 from
// rte_atomic_add_fetch.
int64_t rte_atomic_fetch_add(volatile int64_t* a, int64_t v) { return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST); }
int64_t rte_atomic_add_fetch(volatile int64_t* a, int64_t v) { return __atomic_add_fetch(a, v, __ATOMIC_SEQ_CST); }
int64_t rte_atomic_fetch_sub(volatile int64_t* a, int64_t v) { return __atomic_fetch_sub(a, v, __ATOMIC_SEQ_CST); }
int64_t rte_atomic_sub_fetch(volatile int64_t* a, int64_t v) { return __atomic_sub_fetch(a, v, __ATOMIC_SEQ_CST); }
int64_t rte_atomic_fetch_and(volatile int64_t* a, int64_t v) { return __atomic_fetch_and(a, v, __ATOMIC_SEQ_CST); }
int64_t rte_atomic_fetch_or(volatile int64_t* a, int64_t v) { return __atomic_fetch_or(a, v, __ATOMIC_SEQ_CST); }
// An unconditional exchange: v is stored whatever was there, and the previous value is returned.
int64_t rte_atomic_test_set(volatile int64_t* a, int64_t v) { return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST); }

// The builtin writes the value it found into the local comparand on failure, so the caller learns
// only that the swap failed, not what was there.
int rte_atomic_bool_compare_swap(volatile int64_t* a, int64_t comparand, int64_t v) {
  return __atomic_compare_exchange_n(a, &comparand, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) ? 1 : 0;
}

int64_t rte_atomic_conditional_increment(volatile int64_t* a) {
  int64_t seen = rte_atomic_load(a);
  // A failed exchange reloads seen, so the zero test is repeated on the fresh value and a count
  // that has reached 0 is not revived. Starting from 3 it stores 4 and returns 3; from 0 it stores
  // nothing and returns 0.
  while (seen != 0 && !__atomic_compare_exchange_n(a, &seen, seen + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
  }
  return seen;
}

void rte_memory_barrier(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

void rte_thread_yield(void) { sched_yield(); }

int rte_thread_equal(rte_thread_t* a, rte_thread_t* b) {
  if (a == b) return 1;
  pthread_t ha = a == nullptr ? pthread_self() : rte_thread_native_handle(a);
  pthread_t hb = b == nullptr ? pthread_self() : rte_thread_native_handle(b);
  // A zero handle is taken as no running thread and equals nothing, even another zero handle.
  if (ha == 0 || hb == 0) return 0;
  return pthread_equal(ha, hb) ? 1 : 0;
}

// For the caller this is the kernel thread id, not the pthread_self value that
// rte_thread_audit_current_id returns.
int64_t rte_thread_get_id(rte_thread_t* thread) {
  if (thread != nullptr) return rte_thread_record_id(thread);
  return static_cast<int64_t>(syscall(SYS_gettid));
}

int rte_thread_suspend(rte_thread_t*) { return -1; }
int rte_thread_resume(rte_thread_t*) { return -1; }
int rte_thread_set_affinity(rte_thread_t*, int64_t) { return -1; }

int rte_thread_set_name(rte_thread_t* thread, const char* name) {
  if (name == nullptr || name[0] == '\0') return -1;
  // Only the calling thread can be named; a different thread is refused.
  if (thread != nullptr && !rte_thread_equal(thread, nullptr)) return -1;
  // pthread_setname_np rejects longer names instead of cutting them, so the name is truncated
  // first, leaving one byte for the terminator.
  char shortened[16];  // the system keeps 15 characters
  snprintf(shortened, sizeof(shortened), "%s", name);
  return pthread_setname_np(pthread_self(), shortened) == 0 ? 0 : -1;
}

// The caller's 32-bit flag is used directly as the native once object, hence the size check at
// compile time.
void rte_thread_once(rte_thread_once_t* once, void (*function)(void)) {
  static_assert(sizeof(pthread_once_t) == sizeof(rte_thread_once_t), "once flag matches the platform's");
  if (once == nullptr || function == nullptr) return;
  pthread_once(reinterpret_cast<pthread_once_t*>(once), function);
}

// No destructor is registered, so values still set when a thread exits are not released by the
// key. -1 marks failure, and the other key functions check for it.
int64_t rte_thread_key_create(void) {
  pthread_key_t key;
  if (pthread_key_create(&key, nullptr) != 0) return -1;
  return static_cast<int64_t>(key);
}

void rte_thread_key_destroy(int64_t key) {
  if (key != -1) pthread_key_delete(static_cast<pthread_key_t>(key));
}

int rte_thread_set_key(int64_t key, void* value) {
  if (key == -1) return -1;
  return pthread_setspecific(static_cast<pthread_key_t>(key), value) == 0 ? 0 : -1;
}

void* rte_thread_get_key(int64_t key) {
  return key == -1 ? nullptr : pthread_getspecific(static_cast<pthread_key_t>(key));
}

uint64_t rte_thread_audit_current_id(void) { return static_cast<uint64_t>(pthread_self()); }

// Takes a handle from rte_thread_audit_current_id, whose thread must still exist. The result is in
// whole milliseconds, so 2 s and 345678901 ns gives 2345; 0 means either failure or less than one
// millisecond.
uint64_t rte_thread_audit_get_thread_cpu_time(uint64_t handle) {
  clockid_t clock;
  if (pthread_getcpuclockid(static_cast<pthread_t>(handle), &clock) != 0) return 0;
  timespec ts;
  if (clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

int64_t rte_current_time(void) { return rte_current_time_us() / 1000; }

// Wall-clock time, which can jump when the system clock is adjusted; rte_monotonic_ns suits
// measuring intervals.
int64_t rte_current_time_us(void) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

uint64_t rte_monotonic_ns(void) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void rte_sleep(int64_t ms) { rte_usleep(ms * 1000); }

void rte_usleep(int64_t us) {
  if (us <= 0) return;
  timespec left{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
  // nanosleep writes the unslept remainder back into left, so a signal resumes the sleep rather
  // than restarting or shortening it.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int rte_random(void* buffer, size_t length) {
  if (buffer == nullptr) return -1;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  // getrandom may deliver fewer bytes than asked, so the loop advances until the buffer is full.
  // On an error other than EINTR, part of the buffer may already be written.
  while (length > 0) {
    ssize_t got = getrandom(out, length, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    out += got;
    length -= static_cast<size_t>(got);
  }
  return 0;
}

static std::atomic<uint32_t> g_hash_multiplier{0x43b0d7e5};
static std::atomic<uint64_t> g_seed_counter{0};

// Each call also advances the shared multiplier, so hashing the same process id again generally
// gives a different result.
static uint32_t SeedHash(uint32_t x) {
  uint32_t w = g_hash_multiplier.load();
  uint32_t y = x ^ w;
  w *= 0x931e8875u;
  g_hash_multiplier.store(w);
  y *= w;
  return y ^ (y >> 16);
}

static uint32_t SeedMix(uint32_t a, uint32_t b) {
  uint32_t y = b * 0xb68c08ebu + a * 0xca01f9ddu;
  return y ^ (y >> 16);
}

void rte_uuid4_seed(uint64_t* state) {
  if (state == nullptr) return;
  const uint64_t kM = 0x5851f42d4c957f2dULL;
  // The counter separates calls that read the same clock tick. The arithmetic below wraps modulo
  // 2^64 by design.
  uint64_t s = rte_monotonic_ns() + g_seed_counter.fetch_add(1);
  uint64_t m = SeedMix(SeedHash(static_cast<uint32_t>(getpid())), SeedHash(static_cast<uint32_t>(rte_thread_get_id(nullptr))));
  // The process and thread mix goes into the upper 32 bits, and function addresses add variation
  // where the system randomises load addresses.
  s = ((m << 32) + s * kM) * kM + reinterpret_cast<uint64_t>(&getpid);
  s = s * kM + reinterpret_cast<uint64_t>(&rte_uuid4_gen);
  *state = s;
}

int rte_number_of_cores(void) {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// Either output can be skipped with a null pointer or zero size.
int rte_host_get(char* name, size_t name_size, char* address, size_t address_size) {
  if (name != nullptr && name_size > 0) {
    if (gethostname(name, name_size) != 0) return -1;
    // gethostname need not terminate a name that fills the buffer.
    name[name_size - 1] = '\0';
  }
  if (address == nullptr || address_size == 0) return 0;
  // Stays an empty string, with a return of 0, when no interface qualifies.
  address[0] = '\0';
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return -1;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface entry can have no address. The first one that is up and has an IPv4 or IPv6
    // address wins, in the order the system lists them, and loopback is not excluded.
    if (it->ifa_addr == nullptr || (it->ifa_flags & IFF_UP) == 0) continue;
    int family = it->ifa_addr->sa_family;
    const void* raw = nullptr;
    if (family == AF_INET6) raw = &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr;
    if (family == AF_INET) raw = &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr;
    if (raw == nullptr) continue;
    inet_ntop(family, raw, address, static_cast<socklen_t>(address_size));
    break;
  }
  freeifaddrs(list);
  return 0;
}

int rte_get_ipv6_prefix(void) { return 0; }

}  // extern "C"
