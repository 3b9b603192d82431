/*
 * Builds objects in a fixed buffer inside their owner and hands them out through a move-only
 * owning pointer. New takes the next free slot, or the heap when the buffer has no room, and the
 * pointer records which in its lowest bit. That bit later decides how reset destroys the object.
 * The arena has to outlive the pointers into it, because they refer to its own storage.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "engine/kut/base/kut_logging.h"

namespace kelto {
namespace kut {

// Owns one object placed either in a OneBlockArena (lowest pointer bit set) or on the heap.
template <typename T>
class ArenaScopedPtr {
 public:
  static constexpr uintptr_t kFromArenaMask = 1;
  enum class ConstructFrom { kHeap, kArena };

  ArenaScopedPtr() = default;
  explicit ArenaScopedPtr(T* value) : ArenaScopedPtr(value, ConstructFrom::kHeap) {}
  ArenaScopedPtr(ArenaScopedPtr&& o) noexcept : value_(o.value_) { o.value_ = nullptr; }
  ArenaScopedPtr& operator=(ArenaScopedPtr&& o) noexcept {
    if (this != &o) {
      reset();
      value_ = o.value_;
      o.value_ = nullptr;
    }
    return *this;
  }
  ~ArenaScopedPtr() { reset(); }

  // For an arena object value_ is one higher than the real address, so the tag is masked off
  // before the pointer is used.
  T* get() const { return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(value_) & ~kFromArenaMask); }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  explicit operator bool() const { return value_ != nullptr; }
  bool is_from_arena() const { return (reinterpret_cast<uintptr_t>(value_) & kFromArenaMask) != 0; }

  void reset(T* value = nullptr) {
    if (value_) {
      // Arena memory is part of the arena object, so only the destructor runs; delete would pass
      // the heap a block it never allocated.
      if (is_from_arena()) {
        get()->~T();
      } else {
        delete get();
      }
    }
    if ((reinterpret_cast<uintptr_t>(value) & kFromArenaMask) != 0) {
      KUT_CHECK_FAILED("(0u) == (reinterpret_cast<uintptr_t>(value) & kFromArenaMask)");
    }
    // The new value is stored untagged and will be deleted later, so it has to come from new.
    value_ = value;
  }

 private:
  template <size_t N>
  friend class OneBlockArena;

  ArenaScopedPtr(void* value, ConstructFrom from) : value_(value) {
    if ((reinterpret_cast<uintptr_t>(value_) & kFromArenaMask) != 0) {
      KUT_CHECK_FAILED("(0u) == (reinterpret_cast<uintptr_t>(value_) & kFromArenaMask)");
    }
    // The tag is added after the check above, which needs the bit to be free.
    if (from == ConstructFrom::kArena) {
      value_ = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(value_) | kFromArenaMask);
    }
  }

  void* value_ = nullptr;
};

// N bytes inside the owner for one object; a request that does not fit is logged and placed on the heap.
template <size_t N>
class OneBlockArena {
 public:
  OneBlockArena() = default;
  OneBlockArena(const OneBlockArena&) = delete;
  OneBlockArena& operator=(const OneBlockArena&) = delete;

  template <typename T, typename... Args>
  ArenaScopedPtr<T> New(Args&&... args) {
    const uint32_t aligned = AlignedSize<T>();
    if (offset_ + aligned > N) {
      KUT_LOG(4) << "Ran out of space in OneBlockArena at " << static_cast<const void*>(this) << ", max size was "
                 << N << ", failing request was " << aligned << ", end of arena was " << offset_;
      return ArenaScopedPtr<T>(new T(std::forward<Args>(args)...));
    }
    void* slot = storage_ + offset_;
    new (slot) T(std::forward<Args>(args)...);
    // The offset only grows: destroying an object does not give its slot back for a later New.
    offset_ += aligned;
    return ArenaScopedPtr<T>(slot, ArenaScopedPtr<T>::ConstructFrom::kArena);
  }

 private:
  // Rounds up so that the next slot is aligned too: with a maximum alignment of 16, a 20-byte T
  // takes 32 bytes.
  template <typename T>
  static constexpr uint32_t AlignedSize() {
    return static_cast<uint32_t>((sizeof(T) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1));
  }

  alignas(std::max_align_t) char storage_[N];
  uint32_t offset_ = 0;
};

}  // namespace kut
}  // namespace kelto
