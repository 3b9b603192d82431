/*
 * Gives C callers an ordered map from word to word: rte_rbop_t says how keys and values are
 * compared, copied and freed, rte_rbtree_t holds the root with those rules, and find, first, last,
 * next and prev hand out nodes that stay owned by the tree.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

// A red-black tree map of machine words (integers, or pointers owned by the nodes).
extern "C" {

typedef int (*rte_rbop_compare_t)(uintptr_t a, uintptr_t b);
typedef uintptr_t (*rte_rbop_clone_t)(uintptr_t value);
typedef void (*rte_rbop_destroy_t)(uintptr_t value);

// A null entry means the default: integer comparison, storing the word as it is, or freeing
// nothing.
typedef struct rte_rbop_t {
  rte_rbop_compare_t compare;
  rte_rbop_clone_t clone;
  rte_rbop_destroy_t destroy;
} rte_rbop_t;

typedef struct rte_rbnode_t {
  uintptr_t key;
  uintptr_t value;
  // These three override the tree's functions for this node; null falls back to key_op and
  // value_op.
  rte_rbop_compare_t key_compare;
  rte_rbop_destroy_t key_destroy;
  rte_rbop_destroy_t value_destroy;
  uintptr_t parent_colour;  // parent pointer, colour in the lowest bit (1 = black)
  struct rte_rbnode_t* left;
  struct rte_rbnode_t* right;
} rte_rbnode_t;

typedef struct rte_rbtree_t {
  size_t size;
  rte_rbop_t key_op;
  rte_rbop_t value_op;
  rte_rbnode_t* root;
} rte_rbtree_t;

// 0 C strings, 1 copied rte_string_t, 2 rte_string_t handed over; null for other ids.
const rte_rbop_t* rte_rbop_get_known_op(int id);

void rte_rbtree_init(rte_rbtree_t* tree, const rte_rbop_t* key_op, const rte_rbop_t* value_op);
rte_rbtree_t* rte_rbtree_create(const rte_rbop_t* key_op, const rte_rbop_t* value_op);
void rte_rbtree_destroy(rte_rbtree_t* tree);
void rte_rbtree_clear(rte_rbtree_t* tree);
size_t rte_rbtree_size(const rte_rbtree_t* tree);
int rte_rbtree_insert(rte_rbtree_t* tree, uintptr_t key, uintptr_t value);
// After 0 the tree destroys key and value when the node goes; after -1 they stay with the caller.
int rte_rbtree_ptr_insert(rte_rbtree_t* tree, uintptr_t key, uintptr_t value, rte_rbop_compare_t compare,
                          rte_rbop_destroy_t key_destroy, rte_rbop_destroy_t value_destroy);
int rte_rbtree_erase(rte_rbtree_t* tree, uintptr_t key);
rte_rbnode_t* rte_rbtree_find(const rte_rbtree_t* tree, uintptr_t key);
rte_rbnode_t* rte_rbtree_first(const rte_rbtree_t* tree);
rte_rbnode_t* rte_rbtree_last(const rte_rbtree_t* tree);
rte_rbnode_t* rte_rbtree_next(const rte_rbnode_t* node);
rte_rbnode_t* rte_rbtree_prev(const rte_rbnode_t* node);
uintptr_t rte_rbnode_key(const rte_rbnode_t* node);
uintptr_t rte_rbnode_value(const rte_rbnode_t* node);

}  // extern "C"
