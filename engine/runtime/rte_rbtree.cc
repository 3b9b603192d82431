/*
 * Keeps an ordered map in a red-black tree of separately allocated nodes. An insert walks from the
 * root to a free link, hangs a red node there and lets FixInsert repair the colours upwards. An
 * erase unlinks the node, lets FixErase make up for a lost black node and frees the record last.
 * Both repairs use the two rotations, which change links but not key order. Keys and values are
 * plain words; clone and destroy functions from the tree or the node settle who owns what they
 * point to.
 */
#include "engine/runtime/rte_rbtree.h"

#include <string.h>

#include "engine/runtime/rte_platform.h"
#include "engine/runtime/rte_string.h"

namespace {

// Nodes are aligned to more than one byte, so the lowest bit of a parent address is free to hold
// the colour.
const uintptr_t kBlack = 1;

rte_rbnode_t* Parent(const rte_rbnode_t* n) { return reinterpret_cast<rte_rbnode_t*>(n->parent_colour & ~kBlack); }
bool IsBlack(const rte_rbnode_t* n) { return n == nullptr || (n->parent_colour & kBlack) != 0; }
bool IsRed(const rte_rbnode_t* n) { return !IsBlack(n); }
void SetParent(rte_rbnode_t* n, rte_rbnode_t* p) {
  n->parent_colour = reinterpret_cast<uintptr_t>(p) | (n->parent_colour & kBlack);
}
void SetBlack(rte_rbnode_t* n) {
  if (n != nullptr) n->parent_colour |= kBlack;
}
void SetRed(rte_rbnode_t* n) { n->parent_colour &= ~kBlack; }
void CopyColour(rte_rbnode_t* to, const rte_rbnode_t* from) {
  to->parent_colour = (to->parent_colour & ~kBlack) | (from->parent_colour & kBlack);
}

// Below zero means go left, zero means found. The node's own comparator wins over the tree's; with
// neither, the low 32 bits are subtracted, so key 3 against node key 5 gives -2 and goes left.
int Compare(const rte_rbtree_t* tree, const rte_rbnode_t* node, uintptr_t key) {
  if (node->key_compare != nullptr) return node->key_compare(key, node->key);
  if (tree->key_op.compare != nullptr) return tree->key_op.compare(key, node->key);
  return static_cast<int32_t>(static_cast<uint32_t>(key) - static_cast<uint32_t>(node->key));
}

void ReplaceChild(rte_rbtree_t* tree, rte_rbnode_t* parent, rte_rbnode_t* old_child, rte_rbnode_t* new_child) {
  if (parent == nullptr) {
    tree->root = new_child;
  } else if (parent->left == old_child) {
    parent->left = new_child;
  } else {
    parent->right = new_child;
  }
}

// Lifts x's right child y into x's place. y's old left subtree holds keys between x and y, so it
// becomes x's right subtree and the order stays. x->right must not be null.
void RotateLeft(rte_rbtree_t* tree, rte_rbnode_t* x) {
  rte_rbnode_t* y = x->right;
  x->right = y->left;
  if (y->left != nullptr) SetParent(y->left, x);
  rte_rbnode_t* p = Parent(x);
  SetParent(y, p);
  ReplaceChild(tree, p, x, y);
  y->left = x;
  SetParent(x, y);
}

void RotateRight(rte_rbtree_t* tree, rte_rbnode_t* x) {
  rte_rbnode_t* y = x->left;
  x->left = y->right;
  if (y->right != nullptr) SetParent(y->right, x);
  rte_rbnode_t* p = Parent(x);
  SetParent(y, p);
  ReplaceChild(tree, p, x, y);
  y->right = x;
  SetParent(x, y);
}

// Repairs a red z under a red parent. A red uncle means recolouring and moving up two levels; a
// black one ends the loop after at most two rotations. The root is kept black, so a red parent is
// not the root and g exists.
void FixInsert(rte_rbtree_t* tree, rte_rbnode_t* z) {
  while (IsRed(Parent(z))) {
    rte_rbnode_t* p = Parent(z);
    rte_rbnode_t* g = Parent(p);
    if (p == g->left) {
      rte_rbnode_t* u = g->right;
      if (IsRed(u)) {
        SetBlack(p);
        SetBlack(u);
        SetRed(g);
        z = g;
        continue;
      }
      // z is the inner child; rotating at p turns this into the outer case, which one rotation at
      // g settles.
      if (z == p->right) {
        RotateLeft(tree, p);
        z = p;
        p = Parent(z);
      }
      SetBlack(p);
      SetRed(g);
      RotateRight(tree, g);
    } else {
      rte_rbnode_t* u = g->left;
      if (IsRed(u)) {
        SetBlack(p);
        SetBlack(u);
        SetRed(g);
        z = g;
        continue;
      }
      if (z == p->left) {
        RotateRight(tree, p);
        z = p;
        p = Parent(z);
      }
      SetBlack(p);
      SetRed(g);
      RotateLeft(tree, g);
    }
  }
  SetBlack(tree->root);
}

// Makes up for one black node missing on the paths through x. x may be null after a leaf was
// removed, so its parent is passed in. The sibling w is not null, because its side still has the
// extra black node.
void FixErase(rte_rbtree_t* tree, rte_rbnode_t* x, rte_rbnode_t* parent) {
  while (x != tree->root && IsBlack(x)) {
    if (x == parent->left) {
      rte_rbnode_t* w = parent->right;
      if (IsRed(w)) {
        SetBlack(w);
        SetRed(parent);
        RotateLeft(tree, parent);
        w = parent->right;
      }
      // Reddening w takes a black node from its side too, so both sides match and the shortage
      // moves up to parent.
      if (IsBlack(w->left) && IsBlack(w->right)) {
        SetRed(w);
        x = parent;
        parent = Parent(x);
      } else {
        // The final rotation needs a red far child of w; if just the near child is red, it is
        // rotated into w's place first.
        if (IsBlack(w->right)) {
          SetBlack(w->left);
          SetRed(w);
          RotateRight(tree, w);
          w = parent->right;
        }
        CopyColour(w, parent);
        SetBlack(parent);
        SetBlack(w->right);
        RotateLeft(tree, parent);
        x = tree->root;
        break;
      }
    } else {
      rte_rbnode_t* w = parent->left;
      if (IsRed(w)) {
        SetBlack(w);
        SetRed(parent);
        RotateRight(tree, parent);
        w = parent->left;
      }
      if (IsBlack(w->left) && IsBlack(w->right)) {
        SetRed(w);
        x = parent;
        parent = Parent(x);
      } else {
        if (IsBlack(w->left)) {
          SetBlack(w->right);
          SetRed(w);
          RotateLeft(tree, w);
          w = parent->left;
        }
        CopyColour(w, parent);
        SetBlack(parent);
        SetBlack(w->left);
        RotateRight(tree, parent);
        x = tree->root;
        break;
      }
    }
  }
  SetBlack(x);
}

// A destroy function in the node wins over the tree's; with neither, the key or value is left
// alone.
void FreeNode(rte_rbtree_t* tree, rte_rbnode_t* node) {
  rte_rbop_destroy_t key_destroy = node->key_destroy != nullptr ? node->key_destroy : tree->key_op.destroy;
  rte_rbop_destroy_t value_destroy = node->value_destroy != nullptr ? node->value_destroy : tree->value_op.destroy;
  if (key_destroy != nullptr) key_destroy(node->key);
  if (value_destroy != nullptr) value_destroy(node->value);
  rte_free(node);
}

// Recurses to the left and loops to the right, so the stack depth stays within the height of the
// tree.
void FreeSubtree(rte_rbtree_t* tree, rte_rbnode_t* node) {
  while (node != nullptr) {
    FreeSubtree(tree, node->left);
    rte_rbnode_t* right = node->right;
    FreeNode(tree, node);
    node = right;
  }
}

rte_rbnode_t* Leftmost(rte_rbnode_t* n) {
  while (n != nullptr && n->left != nullptr) n = n->left;
  return n;
}

rte_rbnode_t* Rightmost(rte_rbnode_t* n) {
  while (n != nullptr && n->right != nullptr) n = n->right;
  return n;
}

int CStringCompare(uintptr_t a, uintptr_t b) {
  return strcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b));
}
uintptr_t CStringClone(uintptr_t a) { return reinterpret_cast<uintptr_t>(rte_strdup(reinterpret_cast<const char*>(a))); }
void CStringDestroy(uintptr_t a) { rte_free(reinterpret_cast<void*>(a)); }
int StringCompare(uintptr_t a, uintptr_t b) {
  return strcmp(reinterpret_cast<const rte_string_t*>(a)->text, reinterpret_cast<const rte_string_t*>(b)->text);
}
uintptr_t StringClone(uintptr_t a) {
  return reinterpret_cast<uintptr_t>(rte_string_clone(reinterpret_cast<const rte_string_t*>(a)));
}
void StringDestroy(uintptr_t a) { rte_string_destroy(reinterpret_cast<rte_string_t*>(a)); }

