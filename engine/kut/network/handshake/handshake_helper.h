#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/kut/base/scoped_refptr.h"
#include "engine/kut/crypto/cert_holder.h"
#include "engine/kut/crypto/compressed_certs_cache.h"
#include "engine/kut/crypto/server/key_exchange_manager.h"
#include "engine/kut/crypto/server/proof_source.h"
#include "engine/kut/crypto/server/server_config_cache.h"
#include "engine/kut/kut_config.h"
#include "engine/kut/network/handshake/dangling_connection_interface.h"

namespace kelto {
namespace kut {

class Clock;
class NetworkInterface;
class PlatformInterface;
class Random;

// What every handshake of one connection builder shares: configuration, the server's key exchange, proof source
// and configurations, and the certificate caches.
class HandshakeHelper : public DanglingConnectionInterface::CertChainDelegate {
 public:
  static constexpr time::Time::Delta kMinKeyUpdateingInterval = time::Time::Delta::FromSeconds(10);
  static constexpr time::Time::Delta kDefaultKeyUpdateInterval = time::Time::Delta::FromSeconds(600);
  static constexpr size_t kMaxCertPieceSize = 800;

  // The holder, the zero-RTT helper and the key source may be null; a given key source outlives the helper.
  HandshakeHelper(PlatformInterface* platform, NetworkInterface* network, const KutConfig* config,
                  CertHolder* cert_holder, ZeroRttHandshakeHelper* zero_rtt_helper,
                  KeyExchangePrivateKeySource* key_source);
  ~HandshakeHelper() override;

  void SetFromConfig(const KutConfig::BuilderConfig& builder);
  void InitProofSourceIfConfigured(const Optional<KutConfig::ProofSourceConfig>& config);
  // Creates the key source, manager and configuration cache once, when crypto is configured.
  void LazyInitKeyExchangeManager();

  // Empty when the chain cannot be compressed.
  const std::vector<std::string>& GetCompressedChain(std::vector<std::string>* const& chain,
                                                     const std::string& common_sets, const std::string& cached_hashes,
                                                     uint32_t* compressed_length) override;
  bool GetDecompressedChain(const std::string& compressed, std::vector<std::string>* certs) override;
  std::string GetCachedCertHashes() override;

  const KutConfig& config() const { return config_; }
  PlatformInterface* platform() const { return platform_; }
  NetworkInterface* network() const { return network_; }
  const Clock* clock() const { return clock_; }
  Random* random() const { return random_; }
  bool crypto_mandatory() const { return crypto_mandatory_; }
  KeyExchangePrivateKeySource* key_source() const { return key_source_; }
  KeyExchangeManager* key_exchange_manager() const { return key_exchange_manager_.get(); }
  ServerConfigCache* server_config_cache() const { return server_config_cache_.get(); }
  ProofSource* proof_source() const { return proof_source_.get(); }
  CertHolder* cert_holder() const { return cert_holder_; }
  ZeroRttHandshakeHelper* zero_rtt_helper() const { return zero_rtt_helper_; }
  // The update interval the key source was or would be made with.
  time::Time::Delta KeyUpdateInterval() const;

 private:
  KutConfig config_;
  PlatformInterface* platform_;
  NetworkInterface* network_;
  const Clock* clock_;
  Random* random_;
  bool crypto_mandatory_ = false;
  std::unique_ptr<KeyExchangePrivateKeySource> owned_key_source_;
  KeyExchangePrivateKeySource* key_source_;
  std::unique_ptr<KeyExchangeManager> key_exchange_manager_;
  scoped_refptr<ProofSource> proof_source_;
  std::unique_ptr<ServerConfigCache> server_config_cache_;
  std::unique_ptr<CompressedCertsCache> compressed_certs_cache_;
  CertHolder* cert_holder_;
  ZeroRttHandshakeHelper* zero_rtt_helper_;
  std::vector<std::string> no_pieces_;
};

}  // namespace kut
}  // namespace kelto
