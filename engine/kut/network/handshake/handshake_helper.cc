/*
 * Builds and owns the objects that the handshakes of one builder have in common, and compresses
 * and decompresses certificate chains for them. Configuration is copied in the constructor, which
 * may already create a proof source, while the key exchange objects wait for
 * LazyInitKeyExchangeManager. Until that call the manager and configuration cache getters return
 * null. Chain compression goes through a cache made on first use, and decompression draws on the
 * certificate holder when there is one.
 */
#include "engine/kut/network/handshake/handshake_helper.h"

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/base/rs_fec.h"
#include "engine/kut/crypto/cert_compressor.h"
#include "engine/kut/network/platform_interface.h"
#include "engine/utils/tools/hex.h"

namespace kelto {
namespace kut {

namespace {

constexpr long long kDefaultMaxCalculationDelayMs = 100;
constexpr size_t kCompressedChainCacheSize = 100;

}  // namespace

HandshakeHelper::HandshakeHelper(PlatformInterface* platform, NetworkInterface* network, const KutConfig* config,
                                 CertHolder* cert_holder, ZeroRttHandshakeHelper* zero_rtt_helper,
                                 KeyExchangePrivateKeySource* key_source)
    : platform_(platform),
      network_(network),
      clock_(platform->GetClock()),
      random_(platform->GetRandom()),
      key_source_(key_source),
      cert_holder_(cert_holder),
      zero_rtt_helper_(zero_rtt_helper) {
  if (config != nullptr) config_ = *config;
  // The order matters: both calls can create a proof source, and the later one wins, so
  // certificates in the builder part override those in proof_source_config.
  InitProofSourceIfConfigured(config_.proof_source_config);
  SetFromConfig(config_.builder_config);
}

HandshakeHelper::~HandshakeHelper() {
  // Users go before what they use: the configuration cache holds a raw pointer to the manager, and
  // the manager one to the key source. A key source supplied by the caller is not deleted here.
  server_config_cache_.reset();
  key_exchange_manager_.reset();
  compressed_certs_cache_.reset();
  proof_source_.reset();
  owned_key_source_.reset();
}

void HandshakeHelper::SetFromConfig(const KutConfig::BuilderConfig& builder) {
  config_.builder_config = builder;
  InitProofSourceIfConfigured(builder.proof_source);
}

void HandshakeHelper::InitProofSourceIfConfigured(const Optional<KutConfig::ProofSourceConfig>& config) {
  if (!config) return;
  const KutConfig::ProofSourceConfig& psc = *config;
  // With no certificates listed the current proof source stays, so a partial update does not
  // remove it.
  if (!psc.certificates.empty()) {
    proof_source_ = ProofSource::Create(platform_, psc.value ? *psc.value : 0,
                                        psc.duration ? *psc.duration : time::Time::Delta::FromMicroseconds(100000),
                                        psc.certificates);
  }
  if (cert_holder_ != nullptr && !psc.certificate_strings.empty()) {
    // The holder's mutex stays locked through both Update and Callback. It is a std::mutex, so
    // nothing reached from either may lock it again on this thread.
    std::lock_guard<std::mutex> lock(cert_holder_->mutex());
    if (cert_holder_->Update(psc.certificate_strings)) cert_holder_->Callback();
  }
}

time::Time::Delta HandshakeHelper::KeyUpdateInterval() const {
  if (!config_.crypto_config || !config_.crypto_config->key_update_interval) return kDefaultKeyUpdateInterval;
  const time::Time::Delta& interval = config_.crypto_config->key_update_interval.value();
  // Raises short intervals to the minimum: 5 s becomes 10 s, 30 s stays 30 s, and a missing value
  // has already become 600 s above.
  return interval <= kMinKeyUpdateingInterval ? kMinKeyUpdateingInterval : interval;
}

// Without a crypto part the server side has no key exchange, and hellos asking for crypto are refused.
void HandshakeHelper::LazyInitKeyExchangeManager() {
  if (key_exchange_manager_ || !config_.crypto_config) return;
  const KutConfig::CryptoConfig& crypto = *config_.crypto_config;
  // crypto_mandatory_ is false until this line runs, so read crypto_mandatory() only after the
  // lazy initialization.
  if (crypto.mandatory) crypto_mandatory_ = *crypto.mandatory;
  size_t calculators = crypto.calculator_count ? *crypto.calculator_count : 0;
  // Whole milliseconds only, as the division truncates: 1500 microseconds give 1 ms, and anything
  // below 1000 gives 0.
  long long max_delay_ms = crypto.max_calculation_delay ? crypto.max_calculation_delay->ToMicroseconds() / 1000
                                                        : kDefaultMaxCalculationDelayMs;
  if (key_source_ == nullptr) {
    owned_key_source_ =
        std::make_unique<AutoUpdatingKeyExchangePrivateKeySource>(platform_, KeyUpdateInterval(), nullptr);
    // key_source_ is the pointer used everywhere; owned_key_source_ only adds ownership when the
    // caller supplied no source.
    key_source_ = owned_key_source_.get();
  }
  key_exchange_manager_ = std::make_unique<KeyExchangeManager>(platform_, calculators, max_delay_ms, key_source_);
  server_config_cache_ = std::make_unique<ServerConfigCache>(key_exchange_manager_.get());
}

const std::vector<std::string>& HandshakeHelper::GetCompressedChain(std::vector<std::string>* const& chain,
                                                                    const std::string& common_sets,
                                                                    const std::string& cached_hashes,
                                                                    uint32_t* compressed_length) {
  *compressed_length = 0;
  // The length was zeroed first, so each early return gives an empty list with length 0.
  // no_pieces_ is a member because the returned reference must outlive the call.
  if (chain == nullptr) return no_pieces_;
  if (!compressed_certs_cache_) {
    compressed_certs_cache_ = std::make_unique<CompressedCertsCache>(kCompressedChainCacheSize);
  }
  // The same three inputs drive the compression, so all of them form the key; a result made for
  // other cached hashes might not be readable by this client.
  CompressedCertsCache::CachedCerts* cached =
      compressed_certs_cache_->GetCompressedCert(*chain, common_sets, cached_hashes);
  if (cached == nullptr) {
    std::string compressed = CertCompressor::CompressChain(*chain, common_sets, cached_hashes, nullptr);
    // An empty chain cannot be cut into pieces.
    if (compressed.empty()) return no_pieces_;
    std::vector<std::string> check;
    if (!CertCompressor::DecompressChain(compressed, *chain, nullptr, &check)) {
      KUT_LOG(2) << "Fail to decompress cert chain for buffer: "
                 << base::BinaryToHexString(compressed.data(), compressed.size());
    }
    size_t total = 0;
    for (const std::string& cert : *chain) total += cert.size();
    KUT_LOG(1) << "size before compress: " << total
               << ", compress ratio: " << static_cast<double>(compressed.size()) / static_cast<double>(total);
    std::vector<std::string> pieces;
    if (compressed.size() <= kMaxCertPieceSize) {
      pieces.push_back(compressed);
    } else {
      // Division rounded up: 801 bytes give 800 / 800 + 1 = 2, 1600 still give 2, and 1601 give 3.
      size_t k = (compressed.size() - 1) / kMaxCertPieceSize + 1;
      pieces = RsFecEncode(compressed, k, k);
      if (pieces.empty()) return no_pieces_;
    }
    compressed_certs_cache_->Insert(*chain, common_sets, cached_hashes, compressed, std::move(pieces));
    // Looked up again because the local pieces were moved away and would end with this block; the
    // result has to come from the cache entry.
    cached = compressed_certs_cache_->GetCompressedCert(*chain, common_sets, cached_hashes);
    if (cached == nullptr) return no_pieces_;
  }
  *compressed_length = static_cast<uint32_t>(cached->compressed_cert().size());
  return cached->compressed_cert_pieces();
}

bool HandshakeHelper::GetDecompressedChain(const std::string& compressed, std::vector<std::string>* certs) {
  if (certs == nullptr) return false;
  if (cert_holder_ == nullptr) return CertCompressor::DecompressChain(compressed, {}, nullptr, certs);
  bool ok = CertCompressor::DecompressChain(compressed, cert_holder_->CachedCerts(), nullptr, certs);
  // Only a chain that decompressed fully is remembered, so a failure leaves the holder's
  // certificates as they were.
  if (ok) cert_holder_->UpdateCachedCerts(*certs);
  return ok;
}

std::string HandshakeHelper::GetCachedCertHashes() {
  return cert_holder_ == nullptr ? std::string() : cert_holder_->CachedCertHashes();
}

}  // namespace kut
}  // namespace kelto
