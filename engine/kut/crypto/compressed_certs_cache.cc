#include "engine/kut/crypto/compressed_certs_cache.h"

#include <functional>

namespace kelto {
namespace kut {

bool CompressedCertsCache::CachedCerts::MatchesUncompressedCerts(const UncompressedCerts& uncompressed) const {
  return chain_ == uncompressed.chain && client_common_set_hashes_ == *uncompressed.client_common_set_hashes &&
         client_cached_cert_hashes_ == *uncompressed.client_cached_cert_hashes;
}

uint64_t CompressedCertsCache::ComputeKey(const UncompressedCerts& uncompressed) {
  uint64_t h1 = std::hash<std::string>()(*uncompressed.client_common_set_hashes);
  uint64_t h2 = ((h1 >> 2) + (h1 << 6) + std::hash<std::string>()(*uncompressed.client_cached_cert_hashes) +
                 0x9e3779b9) ^
                h1;
  return ((h2 >> 2) + (h2 << 6) + reinterpret_cast<uintptr_t>(uncompressed.chain) + 0x9e3779b9) ^ h2;
}

CompressedCertsCache::CachedCerts* CompressedCertsCache::GetCompressedCert(
    const std::vector<std::string>& chain, const std::string& client_common_set_hashes,
    const std::string& client_cached_cert_hashes) {
  UncompressedCerts uncompressed{&chain, &client_common_set_hashes, &client_cached_cert_hashes};
  CachedCerts* cached = cache_.Lookup(ComputeKey(uncompressed));
  if (cached && cached->MatchesUncompressedCerts(uncompressed)) return cached;
  return nullptr;
}

void CompressedCertsCache::Insert(const std::vector<std::string>& chain, const std::string& client_common_set_hashes,
                                  const std::string& client_cached_cert_hashes, const std::string& compressed,
                                  std::vector<std::string> pieces) {
  UncompressedCerts uncompressed{&chain, &client_common_set_hashes, &client_cached_cert_hashes};
  cache_.Insert(ComputeKey(uncompressed),
                std::unique_ptr<CachedCerts>(new CachedCerts(uncompressed, compressed, std::move(pieces))));
}

}  // namespace kut
}  // namespace kelto
