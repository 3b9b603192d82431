#pragma once

#include <pthread.h>
#include <stdint.h>

#include "engine/runtime/rte_platform.h"

// Named threads that return from creation only once running, and the audit behind rte_cpu_usage.
extern "C" {

rte_thread_t* rte_thread_create(const char* name, void (*routine)(void*), void* arg);
// 0 once the thread's exit event fired within the time (-1 = forever); -1 for a null thread.
int rte_thread_join(rte_thread_t* thread, int64_t timeout_ms);
int rte_thread_detach(rte_thread_t* thread);
rte_thread_t* rte_thread_self(void);
rte_thread_t* rte_thread_create_fake(void);
int rte_thread_join_fake(rte_thread_t* thread);
// CPU load of all audited threads in percent; 0 on the first call after a thread started or ended.
double rte_cpu_usage(void);

// Internal accessors of a thread record.
pthread_t rte_thread_native_handle(rte_thread_t* thread);
int64_t rte_thread_record_id(rte_thread_t* thread);

}  // extern "C"
