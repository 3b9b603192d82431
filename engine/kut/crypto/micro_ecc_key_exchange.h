#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/kut/crypto/key_exchange.h"

namespace kelto {
namespace kut {

// ECDH over P-256 with a 32-byte big-endian scalar, a 64-byte X || Y public value and the 32-byte X of the product as
// the shared secret.
class MicroEccKeyExchange : public SynchronousKeyExchange {
 public:
  static const size_t kPrivateKeySize;
  static const size_t kPublicKeySize;

  // Draws d with 1 <= d < n from the random source (at most 64 attempts); empty on failure.
  static SensitiveBuffer NewPrivateKey(Random* random);
  static std::unique_ptr<MicroEccKeyExchange> New(Random* random);
  static std::unique_ptr<MicroEccKeyExchange> New(strings::StringPiece private_key);

  // Refuses a peer value that is not 64 bytes or not a point of the curve.
  bool CalculateSharedKeySync(strings::StringPiece peer_public_value, std::string* shared_key) const override;
  strings::StringPiece public_value() const override {
    return strings::StringPiece(reinterpret_cast<const char*>(public_key_.data()), public_key_.size());
  }
  uint32_t type() const override { return kMECC; }

 private:
  MicroEccKeyExchange() = default;

  std::vector<uint8_t> private_key_;
  std::vector<uint8_t> public_key_;
};

}  // namespace kut
}  // namespace kelto
