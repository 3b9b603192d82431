/*
 * Keeps a doubly linked list of nodes that carry a plain pointer, a counted shared pointer, a
 * string or a 32-bit integer. A create function allocates the typed node, stamps its type and
 * returns its header; pushing links that header, and the list then owns the node. Searches by
 * value use the stamp to tell node types apart in a mixed list. Removing or clearing lets a node's
 * destroy function release the payload, then frees the node. Nothing here locks, so threads
 * sharing a list must serialise their calls.
 */
#include "engine/runtime/rte_list.h"

#include <string.h>

#include "engine/runtime/rte_platform.h"

namespace {

// Releases the payload only, and only if the creator gave a destroy function; rte_listnode_destroy
// frees the node.
void DestroyPtrNode(rte_listnode_t* node) {
  rte_ptr_listnode_t* typed = rte_listnode_to_ptr_listnode(node);
  if (typed->ptr_destroy != nullptr) typed->ptr_destroy(typed->ptr);
}

void DestroySharedptrNode(rte_listnode_t* node) { rte_sharedptr_dec_rc(rte_listnode_to_sharedptr_listnode(node)->ptr); }

void DestroyStrNode(rte_listnode_t* node) { rte_string_deinit(&rte_listnode_to_str_listnode(node)->str); }

// Builds a typed node, zeroed so that no field is left undefined before the caller fills it. Null
// when memory is short; the push functions ignore a null node, so the list stays as it was.
template <typename Node>
Node* NewNode(uint64_t stamp, rte_listnode_destroy_func_t destroy) {
  Node* node = static_cast<Node*>(rte_malloc(sizeof(Node)));
  if (node == nullptr) return nullptr;
  memset(node, 0, sizeof(Node));
  rte_listnode_init(&node->header, destroy);
  node->stamp = stamp;
  return node;
}

// Reads the stamp of a node of whatever type through the pointer node's layout, so the stamp must
// sit at the same offset in every typed node.
bool HasStamp(const rte_listnode_t* node, uint64_t stamp) {
  return reinterpret_cast<const rte_ptr_listnode_t*>(node)->stamp == stamp;
}

// The walk reads node->next after pred returns, so pred must not free the node. A pred that keeps
// returning false visits the whole list, which the counting functions use.
template <typename Pred>
rte_listnode_t* FindNode(const rte_list_t* list, Pred pred) {
  if (list == nullptr) return nullptr;
  for (rte_listnode_t* node = list->front; node != nullptr; node = node->next) {
    if (pred(node)) return node;
  }
  return nullptr;
}

}  // namespace

extern "C" {

void rte_list_init(rte_list_t* list) {
  if (list == nullptr) return;
  rte_signature_set(list, RTE_STAMP_LIST);
  rte_list_reset(list);
}

// Forgets the nodes without destroying them; for a list whose nodes have been moved or taken over.
void rte_list_reset(rte_list_t* list) {
  if (list == nullptr) return;
  list->size = 0;
  list->front = list->back = nullptr;
}

void rte_list_clear(rte_list_t* list) {
  if (list == nullptr) return;
  rte_listnode_t* node = list->front;
  // Emptied before the nodes are destroyed, so a destroy function that looks at the list sees no
  // dying nodes.
  rte_list_reset(list);
  while (node != nullptr) {
    rte_listnode_t* next = node->next;
    rte_listnode_destroy(node);
    node = next;
  }
}

int rte_list_is_empty(const rte_list_t* list) { return list == nullptr || list->size == 0; }
size_t rte_list_size(const rte_list_t* list) { return list == nullptr ? 0 : list->size; }
rte_listnode_t* rte_list_front(const rte_list_t* list) { return list == nullptr ? nullptr : list->front; }
rte_listnode_t* rte_list_back(const rte_list_t* list) { return list == nullptr ? nullptr : list->back; }

// Takes over a node that is in no list: its old links are overwritten. In an empty list it becomes
// both front and back.
void rte_list_push_front(rte_list_t* list, rte_listnode_t* node) {
  if (list == nullptr || node == nullptr) return;
  node->prev = nullptr;
  node->next = list->front;
  if (list->front != nullptr) list->front->prev = node;
  list->front = node;
  if (list->back == nullptr) list->back = node;
  ++list->size;
}

void rte_list_push_back(rte_list_t* list, rte_listnode_t* node) {
  if (list == nullptr || node == nullptr) return;
  node->next = nullptr;
  node->prev = list->back;
  if (list->back != nullptr) list->back->next = node;
  list->back = node;
  if (list->front == nullptr) list->front = node;
  ++list->size;
}

// Passes the node to the caller, who must destroy it or push it again; null when the list is
// empty.
rte_listnode_t* rte_list_pop_front(rte_list_t* list) {
  rte_listnode_t* node = rte_list_front(list);
  if (node != nullptr) rte_list_remove_node_only(list, node);
  return node;
}

rte_listnode_t* rte_list_pop_back(rte_list_t* list) {
  rte_listnode_t* node = rte_list_back(list);
  if (node != nullptr) rte_list_remove_node_only(list, node);
  return node;
}

// Unlinks without destroying and returns the size left. The node must be in this list, which is
// not checked: a missing neighbour means the node is an end, so front or back is moved instead.
size_t rte_list_remove_node_only(rte_list_t* list, rte_listnode_t* node) {
  if (list == nullptr || node == nullptr) return rte_list_size(list);
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    list->front = node->next;
  }
  if (node->next != nullptr) {
    node->next->prev = node->prev;
  } else {
    list->back = node->prev;
  }
  node->next = node->prev = nullptr;
  return --list->size;
}

