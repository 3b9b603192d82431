#pragma once

#include <cstddef>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>

#include "engine/kut/base/kut_logging.h"
#include "engine/runtime/commons/page_buffer.h"

namespace kelto {
namespace kut {
namespace internal {

// Raw slots for CircularDeque; elements are constructed and destroyed by the deque.
template <typename T>
struct VectorBuffer {
  T* data = nullptr;
  size_t slots = 0;
};

// Room for `slots` elements (pages of their own when large: a deque that grows that far holds a burst's backlog, such
// as a stalled stream's cached frames or a fast download's received frames); throws std::bad_alloc, as `operator new`
// does, when there is none.
template <typename T>
VectorBuffer<T> AllocateSlots(size_t slots) {
  VectorBuffer<T> buffer;
  buffer.slots = slots;
  buffer.data = static_cast<T*>(memory::AllocateRoom(sizeof(T) * slots));
  if (buffer.data == nullptr) throw std::bad_alloc();
  return buffer;
}

template <typename T>
void FreeSlots(const VectorBuffer<T>& buffer) {
  memory::FreeRoom(buffer.data);
}

// A random-access iterator over a deque with operator[] and size(): a position counted from the front, so it stays
// valid while the storage grows or moves.
template <typename Deque, typename T>
class IndexIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = std::conditional_t<std::is_const<Deque>::value, const T*, T*>;
  using reference = std::conditional_t<std::is_const<Deque>::value, const T&, T&>;

  IndexIterator() = default;
  IndexIterator(Deque* parent, difference_type offset) : parent_(parent), offset_(offset) {}
  template <typename D = Deque, typename = std::enable_if_t<!std::is_const<D>::value>>
  operator IndexIterator<const D, T>() const {  // NOLINT
    return {parent_, offset_};
  }

  reference operator*() const { return (*parent_)[static_cast<size_t>(offset_)]; }
  pointer operator->() const { return &(*parent_)[static_cast<size_t>(offset_)]; }
  reference operator[](difference_type n) const { return (*parent_)[static_cast<size_t>(offset_ + n)]; }
  IndexIterator& operator+=(difference_type n) {
    difference_type next = offset_ + n;
    if (next < 0 || next > static_cast<difference_type>(parent_->size())) {
      KUT_CHECK_FAILED("next >= 0 && next <= size()");
    }
    offset_ = next;
    return *this;
  }
  IndexIterator& operator-=(difference_type n) { return *this += -n; }
  IndexIterator& operator++() { return *this += 1; }
  IndexIterator operator++(int) {
    IndexIterator r = *this;
    ++*this;
    return r;
  }
  IndexIterator& operator--() { return *this -= 1; }
  IndexIterator operator--(int) {
    IndexIterator r = *this;
    --*this;
    return r;
  }
  IndexIterator operator+(difference_type n) const { return IndexIterator(*this) += n; }
  IndexIterator operator-(difference_type n) const { return IndexIterator(*this) -= n; }
  difference_type operator-(const IndexIterator& o) const { return offset_ - o.offset_; }
  bool operator==(const IndexIterator& o) const { return offset_ == o.offset_; }
  bool operator!=(const IndexIterator& o) const { return offset_ != o.offset_; }
  bool operator<(const IndexIterator& o) const { return offset_ < o.offset_; }
  bool operator>(const IndexIterator& o) const { return offset_ > o.offset_; }
  bool operator<=(const IndexIterator& o) const { return offset_ <= o.offset_; }
  bool operator>=(const IndexIterator& o) const { return offset_ >= o.offset_; }
  difference_type offset() const { return offset_; }

 private:
  Deque* parent_ = nullptr;
  difference_type offset_ = 0;
};

}  // namespace internal

// Double-ended queue in one ring buffer. One slot always stays free; growth takes the largest of the needed size, 3
// and twice the usable capacity, and the deque never shrinks.
template <typename T>
class CircularDeque {
 public:
  using value_type = T;
  using size_type = size_t;
  using reference = T&;
  using const_reference = const T&;
  using iterator = internal::IndexIterator<CircularDeque, T>;
  using const_iterator = internal::IndexIterator<const CircularDeque, T>;

  CircularDeque() = default;
  CircularDeque(const CircularDeque& other) {
    Reserve(other.size());
    for (const T& v : other) push_back(v);
  }
  CircularDeque(CircularDeque&& other) noexcept
      : buffer_(other.buffer_), begin_(other.begin_), end_(other.end_) {
    other.buffer_ = {};
    other.begin_ = other.end_ = 0;
  }
  // Keeps this deque's storage when it is large enough, so a copy made again and again allocates once.
  CircularDeque& operator=(const CircularDeque& other) {
    if (this != &other) {
      clear();
      Reserve(other.size());
      for (const T& v : other) push_back(v);
    }
    return *this;
  }
  CircularDeque& operator=(CircularDeque&& other) noexcept {
    if (this != &other) {
      CircularDeque moved(std::move(other));
      swap(moved);
    }
    return *this;
  }
  ~CircularDeque() {
    clear();
    internal::FreeSlots(buffer_);
  }

  void swap(CircularDeque& o) noexcept {
    std::swap(buffer_, o.buffer_);
    std::swap(begin_, o.begin_);
    std::swap(end_, o.end_);
  }

