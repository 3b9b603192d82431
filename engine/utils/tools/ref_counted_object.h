#pragma once

#include <atomic>
#include <utility>

namespace kelto {

// Completes a type whose AddRef, Release and HasOneRef are pure: an atomic count that starts at 0 and deletes the
// object when Release takes it from 1 to 0.
template <typename T>
class RefCountedObject : public T {
 public:
  template <typename... Args>
  explicit RefCountedObject(Args&&... args) : T(std::forward<Args>(args)...) {}

  void AddRef() const override { count_.fetch_add(1); }
  void Release() const override {
    if (count_.fetch_sub(1) == 1) delete this;
  }
  bool HasOneRef() const override { return count_.load() == 1; }

 protected:
  ~RefCountedObject() override = default;

 private:
  mutable std::atomic<int> count_{0};
};

// A counted reference to an object with AddRef and Release.
template <typename T>
class kelto_refptr {
 public:
  kelto_refptr() = default;
  explicit kelto_refptr(T* object) : object_(object) {
    if (object_ != nullptr) object_->AddRef();
  }
  kelto_refptr(const kelto_refptr& other) : kelto_refptr(other.object_) {}
  kelto_refptr(kelto_refptr&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  kelto_refptr& operator=(kelto_refptr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~kelto_refptr() {
    if (object_ != nullptr) object_->Release();
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

}  // namespace kelto
