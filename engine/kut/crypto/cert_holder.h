#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/kut/base/simple_linked_hash_map.h"

namespace kelto {
namespace kut {

// The process-wide certificates clients have received, oldest first, at most 16, keyed by FNV-1a hash. Shared by all
// session builders; the public calls take the mutex.
class CertHolder {
 public:
  static constexpr size_t kCapacity = 16;
  using PersistFunction = std::function<void(const std::vector<uint8_t>&)>;

  static CertHolder* SharedInstance();

  // Adds the chain and persists it when something new arrived.
  void UpdateCachedCerts(const std::vector<std::string>& certs);
  // The caller holds the mutex. True when a certificate not held before was added.
  bool Update(const std::vector<std::string>& certs);
  // The caller holds the mutex. Hands the serialised certificates to the persistence function, when one is set.
  void Callback();

  std::vector<std::string> CachedCerts();
  // 8 bytes per certificate, each its hash as u64 little-endian, oldest first.
  std::string CachedCertHashes();
  // Sum of 2 + length over certificates shorter than 65536 bytes.
  size_t SerializedSize() const;
  // Each certificate shorter than 65536 bytes as u16 length and bytes, oldest first.
  bool SerializeTo(std::vector<uint8_t>* out) const;

  std::mutex& mutex() { return mutex_; }
  void set_persist_function(PersistFunction fn) { persist_ = std::move(fn); }

 private:
  std::mutex mutex_;
  SimpleLinkedHashMap<uint64_t, std::string> certs_;
  PersistFunction persist_;
};

}  // namespace kut
}  // namespace kelto