// Indexed by id. The last row has no clone, so InsertNode stores the caller's pointer itself and
// the tree frees it later.
const rte_rbop_t kKnownOps[] = {
    {CStringCompare, CStringClone, CStringDestroy},
    {StringCompare, StringClone, StringDestroy},
    {StringCompare, nullptr, StringDestroy},
};

// A duplicate key or a failed node allocation returns -1 before anything is cloned or stored, so
// the caller still owns key and value and the existing entry is unchanged.
int InsertNode(rte_rbtree_t* tree, uintptr_t key, uintptr_t value, rte_rbop_compare_t compare,
               rte_rbop_destroy_t key_destroy, rte_rbop_destroy_t value_destroy, bool clone) {
  rte_rbnode_t* parent = nullptr;
  // Points at the field that led here, the root or a child link, so the new node can be hung in
  // without asking for the side.
  rte_rbnode_t** link = &tree->root;
  while (*link != nullptr) {
    parent = *link;
    int c = compare != nullptr ? compare(key, parent->key) : Compare(tree, parent, key);
    if (c == 0) return -1;
    link = c < 0 ? &parent->left : &parent->right;
  }
  rte_rbnode_t* node = static_cast<rte_rbnode_t*>(rte_malloc(sizeof(rte_rbnode_t)));
  if (node == nullptr) return -1;
  // Zeroing also makes the new node red, which adds no black node to its path and leaves FixInsert
  // just red pairs to repair.
  memset(node, 0, sizeof(*node));
  node->key = clone && tree->key_op.clone != nullptr ? tree->key_op.clone(key) : key;
  node->value = clone && tree->value_op.clone != nullptr ? tree->value_op.clone(value) : value;
  node->key_compare = compare;
  node->key_destroy = key_destroy;
  node->value_destroy = value_destroy;
  SetParent(node, parent);
  *link = node;
  ++tree->size;
  FixInsert(tree, node);
  return 0;
}

}  // namespace

