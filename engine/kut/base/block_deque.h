#pragma once

#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include "engine/kut/base/circular_deque.h"
#include "engine/kut/base/kut_logging.h"
#include "engine/runtime/commons/page_buffer.h"

namespace kelto {
namespace kut {

// Double-ended queue (back in, front and back out) in fixed blocks of kBlock elements, for long queues whose length
// follows a rate. Past its first block, elements never move, so growing costs one block and no copies, and memory
// follows the element count instead of doubling. Emptied blocks are kept for the next ones, up to an eighth of those
// in use (at least a few), so a queue that slides forward at a steady length allocates nothing even when its front
// goes in bursts. A short queue lives in one small block that doubles up to kBlock (moving its elements), and an
// empty one holds nothing, so an idle owner keeps a few slots, not a whole block.
template <typename T, size_t kBlock = 256>
class BlockDeque {
  static_assert(kBlock != 0 && (kBlock & (kBlock - 1)) == 0, "kBlock must be a power of two");

 public:
  using value_type = T;
  using iterator = internal::IndexIterator<BlockDeque, T>;
  using const_iterator = internal::IndexIterator<const BlockDeque, T>;
  // Emptied blocks always kept for reuse while the queue is not empty; a long queue keeps up to an eighth of its own.
  static constexpr size_t kMinSpareBlocks = 4;
  static constexpr size_t kFirstCapacity = kBlock < 8 ? kBlock : 8;

  BlockDeque() = default;
  BlockDeque(const BlockDeque&) = delete;
  BlockDeque& operator=(const BlockDeque&) = delete;
  ~BlockDeque() { clear(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Slots held, in use and spare.
  size_t capacity() const {
    return (first_capacity_ < kBlock ? first_capacity_ : blocks_.size() * kBlock) + spare_.size() * kBlock;
  }

  T& operator[](size_t i) { return *Slot(CheckedIndex(i)); }
  const T& operator[](size_t i) const { return *Slot(CheckedIndex(i)); }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, static_cast<std::ptrdiff_t>(size_)); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, static_cast<std::ptrdiff_t>(size_)); }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (blocks_.empty()) {
      first_capacity_ = kFirstCapacity;
      blocks_.push_back(first_capacity_ == kBlock ? TakeBlock() : Allocate(first_capacity_));
    } else if (first_capacity_ < kBlock && head_ + size_ == first_capacity_) {
      RoomInFirstBlock();
    }
    const size_t at = head_ + size_;
    if (at == blocks_.size() * kBlock) blocks_.push_back(TakeBlock());
    T* slot = blocks_[at / kBlock] + at % kBlock;
    new (slot) T(std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }

  // A new back element in the slot of the old one: no block is given up or taken, even for a lone element.
  template <typename... Args>
  T& replace_back(Args&&... args) {
    if (size_ == 0) return emplace_back(std::forward<Args>(args)...);
    T* slot = Slot(size_ - 1);
    slot->~T();
    new (slot) T(std::forward<Args>(args)...);
    return *slot;
  }

  void pop_front() {
    if (size_ == 0) {
      KUT_CHECK_FAILED("size_ != 0");
      return;
    }
    Slot(0)->~T();
    --size_;
    if (++head_ == kBlock) {
      GiveBlock(blocks_.front());
      blocks_.pop_front();
      head_ = 0;
    }
    if (size_ == 0) ReleaseAll();
  }
  void pop_back() {
    if (size_ == 0) {
      KUT_CHECK_FAILED("size_ != 0");
      return;
    }
    Slot(size_ - 1)->~T();
    --size_;
    if (size_ == 0) {
      ReleaseAll();
    } else if ((head_ + size_) % kBlock == 0) {
      GiveBlock(blocks_.back());
      blocks_.pop_back();
    }
  }
  // The last pop releases every block.
  void clear() {
    while (!empty()) pop_back();
  }

 private:
  // A block of `slots` elements, in a room that goes back to the system when it is large (the records of the packets
  // in flight of a fast upload reach tens of megabytes for a moment); throws std::bad_alloc, as `operator new` does,
  // when there is none.
  static T* Allocate(size_t slots) {
    void* room = memory::AllocateRoom(sizeof(T) * slots);
    if (room == nullptr) throw std::bad_alloc();
    return static_cast<T*>(room);
  }
  static void Free(T* block) { memory::FreeRoom(block); }

  T* Slot(size_t i) const {
    const size_t at = head_ + i;
    return blocks_[at / kBlock] + at % kBlock;
  }
  size_t CheckedIndex(size_t i) const {
    if (i >= size_) {
      KUT_CHECK_FAILED("i < size()");
      return size_ ? size_ - 1 : 0;
    }
    return i;
  }
  // The small first block is full at its end: its elements go to the front of it when they fill at most half of
  // it, else to the front of one twice as large.
  void RoomInFirstBlock() {
    T* from = blocks_[0];
    T* to = from;
    if (size_ > first_capacity_ / 2) {
      first_capacity_ *= 2;
      to = first_capacity_ == kBlock ? TakeBlock() : Allocate(first_capacity_);
    }
    // Slot i is below slot head_ + i, and any slot it overlaps was moved from already.
    for (size_t i = 0; i < size_; ++i) {
      new (to + i) T(std::move(from[head_ + i]));
      from[head_ + i].~T();
    }
    if (to != from) {
      Free(from);
      blocks_[0] = to;
    }
    head_ = 0;
  }
  T* TakeBlock() {
    if (spare_.empty()) return Allocate(kBlock);
    T* block = spare_.back();
    spare_.pop_back();
    return block;
  }
  void GiveBlock(T* block) {
    spare_.push_back(block);
    const size_t keep = std::max(kMinSpareBlocks, blocks_.size() / 8);
    while (spare_.size() > keep) {
      Free(spare_.back());
      spare_.pop_back();
    }
  }
  // An empty queue holds nothing and starts again with a small first block.
  void ReleaseAll() {
    while (!blocks_.empty()) {
      Free(blocks_.back());
      blocks_.pop_back();
    }
    for (T* block : spare_) Free(block);
    spare_.clear();
    first_capacity_ = 0;
    head_ = 0;
  }

  CircularDeque<T*> blocks_;
  std::vector<T*> spare_;
  size_t first_capacity_ = 0;  // slots of the first block while it is the only one and smaller than kBlock
  size_t head_ = 0;            // index of the front element in the first block
  size_t size_ = 0;
};

}  // namespace kut
}  // namespace kelto
