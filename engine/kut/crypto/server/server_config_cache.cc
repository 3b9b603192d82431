/*
 * Keeps a prebuilt server config for each pair of key exchange and AEAD, and supplies the AEAD
 * list and a SHA-256 helper. The constructor registers with the manager, builds the configs and
 * then adds the nonce; the manager's callbacks later repeat those two steps separately. Both steps
 * end by recomputing the config id, since it is a hash over the other tags.
 */
#include "engine/kut/crypto/server/server_config_cache.h"

#include <memory>

#include "engine/utils/crypto/rte_crypto.h"

namespace kelto {
namespace kut {

const std::vector<uint32_t>& AllAeadTypes() {
  // Never destroyed: engine threads may still read it while the process exits.
  static const std::vector<uint32_t>& kAllAeadTypes = *new std::vector<uint32_t>{kTAES, kAESG};
  return kAllAeadTypes;
}

std::string Sha256(strings::StringPiece data) {
  std::unique_ptr<rte_digest_t, void (*)(rte_digest_t*)> digest(rte_digest_create(RTE_DIGEST_SHA256),
                                                                 rte_digest_destroy);
  if (!digest) return std::string();
  rte_digest_update(digest.get(), reinterpret_cast<const uint8_t*>(data.data()), data.size());
  std::string out(rte_digest_get_digest_size(digest.get()), '\0');
  rte_digest_final(digest.get(), reinterpret_cast<uint8_t*>(&out[0]));
  return out;
}

ServerConfigCache::ServerConfigCache(KeyExchangeManager* manager) : manager_(manager) {
  manager_->RegisterObserver(this);
  UpdateCache();
  OnNonceUpdated(manager_);
}

ServerConfigCache::~ServerConfigCache() { manager_->UnRegisterObserver(this); }

const KutTagValueMap* ServerConfigCache::GetServerConfig(const uint32_t& key_exchange, const uint32_t& aead) const {
  // The key exchange fills the upper 32 bits and the AEAD the lower 32, so values 2 and 3 give
  // 0x0000000200000003. The cast must come before the shift, because shifting a 32-bit value by 32
  // is undefined.
  auto it = configs_.find((static_cast<uint64_t>(key_exchange) << 32) | aead);
  return it == configs_.end() ? nullptr : &it->second;
}

void ServerConfigCache::OnKeysUpdated(KeyExchangeManager*) { UpdateCache(); }

void ServerConfigCache::OnNonceUpdated(KeyExchangeManager*) {
  for (auto& entry : configs_) entry.second.set_tag(kNONC, manager_->nonce());
  UpdateServerConfigId();
}

void ServerConfigCache::UpdateCache() {
  // Clearing also drops the nonce tag, which the loops below do not restore; a key update
  // therefore has to be followed by OnNonceUpdated.
  configs_.clear();
  for (uint32_t aead : AllAeadTypes()) {
    for (uint32_t key_exchange : manager_->KeyExchangeTypes()) {
      KutTagValueMap& config = configs_[(static_cast<uint64_t>(key_exchange) << 32) | aead];
      config.set_tag(kKEXS, key_exchange);
      config.set_tag(kAEAD, aead);
      config.set_tag(kPUBS, manager_->PublicValue(key_exchange));
    }
  }
  UpdateServerConfigId();
}

void ServerConfigCache::UpdateServerConfigId() {
  for (auto& entry : configs_) {
    KutTagValueMap without_id;
    for (const auto& tag : entry.second.tags()) {
      // The previous id is left out of the hash, so equal contents give an equal id however often
      // this runs.
      if (tag.first != kSCID) without_id.set_tag(tag.first, tag.second);
    }
    memory::MemSlice serialized;
    without_id.SerializeTo(&serialized);
    entry.second.set_tag(kSCID, Sha256(strings::StringPiece(reinterpret_cast<const char*>(serialized.data()),
                                                            serialized.length())));
  }
}

}  // namespace kut
}  // namespace kelto
