#pragma once

#include <memory>

namespace kelto {
namespace utils {

class ObjectStrongReferenceInterface;

// A table entry that holds its object weakly.
class ObjectWeakReferenceInterface {
 public:
  virtual ~ObjectWeakReferenceInterface() = default;
  // The object's identity: one handle per identity in the utility table.
  virtual const void* ID() const = 0;
  virtual int Type() const = 0;
  // A strong entry while the object lives, else null.
  virtual std::unique_ptr<ObjectStrongReferenceInterface> Lock() const = 0;
};

// An entry that keeps its object alive.
class ObjectStrongReferenceInterface {
 public:
  virtual ~ObjectStrongReferenceInterface() = default;
  virtual const void* ID() const = 0;
  virtual int Type() const = 0;
  virtual std::unique_ptr<ObjectWeakReferenceInterface> GetWeak() const = 0;
};

// Kind code of the shared-object entries.
constexpr int kStdSharedObjectType = 0;

template <typename T>
class StdSharedObjectStrongRef : public ObjectStrongReferenceInterface {
 public:
  static std::unique_ptr<StdSharedObjectStrongRef> Create(std::shared_ptr<T>& object, const void* id) {
    return std::unique_ptr<StdSharedObjectStrongRef>(new StdSharedObjectStrongRef(object, id));
  }
  const void* ID() const override { return id_; }
  int Type() const override { return kStdSharedObjectType; }
  std::unique_ptr<ObjectWeakReferenceInterface> GetWeak() const override;
  const std::shared_ptr<T>& object() const { return object_; }

 private:
  StdSharedObjectStrongRef(std::shared_ptr<T> object, const void* id) : object_(std::move(object)), id_(id) {}
  std::shared_ptr<T> object_;
  const void* id_;
};

template <typename T>
class StdSharedObjectWeakRef : public ObjectWeakReferenceInterface {
 public:
  static std::unique_ptr<StdSharedObjectWeakRef> Create(std::shared_ptr<T>& object, const void* id) {
    return std::unique_ptr<StdSharedObjectWeakRef>(new StdSharedObjectWeakRef(object, id));
  }
  const void* ID() const override { return id_; }
  int Type() const override { return kStdSharedObjectType; }
  std::unique_ptr<ObjectStrongReferenceInterface> Lock() const override {
    std::shared_ptr<T> object = object_.lock();
    if (!object) return nullptr;
    return StdSharedObjectStrongRef<T>::Create(object, id_);
  }

 private:
  StdSharedObjectWeakRef(const std::shared_ptr<T>& object, const void* id) : object_(object), id_(id) {}
  std::weak_ptr<T> object_;
  const void* id_;
};

template <typename T>
std::unique_ptr<ObjectWeakReferenceInterface> StdSharedObjectStrongRef<T>::GetWeak() const {
  std::shared_ptr<T> object = object_;
  return StdSharedObjectWeakRef<T>::Create(object, id_);
}

// The object held by a strong entry of a shared-object kind, or null.
template <typename T>
std::shared_ptr<T> SharedObjectOf(const std::unique_ptr<ObjectStrongReferenceInterface>& strong) {
  auto* typed = dynamic_cast<StdSharedObjectStrongRef<T>*>(strong.get());
  return typed == nullptr ? nullptr : typed->object();
}

}  // namespace utils
}  // namespace kelto
