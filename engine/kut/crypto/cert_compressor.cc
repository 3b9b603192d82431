/*
 * Packs a certificate chain into a short message and unpacks it again. Each certificate becomes
 * one entry: a hash the peer already has cached, a position in a common set, or a marker that its
 * bytes travel in a zlib stream after the list. The message is the entries, a zero byte and, if
 * something was compressed, a 4-byte uncompressed size and the stream. Certificates sent by
 * reference also feed the zlib dictionary, so both sides must resolve them before they touch the
 * stream and must build the dictionary byte for byte alike.
 */
#include "engine/kut/crypto/cert_compressor.h"

#include <zlib.h>

#include <cstring>
#include <memory>

#include "engine/kut/base/data_reader.h"
#include "engine/kut/base/data_writer.h"
#include "engine/kut/base/kut_logging.h"
#include "engine/kut/crypto/common_cert_substrings.h"
#include "engine/kut/crypto/crypto_utils.h"

namespace kelto {
namespace kut {
namespace {

// Checked in DecompressChain against the size the message declares, before that much memory is set
// aside. The 4-byte length in front of each certificate counts towards it.
constexpr uint32_t kMaxUncompressedSize = 128 * 1024;

struct CertEntry {
  // These values are the type bytes of the message itself, so renumbering them breaks the format.
  // kEndOfList only ends the list and is not stored in an entry.
  enum Type : uint8_t { kEndOfList = 0, kCompressed = 1, kCached = 2, kCommon = 3 };
  Type type = kCompressed;
  uint64_t hash = 0;
  uint64_t set_hash = 0;
  uint32_t index = 0;
};

strings::StringPiece View(const std::string& s) { return strings::StringPiece(s.data(), s.size()); }

// Returns one entry per certificate in the same order; the callers rely on entries[i] describing
// certs[i]. A cached match is tried before a common one, and is also the shorter: 9 bytes against
// 13.
std::vector<CertEntry> MatchCerts(const std::vector<std::string>& certs, strings::StringPiece common_set_hashes,
                                  strings::StringPiece cached_hashes, const CommonCertSets* common_sets) {
  std::vector<CertEntry> entries(certs.size());
  // The list is a run of 8-byte hashes: 24 bytes hold three, while a 20-byte list is ignored as a
  // whole and the certificates fall through to the other two forms.
  bool use_cached = !cached_hashes.empty() && cached_hashes.size() % 8 == 0;
  for (size_t i = 0; i < certs.size(); ++i) {
    CertEntry& entry = entries[i];
    if (use_cached) {
      uint64_t hash = CryptoUtils::FNV1a_64_Hash(View(certs[i]));
      bool found = false;
      for (size_t j = 0; j < cached_hashes.size(); j += 8) {
        uint64_t cached = 0;
        // Copied out because the list may sit at an address not aligned for a uint64_t.
        std::memcpy(&cached, cached_hashes.data() + j, 8);
        if (cached == hash) {
          found = true;
          break;
        }
      }
      if (found) {
        entry.type = CertEntry::kCached;
        entry.hash = hash;
        continue;
      }
    }
    if (common_sets &&
        common_sets->MatchCert(View(certs[i]), common_set_hashes, &entry.set_hash, &entry.index)) {
      entry.type = CertEntry::kCommon;
      continue;
    }
    entry.type = CertEntry::kCompressed;
  }
  return entries;
}

// The certificates not carried in the zlib data, last first, then the common substrings.
std::string ZlibDictForEntries(const std::vector<CertEntry>& entries, const std::vector<std::string>& certs) {
  size_t size = kCommonCertSubstringsSize;
  for (size_t i = 0; i < entries.size() && i < certs.size(); ++i) {
    if (entries[i].type != CertEntry::kCompressed) size += certs[i].size();
  }
  std::string dict;
  dict.reserve(size);
  // For a cached A, a compressed B and a common C the dictionary is C, A, substrings. Deflate can
  // look back 32 KB at most, so what stands nearest the end stays in reach when the dictionary is
  // long.
  for (size_t i = std::min(entries.size(), certs.size()); i-- > 0;) {
    if (entries[i].type != CertEntry::kCompressed) dict += certs[i];
  }
  dict.append(reinterpret_cast<const char*>(kCommonCertSubstrings), kCommonCertSubstringsSize);
  if (dict.size() != size) KUT_CHECK_FAILED("(zlib_dict.size()) == (zlib_dict_size)");
  return dict;
}

// Ends the stream on every return path, but only if deflateInit succeeded. zlib's internal state
// points back to the z_stream, so the object must not be copied or moved once initialised.
struct DeflateStream {
  z_stream z{};
  bool initialised = false;
  ~DeflateStream() {
    if (initialised) deflateEnd(&z);
  }
};

struct InflateStream {
  z_stream z{};
  bool initialised = false;
  ~InflateStream() {
    if (initialised) inflateEnd(&z);
  }
};

}  // namespace

std::string CertCompressor::CompressChain(const std::vector<std::string>& certs,
                                          strings::StringPiece client_common_set_hashes,
                                          strings::StringPiece client_cached_cert_hashes,
                                          const CommonCertSets* common_sets) {
  std::vector<CertEntry> entries = MatchCerts(certs, client_common_set_hashes, client_cached_cert_hashes, common_sets);
  size_t uncompressed = 0;
  for (size_t i = 0; i < certs.size(); ++i) {
    // The 4 is the length written in front of each certificate inside the stream: one of 1000
    // bytes adds 1004.
    if (entries[i].type == CertEntry::kCompressed) uncompressed += 4 + certs[i].size();
  }
  DeflateStream stream;
  uLong bound = 0;
  if (uncompressed > 0) {
    int rv = deflateInit(&stream.z, Z_DEFAULT_COMPRESSION);
    if (rv != Z_OK) {
      KUT_CHECK_FAILED("(0) == (rv)");
      return std::string();
    }
    stream.initialised = true;
    std::string dict = ZlibDictForEntries(entries, certs);
    rv = deflateSetDictionary(&stream.z, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size()));
    if (rv != Z_OK) {
      KUT_CHECK_FAILED("(0) == (rv)");
      return std::string();
    }
    // Asked for after the dictionary is set, because a preset dictionary adds a 4-byte id to the
    // zlib header.
    bound = deflateBound(&stream.z, static_cast<uLong>(uncompressed));
  }
  // One type byte per certificate plus the final zero; a cached entry adds its 8-byte hash, a
  // common one 8 + 4 for set hash and index. A chain of one cached and one compressed certificate
  // needs 2 + 1 + 8 = 11 bytes.
  size_t entries_size = certs.size() + 1;
  for (const CertEntry& e : entries) {
    if (e.type == CertEntry::kCached) entries_size += 8;
    if (e.type == CertEntry::kCommon) entries_size += 12;
  }
  // Sized for the worst case at once, since the writer and zlib both write straight into this
  // buffer and it must not move.
  std::string out(entries_size + (uncompressed > 0 ? 4 + bound : 0), '\0');
  DataWriter writer(out.size(), &out[0]);
  for (const CertEntry& e : entries) {
    writer.WriteValue(static_cast<uint8_t>(e.type));
    if (e.type == CertEntry::kCached) writer.WriteValue(e.hash);
    if (e.type == CertEntry::kCommon) {
      writer.WriteValue(e.set_hash);
      writer.WriteValue(e.index);
    }
  }
  writer.WriteValue(uint8_t{0});
  // Here the buffer was sized exactly and needs no trimming. An empty chain ends here too, as a
  // single zero byte.
  if (uncompressed == 0) return out;
  writer.WriteValue(static_cast<uint32_t>(uncompressed));
  stream.z.next_out = reinterpret_cast<Bytef*>(&out[writer.length()]);
  stream.z.avail_out = static_cast<uInt>(out.size() - writer.length());
  // Each piece goes in whole without finishing the stream.
  auto deflate_all = [&stream](const void* data, size_t size) {
    stream.z.next_in = reinterpret_cast<Bytef*>(const_cast<void*>(data));
    stream.z.avail_in = static_cast<uInt>(size);
    if (deflate(&stream.z, Z_NO_FLUSH) != Z_OK) {
      KUT_CHECK_FAILED("(0) == (rv)");
      return false;
    }
    // With no input left over, zlib has taken the bytes into its own buffers, so the caller's
    // local length may go out of scope.
    if (stream.z.avail_in != 0) {
      KUT_CHECK_FAILED("(0u) == (z.avail_in)");
      return false;
    }
    return true;
  };
  for (size_t i = 0; i < certs.size(); ++i) {
    if (entries[i].type != CertEntry::kCompressed) continue;
    uint32_t length = static_cast<uint32_t>(certs[i].size());
    if (!deflate_all(&length, sizeof(length)) || !deflate_all(certs[i].data(), certs[i].size())) return std::string();
  }
  // The room set aside from deflateBound lets one call finish the stream; any result but
  // Z_STREAM_END means it is incomplete.
  int rv = deflate(&stream.z, Z_FINISH);
  if (rv != Z_STREAM_END) {
    KUT_CHECK_FAILED("(1) == (rv)");
    return std::string();
  }
  // Cuts off the part of the bound that zlib did not use.
  out.resize(out.size() - stream.z.avail_out);
  return out;
}

// Works in two passes: the entry list first, leaving an empty string for each compressed
// certificate, then the stream, which fills those gaps. On false, out_certs may hold part of a
// chain and must not be used.
bool CertCompressor::DecompressChain(strings::StringPiece in, const std::vector<std::string>& cached_certs,
                                     const CommonCertSets* common_sets, std::vector<std::string>* out_certs) {
  out_certs->clear();
  DataReader reader(in);
  std::vector<CertEntry> entries;
  std::vector<uint64_t> cached_hashes;
  bool cached_hashes_computed = false;
  for (;;) {
    uint8_t type = 0;
    if (!reader.ReadValue(&type)) return false;
    if (type == CertEntry::kEndOfList) break;
    CertEntry entry;
    switch (type) {
      case CertEntry::kCompressed:
        entry.type = CertEntry::kCompressed;
        // The placeholder keeps out_certs and entries in step, so that the index of one fits the
        // other.
        out_certs->emplace_back();
        break;
      case CertEntry::kCached: {
        entry.type = CertEntry::kCached;
        if (!reader.ReadValue(&entry.hash)) return false;
        // The hashes are computed at the first cached entry and reused for later ones, so a
        // message without such entries costs no hashing. If two cached certificates share a hash,
        // the first is taken.
        if (!cached_hashes_computed) {
          for (const std::string& cert : cached_certs) cached_hashes.push_back(CryptoUtils::FNV1a_64_Hash(View(cert)));
          cached_hashes_computed = true;
        }
        bool found = false;
        for (size_t i = 0; i < cached_hashes.size(); ++i) {
          if (cached_hashes[i] == entry.hash) {
            out_certs->push_back(cached_certs[i]);
            found = true;
            break;
          }
        }
        if (!found) return false;
        break;
      }
      case CertEntry::kCommon: {
        entry.type = CertEntry::kCommon;
        if (!common_sets || !reader.ReadValue(&entry.set_hash) || !reader.ReadValue(&entry.index)) return false;
        strings::StringPiece cert = common_sets->GetCert(entry.set_hash, entry.index);
        if (cert.empty()) return false;
        out_certs->push_back(cert.as_string());
        break;
      }
      default:
        // A type byte above 3 has no known length, so the rest of the list could not be read.
        return false;
    }
    entries.push_back(entry);
  }
  if (entries.size() != out_certs->size()) KUT_CHECK_FAILED("(entries.size()) == (out_certs->size())");

  std::string uncompressed;
  if (!reader.IsDoneReading()) {
    uint32_t size = 0;
    if (!reader.ReadValue(&size) || size > kMaxUncompressedSize) return false;
    uncompressed.resize(size);
    InflateStream stream;
    if (inflateInit(&stream.z) != Z_OK) return false;
    stream.initialised = true;
    stream.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(reader.PeekRemaining()));
    stream.z.avail_in = static_cast<uInt>(reader.BytesRemaining());
    stream.z.next_out = reinterpret_cast<Bytef*>(&uncompressed[0]);
    stream.z.avail_out = size;
    int rv = inflate(&stream.z, Z_FINISH);
    // zlib reports this after reading the header of a stream made with a dictionary. By now every
    // referenced certificate is in out_certs, and the dictionary skips the empty placeholders by
    // their type, so it matches the compressor's.
    if (rv == Z_NEED_DICT) {
      std::string dict = ZlibDictForEntries(entries, *out_certs);
      if (inflateSetDictionary(&stream.z, reinterpret_cast<const Bytef*>(dict.data()),
                               static_cast<uInt>(dict.size())) != Z_OK) {
        return false;
      }
      rv = inflate(&stream.z, Z_FINISH);
    }
    // The stream must end, fill the declared size exactly and leave no input behind; a wrong size
    // or trailing bytes fail the whole chain.
    if (rv != Z_STREAM_END || stream.z.avail_out != 0 || stream.z.avail_in != 0) return false;
  }

  DataReader data(uncompressed.data(), uncompressed.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].type != CertEntry::kCompressed) continue;
    uint32_t length = 0;
    strings::StringPiece cert;
    // Also fails when the list promises a compressed certificate but no stream followed, as `data`
    // is then empty.
    if (!data.ReadValue(&length) || !data.ReadString(&cert, length)) return false;
    (*out_certs)[i] = cert.as_string();
  }
  // Bytes left after the last compressed entry mean that list and stream disagree: with 1004 bytes
  // and a length of 1000 nothing is left, with a length of 900 a hundred bytes are, and the chain
  // is refused.
  return data.IsDoneReading();
}

}  // namespace kut
}  // namespace kelto
