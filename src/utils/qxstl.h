/*
 * Wraps std::map, std::set, std::vector and std::list so that single calls from several threads
 * cannot interleave inside the container. The base class supplies the mutex and a guard for
 * locking two objects, and the wrappers forward to a private standard container under a scoped
 * guard. That guard ends when the method returns, so an iterator or reference handed back is used
 * outside it unless the caller holds the lock as well. Because the mutex is recursive, a caller
 * that holds it can still call the methods. Copies and moves transfer contents only and lock the
 * source while reading it.
 */
#ifndef QUORVIX_SRC_UTILS_QXSTL_H_
#define QUORVIX_SRC_UTILS_QXSTL_H_

// Standard containers that carry their own recursive mutex. Every operation takes the
// mutex; callers hold it (lock()/unlock() or mutex()) across compound uses such as
// find-then-use, check-then-insert and iteration.

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace quorvix {

class QXSTLBase {
 public:
  QXSTLBase() = default;
  // The mutex belongs to the object, never to its contents.
  QXSTLBase(const QXSTLBase&) {}
  // Does nothing because a recursive_mutex cannot be assigned. The containers' own assignment
  // operators lock both sides and replace only the contents.
  QXSTLBase& operator=(const QXSTLBase&) { return *this; }

  // Const and yet a mutable reference, so readers of a const container can put a std::lock_guard
  // on it and have the lock released even when an exception passes.
  std::recursive_mutex& mutex() const { return mutex_; }
  // The names lock, unlock and try_lock let a standard guard take the container itself. Each lock
  // needs its own unlock on the same thread, since a recursive mutex counts its levels.
  void lock() const { mutex_.lock(); }
  void unlock() const { mutex_.unlock(); }
  // Success adds one level that must be unlocked, also when this thread already held the mutex.
  bool try_lock() const { return mutex_.try_lock(); }

 protected:
  using Guard = std::lock_guard<std::recursive_mutex>;

  // Locks this and other in address order so opposite assignments cannot deadlock.
  class PairGuard {
   public:
    // For objects at addresses 0x10 and 0x20, both a = b and b = a lock 0x10 first, so neither
    // thread can hold one mutex while waiting for the other in the opposite order.
    PairGuard(const QXSTLBase* a, const QXSTLBase* b) : first_(a < b ? a : b), second_(a < b ? b : a) {
      first_->mutex_.lock();
      // With the same object on both sides one lock is enough, and the destructor mirrors this
      // test so that the counts match.
      if (second_ != first_) second_->mutex_.lock();
    }
    ~PairGuard() {
      if (second_ != first_) second_->mutex_.unlock();
      first_->mutex_.unlock();
    }
    PairGuard(const PairGuard&) = delete;
    PairGuard& operator=(const PairGuard&) = delete;

   private:
    // Borrowed pointers: both containers must outlive the guard.
    const QXSTLBase* first_;
    const QXSTLBase* second_;
  };

  // Mutable so that const methods such as size() and find() can lock.
  mutable std::recursive_mutex mutex_;
};

// Ordered map with unique keys. Inserting leaves iterators and references to other entries valid,
// and erasing invalidates only those to the erased entry, but another thread may do that erasing
// as soon as the lock is free.
template <class K, class V, class Compare = std::less<K>,
          class Alloc = std::allocator<std::pair<const K, V>>>
class QXMap : public QXSTLBase {
 public:
  using map_type = std::map<K, V, Compare, Alloc>;
  using key_type = K;
  using mapped_type = V;
  using value_type = typename map_type::value_type;
  using size_type = typename map_type::size_type;
  using iterator = typename map_type::iterator;
  using const_iterator = typename map_type::const_iterator;

  QXMap() = default;
  explicit QXMap(const Compare& comp, const Alloc& alloc = Alloc()) : map_(comp, alloc) {}
  QXMap(std::initializer_list<value_type> init, const Compare& comp = Compare(), const Alloc& alloc = Alloc())
      : map_(init, comp, alloc) {}
  // The contents are assigned in the body rather than in the initializer list because the source
  // must be locked before it is read. The new object needs no lock, as no other thread can know it
  // yet.
  QXMap(const QXMap& other) : QXSTLBase() {
    Guard g(other.mutex_);
    map_ = other.map_;
  }
  // Not noexcept, since taking the lock can throw. A growing std::vector of these maps therefore
  // copies them instead of moving them when they are copyable.
  QXMap(QXMap&& other) : QXSTLBase() {
    Guard g(other.mutex_);
    map_ = std::move(other.map_);
    // A moved-from standard container is valid but its contents are unspecified; clearing makes
    // the source reliably empty.
    other.map_.clear();
  }
  QXMap& operator=(const QXMap& other) {
    if (this == &other) return *this;
    PairGuard g(this, &other);
    map_ = other.map_;
    return *this;
  }
  QXMap& operator=(QXMap&& other) {
    // Without this test a self-move would end in the clear() below and lose the contents.
    if (this == &other) return *this;
    PairGuard g(this, &other);
    map_ = std::move(other.map_);
    other.map_.clear();
    return *this;
  }
  virtual ~QXMap() = default;

  // Keeps the value of an existing key, like std::map::insert.
  std::pair<iterator, bool> insert(const value_type& v) {
    Guard g(mutex_);
    return map_.insert(v);
  }
  std::pair<iterator, bool> insert(value_type&& v) {
    Guard g(mutex_);
    return map_.insert(std::move(v));
  }
  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    Guard g(mutex_);
    return map_.emplace(std::forward<Args>(args)...);
  }
  // Overwrites the value of an existing key, unlike insert; the bool is true only when the key was
  // new.
  template <class M>
  std::pair<iterator, bool> insert_or_assign(const K& k, M&& m) {
    Guard g(mutex_);
    return map_.insert_or_assign(k, std::forward<M>(m));
  }
  size_type erase(const K& k) {
    Guard g(mutex_);
    return map_.erase(k);
  }
  // The position must refer to an entry of this map and not be end(). The result is the next
  // entry, so a loop can erase and go on while it holds the mutex.
  iterator erase(const_iterator pos) {
    Guard g(mutex_);
    return map_.erase(pos);
  }
  // Keeps a plain iterator from being ambiguous between the const_iterator and key overloads when
  // the key type converts from nearly anything.
  iterator erase(iterator pos) {
    Guard g(mutex_);
    return map_.erase(pos);
  }
  // Gives end() for a missing key. The comparison with end() is a second locked call, so hold the
  // mutex from the lookup to the last use of the iterator.
  iterator find(const K& k) {
    Guard g(mutex_);
    return map_.find(k);
  }
  const_iterator find(const K& k) const {
    Guard g(mutex_);
    return map_.find(k);
  }
  size_type count(const K& k) const {
    Guard g(mutex_);
    return map_.count(k);
  }
  // A snapshot: the count may change as soon as the method returns, unless the caller holds the
  // mutex.
  size_type size() const {
    Guard g(mutex_);
    return map_.size();
  }
  bool empty() const {
    Guard g(mutex_);
    return map_.empty();
  }
  void clear() {
    Guard g(mutex_);
    map_.clear();
  }
  // Inserts a value-initialized V when the key is missing, so a read through it can grow the map.
  // Use find() or count() to test for a key.
  V& operator[](const K& k) {
    Guard g(mutex_);
    return map_[k];
  }
  // Throws std::out_of_range for a missing key; the guard still releases the mutex.
  V& at(const K& k) {
    Guard g(mutex_);
    return map_.at(k);
  }
  const V& at(const K& k) const {
    Guard g(mutex_);
    return map_.at(k);
  }
  // A range-for calls begin() and end() under separate locks and walks with none, so the caller's
  // lock must span the whole loop.
  iterator begin() {
    Guard g(mutex_);
    return map_.begin();
  }
  iterator end() {
    Guard g(mutex_);
    return map_.end();
  }
  const_iterator begin() const {
    Guard g(mutex_);
    return map_.begin();
  }
  const_iterator end() const {
    Guard g(mutex_);
    return map_.end();
  }
  // First entry whose key is not less than k: with keys 1, 3 and 5, asking for 3 gives 3 and
  // asking for 4 gives 5.
  iterator lower_bound(const K& k) {
    Guard g(mutex_);
    return map_.lower_bound(k);
  }
  // First entry whose key is greater than k: with keys 1, 3 and 5, asking for 3 gives 5.
  iterator upper_bound(const K& k) {
    Guard g(mutex_);
    return map_.upper_bound(k);
  }

 private:
  map_type map_;
};

