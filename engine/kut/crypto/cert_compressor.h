#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/utils/tools/string_piece.h"

namespace kelto {
namespace kut {

// Sets of certificates both peers know. No set exists in this system; callers pass none.
class CommonCertSets {
 public:
  virtual ~CommonCertSets() = default;
  // The certificate for a set hash and index; empty when unknown.
  virtual strings::StringPiece GetCert(uint64_t set_hash, uint32_t index) const = 0;
  // Finds the certificate among the peer's sets.
  virtual bool MatchCert(strings::StringPiece cert, strings::StringPiece common_set_hashes, uint64_t* set_hash,
                         uint32_t* index) const = 0;
};

// A compressed chain: one entry per certificate (1 compressed, 2 cached + u64 FNV-1a hash, 3 common + u64 set hash +
// u32 index), a 0 byte, then, when any entry is 1, u32 U and a zlib stream of each compressed certificate as u32
// length + bytes, deflated with a preset dictionary of the other certificates (last first) and the common
// substrings.
class CertCompressor {
 public:
  // Empty on failure. Cached hashes whose length is not a multiple of 8 are ignored.
  static std::string CompressChain(const std::vector<std::string>& certs, strings::StringPiece client_common_set_hashes,
                                   strings::StringPiece client_cached_cert_hashes, const CommonCertSets* common_sets);
  // False on any malformed, unknown or oversized input (U above 128 KiB).
  static bool DecompressChain(strings::StringPiece in, const std::vector<std::string>& cached_certs,
                              const CommonCertSets* common_sets, std::vector<std::string>* out_certs);
};

}  // namespace kut
}  // namespace kelto
