#pragma once

#include <cstdint>

namespace kelto {
namespace base {

// Deletes the object when its last reference goes.
template <typename T>
struct DefaultDeleter {
  static void Destruct(const T* object) { delete object; }
};

// An intrusive unsigned 32-bit reference count; the last Release hands the object to Deleter::Destruct.
template <typename T, typename Deleter = DefaultDeleter<T>>
class RefCounted {
 public:
  void AddRef() const { ++ref_count_; }
  void Release() const {
    if (--ref_count_ == 0) Deleter::Destruct(static_cast<const T*>(this));
  }
  bool HasOneRef() const { return ref_count_ == 1; }
  uint32_t ref_count() const { return ref_count_; }

 protected:
  RefCounted() = default;
  ~RefCounted() = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

 private:
  mutable uint32_t ref_count_ = 0;
};

}  // namespace base
}  // namespace kelto
