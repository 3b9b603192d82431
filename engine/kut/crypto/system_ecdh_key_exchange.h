#pragma once

#include <memory>
#include <string>

#include "engine/kut/crypto/key_exchange.h"
#include "engine/utils/crypto/rte_crypto.h"

namespace kelto {
namespace kut {

using AsymmKeyPairHandle = std::shared_ptr<rte_asymm_key_pair_t>;

// A new engine ECDH key pair of the given size in bits, or an empty holder.
AsymmKeyPairHandle NewEcdhKeyPair(size_t bits);

// ECDH over P-256 through the engine's asymmetric interface; the public value is the X9.62 point 04 || X || Y. Each
// calculation imports the peer's key into one slot, so an object is not for concurrent use.
class SystemEcdhKeyExchange : public SynchronousKeyExchange {
 public:
  static std::unique_ptr<SystemEcdhKeyExchange> New();
  static std::unique_ptr<SystemEcdhKeyExchange> New(AsymmKeyPairHandle key_pair);

  bool CalculateSharedKeySync(strings::StringPiece peer_public_value, std::string* shared_key) const override;
  strings::StringPiece public_value() const override {
    return strings::StringPiece(public_value_.data(), public_value_.size());
  }
  uint32_t type() const override { return kP256; }

 private:
  SystemEcdhKeyExchange() = default;

  AsymmKeyPairHandle own_;
  AsymmKeyPairHandle peer_;
  std::shared_ptr<rte_asymmetric_t> shared_secret_;
  std::string public_value_;
};

// A "P256" key held by the engine.
class SystemCryptoPrivateKey : public PrivateKey::Impl {
 public:
  explicit SystemCryptoPrivateKey(AsymmKeyPairHandle key_pair) : key_pair_(std::move(key_pair)) {}
  bool empty() const override { return !key_pair_; }
  std::unique_ptr<SynchronousKeyExchange> CreateLocalSynchronousKeyExchange() const override;

 private:
  AsymmKeyPairHandle key_pair_;
};

}  // namespace kut
}  // namespace kelto