extern "C" {

const rte_rbop_t* rte_rbop_get_known_op(int id) { return id >= 0 && id <= 2 ? &kKnownOps[id] : nullptr; }

// Overwrites the record without freeing nodes, so use it on a tree that holds none. The tables are
// copied and need not outlive the call.
void rte_rbtree_init(rte_rbtree_t* tree, const rte_rbop_t* key_op, const rte_rbop_t* value_op) {
  if (tree == nullptr) return;
  memset(tree, 0, sizeof(*tree));
  if (key_op != nullptr) tree->key_op = *key_op;
  if (value_op != nullptr) tree->value_op = *value_op;
}

rte_rbtree_t* rte_rbtree_create(const rte_rbop_t* key_op, const rte_rbop_t* value_op) {
  rte_rbtree_t* tree = static_cast<rte_rbtree_t*>(rte_malloc(sizeof(rte_rbtree_t)));
  rte_rbtree_init(tree, key_op, value_op);
  return tree;
}

void rte_rbtree_destroy(rte_rbtree_t* tree) {
  rte_rbtree_clear(tree);
  rte_free(tree);
}

void rte_rbtree_clear(rte_rbtree_t* tree) {
  if (tree == nullptr) return;
  FreeSubtree(tree, tree->root);
  tree->root = nullptr;
  tree->size = 0;
}

size_t rte_rbtree_size(const rte_rbtree_t* tree) { return tree == nullptr ? 0 : tree->size; }

int rte_rbtree_insert(rte_rbtree_t* tree, uintptr_t key, uintptr_t value) {
  if (tree == nullptr) return -1;
  return InsertNode(tree, key, value, nullptr, nullptr, nullptr, true);
}

// Skips the tree's clone functions and stores both words as given. A null function falls back to
// the tree's own.
int rte_rbtree_ptr_insert(rte_rbtree_t* tree, uintptr_t key, uintptr_t value, rte_rbop_compare_t compare,
                          rte_rbop_destroy_t key_destroy, rte_rbop_destroy_t value_destroy) {
  if (tree == nullptr) return -1;
  return InsertNode(tree, key, value, compare, key_destroy, value_destroy, false);
}

rte_rbnode_t* rte_rbtree_find(const rte_rbtree_t* tree, uintptr_t key) {
  if (tree == nullptr) return nullptr;
  rte_rbnode_t* node = tree->root;
  while (node != nullptr) {
    int c = Compare(tree, node, key);
    if (c == 0) return node;
    node = c < 0 ? node->left : node->right;
  }
  return nullptr;
}

// Moves nodes rather than their contents, so pointers to other nodes stay valid. key serves just
// for the search and may be the pointer held by the node being removed.
int rte_rbtree_erase(rte_rbtree_t* tree, uintptr_t key) {
  rte_rbnode_t* z = rte_rbtree_find(tree, key);
  if (z == nullptr) return -1;
  rte_rbnode_t* child;
  rte_rbnode_t* parent;
  bool removed_black;
  if (z->left == nullptr || z->right == nullptr) {
    child = z->left != nullptr ? z->left : z->right;
    parent = Parent(z);
    removed_black = IsBlack(z);
    if (child != nullptr) SetParent(child, parent);
    ReplaceChild(tree, parent, z, child);
  } else {
    rte_rbnode_t* y = Leftmost(z->right);  // successor takes z's place and colour
    removed_black = IsBlack(y);
    child = y->right;
    // As z's own right child, y keeps its right subtree and becomes the parent of child itself.
    if (Parent(y) == z) {
      parent = y;
    } else {
      parent = Parent(y);
      parent->left = child;
      if (child != nullptr) SetParent(child, parent);
      y->right = z->right;
      SetParent(z->right, y);
    }
    y->left = z->left;
    SetParent(z->left, y);
    rte_rbnode_t* zp = Parent(z);
    ReplaceChild(tree, zp, z, y);
    // Takes over parent and colour together, so a black node can be missing just where y came
    // from.
    y->parent_colour = z->parent_colour;
  }
  --tree->size;
  if (removed_black) FixErase(tree, child, parent);
  FreeNode(tree, z);
  return 0;
}

rte_rbnode_t* rte_rbtree_first(const rte_rbtree_t* tree) { return tree == nullptr ? nullptr : Leftmost(tree->root); }
rte_rbnode_t* rte_rbtree_last(const rte_rbtree_t* tree) { return tree == nullptr ? nullptr : Rightmost(tree->root); }

// Gives the leftmost node to the right or, without one, the first ancestor reached from its left
// side. Fetch it before erasing the current node, which erase frees.
rte_rbnode_t* rte_rbtree_next(const rte_rbnode_t* node) {
  if (node == nullptr) return nullptr;
  if (node->right != nullptr) return Leftmost(node->right);
  rte_rbnode_t* p = Parent(node);
  while (p != nullptr && node == p->right) {
    node = p;
    p = Parent(p);
  }
  return p;
}

rte_rbnode_t* rte_rbtree_prev(const rte_rbnode_t* node) {
  if (node == nullptr) return nullptr;
  if (node->left != nullptr) return Rightmost(node->left);
  rte_rbnode_t* p = Parent(node);
  while (p != nullptr && node == p->left) {
    node = p;
    p = Parent(p);
  }
  return p;
}

uintptr_t rte_rbnode_key(const rte_rbnode_t* node) { return node == nullptr ? 0 : node->key; }
uintptr_t rte_rbnode_value(const rte_rbnode_t* node) { return node == nullptr ? 0 : node->value; }

}  // extern "C"
