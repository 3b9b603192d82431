#pragma once

#include <cstdint>
#include <memory>

#include "engine/kut/crypto/key_exchange.h"

namespace kelto {
namespace kut {

// ECDH over the binary curve B-163. Scalars and field elements are 192-bit little-endian integers; the public value
// and the shared secret are x || y (48 bytes) of the point.
class TinyEcdhKeyExchange : public SynchronousKeyExchange {
 public:
  static constexpr size_t kPrivateKeySize = 24;
  static constexpr size_t kPublicValueSize = 48;

  static SensitiveBuffer NewPrivateKey(Random* random);
  static std::unique_ptr<TinyEcdhKeyExchange> New(Random* random);
  // Null unless exactly 24 bytes worth at least 2^80.
  static std::unique_ptr<TinyEcdhKeyExchange> New(strings::StringPiece private_key);

  // Refuses a peer value that is not 48 bytes, is all zero or lies off the curve.
  bool CalculateSharedKeySync(strings::StringPiece peer_public_value, std::string* shared_key) const override;
  strings::StringPiece public_value() const override {
    return strings::StringPiece(reinterpret_cast<const char*>(public_key_), kPublicValueSize);
  }
  uint32_t type() const override { return kTIDH; }

 private:
  TinyEcdhKeyExchange() = default;

  uint8_t private_key_[kPrivateKeySize] = {};
  uint8_t public_key_[kPublicValueSize] = {};
};

}  // namespace kut
}  // namespace kelto
