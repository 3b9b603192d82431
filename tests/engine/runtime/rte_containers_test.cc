/*
 * Drives the C containers and value types through their public functions and checks ordering,
 * ownership and results at the bounds. The tree tests also read node fields directly, since Keys
 * walks the successor links while BlackHeight descends from the root to check colours. Each
 * container lives on the stack, is set up by its init call and is cleared at the end if it still
 * holds nodes. The shared pointer test counts destructions in a global, which it resets before
 * use.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/runtime/rte_list.h"
#include "engine/runtime/rte_rbtree.h"
#include "engine/runtime/rte_sharedptr.h"
#include "engine/runtime/rte_values.h"

namespace {

std::vector<uintptr_t> Keys(const rte_rbtree_t* tree) {
  std::vector<uintptr_t> keys;
  for (rte_rbnode_t* n = rte_rbtree_first(tree); n != nullptr; n = rte_rbtree_next(n)) keys.push_back(n->key);
  return keys;
}

// Black height of a subtree, or -1 when a red-black rule is broken.
int BlackHeight(const rte_rbnode_t* n) {
  // An empty subtree counts as one black level, so a single black node gives 2 and a sound tree is
  // above 0.
  if (n == nullptr) return 1;
  // The lowest bit of parent_colour is the colour: 1 is black, 0 is red.
  bool black = (n->parent_colour & 1) != 0;
  if (!black && ((n->left && !(n->left->parent_colour & 1)) || (n->right && !(n->right->parent_colour & 1)))) return -1;
  int l = BlackHeight(n->left);
  int r = BlackHeight(n->right);
  // A failure on the right needs no test of its own: -1 there differs from a positive left height.
  if (l < 0 || l != r) return -1;
  return l + (black ? 1 : 0);
}

TEST(RteRbtreeTest, DefaultOrderDuplicatesAndInvariantsUnderChurn) {
  rte_rbtree_t tree;
  rte_rbtree_init(&tree, nullptr, nullptr);
  rte_rbtree_insert(&tree, 1, 10);
  rte_rbtree_insert(&tree, 3, 30);
  rte_rbtree_insert(&tree, 2, 20);
  EXPECT_EQ((std::vector<uintptr_t>{1, 2, 3}), Keys(&tree));
  EXPECT_EQ(-1, rte_rbtree_insert(&tree, 2, 99));
  EXPECT_EQ(20u, rte_rbnode_value(rte_rbtree_find(&tree, 2)));
  // 7919 shares no factor with 1000, so 300 consecutive k give 300 distinct keys, all from 10 to
  // 1009 and clear of 1, 2 and 3. For k = 100 the key is 900 + 10 = 910.
  for (uintptr_t k = 100; k < 400; ++k) ASSERT_EQ(0, rte_rbtree_insert(&tree, (k * 7919) % 1000 + 10, k));
  for (uintptr_t k = 100; k < 400; k += 2) ASSERT_EQ(0, rte_rbtree_erase(&tree, (k * 7919) % 1000 + 10));
  EXPECT_EQ(-1, rte_rbtree_erase(&tree, 5));
  // 3 first keys + 300 inserted - 150 erased = 153; the failed erase of 5 changes nothing.
  EXPECT_EQ(153u, rte_rbtree_size(&tree));
  EXPECT_GT(BlackHeight(tree.root), 0);
  std::vector<uintptr_t> keys = Keys(&tree);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(2u, rte_rbtree_prev(rte_rbtree_find(&tree, 3))->key);
  rte_rbtree_clear(&tree);
}

TEST(RteRbtreeTest, StringKeysAreClonedAndFreedByTheirOperations) {
  rte_rbtree_t tree;
  rte_rbtree_init(&tree, rte_rbop_get_known_op(0), nullptr);
  char key[] = "beta";
  rte_rbtree_insert(&tree, reinterpret_cast<uintptr_t>(key), 2);
  rte_rbtree_insert(&tree, reinterpret_cast<uintptr_t>("alpha"), 1);
  key[0] = 'z';  // the tree holds its own copy
  EXPECT_NE(nullptr, rte_rbtree_find(&tree, reinterpret_cast<uintptr_t>("beta")));
  EXPECT_STREQ("alpha", reinterpret_cast<const char*>(rte_rbtree_first(&tree)->key));
  EXPECT_EQ(nullptr, rte_rbop_get_known_op(3));
  rte_rbtree_clear(&tree);
}

TEST(RteListTest, ConcatPopAndRemovalWhileIterating) {
  rte_list_t a, b;
  rte_list_init(&a);
  rte_list_init(&b);
  EXPECT_EQ(nullptr, rte_list_pop_front(&a));
  rte_list_push_int32_back(&b, 1);
  rte_list_push_int32_back(&b, 2);
  EXPECT_EQ(2u, rte_list_concat(&a, &b));  // empty first list takes everything
  EXPECT_TRUE(rte_list_is_empty(&b));
  // The result is the number of nodes moved, not the size of the joined list: a has two nodes
  // here, yet the answer is 0.
  EXPECT_EQ(0u, rte_list_concat(&a, &b));
  rte_list_push_int32_front(&b, 0);
  rte_list_push_int32_back(&b, 3);
  // b holds 0, 3 and takes 1, 2 behind them, giving 0, 3, 1, 2.
  EXPECT_EQ(2u, rte_list_concat(&b, &a));
  std::vector<int32_t> seen;
  for (rte_list_iterator_t it = rte_list_begin(&b); !rte_list_iterator_is_end(it); it = rte_list_iterator_next(it)) {
    rte_listnode_t* node = rte_list_iterator_to_listnode(it);
    seen.push_back(rte_int32_listnode_get(node));
    // The current node goes away before the iterator advances, so the iterator must not need it to
    // find the next one. Removing 3 must still lead to 1.
    if (rte_int32_listnode_get(node) % 2 == 1) rte_list_remove_node(&b, node);
  }
  EXPECT_EQ((std::vector<int32_t>{0, 3, 1, 2}), seen);
  ASSERT_EQ(2u, rte_list_size(&b));
  EXPECT_EQ(0, rte_int32_listnode_get(rte_list_front(&b)));
  EXPECT_EQ(2, rte_int32_listnode_get(rte_list_back(&b)));
  EXPECT_NE(nullptr, rte_list_find_int32(&b, 2));
  rte_list_clear(&b);
}

int g_destroyed = 0;
void CountDestroy(void* p) {
  ++g_destroyed;
  delete static_cast<int*>(p);
}

TEST(RteSharedptrTest, WeakLockFailsAfterTheLastStrongReleaseAndDataIsDestroyedOnce) {
  g_destroyed = 0;
  rte_sharedptr_t* strong = rte_sharedptr_create_(new int(5), CountDestroy);
  rte_sharedptr_t* weak = rte_weakptr_create(strong);
  rte_list_t list;
  rte_list_init(&list);
  rte_list_push_sharedptr_back(&list, strong);  // the node holds one more reference
  // Returns the handle because the list node still holds a reference to it.
  EXPECT_EQ(strong, rte_sharedptr_dec_rc(strong));
  rte_sharedptr_t* locked = rte_weakptr_lock(weak);
  ASSERT_NE(nullptr, locked);
  EXPECT_EQ(5, *static_cast<int*>(rte_sharedptr_get_data(locked)));
  // Locking gave a handle of its own, whose only reference ends here, hence null; the list's
  // reference still keeps the data.
  EXPECT_EQ(nullptr, rte_sharedptr_dec_rc(locked));
  EXPECT_TRUE(rte_list_remove_sharedptr(&list, strong));
  EXPECT_EQ(1, g_destroyed);
  EXPECT_EQ(nullptr, rte_weakptr_lock(weak));
  EXPECT_EQ(nullptr, rte_sharedptr_dec_rc(weak));
  EXPECT_EQ(1, g_destroyed);
}

TEST(RteValuesTest, TupleArrayAndBufferBounds) {
  rte_tuple_t* tuple = rte_tuple_create(2);
  EXPECT_EQ(-1, rte_tuple_set(tuple, -1, 1, nullptr));
  EXPECT_EQ(-1, rte_tuple_set(tuple, 2, 1, nullptr));
  EXPECT_EQ(0, rte_tuple_set(tuple, 1, 7, nullptr));
  // An index out of range reads as 0, so the result alone does not tell it from a stored 0.
  EXPECT_EQ(0u, rte_tuple_get(tuple, -1));
  EXPECT_EQ(7u, rte_tuple_get(tuple, 1));
  rte_tuple_destroy(tuple);

  EXPECT_EQ(nullptr, rte_array_create(0, 3));
  rte_array_t* array = rte_array_create(sizeof(int), 3);
  int v = 9;
  EXPECT_EQ(0, rte_array_set(array, 2, &v));
  EXPECT_EQ(-1, rte_array_set(array, 3, &v));
  int out = 0;
  EXPECT_EQ(0, rte_array_get(array, 2, &out));
  EXPECT_EQ(9, out);
  EXPECT_EQ(nullptr, rte_array_at(array, 3));
  rte_array_destroy(array);

  char borrowed[] = "abc";
  rte_buf_t buf;
  rte_buf_init_with_buffer(&buf, borrowed, 3, 0);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(borrowed), buf.data);
  rte_buf_deinit(&buf);  // borrowed data is not freed
  // With the last argument 1 the buffer takes its own copy, which deinit then releases.
  rte_buf_init_with_buffer(&buf, borrowed, 3, 1);
  EXPECT_NE(reinterpret_cast<uint8_t*>(borrowed), buf.data);
  EXPECT_EQ(1u, buf.ownership);
  rte_buf_deinit(&buf);
  EXPECT_EQ(nullptr, buf.data);
}

}  // namespace
