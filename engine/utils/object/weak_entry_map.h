#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/utils/object/object_ref.h"

namespace kelto {
namespace utils {

// Handles to weakly held entries under one lock; a lookup that finds its object dead forgets the handle.
class WeakEntryMap {
 public:
  using Forget = std::function<void(uint64_t handle)>;

  // Stores the entry under the handle, replacing any; the caller holds mutex().
  void StoreLocked(uint64_t handle, std::unique_ptr<ObjectWeakReferenceInterface> entry,
                   std::unique_ptr<ObjectWeakReferenceInterface>* replaced);
  bool ContainsLocked(uint64_t handle) const { return entries_.count(handle) != 0; }
  size_t SizeLocked() const { return entries_.size(); }

  // A strong entry while the object lives; else null, and a dead handle is erased (forget runs under the lock).
  std::unique_ptr<ObjectStrongReferenceInterface> Resolve(uint64_t handle, const Forget& forget = nullptr);
  // Resolves every handle once, so every dead entry goes.
  void Sweep(const Forget& forget = nullptr);
  size_t size();
  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  std::map<uint64_t, std::unique_ptr<ObjectWeakReferenceInterface>> entries_;
};

}  // namespace utils
}  // namespace kelto
