/*
 * Runs routines on POSIX threads, each described by a heap record. rte_thread_create waits on the
 * record's start event until ThreadMain has filled in the id and handle; rte_thread_join waits on
 * the exit event. The detached field decides who releases the record: the joiner, the detaching
 * caller or the ending thread. ThreadMain also enters its thread in a shared, mutex-guarded set,
 * whose CPU times rte_cpu_usage adds up and compares with its previous call.
 */
#include "engine/runtime/rte_thread.h"

#include <string.h>

#include <set>

struct rte_thread_t {
  void (*routine)(void*);
  void* arg;
  // Written by the new thread and read by others through the rte_atomic functions, as is the
  // detached field.
  volatile int64_t id;
  rte_event_t* start_event;
  rte_event_t* exit_event;
  char* name;
  volatile int64_t detached;
  pthread_t handle;
};

namespace {

// The threads started here, and the CPU time sum at the last measurement.
struct ThreadAudit {
  rte_mutex_t* lock = nullptr;
  std::set<uint64_t> threads;
  uint64_t previous_sum = 0;
  // -1 means there is no baseline, so the next rte_cpu_usage call only records one and reports 0.
  int64_t previous_time = -1;
};

int64_t g_thread_key = -1;
ThreadAudit* g_audit = nullptr;
rte_thread_once_t g_once = RTE_THREAD_ONCE_INIT;

// Reached through rte_thread_once from creation, rte_thread_self and rte_cpu_usage, so whichever
// comes first sets up the key and the audit.
void InitOnce() {
  g_thread_key = rte_thread_key_create();
  g_audit = new ThreadAudit();
  g_audit->lock = rte_mutex_create();
}

// Has to run on the thread it concerns, as it uses the current thread's id. Dropping the baseline
// matters because the set being summed changes: if a thread with 500 units left, the new sum could
// fall below previous_sum and the unsigned difference would wrap to a huge value.
void AuditChange(bool add) {
  rte_mutex_lock(g_audit->lock);
  if (add) {
    g_audit->threads.insert(rte_thread_audit_current_id());
  } else {
    g_audit->threads.erase(rte_thread_audit_current_id());
  }
  g_audit->previous_time = -1;
  rte_mutex_unlock(g_audit->lock);
}

void FreeRecord(rte_thread_t* thread) {
  rte_event_destroy(thread->start_event);
  rte_event_destroy(thread->exit_event);
  rte_free(thread->name);
  rte_free(thread);
}

void* ThreadMain(void* arg) {
  rte_thread_t* thread = static_cast<rte_thread_t*>(arg);
  rte_thread_set_key(g_thread_key, thread);
  rte_atomic_store(&thread->id, rte_thread_get_id(nullptr));
  AuditChange(true);
  thread->handle = pthread_self();
  if (thread->name != nullptr) rte_thread_set_name(nullptr, thread->name);
  // Id, key, handle and name are set before this point, so the creator finds them in place when
  // its wait ends.
  rte_event_set(thread->start_event);
  thread->routine(thread->arg);
  AuditChange(false);
  rte_thread_set_key(g_thread_key, nullptr);
  // 0 running, 1 detached, 2 ended: whoever comes second frees a detached record.
  if (rte_atomic_test_set(&thread->detached, 2) == 1) {
    FreeRecord(thread);
  } else {
    rte_event_set(thread->exit_event);
  }
  return nullptr;
}

}  // namespace

