/*
 * Drives HandshakeHelper on a simulated platform and clock, passing its constructor the
 * collaborators a case needs and null for the rest. On the server side, LazyInitKeyExchangeManager
 * builds the key source, the manager and the configuration cache from the crypto part of the
 * KutConfig. The certificate cases form a loop: one helper compresses a chain against the hashes a
 * client reports, and another decompresses it and stores the certificates in its CertHolder, which
 * yields those hashes.
 */
#include "engine/kut/network/handshake/handshake_helper.h"

#include <gtest/gtest.h>

#include "engine/kut/crypto/cert_compressor.h"
#include "engine/kut/crypto/random.h"
#include "testing/engine/kut/sim_platform.h"
#include "testing/engine/kut_log_capture.h"

namespace kelto::kut {
namespace {

using time::Time;

// A certificate-sized block of random bytes, which deflate cannot shrink.
std::string RandomCert(size_t size, uint32_t seed) {
  SimpleRandom random(seed);
  std::string out(size, '\0');
  random.RandBytes(&out[0], size);
  return out;
}

// A one-certificate chain whose compressed form is exactly the length asked for.
std::vector<std::string> ChainCompressingTo(size_t length) {
  // The compressed length depends on framing and deflate overhead, so the size is found by trial,
  // within 200 bytes either side: 600 to 999 for a length of 800. A length of 200 or less starts
  // at 1, because the unsigned subtraction would give zero or wrap.
  for (size_t size = length > 200 ? length - 200 : 1; size < length + 200; ++size) {
    std::vector<std::string> chain = {RandomCert(size, 7)};
    if (CertCompressor::CompressChain(chain, "", "", nullptr).size() == length) return chain;
  }
  ADD_FAILURE() << "no chain compresses to " << length;
  return {};
}

// Reports its own destruction.
class WatchedKeySource : public AutoUpdatingKeyExchangePrivateKeySource {
 public:
  WatchedKeySource(PlatformInterface* platform, bool* destroyed)
      : AutoUpdatingKeyExchangePrivateKeySource(platform, Time::Delta::Zero(), nullptr), destroyed_(destroyed) {}
  // Written through a bare pointer, so the flag must be declared before the source and outlive it.
  ~WatchedKeySource() override { *destroyed_ = true; }