// Ordered set of unique values. With pointer elements, as in QXLog's callbacks_, it holds the
// addresses only: erasing or clearing does not delete what they point to.
template <class T, class Compare = std::less<T>, class Alloc = std::allocator<T>>
class QXSet : public QXSTLBase {
 public:
  using set_type = std::set<T, Compare, Alloc>;
  using value_type = T;
  using size_type = typename set_type::size_type;
  using iterator = typename set_type::iterator;
  using const_iterator = typename set_type::const_iterator;

  QXSet() = default;
  explicit QXSet(const Compare& comp, const Alloc& alloc = Alloc()) : set_(comp, alloc) {}
  QXSet(std::initializer_list<T> init, const Compare& comp = Compare(), const Alloc& alloc = Alloc())
      : set_(init, comp, alloc) {}
  QXSet(const QXSet& other) : QXSTLBase() {
    Guard g(other.mutex_);
    set_ = other.set_;
  }
  QXSet(QXSet&& other) : QXSTLBase() {
    Guard g(other.mutex_);
    set_ = std::move(other.set_);
    other.set_.clear();
  }
  QXSet& operator=(const QXSet& other) {
    if (this == &other) return *this;
    PairGuard g(this, &other);
    set_ = other.set_;
    return *this;
  }
  QXSet& operator=(QXSet&& other) {
    if (this == &other) return *this;
    PairGuard g(this, &other);
    set_ = std::move(other.set_);
    other.set_.clear();
    return *this;
  }
  virtual ~QXSet() = default;