extern "C" {

rte_thread_t* rte_thread_create(const char* name, void (*routine)(void*), void* arg) {
  if (routine == nullptr) return nullptr;
  rte_thread_once(&g_once, InitOnce);
  rte_thread_t* thread = static_cast<rte_thread_t*>(rte_malloc(sizeof(rte_thread_t)));
  if (thread == nullptr) return nullptr;
  // Zeroing lets FreeRecord see null pointers, not garbage, when a later step of creation fails.
  memset(thread, 0, sizeof(*thread));
  thread->routine = routine;
  thread->arg = arg;
  thread->start_event = rte_event_create(0, 0);
  thread->exit_event = rte_event_create(0, 0);
  thread->name = rte_strdup(name);
  pthread_t handle;
  if (thread->start_event == nullptr || thread->exit_event == nullptr ||
      pthread_create(&handle, nullptr, ThreadMain, thread) != 0) {
    FreeRecord(thread);
    return nullptr;
  }
  // The record owns its lifetime through the events, so the OS thread need not be joined.
  pthread_detach(handle);
  // The routine may already be running, or even have returned, when the caller gets the record.
  rte_event_wait(thread->start_event, -1);
  return thread;
}

// Success frees the record, so the pointer is dead after a 0 from the wait. A timeout returns -1
// and leaves the record intact for another attempt.
int rte_thread_join(rte_thread_t* thread, int64_t timeout_ms) {
  if (thread == nullptr || thread->exit_event == nullptr) return -1;
  if (rte_atomic_load(&thread->detached) == 1) return 0;
  if (rte_event_wait(thread->exit_event, timeout_ms) != 0) return -1;
  FreeRecord(thread);
  return 0;
}

int rte_thread_detach(rte_thread_t* thread) {
  if (thread == nullptr) return -1;
  // Winning the swap from 0 to 1 leaves the release to ThreadMain. The caller must drop the
  // pointer, since the routine can end at once.
  if (rte_atomic_bool_compare_swap(&thread->detached, 0, 1)) return 0;
  if (rte_atomic_load(&thread->detached) == 2) FreeRecord(thread);  // the routine has already returned
  return 0;
}

rte_thread_t* rte_thread_self(void) {
  rte_thread_once(&g_once, InitOnce);
  return static_cast<rte_thread_t*>(rte_thread_get_key(g_thread_key));
}

// Wraps the calling thread in a record without events, routine or name. It must go to
// rte_thread_join_fake; rte_thread_join rejects it with -1 for lack of an exit event.
rte_thread_t* rte_thread_create_fake(void) {
  rte_thread_t* thread = static_cast<rte_thread_t*>(rte_malloc(sizeof(rte_thread_t)));
  if (thread == nullptr) return nullptr;
  memset(thread, 0, sizeof(*thread));
  thread->handle = pthread_self();
  return thread;
}

int rte_thread_join_fake(rte_thread_t* thread) {
  rte_free(thread);
  return 0;
}

double rte_cpu_usage(void) {
  rte_thread_once(&g_once, InitOnce);
  if (g_audit == nullptr || g_audit->lock == nullptr) return 0;
  int64_t now = rte_current_time();
  rte_mutex_lock(g_audit->lock);
  uint64_t sum = 0;
  for (uint64_t handle : g_audit->threads) sum += rte_thread_audit_get_thread_cpu_time(handle);
  double usage = 0;
  // Requires the clock to have advanced, which also keeps the divisor above zero. If the CPU sum
  // grew by 150 over 100 time units, usage is 150 percent; on four cores the cap is 400.
  if (g_audit->previous_time >= 0 && now > g_audit->previous_time) {
    usage = static_cast<double>(sum - g_audit->previous_sum) / static_cast<double>(now - g_audit->previous_time) * 100.0;
    double cap = rte_number_of_cores() * 100.0;
    if (usage > cap) usage = cap;
  }
  // Every call moves the baseline, so two callers polling in turn each measure only the time since
  // the other's call.
  g_audit->previous_sum = sum;
  g_audit->previous_time = now;
  rte_mutex_unlock(g_audit->lock);
  return usage;
}

pthread_t rte_thread_native_handle(rte_thread_t* thread) { return thread == nullptr ? 0 : thread->handle; }

int64_t rte_thread_record_id(rte_thread_t* thread) {
  return thread == nullptr ? -1 : rte_atomic_load(&thread->id);
}

}  // extern "C"