// Destroys the node even when list is null.
size_t rte_list_remove_node(rte_list_t* list, rte_listnode_t* node) {
  size_t size = rte_list_remove_node_only(list, node);
  rte_listnode_destroy(node);
  return size;
}

void rte_list_swap(rte_list_t* a, rte_list_t* b) {
  if (a == nullptr || b == nullptr) return;
  rte_list_t t = *a;
  *a = *b;
  *b = t;
}

// Moves the nodes of second behind those of first without copying: 2 and 3 nodes give 5 and 0, and
// the result is 3.
size_t rte_list_concat(rte_list_t* first, rte_list_t* second) {
  if (first == nullptr || second == nullptr || second->size == 0) return 0;
  size_t moved = second->size;
  if (first->size == 0) {
    rte_list_swap(first, second);
    return moved;
  }
  first->back->next = second->front;
  second->front->prev = first->back;
  first->back = second->back;
  first->size += moved;
  rte_list_reset(second);
  return moved;
}

void rte_list_push_ptr_back(rte_list_t* list, void* ptr, rte_destroy_func_t destroy) {
  rte_list_push_back(list, rte_ptr_listnode_create(ptr, destroy));
}

void rte_list_push_ptr_front(rte_list_t* list, void* ptr, rte_destroy_func_t destroy) {
  rte_list_push_front(list, rte_ptr_listnode_create(ptr, destroy));
}

void rte_list_push_sharedptr_back(rte_list_t* list, rte_sharedptr_t* ptr) {
  // The list is tested first, so no node is created that nothing would own.
  if (list != nullptr) rte_list_push_back(list, rte_sharedptr_listnode_create(ptr));
}

void rte_list_push_sharedptr_front(rte_list_t* list, rte_sharedptr_t* ptr) {
  if (list != nullptr) rte_list_push_front(list, rte_sharedptr_listnode_create(ptr));
}

void rte_list_push_str_back(rte_list_t* list, const char* text) {
  if (list != nullptr) rte_list_push_back(list, rte_str_listnode_create(text));
}

void rte_list_push_str_with_size_back(rte_list_t* list, const char* text, size_t length) {
  if (list != nullptr) rte_list_push_back(list, rte_str_listnode_create_with_size(text, length));
}

void rte_list_push_int32_back(rte_list_t* list, int32_t value) {
  if (list != nullptr) rte_list_push_back(list, rte_int32_listnode_create(value));
}

void rte_list_push_int32_front(rte_list_t* list, int32_t value) {
  if (list != nullptr) rte_list_push_front(list, rte_int32_listnode_create(value));
}

// Finds the first pointer node holding ptr; the stamp is tested first because the payload of
// another node type would be misread.
rte_listnode_t* rte_list_find_ptr(const rte_list_t* list, const void* ptr) {
  return FindNode(list, [ptr](rte_listnode_t* n) {
    return HasStamp(n, RTE_STAMP_PTR_LISTNODE) && rte_ptr_listnode_get(n) == ptr;
  });
}

rte_listnode_t* rte_list_find_str(const rte_list_t* list, const char* text) {
  return FindNode(list, [text](rte_listnode_t* n) {
    return HasStamp(n, RTE_STAMP_STR_LISTNODE) && rte_string_is_equal_c_str(rte_str_listnode_get(n), text);
  });
}

rte_listnode_t* rte_list_find_int32(const rte_list_t* list, int32_t value) {
  return FindNode(list, [value](rte_listnode_t* n) {
    return HasStamp(n, RTE_STAMP_INT32_LISTNODE) && rte_int32_listnode_get(n) == value;
  });
}

