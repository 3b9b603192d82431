/*
 * Holds records in one map ordered by section, then key, with a mutex around each access. The
 * expiry is stored and handed back but never compared with a clock, so a record stays readable
 * until it is replaced, deleted or dropped.
 */
#include "testing/engine/memory_storage.h"

#include <algorithm>
#include <cstring>

namespace kelto {
namespace testing {

bool MemoryStorage::Drop(const std::string& section) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = records_.begin(); it != records_.end();) {
    // Erasing invalidates the iterator, so the walk goes on from the one erase returns.
    it = it->first.first == section ? records_.erase(it) : std::next(it);
  }
  return true;
}

size_t MemoryStorage::Save(const std::string& section, const std::string& key, const void* data, size_t length,
                           unsigned long long expiry) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_[{section, key}] = Record{std::string(static_cast<const char*>(data), length), expiry};
  return length;
}

size_t MemoryStorage::Load(const std::string& section, const std::string& key, void* buffer, size_t length,
                           unsigned long long* expiry) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = records_.find({section, key});
  if (found == records_.end()) return 0;
  // Set before the size query returns, so that query reports the expiry too; a missing record
  // leaves it untouched.
  if (expiry != nullptr) *expiry = found->second.expiry;
  if (buffer == nullptr && length == 0) return found->second.bytes.size();
  // A short buffer gets the leading bytes: a 10-byte record read into 4 bytes returns 4, not 10.
  const size_t copied = std::min(length, found->second.bytes.size());
  std::memcpy(buffer, found->second.bytes.data(), copied);
  return copied;
}

bool MemoryStorage::Delete(const std::string& section, const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_.erase({section, key}) > 0;
}

bool MemoryStorage::Find(const std::string& section, const std::string& key, Record* record) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = records_.find({section, key});
  if (found == records_.end()) return false;
  *record = found->second;
  return true;
}

}  // namespace testing
}  // namespace kelto