  size_t size() const { return end_ >= begin_ ? end_ - begin_ : buffer_.slots - begin_ + end_; }
  bool empty() const { return begin_ == end_; }
  size_t capacity() const { return buffer_.slots ? buffer_.slots - 1 : 0; }

  T& operator[](size_t i) { return *Slot(CheckedIndex(i)); }
  const T& operator[](size_t i) const { return *Slot(CheckedIndex(i)); }
  T& front() {
    CheckNotEmpty();
    return (*this)[0];
  }
  const T& front() const {
    CheckNotEmpty();
    return (*this)[0];
  }
  T& back() {
    CheckNotEmpty();
    return (*this)[size() - 1];
  }
  const T& back() const {
    CheckNotEmpty();
    return (*this)[size() - 1];
  }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, static_cast<std::ptrdiff_t>(size())); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, static_cast<std::ptrdiff_t>(size())); }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (size() + 1 > capacity()) {
      // The arguments may refer to an element that growing moves away.
      T value(std::forward<Args>(args)...);
      Grow(size() + 1);
      new (buffer_.data + end_) T(std::move(value));
    } else {
      new (buffer_.data + end_) T(std::forward<Args>(args)...);
    }
    T& ref = buffer_.data[end_];
    end_ = Wrap(end_ + 1);
    return ref;
  }
  template <typename... Args>
  T& emplace_front(Args&&... args) {
    T value(std::forward<Args>(args)...);
    Grow(size() + 1);
    begin_ = begin_ == 0 ? buffer_.slots - 1 : begin_ - 1;
    new (buffer_.data + begin_) T(std::move(value));
    return buffer_.data[begin_];
  }
  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  void push_front(const T& v) { emplace_front(v); }
  void push_front(T&& v) { emplace_front(std::move(v)); }

  void pop_front() {
    if (!size()) {
      KUT_CHECK_FAILED("size()");
      return;
    }
    buffer_.data[begin_].~T();
    begin_ = Wrap(begin_ + 1);
  }
  void pop_back() {
    if (!size()) {
      KUT_CHECK_FAILED("size()");
      return;
    }
    end_ = end_ == 0 ? buffer_.slots - 1 : end_ - 1;
    buffer_.data[end_].~T();
  }
  void clear() {
    while (!empty()) pop_back();
  }

  // Inserts before pos; later elements move one slot towards the back.
  template <typename... Args>
  iterator emplace(const_iterator pos, Args&&... args) {
    size_t index = static_cast<size_t>(pos.offset());
    T value(std::forward<Args>(args)...);
    if (index >= size()) {
      emplace_back(std::move(value));
    } else {
      emplace_back(std::move(back()));
      for (size_t i = size() - 2; i > index; --i) (*this)[i] = std::move((*this)[i - 1]);
      (*this)[index] = std::move(value);
    }
    return iterator(this, static_cast<std::ptrdiff_t>(index));
  }
  iterator insert(const_iterator pos, const T& v) { return emplace(pos, v); }
  iterator insert(const_iterator pos, T&& v) { return emplace(pos, std::move(v)); }

  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  // Erasing from the front only moves the begin index; otherwise later elements move forward.
  iterator erase(const_iterator first, const_iterator last) {
    size_t from = static_cast<size_t>(first.offset());
    size_t to = static_cast<size_t>(last.offset());
    size_t count = to - from;
    if (count == 0) return iterator(this, first.offset());
    if (from == 0) {
      for (size_t i = 0; i < count; ++i) pop_front();
      return begin();
    }
    size_t n = size();
    for (size_t i = from; i + count < n; ++i) (*this)[i] = std::move((*this)[i + count]);
    for (size_t i = 0; i < count; ++i) pop_back();
    return iterator(this, static_cast<std::ptrdiff_t>(from));
  }

  template <typename It>
  void assign(It first, It last) {
    clear();
    for (; first != last; ++first) push_back(*first);
  }

  void Reserve(size_t usable) {
    if (usable > capacity()) Reallocate(usable);
  }

 private:
  size_t Wrap(size_t i) const { return i >= buffer_.slots ? i - buffer_.slots : i; }
  T* Slot(size_t i) const { return buffer_.data + Wrap(begin_ + i); }
  size_t CheckedIndex(size_t i) const {
    if (i >= size()) {
      KUT_CHECK_FAILED("i < size()");
      // Stay inside the storage: fall back to the last element (or the first slot of an empty buffer).
      return size() ? size() - 1 : 0;
    }
    return i;
  }
  void CheckNotEmpty() const {
    if (empty()) KUT_CHECK_FAILED("!empty()");
  }
  void Grow(size_t needed) {
    if (needed <= capacity()) return;
    size_t usable = needed;
    if (usable < 3) usable = 3;
    if (usable < capacity() * 2) usable = capacity() * 2;
    Reallocate(usable);
  }
  void Reallocate(size_t usable) {
    internal::VectorBuffer<T> next = internal::AllocateSlots<T>(usable + 1);
    size_t n = size();
    for (size_t i = 0; i < n; ++i) {
      T* src = Slot(i);
      new (next.data + i) T(std::move(*src));
      src->~T();
    }
    internal::FreeSlots(buffer_);
    buffer_ = next;
    begin_ = 0;
    end_ = n;
  }

  internal::VectorBuffer<T> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace kut
}  // namespace kelto