// No stamp is tested, so every node the walk reaches must be a pointer node; the predicate gets
// its payload and then arg.
rte_listnode_t* rte_list_find_ptr_custom_(const rte_list_t* list, const void* arg,
                                          int (*predicate)(const void*, const void*)) {
  if (predicate == nullptr) return nullptr;
  return FindNode(list, [&](rte_listnode_t* n) { return predicate(rte_ptr_listnode_get(n), arg) != 0; });
}

// The predicate gets the data behind the shared pointer, not the shared pointer itself. The nodes
// reached must be shared pointer nodes.
rte_listnode_t* rte_list_find_sharedptr_custom_(const rte_list_t* list, const void* arg,
                                                int (*predicate)(const void*, const void*)) {
  if (predicate == nullptr) return nullptr;
  return FindNode(list, [&](rte_listnode_t* n) { return predicate(rte_sharedptr_listnode_get_data(n), arg) != 0; });
}

rte_listnode_t* rte_list_find_sharedptr_custom_3_(const rte_list_t* list, const void* a, const void* b,
                                                  int (*predicate)(const void*, const void*, const void*)) {
  if (predicate == nullptr) return nullptr;
  return FindNode(list, [&](rte_listnode_t* n) { return predicate(rte_sharedptr_listnode_get_data(n), a, b) != 0; });
}

rte_listnode_t* rte_list_find_sharedptr_custom_4_(const rte_list_t* list, const void* a, const void* b, const void* c,
                                                  int (*predicate)(const void*, const void*, const void*,
                                                                   const void*)) {
  if (predicate == nullptr) return nullptr;
  return FindNode(list,
                  [&](rte_listnode_t* n) { return predicate(rte_sharedptr_listnode_get_data(n), a, b, c) != 0; });
}

size_t rte_list_find_ptr_cnt_custom_(const rte_list_t* list, const void* arg,
                                     int (*predicate)(const void*, const void*)) {
  size_t count = 0;
  if (predicate == nullptr) return 0;
  // The lambda returns false to keep the walk going to the end. Predicate results 5, 0 and 1 count
  // as 2.
  FindNode(list, [&](rte_listnode_t* n) {
    count += predicate(rte_ptr_listnode_get(n), arg) != 0;
    return false;
  });
  return count;
}

size_t rte_list_cnt_custom_(const rte_list_t* list, int (*predicate)(const void*)) {
  size_t count = 0;
  if (predicate == nullptr) return 0;
  FindNode(list, [&](rte_listnode_t* n) {
    count += predicate(rte_ptr_listnode_get(n)) != 0;
    return false;
  });
  return count;
}

// Removes the first match only, running its destroy function on ptr if it has one; a pointer
// pushed twice needs two calls.
int rte_list_remove_ptr(rte_list_t* list, const void* ptr) {
  rte_listnode_t* node = rte_list_find_ptr(list, ptr);
  if (node == nullptr) return 0;
  rte_list_remove_node(list, node);
  return 1;
}

// Matches the shared pointer itself and drops the count the node held.
int rte_list_remove_sharedptr(rte_list_t* list, const rte_sharedptr_t* ptr) {
  rte_listnode_t* node = FindNode(list, [ptr](rte_listnode_t* n) {
    return HasStamp(n, RTE_STAMP_SHAREDPTR_LISTNODE) && rte_sharedptr_listnode_get(n) == ptr;
  });
  if (node == nullptr) return 0;
  rte_list_remove_node(list, node);
  return 1;
}

// Matches by the data the shared pointer leads to, for callers that hold only that.
int rte_list_remove_sharedptr_from_ptr(rte_list_t* list, const void* data) {
  rte_listnode_t* node = FindNode(list, [data](rte_listnode_t* n) {
    return HasStamp(n, RTE_STAMP_SHAREDPTR_LISTNODE) && rte_sharedptr_listnode_get_data(n) == data;
  });
  if (node == nullptr) return 0;
  rte_list_remove_node(list, node);
  return 1;
}

// The iterator already holds the following node, so the current one may be removed during a walk,
// but the following one may not.
rte_list_iterator_t rte_list_begin(const rte_list_t* list) {
  rte_listnode_t* front = rte_list_front(list);
  return rte_list_iterator_t{nullptr, front, front == nullptr ? nullptr : front->next, 0};
}

// For nodes A and B the steps are (A, next B, index 0), (B, next null, index 1), then a null node
// with index 2, which is the end.
rte_list_iterator_t rte_list_iterator_next(rte_list_iterator_t it) {
  rte_listnode_t* next = it.next;
  return rte_list_iterator_t{it.node, next, next == nullptr ? nullptr : next->next, it.index + 1};
}

