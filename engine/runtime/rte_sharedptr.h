#pragma once

#include <stdint.h>

#include "engine/runtime/rte_values.h"

// Reference-counted shared pointers with weak pointers; counts are atomic.
extern "C" {

typedef struct rte_sharedptr_control_t {
  volatile int64_t strong;
  volatile int64_t weak;  // all strong references together count as one
  rte_destroy_func_t destroy;
} rte_sharedptr_control_t;

typedef struct rte_sharedptr_t {
  uint64_t stamp;
  uint32_t kind;  // 0 strong, 1 weak
  rte_sharedptr_control_t* control;
  volatile int64_t handle_count;
  void* data;
} rte_sharedptr_t;

rte_sharedptr_t* rte_sharedptr_create_(void* data, rte_destroy_func_t destroy);
rte_sharedptr_t* rte_sharedptr_create_without_counter(uint32_t kind, void* data);
int64_t rte_sharedptr_inc_rc(rte_sharedptr_t* handle);
// Releases one reference; returns the handle, or null once it was freed.
rte_sharedptr_t* rte_sharedptr_dec_rc(rte_sharedptr_t* handle);
void* rte_sharedptr_get_data(rte_sharedptr_t* handle);
rte_sharedptr_t* rte_weakptr_create(rte_sharedptr_t* strong);
// A new strong handle while the object lives, else null.
rte_sharedptr_t* rte_weakptr_lock(rte_sharedptr_t* weak);

}  // extern "C"
