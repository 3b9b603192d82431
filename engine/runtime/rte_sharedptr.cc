/*
 * Counts references on two levels: a control block shared by all handles to one object, and a
 * handle_count inside each handle. The last strong release destroys the object, the last weak
 * count frees the control block, and the last handle_count frees the handle itself. Counts change
 * through atomic calls once a handle has been set up.
 */
#include "engine/runtime/rte_sharedptr.h"

#include <string.h>

#include "engine/runtime/rte_platform.h"

static rte_sharedptr_t* NewHandle(uint32_t kind, rte_sharedptr_control_t* control, void* data) {
  rte_sharedptr_t* handle = static_cast<rte_sharedptr_t*>(rte_malloc(sizeof(rte_sharedptr_t)));
  if (handle == nullptr) return nullptr;
  rte_signature_set(handle, RTE_STAMP_SHAREDPTR);
  handle->kind = kind;
  handle->control = control;
  handle->handle_count = 1;
  handle->data = data;
  return handle;
}

extern "C" {

rte_sharedptr_t* rte_sharedptr_create_(void* data, rte_destroy_func_t destroy) {
  // Both counts start at 1. The weak one belongs to the strong side and is given back after
  // destroy has run, so the control block outlives the destroy call even if the last weak handle
  // goes meanwhile.
  rte_sharedptr_control_t* control = static_cast<rte_sharedptr_control_t*>(rte_malloc(sizeof(rte_sharedptr_control_t)));
  if (control == nullptr) return nullptr;
  control->strong = 1;
  control->weak = 1;
  control->destroy = destroy;
  rte_sharedptr_t* handle = NewHandle(0, control, data);
  if (handle == nullptr) rte_free(control);
  return handle;
}

// Without a control block a release touches handle_count alone, and data is never destroyed from
// here.
rte_sharedptr_t* rte_sharedptr_create_without_counter(uint32_t kind, void* data) {
  return NewHandle(kind, nullptr, data);
}

int64_t rte_sharedptr_inc_rc(rte_sharedptr_t* handle) {
  if (handle == nullptr) return 0;
  rte_atomic_add_fetch(&handle->handle_count, 1);
  if (handle->control == nullptr) return 0;
  // The result is the new strong or weak count, not handle_count.
  return rte_atomic_add_fetch(handle->kind == 0 ? &handle->control->strong : &handle->control->weak, 1);
}

rte_sharedptr_t* rte_sharedptr_dec_rc(rte_sharedptr_t* handle) {
  if (handle == nullptr) return nullptr;
  rte_sharedptr_control_t* control = handle->control;
  if (control != nullptr) {
    if (handle->kind == 1) {
      if (rte_atomic_sub_fetch(&control->weak, 1) == 0) rte_free(control);
    } else if (rte_atomic_sub_fetch(&control->strong, 1) == 0) {
      if (control->destroy != nullptr) control->destroy(handle->data);
      handle->data = nullptr;
      if (rte_atomic_sub_fetch(&control->weak, 1) == 0) rte_free(control);
    }
  }
  // Comes last because the steps above still read the handle's kind and data.
  if (rte_atomic_sub_fetch(&handle->handle_count, 1) == 0) {
    rte_free(handle);
    return nullptr;
  }
  return handle;
}

void* rte_sharedptr_get_data(rte_sharedptr_t* handle) { return handle == nullptr ? nullptr : handle->data; }

rte_sharedptr_t* rte_weakptr_create(rte_sharedptr_t* strong) {
  if (strong == nullptr || strong->control == nullptr) return nullptr;
  rte_atomic_add_fetch(&strong->control->weak, 1);
  rte_sharedptr_t* weak = NewHandle(1, strong->control, strong->data);
  if (weak == nullptr) rte_atomic_sub_fetch(&strong->control->weak, 1);
  return weak;
}

rte_sharedptr_t* rte_weakptr_lock(rte_sharedptr_t* weak) {
  if (weak == nullptr || weak->control == nullptr) return nullptr;
  // Raising the count unconditionally could take it from 0 back to 1 after the object was
  // destroyed; a result of 0 means there is nothing left to lock.
  if (rte_atomic_conditional_increment(&weak->control->strong) == 0) return nullptr;
  return NewHandle(0, weak->control, weak->data);
}

}  // extern "C"
