/*
 * Takes certificate chains through CertCompressor and back, and checks the two caches beside it. A
 * compressed chain, as these tests expect it, is a list of entries closed by a zero byte, then a
 * four-byte inflated size and a zlib stream; a cached certificate appears as type 2 with its hash,
 * one sent in full as type 1. The helpers build such bytes by hand, so that the malformed cases
 * can break one part at a time. CertHolder keeps whole certificates, while CompressedCertsCache
 * keeps finished results of compression.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <vector>

#include "engine/kut/crypto/cert_compressor.h"
#include "engine/kut/crypto/cert_holder.h"
#include "engine/kut/crypto/common_cert_substrings.h"
#include "engine/kut/crypto/compressed_certs_cache.h"
#include "engine/kut/crypto/crypto_utils.h"
#include "testing/engine/kut_log_capture.h"

namespace kelto {
namespace kut {
namespace {

// Repeatable pseudo-random bytes: the same seed gives the same bytes, and a shorter size is a
// prefix of a longer one.
std::string Cert(int seed, size_t size) {
  std::string cert(size, '\0');
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
  for (char& c : cert) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return cert;
}

std::string HashOf(const std::string& cert) {
  uint64_t h = CryptoUtils::FNV1a_64_Hash(cert);
  return std::string(reinterpret_cast<const char*>(&h), 8);
}

uint32_t U32At(const std::string& s, size_t offset) {
  uint32_t v = 0;
  std::memcpy(&v, s.data() + offset, 4);
  return v;
}

// A compressed chain with its own zlib data, for the malformed cases.
std::string Chain(const std::string& entries, uint32_t declared, const std::string& inflated,
                  const std::string& trailing = "") {
  // On entry len is the room in z and on return the real stream size, to which z is then cut. The
  // declared size is written as given, so a case can state a wrong one.
  uLongf len = compressBound(static_cast<uLong>(inflated.size()));
  std::string z(len, '\0');
  compress(reinterpret_cast<Bytef*>(&z[0]), &len, reinterpret_cast<const Bytef*>(inflated.data()),
           static_cast<uLong>(inflated.size()));
  z.resize(len);
  return entries + std::string(reinterpret_cast<const char*>(&declared), 4) + z + trailing;
}

std::string Framed(const std::string& cert) {
  uint32_t n = static_cast<uint32_t>(cert.size());
  return std::string(reinterpret_cast<const char*>(&n), 4) + cert;
}

TEST(CertCompressorTest, UncachedChainRoundTrips) {
  std::vector<std::string> chain = {Cert(1, 700), Cert(2, 500)};
  std::string compressed = CertCompressor::CompressChain(chain, "", "", nullptr);
  ASSERT_GT(compressed.size(), 7u);
  EXPECT_EQ(compressed.substr(0, 3), std::string("\x01\x01\x00", 3));
  // The inflated data holds each certificate behind its four-byte length: 2 * 4 + 700 + 500 =
  // 1208.
  EXPECT_EQ(U32At(compressed, 3), 8u + 700 + 500);
  std::vector<std::string> out;
  ASSERT_TRUE(CertCompressor::DecompressChain(compressed, {}, nullptr, &out));
  EXPECT_EQ(out, chain);
  // A cached-hashes string that is not a multiple of 8 is ignored.
  std::string twelve = HashOf(chain[1]) + "abcd";
  EXPECT_EQ(CertCompressor::CompressChain(chain, "", twelve, nullptr).substr(0, 3), std::string("\x01\x01\x00", 3));
  EXPECT_EQ(kCommonCertSubstringsSize, 1484u);
}

TEST(CertCompressorTest, CachedCertificateTravelsAsItsHash) {
  std::vector<std::string> chain = {Cert(1, 700), Cert(2, 500)};
  std::string compressed = CertCompressor::CompressChain(chain, "", HashOf(chain[1]), nullptr);
  EXPECT_EQ(compressed.substr(0, 11), std::string("\x01\x02", 2) + HashOf(chain[1]) + std::string(1, '\0'));
  // The entries take 1 + 9 + 1 = 11 bytes, so the size follows at offset 11 and counts just the
  // certificate that isn't cached.
  EXPECT_EQ(U32At(compressed, 11), 4u + 700);
  std::vector<std::string> out;
  ASSERT_TRUE(CertCompressor::DecompressChain(compressed, {Cert(9, 10), chain[1]}, nullptr, &out));
  EXPECT_EQ(out, chain);
  EXPECT_FALSE(CertCompressor::DecompressChain(compressed, {Cert(9, 10)}, nullptr, &out));

  std::string all_cached =
      CertCompressor::CompressChain(chain, "", HashOf(chain[0]) + HashOf(chain[1]), nullptr);
  // Two type bytes, two hashes and the end byte: with nothing left to inflate, size and zlib
  // stream are absent.
  EXPECT_EQ(all_cached.size(), 2u + 16 + 1);
  ASSERT_TRUE(CertCompressor::DecompressChain(all_cached, chain, nullptr, &out));
  EXPECT_EQ(out, chain);
}

TEST(CertCompressorTest, MalformedChainsFail) {
  const std::string cert = Cert(3, 40);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The framed certificate is 4 + 40 = 44 bytes, so 44 is the honest size, 45 and 43 miss it by
  // one, and 131073 is one above 128 KiB. Literals with a zero byte carry their length, or the
  // string would end there.
  const Case cases[] = {
      {"unknown cached hash", std::string("\x02", 1) + HashOf("other") + std::string(1, '\0')},
      {"common entry", std::string("\x03", 1) + std::string(12, '\x01') + std::string(1, '\0')},
      {"type 4", std::string("\x04\x00", 2)},
      {"no end byte", std::string("\x01", 1)},
      {"oversized length", Chain(std::string("\x01\x00", 2), 131073, Framed(cert))},
      {"trailing bytes", Chain(std::string("\x01\x00", 2), 44, Framed(cert), "x")},
      {"inflates short", Chain(std::string("\x01\x00", 2), 45, Framed(cert))},
      {"inflates long", Chain(std::string("\x01\x00", 2), 43, Framed(cert))},
      {"short length word", std::string("\x01\x00\x01\x00", 4)},
  };
  for (const Case& c : cases) {
    std::vector<std::string> out;
    EXPECT_FALSE(CertCompressor::DecompressChain(c.bytes, {}, nullptr, &out)) << c.name;
  }
  std::vector<std::string> out;
  std::string good = CertCompressor::CompressChain({cert}, "", "", nullptr);
  // No proper prefix, the empty string included, may pass for a complete chain; the full string
  // opens below, so the failures come from the cut.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(CertCompressor::DecompressChain(good.substr(0, n), {}, nullptr, &out)) << n;
  }
  ASSERT_TRUE(CertCompressor::DecompressChain(good, {}, nullptr, &out));
}

TEST(CertHolderTest, KeepsTheNewestSixteenInInsertionOrder) {
  testing::ScopedLogCapture log;
  CertHolder holder;
  std::vector<uint8_t> persisted;
  holder.set_persist_function([&persisted](const std::vector<uint8_t>& bytes) { persisted = bytes; });
  for (int i = 0; i < 16; ++i) holder.UpdateCachedCerts({Cert(i, 10)});
  EXPECT_EQ(holder.CachedCerts().size(), 16u);
  // Each ten-byte certificate takes twelve bytes when persisted, 192 in all.
  EXPECT_EQ(persisted.size(), 16u * 12);
  holder.UpdateCachedCerts({Cert(16, 10)});
  std::vector<std::string> held = holder.CachedCerts();
  ASSERT_EQ(held.size(), 16u);
  EXPECT_EQ(held.front(), Cert(1, 10));
  EXPECT_EQ(held.back(), Cert(16, 10));

  persisted.clear();
  {
    std::lock_guard<std::mutex> lock(holder.mutex());
    // Adding a certificate already held moves it to the back, returns false and persists nothing.
    // The test holds the mutex for Update and releases it before it reads the holder again.
    EXPECT_FALSE(holder.Update({Cert(1, 10)}));
  }
  EXPECT_EQ(holder.CachedCerts().back(), Cert(1, 10));
  EXPECT_TRUE(persisted.empty());
  EXPECT_EQ(holder.CachedCertHashes().size(), 16u * 8);
  EXPECT_EQ(holder.CachedCertHashes().substr(15 * 8), HashOf(Cert(1, 10)));
  EXPECT_TRUE(log.Contains("Cache certificate, hash: "));
  EXPECT_TRUE(log.Contains("Persist cached certificates, size: 192"));

  CertHolder three;
  three.UpdateCachedCerts({Cert(1, 5), Cert(2, 5), Cert(3, 5)});
  EXPECT_EQ(three.CachedCertHashes().size(), 24u);
  // The oversized certificate adds nothing to the serialized size, which stays at three times 5 +
  // 2 bytes.
  three.UpdateCachedCerts({std::string(70000, 'b')});
  EXPECT_TRUE(log.Contains("Caching a cert with invalid size (0 or too large), such cert will be ignored in persistence"));
  EXPECT_EQ(three.SerializedSize(), 3u * 7);
  EXPECT_EQ(CertHolder::SharedInstance(), CertHolder::SharedInstance());
}

TEST(CompressedCertsCacheTest, HitsNeedTheSameChainObjectAndHashes) {
  CompressedCertsCache cache(2);
  std::vector<std::string> chain = {"a", "b"};
  std::vector<std::string> copy = chain;
  std::string common;
  std::string cached = "12345678";
  cache.Insert(chain, common, cached, "compressed", {"p1", "p2"});
  CompressedCertsCache::CachedCerts* hit = cache.GetCompressedCert(chain, common, cached);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->compressed_cert(), "compressed");
  EXPECT_EQ(hit->compressed_cert_pieces().size(), 2u);
  // Equal contents are not enough: lookup goes by the chain object itself, so a caller must pass
  // the vector it inserted.
  EXPECT_EQ(cache.GetCompressedCert(copy, common, cached), nullptr);
  EXPECT_EQ(cache.GetCompressedCert(chain, common, "87654321"), nullptr);
  cache.Insert(copy, common, cached, "x", {});
  std::vector<std::string> third = chain;
  // The third entry exceeds the capacity of 2 and pushes out chain, the oldest.
  cache.Insert(third, common, cached, "y", {});
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(cache.GetCompressedCert(chain, common, cached), nullptr);
}

}  // namespace
}  // namespace kut
}  // namespace kelto
