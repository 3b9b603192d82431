/*
 * Defines plain structs that callers may embed by value, along with the functions that manage
 * them. Ownership is recorded in the data itself: a tuple slot carries its own destroy function,
 * and a buffer carries a mark that tells deinit whether to free the bytes. Stamps identify an
 * object behind an untyped pointer by the eight bytes at its start.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

// Tuples of owned values, fixed-element arrays, byte buffers and the type stamps of the C runtime's objects.
extern "C" {

// The values must stay distinct, since a stamp is all that tells one kind of object from another.
#define RTE_STAMP_LIST 0x5d6cc60b9833b104ULL
#define RTE_STAMP_LISTNODE 0xd7b10e642b105cULL
#define RTE_STAMP_SHAREDPTR_LISTNODE 0xc0adeef6b9a421ULL
#define RTE_STAMP_PTR_LISTNODE 0xebb1285007ca4a12ULL
#define RTE_STAMP_STR_LISTNODE 0x15d33b50c27a1b20ULL
#define RTE_STAMP_INT32_LISTNODE 0x2a576f8836859fb5ULL
#define RTE_STAMP_STRING 0x178445c0402e320dULL
#define RTE_STAMP_SHAREDPTR 0x7bb9769e3a5cba5fULL

void rte_signature_set(void* object, uint64_t stamp);
uint64_t rte_signature_get(void* object);
uint64_t rte_signature_get_const(const void* object);
uint64_t rte_signature_generate(void);

// Receives the slot's value converted back to a pointer, so a function that frees its argument
// fits directly.
typedef void (*rte_destroy_func_t)(void*);

typedef struct rte_tuple_slot_t {
  uintptr_t value;
  rte_destroy_func_t destroy;
} rte_tuple_slot_t;

// With a count of 0, slots is null.
typedef struct rte_tuple_t {
  size_t count;
  rte_tuple_slot_t* slots;
} rte_tuple_t;

rte_tuple_t* rte_tuple_create(size_t count);
int rte_tuple_init(rte_tuple_t* tuple, size_t count);
int rte_tuple_set(rte_tuple_t* tuple, int64_t i, uintptr_t value, rte_destroy_func_t destroy);
uintptr_t rte_tuple_get(const rte_tuple_t* tuple, int64_t i);
void rte_tuple_deinit(rte_tuple_t* tuple);
void rte_tuple_destroy(rte_tuple_t* tuple);

// Elements lie back to back: element i starts i * element_size bytes into the block.
typedef struct rte_array_t {
  size_t element_size;
  size_t count;
  uint8_t* elements;
} rte_array_t;

rte_array_t* rte_array_create(size_t element_size, size_t count);
int rte_array_init(rte_array_t* array, size_t element_size, size_t count);
void* rte_array_at(rte_array_t* array, size_t i);
int rte_array_set(rte_array_t* array, size_t i, const void* source);
int rte_array_get(rte_array_t* array, size_t i, void* destination);
void rte_array_deinit(rte_array_t* array);
void rte_array_destroy(rte_array_t* array);

// Ownership: 0 empty or borrowed, 1 copied, 2 allocated (handed over).
typedef struct rte_buf_t {
  uint8_t* data;
  size_t size;
  uint32_t ownership;
} rte_buf_t;

int rte_buf_init(rte_buf_t* buffer, size_t size);
// The mode uses the ownership numbers above and is stored unchecked.
int rte_buf_init_with_buffer(rte_buf_t* buffer, const void* data, size_t size, uint32_t mode);
rte_buf_t* rte_buf_create(size_t size);
rte_buf_t* rte_buf_create_with_buffer(const void* data, size_t size, uint32_t mode);
void rte_buf_deinit(rte_buf_t* buffer);
void rte_buf_destroy(rte_buf_t* buffer);

}  // extern "C"