  // The bool is false when an equal value is already present, and the iterator then points to that
  // one.
  std::pair<iterator, bool> insert(const T& v) {
    Guard g(mutex_);
    return set_.insert(v);
  }
  std::pair<iterator, bool> insert(T&& v) {
    Guard g(mutex_);
    return set_.insert(std::move(v));
  }
  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    Guard g(mutex_);
    return set_.emplace(std::forward<Args>(args)...);
  }
  // Returns 1 when the value was present and 0 otherwise, so a missing value is no error.
  size_type erase(const T& v) {
    Guard g(mutex_);
    return set_.erase(v);
  }
  iterator erase(const_iterator pos) {
    Guard g(mutex_);
    return set_.erase(pos);
  }
  iterator find(const T& v) {
    Guard g(mutex_);
    return set_.find(v);
  }
  const_iterator find(const T& v) const {
    Guard g(mutex_);
    return set_.find(v);
  }
  size_type count(const T& v) const {
    Guard g(mutex_);
    return set_.count(v);
  }
  size_type size() const {
    Guard g(mutex_);
    return set_.size();
  }
  bool empty() const {
    Guard g(mutex_);
    return set_.empty();
  }
  void clear() {
    Guard g(mutex_);
    set_.clear();
  }
  iterator begin() {
    Guard g(mutex_);
    return set_.begin();
  }
  iterator end() {
    Guard g(mutex_);
    return set_.end();
  }
  const_iterator begin() const {
    Guard g(mutex_);
    return set_.begin();
  }
  const_iterator end() const {
    Guard g(mutex_);
    return set_.end();
  }

 private:
  set_type set_;
};

// Contiguous sequence. Growth beyond the capacity moves the elements, which invalidates all
// iterators and references, so a reference is good only while the caller's lock keeps other
// threads from appending.
template <class T, class Alloc = std::allocator<T>>
class QXVector : public QXSTLBase {
 public:
  using vector_type = std::vector<T, Alloc>;
  using value_type = T;
  using size_type = typename vector_type::size_type;
  using iterator = typename vector_type::iterator;
  using const_iterator = typename vector_type::const_iterator;

  QXVector() = default;
  explicit QXVector(const Alloc& alloc) : vec_(alloc) {}
  QXVector(std::initializer_list<T> init, const Alloc& alloc = Alloc()) : vec_(init, alloc) {}
  QXVector(const QXVector& other) : QXSTLBase() {
    Guard g(other.mutex_);
    vec_ = other.vec_;
  }
  QXVector(QXVector&& other) : QXSTLBase() {
    Guard g(other.mutex_);
    vec_ = std::move(other.vec_);
    other.vec_.clear();
  }
  QXVector& operator=(const QXVector& other) {
    if (this == &other) return *this;
    PairGuard g(this, &other);
    vec_ = other.vec_;
    return *this;
  }
  QXVector& operator=(QXVector&& other) {
    if (this == &other) return *this;
    PairGuard g(this, &other);
    vec_ = std::move(other.vec_);
    other.vec_.clear();
    return *this;
  }
  virtual ~QXVector() = default;

