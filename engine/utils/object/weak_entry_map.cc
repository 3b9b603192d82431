/*
 * Keeps weak entries by handle and turns a handle into a strong reference, dropping the entry when
 * its object is gone.
 */
#include "engine/utils/object/weak_entry_map.h"

namespace kelto {
namespace utils {

void WeakEntryMap::StoreLocked(uint64_t handle, std::unique_ptr<ObjectWeakReferenceInterface> entry,
                               std::unique_ptr<ObjectWeakReferenceInterface>* replaced) {
  // The old entry goes out to the caller, who can destroy it after unlocking. The new one must not
  // be null, since Resolve calls it unchecked.
  auto& slot = entries_[handle];
  *replaced = std::move(slot);
  slot = std::move(entry);
}

std::unique_ptr<ObjectStrongReferenceInterface> WeakEntryMap::Resolve(uint64_t handle, const Forget& forget) {
  std::unique_ptr<ObjectWeakReferenceInterface> dead;  // destroyed outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(handle);
  if (it == entries_.end()) return nullptr;
  std::unique_ptr<ObjectStrongReferenceInterface> strong = it->second->Lock();
  if (!strong) {
    dead = std::move(it->second);
    entries_.erase(it);
    if (forget) forget(handle);
  }
  return strong;
}

void WeakEntryMap::Sweep(const Forget& forget) {
  std::vector<uint64_t> handles;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : entries_) handles.push_back(entry.first);
  }
  // The lock is retaken for each handle, so other lookups can run in between; a handle erased
  // meanwhile just resolves to null.
  for (uint64_t handle : handles) Resolve(handle, forget);
}

size_t WeakEntryMap::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace utils
}  // namespace kelto
