/*
 * Checks the C interface for digests, HMAC, key derivation, Base64 and random bytes against
 * published vectors, OpenSSL's own result or exact return values. Known-answer tests keep inputs
 * and expected hex in a local table and compare through ToHex, so a mismatch prints readable text.
 * Digest handles live in a DigestHandle, which destroys them even when an ASSERT leaves the test
 * early.
 */
#include "engine/utils/crypto/digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "engine/utils/crypto/random_bytes.h"
#include "engine/utils/crypto/rte_crypto.h"
#include "tests/engine/crypto/crypto_test_support.h"

namespace kelto::testing {
namespace {

struct DigestDeleter {
  void operator()(rte_digest_t* digest) const { rte_digest_destroy(digest); }
};
using DigestHandle = std::unique_ptr<rte_digest_t, DigestDeleter>;

// Finishes the digest it is given, so the caller has to call rte_digest_reset before hashing with
// the same handle again. The handle stays with the caller, and the digest itself gives the output
// size.
std::string HashOf(rte_digest_t* digest, const Bytes& data) {
  rte_digest_update(digest, data.data(), data.size());
  Bytes out(rte_digest_get_digest_size(digest));
  rte_digest_final(digest, out.data());
  return ToHex(out);
}

// FIPS 180-4 examples (and the MD5 suite's) for the message "abc".
TEST(DigestTest, EveryAlgorithmHashesAbcWithItsSizes) {
  struct Case {
    rte_digest_alg_t alg;
    size_t block_size;
    const char* digest;
  } cases[] = {
      {RTE_DIGEST_MD5, 64, "900150983cd24fb0d6963f7d28e17f72"},
      {RTE_DIGEST_SHA1, 64, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {RTE_DIGEST_SHA256, 64, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {RTE_DIGEST_SHA224, 64, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {RTE_DIGEST_SHA384, 128,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {RTE_DIGEST_SHA512, 128,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const Case& c : cases) {
    DigestHandle digest(rte_digest_create(c.alg));
    ASSERT_NE(digest, nullptr) << c.alg;
    // Two hex digits stand for one byte, so the 40 digits listed for SHA-1 mean a digest size of
    // 20.
    EXPECT_EQ(rte_digest_get_digest_size(digest.get()), std::string(c.digest).size() / 2) << c.alg;
    EXPECT_EQ(rte_digest_get_block_size(digest.get()), c.block_size) << c.alg;
    EXPECT_EQ(HashOf(digest.get(), BytesOf("abc")), c.digest) << c.alg;
    // HashOf has finalised the handle; an equal second digest shows that reset leaves nothing of
    // the first run behind.
    rte_digest_reset(digest.get());
    EXPECT_EQ(HashOf(digest.get(), BytesOf("abc")), c.digest) << c.alg << " after reset";
  }
}

TEST(DigestTest, UnknownAlgorithmsAndNullKeysGiveNoHandle) {
  EXPECT_EQ(rte_digest_create(0), nullptr);
  EXPECT_EQ(rte_digest_create(7), nullptr);
  // A null key is refused even with length 0, while HmacMatchesRfc4231 gets a handle for length 0
  // with a real pointer, so the pointer decides.
  EXPECT_EQ(rte_digest_create_hmac(RTE_DIGEST_SHA256, nullptr, 0), nullptr);
  EXPECT_EQ(rte_digest_create_hmac(0, reinterpret_cast<const uint8_t*>("k"), 1), nullptr);
  EXPECT_EQ(rte_digest_get_digest_size(nullptr), 0u);
  EXPECT_EQ(rte_digest_get_block_size(nullptr), 0u);
  rte_digest_update(nullptr, nullptr, 0);
  rte_digest_reset(nullptr);
}

// RFC 4231 test cases 1, 2, 3 and 6, and the empty key allowed with a non-null pointer.
TEST(DigestTest, HmacMatchesRfc4231) {
  // The 131-byte key is longer than SHA-256's 64-byte block, so HMAC hashes it to 32 bytes first;
  // the shorter keys are padded with zeros instead.
  struct Case {
    rte_digest_alg_t alg;
    Bytes key;
    Bytes data;
    const char* mac;
  } cases[] = {
      {RTE_DIGEST_SHA256, Bytes(20, 0x0b), BytesOf("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {RTE_DIGEST_SHA256, BytesOf("Jefe"), BytesOf("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {RTE_DIGEST_SHA256, Bytes(20, 0xaa), Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {RTE_DIGEST_SHA256, Bytes(131, 0xaa), BytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {RTE_DIGEST_SHA512, BytesOf("Jefe"), BytesOf("what do ya want for nothing?"),
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
       "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {RTE_DIGEST_SHA256, Bytes(), Bytes(), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  static const uint8_t kEmpty = 0;
  for (const Case& c : cases) {
    // data() of an empty vector may be null, which rte_digest_create_hmac refuses, so the empty
    // key borrows the address of kEmpty and keeps length 0.
    const uint8_t* key = c.key.empty() ? &kEmpty : c.key.data();
    DigestHandle hmac(rte_digest_create_hmac(c.alg, key, c.key.size()));
    ASSERT_NE(hmac, nullptr);
    EXPECT_EQ(HashOf(hmac.get(), c.data), c.mac);
    // The key is not passed again, so the second MAC matches only if reset keeps it.
    rte_digest_reset(hmac.get());
    EXPECT_EQ(HashOf(hmac.get(), c.data), c.mac) << "after reset";
  }
}

TEST(KeyDerivationTest, Pbkdf1EqualsBytesToKeyAndChecksItsArguments) {
  // No salt length is passed to either function, and EVP_BytesToKey reads exactly eight bytes,
  // hence the 16 hex digits.
  Bytes password = BytesOf("secret words"), salt = FromHex("0102030405060708");
  for (const uint8_t* salt_ptr : {static_cast<const uint8_t*>(salt.data()), static_cast<const uint8_t*>(nullptr)}) {
    // A count of 3 would expose a derivation that ignores its iterations. MD5 yields 16 bytes, so
    // the key takes the first derived block and the iv the second.
    for (int count : {1, 3}) {
      uint8_t key[16], iv[16], expected_key[16], expected_iv[16];
      ASSERT_EQ(rte_key_derivation_pbkdf1(RTE_AES_128_CBC, RTE_DIGEST_MD5, password.data(), password.size(), salt_ptr,
                                          count, key, iv),
                1);
      ASSERT_EQ(EVP_BytesToKey(EVP_aes_128_cbc(), EVP_md5(), salt_ptr, password.data(),
                               static_cast<int>(password.size()), count, expected_key, expected_iv),
                16);
      EXPECT_EQ(ToHex(key, 16), ToHex(expected_key, 16)) << count;
      EXPECT_EQ(ToHex(iv, 16), ToHex(expected_iv, 16)) << count;
    }
  }
  uint8_t key[64], iv[16];
  EXPECT_EQ(rte_key_derivation_pbkdf1(RTE_AES_128_CBC, RTE_DIGEST_MD5, nullptr, 0, nullptr, 1, key, iv), 0);
  EXPECT_EQ(rte_key_derivation_pbkdf1(RTE_AES_128_CBC, 0, password.data(), password.size(), nullptr, 1, key, iv), 0);
  Bytes untouched(64, 0x5a);
  std::copy(untouched.begin(), untouched.end(), key);
  // Cipher id 16 returns 1 but writes no key: all 64 bytes keep the 0x5a fill. A return of 1 is
  // therefore no proof that a key was written.
  EXPECT_EQ(rte_key_derivation_pbkdf1(16, RTE_DIGEST_MD5, password.data(), password.size(), nullptr, 1, key, iv), 1);
  EXPECT_EQ(ToHex(key, 64), ToHex(untouched));
}

// RFC 6070 vectors for PBKDF2 with HMAC-SHA-1.
TEST(KeyDerivationTest, Pbkdf2MatchesRfc6070) {
  // Password and salt are std::string because one case has a zero byte inside; its explicit
  // lengths 9 and 5 keep the text after that zero.
  struct Case {
    std::string password;
    std::string salt;
    size_t iterations;
    const char* key;
  } cases[] = {
      {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const Case& c : cases) {
    // The expected hex sets the output length: 50 digits ask for 25 bytes, which needs a second
    // 20-byte SHA-1 block, and 32 digits ask for 16, which cuts the first one short.
    Bytes out(std::string(c.key).size() / 2);
    ASSERT_EQ(rte_key_derivation_pbkdf2(RTE_DIGEST_SHA1, reinterpret_cast<const uint8_t*>(c.password.data()),
                                        c.password.size(), reinterpret_cast<const uint8_t*>(c.salt.data()),
                                        c.salt.size(), c.iterations, out.data(), out.size()),
              1);
    EXPECT_EQ(ToHex(out), c.key) << c.iterations;
  }
  uint8_t out[20];
  Bytes password = BytesOf("p"), salt = BytesOf("s");
  EXPECT_EQ(rte_key_derivation_pbkdf2(0, password.data(), 1, salt.data(), 1, 1, out, sizeof out), 0);
}

TEST(Base64Test, EncodeNeedsRoomForTheTerminatingZero) {
  Bytes data = BytesOf("foobar");
  char text[16];
  // Three bytes become four characters plus the zero, so 4 is one short and 5 just fits; five
  // bytes become eight characters and need 9. The returned length leaves the zero out.
  EXPECT_EQ(rte_base64_encode(data.data(), 3, text, 4), 0u);
  ASSERT_EQ(rte_base64_encode(data.data(), 3, text, 5), 4u);
  EXPECT_STREQ(text, "Zm9v");
  ASSERT_EQ(rte_base64_encode(data.data(), 5, text, 9), 8u);
  EXPECT_STREQ(text, "Zm9vYmE=");
  EXPECT_EQ(rte_base64_encode(nullptr, 3, text, 16), 0u);
}

TEST(Base64Test, DecodeKeepsPaddingZerosAndRefusesBrokenText) {
  uint8_t out[16];
  // The result counts whole groups: QQ== holds one byte, 0x41, yet 3 is returned with two zeros,
  // so a caller who needs the true length has to take off the padding.
  ASSERT_EQ(rte_base64_decode("QQ==", 4, out, sizeof out), 3u);
  EXPECT_EQ(ToHex(out, 3), "410000");
  EXPECT_EQ(rte_base64_decode("QQ=", 3, out, sizeof out), 0u);
  EXPECT_EQ(rte_base64_decode("Zm9vYmFy", 8, out, 5), 0u);
  // The space and the newline count in the length of 10 but not in the decoded text, whose eight
  // characters give six bytes.
  ASSERT_EQ(rte_base64_decode(" Zm9vYmFy\n", 10, out, sizeof out), 6u);
  EXPECT_EQ(ToHex(out, 6), ToHex(BytesOf("foobar")));
  EXPECT_EQ(rte_base64_decode("Zm9v!mFy", 8, out, sizeof out), 0u);
}

TEST(RandomTest, FillsTheBufferAndReportsTheLayerReady) {
  Bytes a(32, 0), b(32, 0);
  EXPECT_EQ(rte_sec_random(a.data(), a.size()), 1);
  EXPECT_EQ(rte_sec_fill(b.data(), b.size()), 1);
  EXPECT_NE(a, Bytes(32, 0));
  EXPECT_NE(a, b);
  EXPECT_EQ(rte_sec_random(nullptr, 4), 0);
  EXPECT_EQ(rte_crypto_enabled(), 1);
  EXPECT_TRUE(utils::crypto::IsCryptoReady());
}

}  // namespace
}  // namespace kelto::testing