  void push_back(const T& v) {
    Guard g(mutex_);
    vec_.push_back(v);
  }
  void push_back(T&& v) {
    Guard g(mutex_);
    vec_.push_back(std::move(v));
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    Guard g(mutex_);
    return vec_.emplace_back(std::forward<Args>(args)...);
  }
  // The vector must not be empty. Check empty() and pop under one lock, or another thread may take
  // the last element in between.
  void pop_back() {
    Guard g(mutex_);
    vec_.pop_back();
  }
  iterator insert(const_iterator pos, const T& v) {
    Guard g(mutex_);
    return vec_.insert(pos, v);
  }
  iterator erase(const_iterator pos) {
    Guard g(mutex_);
    return vec_.erase(pos);
  }
  // Removes the half-open range from first up to but not including last; equal iterators remove
  // nothing.
  iterator erase(const_iterator first, const_iterator last) {
    Guard g(mutex_);
    return vec_.erase(first, last);
  }
  // No bounds check: i must be below size(). at() throws std::out_of_range instead.
  T& operator[](size_type i) {
    Guard g(mutex_);
    return vec_[i];
  }
  const T& operator[](size_type i) const {
    Guard g(mutex_);
    return vec_[i];
  }
  T& at(size_type i) {
    Guard g(mutex_);
    return vec_.at(i);
  }
  const T& at(size_type i) const {
    Guard g(mutex_);
    return vec_.at(i);
  }
  T& front() {
    Guard g(mutex_);
    return vec_.front();
  }
  T& back() {
    Guard g(mutex_);
    return vec_.back();
  }
  size_type size() const {
    Guard g(mutex_);
    return vec_.size();
  }
  bool empty() const {
    Guard g(mutex_);
    return vec_.empty();
  }
  void clear() {
    Guard g(mutex_);
    vec_.clear();
  }
  // Changes the capacity only, not size(). Appends up to n elements then leave existing references
  // valid.
  void reserve(size_type n) {
    Guard g(mutex_);
    vec_.reserve(n);
  }
  // Growing adds value-initialized elements, and shrinking destroys those at the end.
  void resize(size_type n) {
    Guard g(mutex_);
    vec_.resize(n);
  }
  iterator begin() {
    Guard g(mutex_);
    return vec_.begin();
  }
  iterator end() {
    Guard g(mutex_);
    return vec_.end();
  }
  const_iterator begin() const {
    Guard g(mutex_);
    return vec_.begin();
  }
  const_iterator end() const {
    Guard g(mutex_);
    return vec_.end();
  }

 private:
  vector_type vec_;
};

// Doubly linked list. Elements stay where they are, so references survive insertions and the
// removal of other elements.
template <class T, class Alloc = std::allocator<T>>
class QXList : public QXSTLBase {
 public:
  using list_type = std::list<T, Alloc>;
  using value_type = T;
  using size_type = typename list_type::size_type;
  using iterator = typename list_type::iterator;
  using const_iterator = typename list_type::const_iterator;

  QXList() = default;
  explicit QXList(const Alloc& alloc) : list_(alloc) {}
  QXList(std::initializer_list<T> init, const Alloc& alloc = Alloc()) : list_(init, alloc) {}
  QXList(const QXList& other) : QXSTLBase() {
    Guard g(other.mutex_);
    list_ = other.list_;
  }
  QXList(QXList&& other) : QXSTLBase() {
    Guard g(other.mutex_);
    list_ = std::move(other.list_);
    other.list_.clear();
  }
  QXList& operator=(const QXList& other) {
    if (this == &other) return *this;
    PairGuard g(this, &other);
    list_ = other.list_;
    return *this;
  }
  QXList& operator=(QXList&& other) {
    if (this == &other) return *this;
    PairGuard g(this, &other);
    list_ = std::move(other.list_);
    other.list_.clear();
    return *this;
  }
  virtual ~QXList() = default;

  void push_back(const T& v) {
    Guard g(mutex_);
    list_.push_back(v);
  }
  void push_back(T&& v) {
    Guard g(mutex_);
    list_.push_back(std::move(v));
  }
  void push_front(const T& v) {
    Guard g(mutex_);
    list_.push_front(v);
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    Guard g(mutex_);
    return list_.emplace_back(std::forward<Args>(args)...);
  }
  // Undefined on an empty list, as are pop_back(), front() and back(); test and use under one
  // lock.
  void pop_front() {
    Guard g(mutex_);
    list_.pop_front();
  }
  void pop_back() {
    Guard g(mutex_);
    list_.pop_back();
  }
  // Removes every element equal to v.
  void remove(const T& v) {
    Guard g(mutex_);
    list_.remove(v);
  }
  // The predicate runs with the mutex held. It may read this list, but it must not change it or
  // wait for a thread that needs it.
  template <class Pred>
  void remove_if(Pred pred) {
    Guard g(mutex_);
    list_.remove_if(pred);
  }
  iterator erase(const_iterator pos) {
    Guard g(mutex_);
    return list_.erase(pos);
  }
  T& front() {
    Guard g(mutex_);
    return list_.front();
  }
  T& back() {
    Guard g(mutex_);
    return list_.back();
  }
  size_type size() const {
    Guard g(mutex_);
    return list_.size();
  }
  bool empty() const {
    Guard g(mutex_);
    return list_.empty();
  }
  void clear() {
    Guard g(mutex_);
    list_.clear();
  }
  iterator begin() {
    Guard g(mutex_);
    return list_.begin();
  }
  iterator end() {
    Guard g(mutex_);
    return list_.end();
  }
  const_iterator begin() const {
    Guard g(mutex_);
    return list_.begin();
  }
  const_iterator end() const {
    Guard g(mutex_);
    return list_.end();
  }

 private:
  list_type list_;
};

}  // namespace quorvix

#endif  // QUORVIX_SRC_UTILS_QXSTL_H_
