#pragma once

#include <utility>

namespace kelto {
namespace kut {

// Holder of an intrusively counted object: taking adds a reference, letting go releases one (the object's deleter
// runs at zero).
template <typename T>
class scoped_refptr {
 public:
  scoped_refptr() = default;
  scoped_refptr(T* p) : ptr_(p) {  // NOLINT: takes a reference like the raw pointer it wraps
    if (ptr_) ptr_->AddRef();
  }
  scoped_refptr(const scoped_refptr& o) : scoped_refptr(o.ptr_) {}
  scoped_refptr(scoped_refptr&& o) noexcept : ptr_(o.ptr_) { o.ptr_ = nullptr; }
  ~scoped_refptr() { reset(); }

  scoped_refptr& operator=(scoped_refptr o) noexcept {
    std::swap(ptr_, o.ptr_);
    return *this;
  }

  void reset() {
    if (ptr_) {
      T* p = ptr_;
      ptr_ = nullptr;
      p->Release();
    }
  }
  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  bool operator==(const scoped_refptr& o) const { return ptr_ == o.ptr_; }
  bool operator!=(const scoped_refptr& o) const { return ptr_ != o.ptr_; }

 private:
  T* ptr_ = nullptr;
};

}  // namespace kut
}  // namespace kelto
