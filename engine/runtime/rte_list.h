/*
 * Declares a list whose links live in a common rte_listnode_t header, so one set of list functions
 * can serve several payload kinds. A typed node embeds that header as its first member; callers
 * create or push a typed node, the list links it through the header, and typed getters and
 * converters lead from an rte_listnode_t pointer back to the payload. Cleanup travels with the
 * node as a callback, which lets one list hold nodes of different kinds. Iteration works on small
 * iterator values that are passed and returned by copy. The functions have C linkage.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/runtime/rte_sharedptr.h"
#include "engine/runtime/rte_string.h"

// A doubly linked list of typed nodes (pointer, shared pointer, string, int32).
extern "C" {

typedef struct rte_listnode_t rte_listnode_t;
// The callback receives the header pointer; a callback written for a typed node can cast it back,
// because the header is that node's first member.
typedef void (*rte_listnode_destroy_func_t)(rte_listnode_t*);

struct rte_listnode_t {
  uint64_t stamp;
  rte_listnode_t* next;
  rte_listnode_t* prev;
  rte_listnode_destroy_func_t destroy;
};

// The element count is stored beside the two ends, so code that links nodes by hand must keep
// size, front and back in step. The packer relies on this: it writes size first and then walks
// from front through next.
typedef struct rte_list_t {
  uint64_t stamp;
  size_t size;
  rte_listnode_t* front;
  rte_listnode_t* back;
} rte_list_t;

// header must stay the first member: a pointer to this struct and a pointer to its header are then
// the same address, which the casts between the two need.
typedef struct rte_ptr_listnode_t {
  rte_listnode_t header;
  uint64_t stamp;
  void* ptr;
  // Kept apart from header.destroy: this one takes the payload pointer, the header's takes the
  // node.
  rte_destroy_func_t ptr_destroy;
} rte_ptr_listnode_t;

typedef struct rte_sharedptr_listnode_t {
  rte_listnode_t header;
  uint64_t stamp;
  rte_sharedptr_t* ptr;
} rte_sharedptr_listnode_t;

// The string is held by value inside the node, so a pointer to str must not be used after the
// node's memory is released.
typedef struct rte_str_listnode_t {
  rte_listnode_t header;
  uint64_t stamp;
  rte_string_t str;
} rte_str_listnode_t;

typedef struct rte_int32_listnode_t {
  rte_listnode_t header;
  uint64_t stamp;
  int32_t value;
} rte_int32_listnode_t;

// Holds the neighbours as well as the current node, along with a running index.
typedef struct rte_list_iterator_t {
  rte_listnode_t* prev;
  rte_listnode_t* node;
  rte_listnode_t* next;
  size_t index;
} rte_list_iterator_t;

void rte_list_init(rte_list_t* list);
void rte_list_reset(rte_list_t* list);
void rte_list_clear(rte_list_t* list);
int rte_list_is_empty(const rte_list_t* list);
size_t rte_list_size(const rte_list_t* list);
rte_listnode_t* rte_list_front(const rte_list_t* list);
rte_listnode_t* rte_list_back(const rte_list_t* list);
void rte_list_push_front(rte_list_t* list, rte_listnode_t* node);
void rte_list_push_back(rte_list_t* list, rte_listnode_t* node);
rte_listnode_t* rte_list_pop_front(rte_list_t* list);
rte_listnode_t* rte_list_pop_back(rte_list_t* list);
size_t rte_list_remove_node_only(rte_list_t* list, rte_listnode_t* node);
size_t rte_list_remove_node(rte_list_t* list, rte_listnode_t* node);
void rte_list_swap(rte_list_t* a, rte_list_t* b);
size_t rte_list_concat(rte_list_t* first, rte_list_t* second);

void rte_list_push_ptr_back(rte_list_t* list, void* ptr, rte_destroy_func_t destroy);
void rte_list_push_ptr_front(rte_list_t* list, void* ptr, rte_destroy_func_t destroy);
void rte_list_push_sharedptr_back(rte_list_t* list, rte_sharedptr_t* ptr);
void rte_list_push_sharedptr_front(rte_list_t* list, rte_sharedptr_t* ptr);
void rte_list_push_str_back(rte_list_t* list, const char* text);
void rte_list_push_str_with_size_back(rte_list_t* list, const char* text, size_t length);
void rte_list_push_int32_back(rte_list_t* list, int32_t value);
void rte_list_push_int32_front(rte_list_t* list, int32_t value);

rte_listnode_t* rte_list_find_ptr(const rte_list_t* list, const void* ptr);
rte_listnode_t* rte_list_find_str(const rte_list_t* list, const char* text);
rte_listnode_t* rte_list_find_int32(const rte_list_t* list, int32_t value);
rte_listnode_t* rte_list_find_ptr_custom_(const rte_list_t* list, const void* arg, int (*predicate)(const void*, const void*));
rte_listnode_t* rte_list_find_sharedptr_custom_(const rte_list_t* list, const void* arg,
                                                int (*predicate)(const void*, const void*));
rte_listnode_t* rte_list_find_sharedptr_custom_3_(const rte_list_t* list, const void* a, const void* b,
                                                  int (*predicate)(const void*, const void*, const void*));
rte_listnode_t* rte_list_find_sharedptr_custom_4_(const rte_list_t* list, const void* a, const void* b, const void* c,
                                                  int (*predicate)(const void*, const void*, const void*, const void*));
size_t rte_list_find_ptr_cnt_custom_(const rte_list_t* list, const void* arg, int (*predicate)(const void*, const void*));
size_t rte_list_cnt_custom_(const rte_list_t* list, int (*predicate)(const void*));
int rte_list_remove_ptr(rte_list_t* list, const void* ptr);
int rte_list_remove_sharedptr(rte_list_t* list, const rte_sharedptr_t* ptr);
int rte_list_remove_sharedptr_from_ptr(rte_list_t* list, const void* data);

rte_list_iterator_t rte_list_begin(const rte_list_t* list);
// Takes the iterator by value, so the caller's copy doesn't move; the returned iterator has to be
// assigned back to advance a loop.
rte_list_iterator_t rte_list_iterator_next(rte_list_iterator_t it);
int rte_list_iterator_is_end(rte_list_iterator_t it);
rte_listnode_t* rte_list_iterator_to_listnode(rte_list_iterator_t it);

void rte_listnode_init(rte_listnode_t* node, rte_listnode_destroy_func_t destroy);
void rte_listnode_destroy(rte_listnode_t* node);
rte_listnode_t* rte_ptr_listnode_create(void* ptr, rte_destroy_func_t destroy);
void* rte_ptr_listnode_get(rte_listnode_t* node);
rte_listnode_t* rte_sharedptr_listnode_create(rte_sharedptr_t* ptr);
rte_sharedptr_t* rte_sharedptr_listnode_get(rte_listnode_t* node);
void* rte_sharedptr_listnode_get_data(rte_listnode_t* node);
rte_listnode_t* rte_str_listnode_create(const char* text);
rte_listnode_t* rte_str_listnode_create_with_size(const char* text, size_t length);
rte_string_t* rte_str_listnode_get(rte_listnode_t* node);
rte_listnode_t* rte_int32_listnode_create(int32_t value);
// Returns the number itself, and since any int32_t can be a payload, no result is set apart to
// signal an error.
int32_t rte_int32_listnode_get(rte_listnode_t* node);
rte_ptr_listnode_t* rte_listnode_to_ptr_listnode(rte_listnode_t* node);
rte_sharedptr_listnode_t* rte_listnode_to_sharedptr_listnode(rte_listnode_t* node);
rte_str_listnode_t* rte_listnode_to_str_listnode(rte_listnode_t* node);
rte_int32_listnode_t* rte_listnode_to_int32_listnode(rte_listnode_t* node);

}  // extern "C"
