#pragma once

// A keyed cache with an expiry per entry, written through to one section of the engine's storage. Entries live in
// memory once read or set, so a storage that keeps nothing still answers for what this process set. Not locked:
// its owner serialises the calls.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "engine/utils/storage/storage.h"
#include "engine/utils/tools/tools.h"

namespace kelto {
namespace rtc {

template <typename T>
class SdkCache {
 public:
  SdkCache(std::string section, std::shared_ptr<utils::Storage> storage)
      : section_(std::move(section)), storage_(std::move(storage)) {}

  // True with the value while a live entry exists; an expired one is forgotten and deleted from the storage.
  bool Get(const std::string& key, T& value) {
    auto found = entries_.find(key);
    if (found == entries_.end()) {
      Entry loaded;
      unsigned long long expiry = 0;
      if (!usable()) return false;
      loaded.valid = storage_->Load(section_, key, loaded.value, &expiry);
      loaded.expiry = expiry;
      found = entries_.emplace(key, std::move(loaded)).first;
    }
    Entry& entry = found->second;
    if (!entry.valid) return false;
    if (entry.expiry != 0 && commons::tick_ms() >= entry.expiry) {
      entry.valid = false;
      if (usable()) storage_->Delete(section_, key);
      return false;
    }
    value = entry.value;
    return true;
  }

  // Keeps the value for lifetime_ms from now (0: for ever) and saves it when the storage is usable.
  void Set(const std::string& key, const T& value, uint64_t lifetime_ms) {
    const uint64_t expiry = lifetime_ms == 0 ? 0 : commons::tick_ms() + lifetime_ms;
    Entry& entry = entries_[key];
    if (entry.valid && entry.value == value) {
      if (entry.expiry == expiry) return;
      entry.expiry = expiry;
    } else {
      entry = Entry{value, expiry, true};
    }
    if (usable()) storage_->Save(section_, key, entry.value, entry.expiry);
  }

 private:
  struct Entry {
    T value{};
    uint64_t expiry = 0;  // monotonic ms; 0 never expires
    bool valid = false;
  };

  bool usable() const { return !section_.empty() && storage_ != nullptr; }

  std::string section_;
  std::shared_ptr<utils::Storage> storage_;
  std::map<std::string, Entry> entries_;
};

}  // namespace rtc
}  // namespace kelto
