/*
 * Pairs a value with a flag that says whether it counts. The storage holds a constructed T from
 * constructor to destructor, even while the optional is empty, so assignment can write over an
 * existing object and the destructor needs no test. The price is that T must be default
 * constructible. Code that changes the storage has to keep a live T there.
 */
#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "engine/kut/base/kut_logging.h"

namespace kelto {
namespace kut {

// A value that may be absent. value() of an empty optional logs a failed check and returns the (default) storage.
template <typename T>
class Optional {
 public:
  Optional() { new (&storage_) T(); }
  Optional(const T& v) : populated_(true) { new (&storage_) T(v); }        // NOLINT
  Optional(T&& v) : populated_(true) { new (&storage_) T(std::move(v)); }  // NOLINT
  Optional(const Optional& o) : populated_(o.populated_) { new (&storage_) T(o.get()); }
  // The source keeps its flag, so a moved-from optional still reports a value, in whatever state
  // T's move left it.
  Optional(Optional&& o) noexcept : populated_(o.populated_) { new (&storage_) T(std::move(o.get())); }
  ~Optional() { get().~T(); }

  Optional& operator=(const Optional& o) {
    if (this == &o) return *this;
    if (!o.populated_) {
      reset();
    } else {
      get() = o.get();
      populated_ = true;
    }
    return *this;
  }
  Optional& operator=(Optional&& o) noexcept {
    if (this == &o) return *this;
    if (!o.populated_) {
      reset();
    } else {
      get() = std::move(o.get());
      populated_ = true;
    }
    return *this;
  }
  Optional& operator=(const T& v) {
    get() = v;
    populated_ = true;
    return *this;
  }
  Optional& operator=(T&& v) {
    get() = std::move(v);
    populated_ = true;
    return *this;
  }

  template <typename... Args>
  T& emplace(Args&&... args) {
    // Even after reset a live T sits in the storage, so it is destroyed before the new one is
    // built in its place.
    reset();
    get().~T();
    new (&storage_) T(std::forward<Args>(args)...);
    populated_ = true;
    return get();
  }
  // Assigning T() lets go of what the old value held and leaves a live object for later
  // assignments.
  void reset() {
    if (!populated_) return;
    get() = T();
    populated_ = false;
  }

  bool has_value() const { return populated_; }
  explicit operator bool() const { return populated_; }
  T& value() {
    if (!populated_) KUT_CHECK_FAILED("storage_.is_populated_");
    return get();
  }
  const T& value() const {
    if (!populated_) KUT_CHECK_FAILED("storage_.is_populated_");
    return get();
  }
  T value_or(const T& fallback) const { return populated_ ? get() : fallback; }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  bool operator==(const Optional& o) const {
    // Values are compared only when both sides are populated, so two empty optionals are equal
    // whatever their storage holds.
    return populated_ == o.populated_ && (!populated_ || get() == o.get());
  }
  bool operator!=(const Optional& o) const { return !(*this == o); }

 private:
  // The storage is declared as raw bytes; std::launder yields a valid pointer to the T created
  // there by placement new.
  T& get() { return *std::launder(reinterpret_cast<T*>(&storage_)); }
  const T& get() const { return *std::launder(reinterpret_cast<const T*>(&storage_)); }

  bool populated_ = false;
  typename std::aligned_storage<sizeof(T), alignof(T)>::type storage_;
};

}  // namespace kut
}  // namespace kelto
