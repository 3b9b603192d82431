#pragma once

#include <cstddef>
#include <new>
#include <utility>

#include "engine/kut/base/circular_deque.h"
#include "engine/kut/base/kut_logging.h"

namespace kelto {
namespace kut {

// Double-ended queue (back in, front and back out) in fixed blocks of kBlock elements. Elements never move, so
// growing costs one block and no copies, and memory follows the element count instead of doubling. A few emptied
// blocks are kept for the next ones, so a queue that slides forward at a steady length allocates nothing.
template <typename T, size_t kBlock = 256>
class BlockDeque {
  static_assert(kBlock != 0 && (kBlock & (kBlock - 1)) == 0, "kBlock must be a power of two");

 public:
  using value_type = T;
  using iterator = internal::IndexIterator<BlockDeque, T>;
  using const_iterator = internal::IndexIterator<const BlockDeque, T>;
  // Emptied blocks kept for reuse; more are freed.
  static constexpr size_t kSpareBlocks = 4;

  BlockDeque() = default;
  BlockDeque(const BlockDeque&) = delete;
  BlockDeque& operator=(const BlockDeque&) = delete;
  ~BlockDeque() {
    clear();
    for (T* block : blocks_) ::operator delete(block);
    for (size_t i = 0; i < spare_count_; ++i) ::operator delete(spare_[i]);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Blocks held, in use and spare.
  size_t blocks() const { return blocks_.size() + spare_count_; }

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
    const size_t at = head_ + size_;
    if (at == blocks_.size() * kBlock) blocks_.push_back(TakeBlock());
    T* slot = blocks_[at / kBlock] + at % kBlock;
    new (slot) T(std::forward<Args>(args)...);
    ++size_;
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
  void clear() {
    while (!empty()) pop_back();
  }

 private:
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
  T* TakeBlock() {
    if (spare_count_ != 0) return spare_[--spare_count_];
    return static_cast<T*>(::operator new(sizeof(T) * kBlock));
  }
  void GiveBlock(T* block) {
    if (spare_count_ < kSpareBlocks) {
      spare_[spare_count_++] = block;
    } else {
      ::operator delete(block);
    }
  }
  // An empty deque starts again at the front of a block.
  void ReleaseAll() {
    while (!blocks_.empty()) {
      GiveBlock(blocks_.back());
      blocks_.pop_back();
    }
    head_ = 0;
  }

  CircularDeque<T*> blocks_;
  T* spare_[kSpareBlocks] = {};
  size_t spare_count_ = 0;
  size_t head_ = 0;  // index of the front element in the first block
  size_t size_ = 0;
};

}  // namespace kut
}  // namespace kelto