int rte_list_iterator_is_end(rte_list_iterator_t it) { return it.node == nullptr; }
rte_listnode_t* rte_list_iterator_to_listnode(rte_list_iterator_t it) { return it.node; }

void rte_listnode_init(rte_listnode_t* node, rte_listnode_destroy_func_t destroy) {
  if (node == nullptr) return;
  rte_signature_set(node, RTE_STAMP_LISTNODE);
  node->next = node->prev = nullptr;
  node->destroy = destroy;
}

// The node must be unlinked already. Its destroy function handles the payload only, since the
// node's memory is freed here, through the header's address.
void rte_listnode_destroy(rte_listnode_t* node) {
  if (node == nullptr) return;
  if (node->destroy != nullptr) node->destroy(node);
  rte_free(node);
}

rte_listnode_t* rte_ptr_listnode_create(void* ptr, rte_destroy_func_t destroy) {
  rte_ptr_listnode_t* node = NewNode<rte_ptr_listnode_t>(RTE_STAMP_PTR_LISTNODE, DestroyPtrNode);
  if (node == nullptr) return nullptr;
  node->ptr = ptr;
  node->ptr_destroy = destroy;
  return &node->header;
}

void* rte_ptr_listnode_get(rte_listnode_t* node) {
  return node == nullptr ? nullptr : rte_listnode_to_ptr_listnode(node)->ptr;
}

rte_listnode_t* rte_sharedptr_listnode_create(rte_sharedptr_t* ptr) {
  rte_sharedptr_listnode_t* node = NewNode<rte_sharedptr_listnode_t>(RTE_STAMP_SHAREDPTR_LISTNODE, DestroySharedptrNode);
  if (node == nullptr) return nullptr;
  // Counted only once the node exists, so a failed allocation leaves the count unchanged.
  rte_sharedptr_inc_rc(ptr);
  node->ptr = ptr;
  return &node->header;
}

rte_sharedptr_t* rte_sharedptr_listnode_get(rte_listnode_t* node) {
  return node == nullptr ? nullptr : rte_listnode_to_sharedptr_listnode(node)->ptr;
}

void* rte_sharedptr_listnode_get_data(rte_listnode_t* node) {
  return rte_sharedptr_get_data(rte_sharedptr_listnode_get(node));
}

rte_listnode_t* rte_str_listnode_create(const char* text) {
  return rte_str_listnode_create_with_size(text, text == nullptr ? 0 : strlen(text));
}

rte_listnode_t* rte_str_listnode_create_with_size(const char* text, size_t length) {
  rte_str_listnode_t* node = NewNode<rte_str_listnode_t>(RTE_STAMP_STR_LISTNODE, DestroyStrNode);
  if (node == nullptr) return nullptr;
  rte_string_init(&node->str);
  // The precision bounds the read, so text needs no terminating zero: "abcdef" with length 3
  // stores "abc". A zero byte earlier in text ends the copy.
  if (text != nullptr && length > 0) rte_string_concat(&node->str, "%.*s", static_cast<int>(length), text);
  return &node->header;
}

rte_string_t* rte_str_listnode_get(rte_listnode_t* node) {
  return node == nullptr ? nullptr : &rte_listnode_to_str_listnode(node)->str;
}

// No destroy function, as the value owns nothing.
rte_listnode_t* rte_int32_listnode_create(int32_t value) {
  rte_int32_listnode_t* node = NewNode<rte_int32_listnode_t>(RTE_STAMP_INT32_LISTNODE, nullptr);
  if (node == nullptr) return nullptr;
  node->value = value;
  return &node->header;
}

int32_t rte_int32_listnode_get(rte_listnode_t* node) {
  return node == nullptr ? 0 : rte_listnode_to_int32_listnode(node)->value;
}

// This cast and the ones below are unchecked and rely on the header being the first member of each
// typed node; the caller must know the type.
rte_ptr_listnode_t* rte_listnode_to_ptr_listnode(rte_listnode_t* node) {
  return reinterpret_cast<rte_ptr_listnode_t*>(node);
}
rte_sharedptr_listnode_t* rte_listnode_to_sharedptr_listnode(rte_listnode_t* node) {
  return reinterpret_cast<rte_sharedptr_listnode_t*>(node);
}
rte_str_listnode_t* rte_listnode_to_str_listnode(rte_listnode_t* node) {
  return reinterpret_cast<rte_str_listnode_t*>(node);
}
rte_int32_listnode_t* rte_listnode_to_int32_listnode(rte_listnode_t* node) {
  return reinterpret_cast<rte_int32_listnode_t*>(node);
}

}  // extern "C"