 private:
  bool* destroyed_;
};

class HandshakeHelperTest : public ::testing::Test {
 protected:
  testing::SimScheduler scheduler_;
  // Takes the scheduler's address, so scheduler_ stays declared first: it is built earlier and
  // destroyed later.
  testing::SimPlatform platform_{&scheduler_};
};

TEST_F(HandshakeHelperTest, KeyUpdateIntervalIsRaisedToTenSecondsAndDefaultsToTenMinutes) {
  struct Case {
    Optional<Time::Delta> configured;
    Time::Delta expected;
  };
  // A configured 5 s is raised to the 10 s floor, 10 s and 11 s pass unchanged, and an unset value
  // gives 600 s.
  const Case cases[] = {
      {Time::Delta::FromSeconds(5), Time::Delta::FromSeconds(10)},
      {Time::Delta::FromSeconds(10), Time::Delta::FromSeconds(10)},
      {Time::Delta::FromSeconds(11), Time::Delta::FromSeconds(11)},
      {Optional<Time::Delta>(), Time::Delta::FromSeconds(600)},
  };
  for (const Case& c : cases) {
    KutConfig config;
    config.crypto_config.emplace().key_update_interval = c.configured;
    HandshakeHelper helper(&platform_, nullptr, &config, nullptr, nullptr, nullptr);
    EXPECT_EQ(c.expected.ToMicroseconds(), helper.KeyUpdateInterval().ToMicroseconds());
  }
}

TEST_F(HandshakeHelperTest, LazyInitBuildsTheServerSideOnceAndRotatesAtTheInterval) {
  KutConfig config;
  config.crypto_config.emplace();
  config.crypto_config->mandatory = true;
  // Below the floor, so the nonce must change at 10 s and not at 5 s: still the same after 9 s,
  // different one second later.
  config.crypto_config->key_update_interval = Time::Delta::FromSeconds(5);
  HandshakeHelper helper(&platform_, nullptr, &config, nullptr, nullptr, nullptr);
  EXPECT_EQ(nullptr, helper.key_exchange_manager());
  helper.LazyInitKeyExchangeManager();
  KeyExchangeManager* manager = helper.key_exchange_manager();
  ASSERT_NE(nullptr, manager);
  ASSERT_NE(nullptr, helper.server_config_cache());
  EXPECT_TRUE(helper.crypto_mandatory());
  // Calling again must keep what exists: a rebuild would replace the manager that callers already
  // point to.
  helper.LazyInitKeyExchangeManager();
  EXPECT_EQ(manager, helper.key_exchange_manager());

  std::string nonce = manager->nonce();
  scheduler_.AdvanceBy(Time::Delta::FromSeconds(9));
  EXPECT_EQ(nonce, manager->nonce());
  scheduler_.AdvanceBy(Time::Delta::FromSeconds(1));
  EXPECT_NE(nonce, manager->nonce());
}

TEST_F(HandshakeHelperTest, OnlyAKeySourceItMadeIsDeletedWithTheHelper) {
  bool given_destroyed = false;
  WatchedKeySource given(&platform_, &given_destroyed);
  KutConfig config;
  config.crypto_config.emplace();
  {
    // This helper dies at the end of the block while the source lives on, so the flag shows
    // whether a borrowed source was deleted.
    HandshakeHelper helper(&platform_, nullptr, &config, nullptr, nullptr, &given);
    helper.LazyInitKeyExchangeManager();
    EXPECT_EQ(&given, helper.key_source());
  }
  EXPECT_FALSE(given_destroyed);
  // Given no source, the helper makes its own during the lazy set-up.
  HandshakeHelper helper(&platform_, nullptr, &config, nullptr, nullptr, nullptr);
  helper.LazyInitKeyExchangeManager();
  EXPECT_NE(nullptr, helper.key_source());
}

TEST_F(HandshakeHelperTest, WithoutACryptoPartTheServerSideHasNoKeyExchange) {
  KutConfig config;
  HandshakeHelper helper(&platform_, nullptr, &config, nullptr, nullptr, nullptr);
  // With the crypto part unset this call builds nothing, and the getters below answer null or
  // false.
  helper.LazyInitKeyExchangeManager();
  EXPECT_EQ(nullptr, helper.key_exchange_manager());
  EXPECT_EQ(nullptr, helper.server_config_cache());
  EXPECT_EQ(nullptr, helper.key_source());
  EXPECT_FALSE(helper.crypto_mandatory());
}

TEST_F(HandshakeHelperTest, ChainsAreCutInto800BytePiecesWithAsManyParityPieces) {
  struct Case {
    size_t compressed;
    size_t pieces;
  };
  // Up to 800 bytes travel as one piece with no parity. 801 bytes need 2 pieces plus 2 parity
  // pieces, so 4; 1601 bytes need 3 plus 3, so 6.
  for (Case c : {Case{800, 1}, Case{801, 4}, Case{1601, 6}}) {
    HandshakeHelper helper(&platform_, nullptr, nullptr, nullptr, nullptr, nullptr);
    std::vector<std::string> chain = ChainCompressingTo(c.compressed);
    std::vector<std::string>* chain_ptr = &chain;
    uint32_t length = 0;
    const std::vector<std::string>& pieces = helper.GetCompressedChain(chain_ptr, "", "", &length);
    EXPECT_EQ(c.compressed, length);
    EXPECT_EQ(c.pieces, pieces.size()) << c.compressed;
    if (c.pieces == 1) {
      EXPECT_EQ(CertCompressor::CompressChain(chain, "", "", nullptr), pieces[0]);
    }
  }
}

TEST_F(HandshakeHelperTest, SecondRequestForTheSameChainIsServedFromTheCache) {
  testing::ScopedLogCapture log;
  HandshakeHelper helper(&platform_, nullptr, nullptr, nullptr, nullptr, nullptr);
  std::vector<std::string> chain = {RandomCert(1000, 1), RandomCert(900, 2)};
  std::vector<std::string>* chain_ptr = &chain;
  uint32_t first_length = 0, second_length = 0;
  const std::vector<std::string>* first = &helper.GetCompressedChain(chain_ptr, "", "", &first_length);
  const std::vector<std::string>* second = &helper.GetCompressedChain(chain_ptr, "", "", &second_length);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first_length, second_length);
  // 1900 is 1000 plus 900, the size before compression. One such line for two requests shows that
  // the second did not compress again.
  EXPECT_EQ(1, log.Count("size before compress: 1900, compress ratio: "));
}

TEST_F(HandshakeHelperTest, DecompressionFeedsTheCertificateHolder) {
  CertHolder holder;
  HandshakeHelper server(&platform_, nullptr, nullptr, nullptr, nullptr, nullptr);
  HandshakeHelper client(&platform_, nullptr, nullptr, &holder, nullptr, nullptr);
  HandshakeHelper bare_client(&platform_, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ("", bare_client.GetCachedCertHashes());
  EXPECT_EQ("", client.GetCachedCertHashes());

  std::vector<std::string> chain = {RandomCert(300, 1), RandomCert(200, 2), RandomCert(100, 3)};
  std::string compressed = CertCompressor::CompressChain(chain, "", "", nullptr);
  std::vector<std::string> out;
  EXPECT_FALSE(client.GetDecompressedChain(compressed, nullptr));
  ASSERT_TRUE(client.GetDecompressedChain(compressed, &out));
  EXPECT_EQ(chain, out);
  // Eight bytes for each of the three certificates that decompression put in the holder.
  EXPECT_EQ(24u, client.GetCachedCertHashes().size());
  ASSERT_TRUE(bare_client.GetDecompressedChain(compressed, &out));
  EXPECT_EQ(chain, out);

  // A chain compressed against the client's cache opens only with that cache.
  std::vector<std::string>* chain_ptr = &chain;
  uint32_t length = 0;
  // The hashes let the server refer to certificates the client holds instead of sending them. The
  // result is then small enough for a single piece, so element 0 is the whole of it.
  std::string against_cache = server.GetCompressedChain(chain_ptr, "", client.GetCachedCertHashes(), &length)[0];
  EXPECT_LT(against_cache.size(), compressed.size());
  EXPECT_TRUE(client.GetDecompressedChain(against_cache, &out));
  EXPECT_EQ(chain, out);
  EXPECT_FALSE(bare_client.GetDecompressedChain(against_cache, &out));
}

TEST_F(HandshakeHelperTest, ConfiguredCertificatesGiveAProofSourceAndFillTheHolder) {
  testing::ScopedLogCapture log;
  CertHolder holder;
  KutConfig config;
  KutConfig::ProofSourceConfig psc;
  // This pair holds no PEM, so the proof source stays null. The separate certificate string below
  // still reaches the holder, as one 8-byte hash.
  psc.certificates.push_back({"no pem here", "no key"});
  psc.certificate_strings = {RandomCert(50, 1)};
  config.proof_source_config = psc;
  HandshakeHelper helper(&platform_, nullptr, &config, &holder, nullptr, nullptr);
  EXPECT_EQ(nullptr, helper.proof_source());
  EXPECT_EQ(1, log.Count("no available proof source can be used"));
  EXPECT_EQ(8u, holder.CachedCertHashes().size());
}

}  // namespace
}  // namespace kelto::kut
