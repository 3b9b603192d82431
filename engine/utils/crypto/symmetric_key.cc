/*
 * Fills, copies out and wipes a fixed in-place key buffer, and gives C callers a heap handle that
 * owns one shared reference to it. Both ways of filling a key write the bytes before the length,
 * so a failed attempt on a fresh key leaves it invalid. Destroying a handle drops only its own
 * reference; the bytes are wiped when the last owner lets go.
 */
#include "engine/utils/crypto/symmetric_key.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "engine/utils/crypto/random_bytes.h"
#include "engine/utils/crypto/symmetric.h"

namespace kelto::utils::crypto::internal {

std::shared_ptr<SymmetricKey> SymmetricKey::Create(rte_symmetric_cipher_t cipher) {
  size_t len = Symmetric::KeyLength(cipher);
  if (len == 0 || !IsAcceptedLength(len)) return nullptr;
  auto key = std::make_shared<SymmetricKey>();
  if (!SecureRandom(key->bytes_, len)) return nullptr;
  key->length_ = len;
  return key;
}

std::shared_ptr<SymmetricKey> SymmetricKey::CreateEmpty() { return std::make_shared<SymmetricKey>(); }

// 16, 32 and 64 pass, 20 fails on the multiple of 8 and 72 on the capacity. Create and Import rely
// on this bound to stay inside bytes_.
bool SymmetricKey::IsAcceptedLength(size_t len) { return len != 0 && len % 8 == 0 && len <= kCapacity; }

SymmetricKey::~SymmetricKey() {
  // Wipes the whole array, not just length_ bytes: a 16-byte import over a 32-byte key leaves the
  // old bytes 16 to 31 in place until here. OPENSSL_cleanse is the fallback because a plain memset
  // of a dying object may be optimised away.
  if (!SecureRandom(bytes_, sizeof bytes_)) OPENSSL_cleanse(bytes_, sizeof bytes_);
}

bool SymmetricKey::Import(const uint8_t* data, size_t len) {
  if (data == nullptr || !IsAcceptedLength(len)) return false;
  std::copy(data, data + len, bytes_);
  length_ = len;
  return true;
}

size_t SymmetricKey::Export(uint8_t* out, size_t capacity) const {
  if (out == nullptr || capacity == 0) return 0;
  // A small buffer gets a shortened key, not an error: capacity 16 on a 32-byte key copies and
  // returns 16. A caller that needs the whole key must compare the result with the length.
  size_t count = std::min(length_, capacity);
  std::copy(bytes_, bytes_ + count, out);
  return count;
}

}  // namespace kelto::utils::crypto::internal

using kelto::utils::crypto::internal::SymmetricKey;

rte_symmetric_key_t* rte_symmetric_key_create(rte_symmetric_cipher_t cipher) {
  std::shared_ptr<SymmetricKey> key = SymmetricKey::Create(cipher);
  return key ? new rte_symmetric_key_t{std::move(key)} : nullptr;
}

rte_symmetric_key_t* rte_symmetric_key_create_empty(void) {
  return new rte_symmetric_key_t{SymmetricKey::CreateEmpty()};
}

void rte_symmetric_key_destroy(rte_symmetric_key_t* key) { delete key; }

int rte_symmetric_key_import(rte_symmetric_key_t* key, const uint8_t* data, size_t len) {
  return key != nullptr && key->key && key->key->Import(data, len);
}

size_t rte_symmetric_key_export(rte_symmetric_key_t* key, uint8_t* out, size_t capacity) {
  return key == nullptr || !key->key ? 0 : key->key->Export(out, capacity);
}

const uint8_t* rte_symmetric_key_get(rte_symmetric_key_t* key) {
  // The pointer is borrowed and lasts only while some owner holds the key. An empty key also gives
  // a non-null pointer, so validity has to be asked separately.
  return key == nullptr || !key->key ? nullptr : key->key->Bytes();
}

int rte_symmetric_key_is_valid(rte_symmetric_key_t* key) { return key != nullptr && key->key && key->key->IsValid(); }

size_t rte_symmetric_key_get_length(rte_symmetric_key_t* key) {
  return key == nullptr || !key->key ? 0 : key->key->Length();
}
