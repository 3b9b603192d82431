#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "engine/kut/base/tag_value_map.h"
#include "engine/kut/crypto/server/key_exchange_manager.h"
#include "engine/kut/network/handshake/handshake_tags.h"

namespace kelto {
namespace kut {

// "TAES" then "AESG".
const std::vector<uint32_t>& AllAeadTypes();

// SHA-256 of the bytes, 32 bytes.
std::string Sha256(strings::StringPiece data);

// One ready configuration per (key exchange, AEAD) pair, rebuilt when the manager's keys or nonce change.
class ServerConfigCache : public KeyExchangeManager::Observer {
 public:
  // The manager outlives the cache.
  explicit ServerConfigCache(KeyExchangeManager* manager);
  ~ServerConfigCache() override;

  // Null for an unsupported pair; valid until the next key update.
  const KutTagValueMap* GetServerConfig(const uint32_t& key_exchange, const uint32_t& aead) const;

  void OnKeysUpdated(KeyExchangeManager* manager) override;
  void OnNonceUpdated(KeyExchangeManager* manager) override;

 private:
  void UpdateCache();
  void UpdateServerConfigId();

  KeyExchangeManager* manager_;
  std::map<uint64_t, KutTagValueMap> configs_;
};

}  // namespace kut
}  // namespace kelto
