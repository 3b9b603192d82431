/*
 * Implements the runtime's small value containers and the stamp that marks an object's type. The
 * containers share one pattern: init fills a struct supplied by the caller, create allocates the
 * struct, runs init and frees it again if init fails, deinit releases the contents and empties the
 * struct, and destroy does the same and frees the struct too. Init never looks at old contents, so
 * a container in use needs deinit first. Functions returning int give 0 on success and -1 on
 * failure.
 */
#include "engine/runtime/rte_values.h"

#include <stdlib.h>
#include <string.h>

#include "engine/runtime/rte_platform.h"

extern "C" {

// The object must have at least eight bytes, and its stamp field must come first. Using memcpy
// avoids alignment and aliasing trouble with an untyped pointer.
void rte_signature_set(void* object, uint64_t stamp) {
  if (object != nullptr) memcpy(object, &stamp, sizeof(stamp));
}

uint64_t rte_signature_get(void* object) { return rte_signature_get_const(object); }

// Returns 0 for a null object, which therefore matches none of the RTE_STAMP values.
uint64_t rte_signature_get_const(const void* object) {
  uint64_t stamp = 0;
  if (object != nullptr) memcpy(&stamp, object, sizeof(stamp));
  return stamp;
}

uint64_t rte_signature_generate(void) {
  uint64_t value = 0;
  rte_random(&value, sizeof(value));
  return value;
}

rte_tuple_t* rte_tuple_create(size_t count) {
  rte_tuple_t* tuple = static_cast<rte_tuple_t*>(rte_malloc(sizeof(rte_tuple_t)));
  if (tuple != nullptr && rte_tuple_init(tuple, count) != 0) {
    rte_free(tuple);
    return nullptr;
  }
  return tuple;
}

// The fields are reset before anything can fail, so deinit is harmless after a -1. A count of 0 is
// valid and allocates nothing.
int rte_tuple_init(rte_tuple_t* tuple, size_t count) {
  if (tuple == nullptr) return -1;
  tuple->count = 0;
  tuple->slots = nullptr;
  if (count == 0) return 0;
  // Zeroed slots have a null destroy function, so deinit skips those never set; calloc also fails
  // if count times the slot size overflows.
  tuple->slots = static_cast<rte_tuple_slot_t*>(calloc(count, sizeof(rte_tuple_slot_t)));
  if (tuple->slots == nullptr) return -1;
  tuple->count = count;
  return 0;
}

// With a destroy function the tuple takes over the value and releases it in deinit. On -1 nothing
// is stored and the caller still owns it.
int rte_tuple_set(rte_tuple_t* tuple, int64_t i, uintptr_t value, rte_destroy_func_t destroy) {
  if (tuple == nullptr || i < 0 || static_cast<size_t>(i) >= tuple->count) return -1;
  tuple->slots[i].value = value;
  tuple->slots[i].destroy = destroy;
  return 0;
}

// A result of 0 is ambiguous: it stands for a bad index, a null tuple or a stored 0.
uintptr_t rte_tuple_get(const rte_tuple_t* tuple, int64_t i) {
  if (tuple == nullptr || i < 0 || static_cast<size_t>(i) >= tuple->count) return 0;
  return tuple->slots[i].value;
}

// Values are destroyed from index 0 upwards. The count is 0 afterwards, so a second call destroys
// nothing.
void rte_tuple_deinit(rte_tuple_t* tuple) {
  if (tuple == nullptr) return;
  for (size_t i = 0; i < tuple->count; ++i) {
    if (tuple->slots[i].destroy != nullptr) tuple->slots[i].destroy(reinterpret_cast<void*>(tuple->slots[i].value));
  }
  rte_free(tuple->slots);
  tuple->slots = nullptr;
  tuple->count = 0;
}

void rte_tuple_destroy(rte_tuple_t* tuple) {
  rte_tuple_deinit(tuple);
  rte_free(tuple);
}

rte_array_t* rte_array_create(size_t element_size, size_t count) {
  rte_array_t* array = static_cast<rte_array_t*>(rte_malloc(sizeof(rte_array_t)));
  if (array != nullptr && rte_array_init(array, element_size, count) != 0) {
    rte_free(array);
    return nullptr;
  }
  return array;
}

// Unlike a tuple, an array of zero elements or zero-sized elements is refused, so rte_array_create
// returns null for it.
int rte_array_init(rte_array_t* array, size_t element_size, size_t count) {
  if (array == nullptr) return -1;
  array->element_size = 0;
  array->count = 0;
  array->elements = nullptr;
  if (element_size == 0 || count == 0) return -1;
  array->elements = static_cast<uint8_t*>(calloc(count, element_size));
  if (array->elements == nullptr) return -1;
  array->element_size = element_size;
  array->count = count;
  return 0;
}

void* rte_array_at(rte_array_t* array, size_t i) {
  if (array == nullptr || i >= array->count) return nullptr;
  // With 12-byte elements, index 3 starts at byte 36. The product cannot overflow, because i is
  // below a count whose full size calloc accepted. The pointer is valid until deinit.
  return array->elements + i * array->element_size;
}

int rte_array_set(rte_array_t* array, size_t i, const void* source) {
  void* at = rte_array_at(array, i);
  if (at == nullptr || source == nullptr) return -1;
  // Copies element_size bytes whatever the source's type, so the source must hold at least that
  // many and must not overlap the element.
  memcpy(at, source, array->element_size);
  return 0;
}

int rte_array_get(rte_array_t* array, size_t i, void* destination) {
  void* at = rte_array_at(array, i);
  if (at == nullptr || destination == nullptr) return -1;
  // The destination needs room for element_size bytes; its size cannot be checked here.
  memcpy(destination, at, array->element_size);
  return 0;
}

void rte_array_deinit(rte_array_t* array) {
  if (array == nullptr) return;
  rte_free(array->elements);
  array->elements = nullptr;
  array->count = 0;
}

void rte_array_destroy(rte_array_t* array) {
  rte_array_deinit(array);
  rte_free(array);
}

// Size 0 succeeds with null data and nothing owned. Otherwise the bytes are not cleared here, so
// write them before reading.
int rte_buf_init(rte_buf_t* buffer, size_t size) {
  if (buffer == nullptr) return -1;
  buffer->data = nullptr;
  buffer->size = 0;
  buffer->ownership = 0;
  if (size == 0) return 0;
  buffer->data = static_cast<uint8_t*>(rte_malloc(size));
  if (buffer->data == nullptr) return -1;
  buffer->size = size;
  buffer->ownership = 2;
  return 0;
}

// Mode 1 copies the bytes; other modes keep the caller's pointer. Under mode 2 deinit passes that
// pointer to rte_free, so it must come from the matching allocator; under mode 0 the data must
// outlive the buffer. With null data or size 0 the buffer stays empty and takes over nothing, even
// in mode 2.
int rte_buf_init_with_buffer(rte_buf_t* buffer, const void* data, size_t size, uint32_t mode) {
  if (buffer == nullptr) return -1;
  buffer->data = nullptr;
  buffer->size = 0;
  buffer->ownership = 0;
  if (data == nullptr || size == 0) return 0;
  if (mode == 1) {
    buffer->data = static_cast<uint8_t*>(rte_malloc(size));
    if (buffer->data == nullptr) return -1;
    memcpy(buffer->data, data, size);
  } else {
    buffer->data = static_cast<uint8_t*>(const_cast<void*>(data));
  }
  buffer->size = size;
  buffer->ownership = mode;
  return 0;
}

rte_buf_t* rte_buf_create(size_t size) {
  rte_buf_t* buffer = static_cast<rte_buf_t*>(rte_malloc(sizeof(rte_buf_t)));
  if (buffer != nullptr && rte_buf_init(buffer, size) != 0) {
    rte_free(buffer);
    return nullptr;
  }
  return buffer;
}

rte_buf_t* rte_buf_create_with_buffer(const void* data, size_t size, uint32_t mode) {
  rte_buf_t* buffer = static_cast<rte_buf_t*>(rte_malloc(sizeof(rte_buf_t)));
  if (buffer != nullptr && rte_buf_init_with_buffer(buffer, data, size, mode) != 0) {
    rte_free(buffer);
    return nullptr;
  }
  return buffer;
}

// Only this struct is reset. A by-value copy of an owning buffer keeps the freed pointer and must
// not be used or released.
void rte_buf_deinit(rte_buf_t* buffer) {
  if (buffer == nullptr) return;
  if (buffer->ownership == 1 || buffer->ownership == 2) rte_free(buffer->data);
  buffer->data = nullptr;
  buffer->size = 0;
  buffer->ownership = 0;
}

void rte_buf_destroy(rte_buf_t* buffer) {
  rte_buf_deinit(buffer);
  rte_free(buffer);
}

}  // extern "C"
