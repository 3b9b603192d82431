/*
 * Builds the server's key-exchange private keys and nonce, and replaces both from a timer when
 * given a usable period. The constructor fills keys_ and nonce_ without telling the visitor; each
 * later Rotate makes a new store and nonce and reports them. A rotation swaps the shared pointer
 * and leaves the old store unaltered, so a holder of that store can go on using it.
 */
#include "engine/kut/crypto/server/key_exchange_private_key_source.h"

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/base/tag_value_map.h"
#include "engine/kut/crypto/crypto_utils.h"
#include "engine/kut/network/platform_interface.h"

namespace kelto {
namespace kut {

std::shared_ptr<KeyExchangePrivateKeyStore> KeyExchangePrivateKeyStore::Create(Random* random) {
  auto store = std::make_shared<KeyExchangePrivateKeyStore>();
  for (uint32_t type : GetSupportedKeyExchangeTypes()) {
    PrivateKey key = CreatePrivatKeyForKeyExchange(type, random);
    if (key.empty()) {
      KUT_LOG(1) << "store " << KutTagToString(type) << " private key fail";
    }
    store->Add(type, std::move(key));
  }
  return store;
}

AutoUpdatingKeyExchangePrivateKeySource::AutoUpdatingKeyExchangePrivateKeySource(PlatformInterface* platform,
                                                                                 time::Time::Delta period,
                                                                                 Visitor* visitor)
    : visitor_(visitor),
      clock_(platform->GetClock()),
      random_(platform->GetRandom()),
      timer_(platform->CreateTimer()) {
  if (period != time::Time::Delta::Zero() && period != time::Time::Delta::Infinite()) {
    // The division turns microseconds into whole milliseconds: 1,500,000 becomes 1500, and a
    // remainder below 1000 is dropped.
    timer_->UpdateInternal(static_cast<uint32_t>(period.ToMicroseconds() / 1000), [this] { Rotate(); });
  }
  keys_ = KeyExchangePrivateKeyStore::Create(random_);
  CryptoUtils::GenerateNonce(clock_->Now(), random_, strings::StringPiece(), &nonce_);
}

AutoUpdatingKeyExchangePrivateKeySource::~AutoUpdatingKeyExchangePrivateKeySource() = default;

void AutoUpdatingKeyExchangePrivateKeySource::Rotate() {
  keys_ = KeyExchangePrivateKeyStore::Create(random_);
  // The visitor hears of the new keys before the new nonce exists, so nonce() still returns the
  // previous value during this call.
  if (visitor_ != nullptr) visitor_->OnPrivateKeysUpdated(keys_);
  std::string nonce;
  CryptoUtils::GenerateNonce(clock_->Now(), random_, strings::StringPiece(), &nonce);
  nonce_ = std::move(nonce);
  if (visitor_ != nullptr) visitor_->OnNonceUpdated(nonce_);
}

}  // namespace kut
}  // namespace kelto
