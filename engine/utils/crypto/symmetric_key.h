#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/utils/crypto/rte_crypto.h"

namespace kelto::utils::crypto::internal {

// Up to 64 key bytes in place; valid once its length is not 0. Overwritten with random bytes when destroyed.
class SymmetricKey {
 public:
  static constexpr size_t kCapacity = 64;

  // Random bytes of the cipher's key length; null when the cipher has none or the random source fails.
  static std::shared_ptr<SymmetricKey> Create(rte_symmetric_cipher_t cipher);
  static std::shared_ptr<SymmetricKey> CreateEmpty();
  // A length that is a multiple of 8 and at most 64.
  static bool IsAcceptedLength(size_t len);

  SymmetricKey() = default;
  SymmetricKey(const SymmetricKey&) = delete;
  SymmetricKey& operator=(const SymmetricKey&) = delete;
  ~SymmetricKey();

  // False (key unchanged) for a null buffer or a length that is not accepted.
  bool Import(const uint8_t* data, size_t len);
  size_t Export(uint8_t* out, size_t capacity) const;
  const uint8_t* Bytes() const { return bytes_; }
  size_t Length() const { return length_; }
  bool IsValid() const { return length_ != 0; }

 private:
  uint8_t bytes_[kCapacity] = {};
  size_t length_ = 0;
};

}  // namespace kelto::utils::crypto::internal

struct rte_symmetric_key_s {
  std::shared_ptr<kelto::utils::crypto::internal::SymmetricKey> key;
};
