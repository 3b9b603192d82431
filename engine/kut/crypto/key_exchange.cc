/*
 * Turns a method tag into a working key exchange. One route makes an exchange with a fresh key of
 * its own; the other makes a PrivateKey first, which can be kept and turned into any number of
 * exchanges that share the same key. Both switch on the tag, so a new method has to be added to
 * each switch as well as to the supported list. Unknown tags are logged and end in a null exchange
 * or an empty key.
 */
#include "engine/kut/crypto/key_exchange.h"

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/base/tag_value_map.h"
#include "engine/kut/crypto/micro_ecc_key_exchange.h"
#include "engine/kut/crypto/system_ecdh_key_exchange.h"
#include "engine/kut/crypto/tiny_ecdh_key_exchange.h"

namespace kelto {
namespace kut {

const std::vector<uint32_t>& GetSupportedKeyExchangeTypes() {
  // Never destroyed: engine threads may still read it while the process exits.
  static const std::vector<uint32_t>& kTypes = *new std::vector<uint32_t>{kTIDH, kMECC, kP256};
  return kTypes;
}

// The result is in shared_key before the callback runs, and both happen inside this call, so a
// caller must be ready for the callback before it returns.
void SynchronousKeyExchange::CalculateSharedKeyAsync(strings::StringPiece peer_public_value, std::string* shared_key,
                                                     std::unique_ptr<Callback> callback) const {
  bool ok = CalculateSharedKeySync(peer_public_value, shared_key);
  callback->Run(ok);
}

// Copies of a PrivateKey share one impl_, so the key bytes live until the last copy is gone.
PrivateKey::PrivateKey(uint32_t type, Random* random) {
  switch (type) {
    case kP256:
      impl_ = std::make_shared<SystemCryptoPrivateKey>(NewEcdhKeyPair(256));
      break;
    case kMECC:
      impl_ = std::make_shared<PureContentCryptoPrivateKey>(type, MicroEccKeyExchange::NewPrivateKey(random));
      break;
    case kTIDH:
      impl_ = std::make_shared<PureContentCryptoPrivateKey>(type, TinyEcdhKeyExchange::NewPrivateKey(random));
      break;
    default:
      KUT_LOG(4) << "Unknown key exchange method: " << KutTagToString(type);
  }
}

std::unique_ptr<SynchronousKeyExchange> PrivateKey::CreateLocalSynchronousKeyExchange() const {
  if (!impl_) return nullptr;
  return impl_->CreateLocalSynchronousKeyExchange();
}

std::unique_ptr<SynchronousKeyExchange> PureContentCryptoPrivateKey::CreateLocalSynchronousKeyExchange() const {
  strings::StringPiece bytes(reinterpret_cast<const char*>(key_.data()), key_.size());
  switch (type_) {
    case kMECC:
      return MicroEccKeyExchange::New(bytes);
    case kTIDH:
      return TinyEcdhKeyExchange::New(bytes);
    // The PrivateKey constructor gives P-256 a SystemCryptoPrivateKey, so this case is reached
    // only when a byte key is built directly with that tag.
    case kP256:
      KUT_LOG(4) << "Pure content private key isn't available under " << "system crypto";
      return nullptr;
    default:
      KUT_LOG(4) << "Unknown key exchange method: " << KutTagToString(type_);
      return nullptr;
  }
}

std::unique_ptr<SynchronousKeyExchange> CreateLocalSynchronousKeyExchange(uint32_t type, Random* random) {
  switch (type) {
    case kP256:
      return SystemEcdhKeyExchange::New();
    case kMECC:
      return MicroEccKeyExchange::New(random);
    case kTIDH:
      return TinyEcdhKeyExchange::New(random);
    default:
      KUT_LOG(4) << "Unknown key exchange method: " << KutTagToString(type);
      return nullptr;
  }
}

// The tag is ignored: the key already knows its method, and an empty key gives null.
std::unique_ptr<SynchronousKeyExchange> CreateLocalSynchronousKeyExchange(uint32_t, const PrivateKey& key) {
  return key.CreateLocalSynchronousKeyExchange();
}

PrivateKey CreatePrivatKeyForKeyExchange(uint32_t type, Random* random) { return PrivateKey(type, random); }

}  // namespace kut
}  // namespace kelto
