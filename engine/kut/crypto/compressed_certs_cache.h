#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/kut/base/lru_cache.h"

namespace kelto {
namespace kut {

// The server's cache of compressed chains, keyed by the chain and what the client said it holds.
class CompressedCertsCache {
 public:
  struct UncompressedCerts {
    const std::vector<std::string>* chain = nullptr;
    const std::string* client_common_set_hashes = nullptr;
    const std::string* client_cached_cert_hashes = nullptr;
  };

  class CachedCerts {
   public:
    CachedCerts(const UncompressedCerts& uncompressed, std::string compressed, std::vector<std::string> pieces)
        : chain_(uncompressed.chain),
          client_common_set_hashes_(*uncompressed.client_common_set_hashes),
          client_cached_cert_hashes_(*uncompressed.client_cached_cert_hashes),
          compressed_cert_(std::move(compressed)),
          compressed_cert_pieces_(std::move(pieces)) {}

    // Same chain object and equal client hashes.
    bool MatchesUncompressedCerts(const UncompressedCerts& uncompressed) const;
    const std::string& compressed_cert() const { return compressed_cert_; }
    std::vector<std::string>& compressed_cert_pieces() { return compressed_cert_pieces_; }

   private:
    const std::vector<std::string>* chain_;
    std::string client_common_set_hashes_;
    std::string client_cached_cert_hashes_;
    std::string compressed_cert_;
    std::vector<std::string> compressed_cert_pieces_;
  };

  explicit CompressedCertsCache(long long capacity) : cache_(static_cast<size_t>(capacity)) {}

  // Null on a miss or when the entry under the key belongs to other inputs.
  CachedCerts* GetCompressedCert(const std::vector<std::string>& chain, const std::string& client_common_set_hashes,
                                 const std::string& client_cached_cert_hashes);
  void Insert(const std::vector<std::string>& chain, const std::string& client_common_set_hashes,
              const std::string& client_cached_cert_hashes, const std::string& compressed,
              std::vector<std::string> pieces);
  size_t Size() const { return cache_.Size(); }

 private:
  static uint64_t ComputeKey(const UncompressedCerts& uncompressed);

  LRUCache<uint64_t, CachedCerts> cache_;
};

}  // namespace kut
}  // namespace kelto
