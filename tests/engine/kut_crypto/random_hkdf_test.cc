/*
 * Checks random generation, the wiping of secret buffers, HKDF over SHA-224 and the packet keys
 * built on it, mostly against values worked out separately. Seeded generators make the random
 * parts repeatable: two instances with one seed yield the same stream, so one predicts what the
 * other must produce. ReferenceHkdf recomputes the derivation with plain HMAC calls, and the key
 * and IV checks compare slices of its output with what the library hands out. Talk seals with one
 * side and opens with the other, which shows whether both derived matching keys.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "engine/kut/crypto/crypto_utils.h"
#include "engine/kut/crypto/hkdf.h"
#include "engine/kut/crypto/random.h"
#include "engine/kut/crypto/sensitive_buffer.h"
#include "testing/engine/kut_log_capture.h"

namespace kelto {
namespace kut {
namespace {

// Counts draws of the wrapped generator.
class CountingRandom : public Random {
 public:
  explicit CountingRandom(uint32_t seed) : inner_(seed) {}
  void RandBytes(void* data, size_t len) override {
    ++calls;
    inner_.RandBytes(data, len);
  }
  // Counts requests, not bytes: one call for 8 bytes adds one.
  int calls = 0;

 private:
  SimpleRandom inner_;
};

TEST(SimpleRandomTest, StandardOutputsAndLittleEndianTails) {
  SimpleRandom a(5489);
  // 5489 and 3499211612 are the default seed and the first output of the standard 32-bit Mersenne
  // Twister.
  EXPECT_EQ(a.RandUint32Internal(), 3499211612u);
  SimpleRandom b(5489);
  uint8_t bytes[5];
  b.RandBytes(bytes, 5);
  SimpleRandom c(5489);
  uint32_t first = c.RandUint32Internal();
  uint32_t second = c.RandUint32Internal();
  // Five bytes take two 32-bit draws: the first fills bytes 0 to 3 from its lowest byte up, the
  // second gives its lowest byte to byte 4.
  EXPECT_EQ(bytes[0], first & 0xFF);
  EXPECT_EQ(bytes[3], first >> 24);
  EXPECT_EQ(bytes[4], second & 0xFF);
  // The other three bytes of the second draw are dropped, so b continues with the third. The
  // zero-length request must not use up a draw, or b would run one ahead of c.
  uint32_t next = c.RandUint32Internal();
  b.RandBytes(bytes, 0);
  EXPECT_EQ(b.RandUint32Internal(), next);
}

TEST(RandomTest, CreateDrawsFromTheSecureSource) {
  std::unique_ptr<Random> random(Random::Create());
  // The cast yields null for a generator of another type, so this fails if Create hands out the
  // seeded one. Two independent 32-byte draws are equal with probability 2^-256.
  EXPECT_EQ(dynamic_cast<SimpleRandom*>(random.get()), nullptr);
  std::vector<uint8_t> a(32);
  std::vector<uint8_t> b(32);
  random->RandBytes(a.data(), a.size());
  random->RandBytes(b.data(), b.size());
  EXPECT_NE(a, b);
}

TEST(SensitiveBufferTest, WipesThroughItsSourceOnceWhenHolding) {
  CountingRandom random(1);
  {
    // Three buffers end with this scope, but just one still holds bytes: the first was moved from
    // and the last has length 0. Neither of those may draw, so the total read after the scope,
    // when the destructors have run, is 1.
    SensitiveBuffer buffer(&random, 8);
    SensitiveBuffer moved(std::move(buffer));
    SensitiveBuffer none(&random, 0);
  }
  EXPECT_EQ(random.calls, 1);
}

// HMAC-SHA-224 keyed with the secret over the salt, then the standard expansion.
std::vector<uint8_t> ReferenceHkdf(const std::string& secret, const std::string& salt, const std::string& info,
                                   size_t n) {
  // 28 bytes is the SHA-224 digest size, so one HMAC output fits exactly.
  uint8_t prk[28];
  unsigned len = 0;
  HMAC(EVP_sha224(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const uint8_t*>(salt.data()),
       salt.size(), prk, &len);
  std::vector<uint8_t> out;
  std::string t;
  // Each round covers the previous output, the info and a one-byte counter that starts at 1; t is
  // empty in the first round. For n = 80, three rounds give 84 bytes and the resize drops the last
  // 4. The counter's range limits n to 255 * 28 = 7140.
  for (uint8_t i = 1; out.size() < n; ++i) {
    std::string block = t + info + std::string(1, static_cast<char>(i));
    uint8_t next[28];
    HMAC(EVP_sha224(), prk, 28, reinterpret_cast<const uint8_t*>(block.data()), block.size(), next, &len);
    t.assign(reinterpret_cast<char*>(next), 28);
    out.insert(out.end(), next, next + 28);
  }
  out.resize(n);
  return out;
}

TEST(HkdfTest, ExtractKeysTheHmacWithTheSecretAndLengthsAreBounded) {
  std::vector<uint8_t> out(80);
  std::string secret = "premaster secret";
  std::string salt = "client nonce";
  ASSERT_EQ(HKDF_SHA224(out.data(), out.size(), reinterpret_cast<const uint8_t*>(secret.data()),
                        static_cast<uint32_t>(secret.size()), reinterpret_cast<const uint8_t*>(salt.data()),
                        static_cast<uint32_t>(salt.size()), reinterpret_cast<const uint8_t*>("info"), 4),
            1);
  EXPECT_EQ(out, ReferenceHkdf(secret, salt, "info", 80));

  // With a one-byte block counter the longest output is 255 * 28 = 7140 bytes. One byte more must
  // return 0 and leave the caller's buffer as it was filled.
  std::vector<uint8_t> big(7141, 0xEE);
  EXPECT_EQ(HKDF_SHA224(big.data(), 7140, nullptr, 0, nullptr, 0, nullptr, 0), 1);
  std::vector<uint8_t> untouched(7141, 0xEE);
  EXPECT_EQ(HKDF_SHA224(untouched.data(), 7141, nullptr, 0, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(untouched, std::vector<uint8_t>(7141, 0xEE));

  // With 16-byte keys, 8-byte IVs and no subkey secret, the 80 bytes are cut in a fixed order: two
  // write keys up to 32, two IVs up to 48, then two header keys up to 80. In the pairs checked
  // here the server's half comes second, hence 16, 40 and 64.
  HKDF split("s", "salt", "", 16, 8, 0);
  std::vector<uint8_t> reference = ReferenceHkdf("s", "salt", "", 80);
  EXPECT_EQ(split.server_write_key().as_string(), std::string(reference.begin() + 16, reference.begin() + 32));
  EXPECT_EQ(split.server_write_iv().as_string(), std::string(reference.begin() + 40, reference.begin() + 48));
  EXPECT_EQ(split.server_hp_key().as_string(), std::string(reference.begin() + 64, reference.begin() + 80));
  EXPECT_TRUE(split.subkey_secret().empty());

  testing::ScopedLogCapture log;
  // The failed size check is logged but execution goes on to the second message, and the keys stay
  // empty. The capture has to exist before this construction to see both lines.
  HKDF huge("s", "salt", "", 2048, 2048, 0, 0, 0);
  EXPECT_TRUE(huge.client_write_key().empty());
  EXPECT_TRUE(huge.server_hp_key().empty());
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0], std::make_pair(4, std::string("Check failed: (material_length) < (kMaxKeyMaterialSize)")));
  EXPECT_EQ(log.lines()[1], std::make_pair(2, std::string("HKDF fail")));
}

TEST(CryptoUtilsTest, HashAndNonce) {
  // Published FNV-1a test values; the empty input returns the 64-bit offset basis unchanged.
  EXPECT_EQ(CryptoUtils::FNV1a_64_Hash("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(CryptoUtils::FNV1a_64_Hash(""), 0xcbf29ce484222325ULL);

  SimpleRandom random(9);
  std::string nonce;
  // The nonce starts with the time in whole seconds, high byte first: 1700000000.5 s gives
  // 1700000000, which is 0x6553F100. The string needs its explicit length because the last byte is
  // zero. "abc" is not used, so 28 bytes of the seed-9 stream follow.
  CryptoUtils::GenerateNonce(time::Time::FromMicroseconds(1700000000500000), &random, "abc", &nonce);
  ASSERT_EQ(nonce.size(), 32u);
  EXPECT_EQ(nonce.substr(0, 4), std::string("\x65\x53\xF1\x00", 4));
  SimpleRandom same(9);
  std::string tail(28, '\0');
  same.RandBytes(&tail[0], 28);
  EXPECT_EQ(nonce.substr(4), tail);
  // An eight-character orbit is taken over as bytes 4 to 11.
  CryptoUtils::GenerateNonce(time::Time::FromMicroseconds(1700000000500000), &random, "ORBIT!!!", &nonce);
  EXPECT_EQ(nonce.substr(4, 8), "ORBIT!!!");
}

// Seals one packet with from's encrypter and opens it with to's decrypter, in place in the same
// buffer. Packet number 11 and the header must be the same on both ends. The result is false if
// either step refuses or the text differs.
bool Talk(CrypterPair* from, CrypterPair* to) {
  std::string plaintext = "ping across the pair";
  std::string header = "HDR1";
  std::vector<char> sealed(128);
  size_t sealed_len = 0;
  if (!from->encrypter->EncryptPacket(11, header, plaintext, sealed.data(), &sealed_len, sealed.size())) return false;
  // Trimmed to the sealed length, because the decrypter is given the whole vector as ciphertext.
  std::vector<char> opened(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(sealed_len));
  size_t opened_len = 0;
  if (!to->decrypter->DecryptPacket(11, header, strings::StringPiece(opened.data(), opened.size()), opened.data(),
                                    &opened_len, opened.size())) {
    return false;
  }
  return std::string(opened.data(), opened_len) == plaintext;
}

TEST(DeriveKeysTest, ClientAndServerTalkWithEitherAead) {
  for (uint32_t aead : {kAESG, kTAES}) {
    CrypterPair client;
    CrypterPair server;
    std::string subkey;
    ASSERT_TRUE(CryptoUtils::DeriveKeys(std::string(32, 'p'), aead, "cn", "sn", "", "", kClient,
                                        CryptoUtils::Diversification::Never(), &client, nullptr));
    ASSERT_TRUE(CryptoUtils::DeriveKeys(std::string(32, 'p'), aead, "cn", "sn", "", "", kServer,
                                        CryptoUtils::Diversification::Never(), &server, &subkey));
    EXPECT_EQ(subkey.size(), 32u);
    EXPECT_TRUE(Talk(&client, &server)) << aead;
    EXPECT_TRUE(Talk(&server, &client)) << aead;
    // A client cannot open its own packets: it writes with the client key and reads with the
    // server key.
    EXPECT_FALSE(Talk(&client, &client)) << aead;
  }
  // The salt is the client nonce followed directly by the server nonce. The server encrypts with
  // bytes 16 to 32 of the output and decrypts with bytes 0 to 16, the client's write key.
  std::vector<uint8_t> reference = ReferenceHkdf(std::string(32, 'p'), "cnsn", "", 80);
  CrypterPair server;
  ASSERT_TRUE(CryptoUtils::DeriveKeys(std::string(32, 'p'), kAESG, "cn", "sn", "", "", kServer,
                                      CryptoUtils::Diversification::Never(), &server, nullptr));
  EXPECT_EQ(server.encrypter->GetKey().as_string(), std::string(reference.begin() + 16, reference.begin() + 32));
  EXPECT_EQ(server.encrypter->GetNoncePrefix().as_string(), std::string(reference.begin() + 40, reference.begin() + 48));
  EXPECT_EQ(server.decrypter->GetKey().as_string(), std::string(reference.begin(), reference.begin() + 16));
}

TEST(DeriveKeysTest, PreSharedKeyAndDiversification) {
  CrypterPair pair;
  std::string subkey;
  ASSERT_TRUE(CryptoUtils::DeriveKeys(std::string(32, 'p'), kAESG, "cn", "", "abcd", "", kClient,
                                      CryptoUtils::Diversification::Never(), &pair, &subkey));
  // With the 4-byte pre-shared key the subkey secret has 61 bytes, against 32 without one.
  EXPECT_EQ(subkey.size(), 61u);

  // The text has 30 characters; the last two bytes of the array are zero.
  const char nonce[32] = "diversification nonce 32 bytes";
  CrypterPair client;
  CrypterPair server;
  ASSERT_TRUE(CryptoUtils::DeriveKeys(std::string(32, 'p'), kAESG, "cn", "sn", "", "", kClient,
                                      CryptoUtils::Diversification::Pending(), &client, nullptr));
  ASSERT_TRUE(CryptoUtils::DeriveKeys(std::string(32, 'p'), kAESG, "cn", "sn", "", "", kServer,
                                      CryptoUtils::Diversification::Now(&nonce), &server, nullptr));
  // Diversification changes the keys the server writes with. Client to server therefore works at
  // once, while the other direction must fail until the client's decrypter is given the same
  // nonce.
  EXPECT_TRUE(Talk(&client, &server));
  EXPECT_FALSE(Talk(&server, &client));
  ASSERT_TRUE(client.decrypter->SetDiversificationNonce(nonce));
  EXPECT_TRUE(Talk(&server, &client));

  testing::ScopedLogCapture log;
  CrypterPair refused;
  // Three refusals, each told apart by its log message: a server that would wait for a nonce, a
  // client that would apply one itself, and an AEAD tag of 7.
  EXPECT_FALSE(CryptoUtils::DeriveKeys("p", kAESG, "cn", "", "", "", kServer, CryptoUtils::Diversification::Pending(),
                                       &refused, nullptr));
  EXPECT_TRUE(log.Contains("Pending diversification is only for clients."));
  EXPECT_FALSE(CryptoUtils::DeriveKeys("p", kAESG, "cn", "", "", "", kClient,
                                       CryptoUtils::Diversification::Now(&nonce), &refused, nullptr));
  EXPECT_TRUE(log.Contains("Immediate diversification is only for servers."));
  EXPECT_FALSE(CryptoUtils::DeriveKeys("p", 7, "cn", "", "", "", kClient, CryptoUtils::Diversification::Never(),
                                       &refused, nullptr));
  EXPECT_TRUE(log.Contains("Unsupported algorithm: 7"));
  // Asking for a nonce in another mode logs the failed check and still returns here.
  CryptoUtils::Diversification::Never().nonce();
  EXPECT_TRUE(log.Contains("Check failed: (mode_) == (NOW)"));
}

}  // namespace
}  // namespace kut
}  // namespace kelto
