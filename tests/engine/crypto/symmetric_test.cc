/*
 * Exercises the C interface for keys and ciphers through owning handles, with known answers, round
 * trips and refusals. Raw bytes go into a key handle, the key and a cipher id make a cipher
 * handle, and one encrypt or decrypt call then turns a whole buffer into another. Such a call
 * returns the number of bytes written, or 0 when it refuses, so the expected counts check success
 * and output length together. A cipher needs a key of its own length before it can encrypt, and
 * one handle serves repeated calls in both directions. The tests share helpers but no state.
 */
#include "engine/utils/crypto/symmetric.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "engine/utils/crypto/rte_crypto.h"
#include "tests/engine/crypto/crypto_test_support.h"

namespace kelto::testing {
namespace {

// unique_ptr calls its deleter only for a non-null pointer, so the result of a refused create can
// be held in these types and compared with nullptr without a destroy call.
struct KeyDeleter {
  void operator()(rte_symmetric_key_t* key) const { rte_symmetric_key_destroy(key); }
};
struct CipherDeleter {
  void operator()(rte_symmetric_t* cipher) const { rte_symmetric_destroy(cipher); }
};
using Key = std::unique_ptr<rte_symmetric_key_t, KeyDeleter>;
using Cipher = std::unique_ptr<rte_symmetric_t, CipherDeleter>;

// EXPECT_EQ is used because ASSERT_EQ cannot stand in a function that returns a value. After a
// failed import the test is marked as failed but runs on with the returned handle.
Key ImportedKey(const Bytes& bytes) {
  Key key(rte_symmetric_key_create_empty());
  EXPECT_EQ(rte_symmetric_key_import(key.get(), bytes.data(), bytes.size()), 1);
  return key;
}

// The key handle is destroyed when this function returns, after the cipher has been created, so
// the cipher can work later only with its own copy of the key bytes. A refused create comes back
// as a null Cipher and records no failure, which lets a test expect it.
Cipher CipherWith(rte_symmetric_cipher_t value, const Bytes& key_bytes) {
  Key key = ImportedKey(key_bytes);
  return Cipher(rte_symmetric_create(value, key.get()));
}

TEST(SymmetricKeyTest, ImportAcceptsMultiplesOfEightUpToSixtyFourAndLeavesTheKeyOnRefusal) {
  struct Case {
    size_t length;
    int accepted;
  } cases[] = {{8, 1}, {16, 1}, {24, 1}, {32, 1}, {64, 1}, {0, 0}, {12, 0}, {20, 0}, {72, 0}};
  // As long as the longest length tried, so even the refused 72 describes memory that exists.
  Bytes source(72, 0xab);
  for (const Case& c : cases) {
    Key key(rte_symmetric_key_create_empty());
    // Every case starts from a known 16-byte key of 0x11. After the refused length 12 the handle
    // must still report 16 bytes starting with 0x11; after the accepted length 16 only the first
    // byte, 0xab, shows that the key was replaced.
    ASSERT_EQ(rte_symmetric_key_import(key.get(), Bytes(16, 0x11).data(), 16), 1);
    EXPECT_EQ(rte_symmetric_key_import(key.get(), source.data(), c.length), c.accepted) << c.length;
    size_t expected_length = c.accepted ? c.length : 16;
    EXPECT_EQ(rte_symmetric_key_get_length(key.get()), expected_length) << c.length;
    EXPECT_EQ(rte_symmetric_key_get(key.get())[0], c.accepted ? 0xab : 0x11) << c.length;
  }
  Key key(rte_symmetric_key_create_empty());
  // A new handle holds no key and counts as invalid until an import succeeds. Null bytes and a
  // null handle are both answered with 0.
  EXPECT_EQ(rte_symmetric_key_is_valid(key.get()), 0);
  EXPECT_EQ(rte_symmetric_key_import(key.get(), nullptr, 16), 0);
  EXPECT_EQ(rte_symmetric_key_import(nullptr, source.data(), 16), 0);
}

TEST(SymmetricKeyTest, CreateDrawsTheCipherKeyLengthAndExportCopiesAtMostTheCapacity) {
  Key key(rte_symmetric_key_create(RTE_AES_256_XTS));
  ASSERT_NE(key, nullptr);
  // XTS takes two AES keys, so AES-256 needs 2 * 32 = 64 bytes.
  EXPECT_EQ(rte_symmetric_key_get_length(key.get()), 64u);
  EXPECT_EQ(rte_symmetric_key_is_valid(key.get()), 1);
  uint8_t out[64];
  // A capacity below the key length is not an error: the export is cut to 10 bytes and reports 10.
  // The next call, with room for all 64, overwrites that prefix before the comparison with the
  // stored key.
  EXPECT_EQ(rte_symmetric_key_export(key.get(), out, 10), 10u);
  EXPECT_EQ(rte_symmetric_key_export(key.get(), out, sizeof out), 64u);
  EXPECT_EQ(ToHex(out, 64), ToHex(rte_symmetric_key_get(key.get()), 64));
  EXPECT_EQ(rte_symmetric_key_export(key.get(), nullptr, 10), 0u);
  // Ids 16 and 19 have a key length of 0 in the table test below, so there is no length to draw
  // and no key is made.
  EXPECT_EQ(rte_symmetric_key_create(16), nullptr);
  EXPECT_EQ(rte_symmetric_key_create(19), nullptr);
}

TEST(SymmetricTest, CreateNeedsAnAlgorithmAndAKeyOfItsLength) {
  EXPECT_NE(CipherWith(RTE_AES_128_GCM, Bytes(16, 1)), nullptr);
  // 32 bytes is a length the import accepts, so the null result comes from the mismatch with the
  // 16 bytes this cipher takes.
  EXPECT_EQ(CipherWith(RTE_AES_128_GCM, Bytes(32, 1)), nullptr);
  // A missing key alone does not stop creation, as the keyless CBC cipher below shows, so these
  // two nulls are due to the ids.
  EXPECT_EQ(rte_symmetric_create(4, nullptr), nullptr);
  EXPECT_EQ(rte_symmetric_create(16, nullptr), nullptr);
  Cipher keyless(rte_symmetric_create(RTE_AES_128_CBC, nullptr));
  ASSERT_NE(keyless, nullptr);
  uint8_t in[16] = {}, out[32];
  EXPECT_EQ(rte_symmetric_encrypt(keyless.get(), in, 16, nullptr, 0, nullptr, 0, out, sizeof out, nullptr, 0), 0u);
  Key wrong = ImportedKey(Bytes(32, 1));
  // Setting a key later follows the same length rule as creation: 32 bytes do not fit a cipher
  // that takes 16. A null key is refused too.
  EXPECT_EQ(rte_symmetric_set_key(keyless.get(), wrong.get()), 0);
  EXPECT_EQ(rte_symmetric_set_key(keyless.get(), nullptr), 0);
  EXPECT_EQ(rte_symmetric_encrypt(nullptr, in, 16, nullptr, 0, nullptr, 0, out, sizeof out, nullptr, 0), 0u);
}

TEST(SymmetricTest, KeyAndIvLengthsFollowTheTable) {
  // An IV length of 0 beside a real key length means a mode without an IV; 0 in both columns means
  // an id without an algorithm. Id 16 is such a gap between ids that have lengths, so a plain
  // upper bound on the id would not give these results.
  struct Case {
    rte_symmetric_cipher_t cipher;
    size_t key_length;
    size_t iv_length;
  } cases[] = {{0, 16, 0},  {1, 16, 16},  {3, 16, 12},  {5, 16, 16}, {7, 32, 16}, {11, 32, 12},
               {15, 64, 16}, {16, 0, 0}, {17, 8, 0}, {18, 8, 8}, {19, 0, 0}, {-1, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(rte_calculate_key_length(c.cipher), c.key_length) << c.cipher;
    EXPECT_EQ(rte_calculate_iv_length(c.cipher), c.iv_length) << c.cipher;
  }
}

// NIST SP 800-38A single-block vectors with the key 2b7e1516...
TEST(SymmetricTest, BlockModesMatchPublishedVectors) {
  struct Case {
    rte_symmetric_cipher_t cipher;
    const char* iv;
    const char* ciphertext;
  } cases[] = {
      {RTE_AES_128_ECB, "", "3ad77bb40d7a3660a89ecaf32466ef97"},
      {RTE_AES_128_CBC, "000102030405060708090a0b0c0d0e0f", "7649abac8119b246cee98e9b12e9197d"},
      {RTE_AES_128_CTR, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", "874d6191b620e3261bef6864990db6ce"},
  };
  Bytes plain = FromHex("6bc1bee22e409f96e93d7e117393172a");
  for (const Case& c : cases) {
    Cipher cipher = CipherWith(c.cipher, FromHex("2b7e151628aed2a6abf7158809cf4f3c"));
    Bytes iv = FromHex(c.iv);
    // data() of an empty vector may be null or not, so the ECB case passes an explicit null with
    // length 0. ECB refuses a real IV, as a later test checks.
    const uint8_t* iv_ptr = iv.empty() ? nullptr : iv.data();
    // Room for one block and the padding block that CBC adds.
    uint8_t out[32], back[32];
    size_t written =
        rte_symmetric_encrypt(cipher.get(), plain.data(), 16, iv_ptr, iv.size(), nullptr, 0, out, 32, nullptr, 0);
    // CBC pads a whole block after an aligned input.
    ASSERT_EQ(written, c.cipher == RTE_AES_128_CBC ? 32u : 16u) << c.cipher;
    // The vectors cover one block without padding, so only the first 16 bytes are compared; for
    // CBC the other 16 are the encrypted padding.
    EXPECT_EQ(ToHex(out, 16), c.ciphertext) << c.cipher;
    // Decryption gets everything that was written. For CBC that is 32 bytes, of which 16 remain
    // once the padding is removed.
    EXPECT_EQ(rte_symmetric_decrypt(cipher.get(), out, written, iv_ptr, iv.size(), nullptr, 0, back, 32, nullptr, 0),
              16u);
    EXPECT_EQ(ToHex(back, 16), ToHex(plain)) << c.cipher;
  }
}

// GCM test case 4 of the mode's original submission: 60 bytes, 20 bytes of aad.
TEST(SymmetricTest, GcmEncryptsWithAadAndTagAndRefusesAFlippedTagOrAWrongNonceLength) {
  Cipher cipher = CipherWith(RTE_AES_128_GCM, FromHex("feffe9928665731c6d6a8f9467308308"));
  Bytes nonce = FromHex("cafebabefacedbaddecaf888");
  Bytes aad = FromHex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  Bytes plain = FromHex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
      "ba637b39");
  // GCM does not pad and the tag has its own buffer, so 60 bytes of input need exactly 60 of
  // output, although the last block holds only 12.
  Bytes out(plain.size()), back(plain.size());
  uint8_t tag[16];
  ASSERT_EQ(rte_symmetric_encrypt(cipher.get(), plain.data(), plain.size(), nonce.data(), 12, aad.data(), aad.size(),
                                  out.data(), out.size(), tag, 16),
            60u);
  EXPECT_EQ(ToHex(out),
            "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
            "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091");
  EXPECT_EQ(ToHex(tag, 16), "5bc94fbc3221a5db94fae95ae7121a47");
  EXPECT_EQ(rte_symmetric_decrypt(cipher.get(), out.data(), out.size(), nonce.data(), 12, aad.data(), aad.size(),
                                  back.data(), back.size(), tag, 16),
            60u);
  EXPECT_EQ(back, plain);

  // Changes a single bit, turning the byte 0x21 into 0x31. Nonce, aad and ciphertext are those of
  // the successful decryption above, so the refusal can only come from the tag.
  tag[5] ^= 0x10;
  EXPECT_EQ(rte_symmetric_decrypt(cipher.get(), out.data(), out.size(), nonce.data(), 12, aad.data(), aad.size(),
                                  back.data(), back.size(), tag, 16),
            0u);
  // The same XOR again restores the tag.
  tag[5] ^= 0x10;
  // This mode takes a 12-byte nonce. Encryption has no tag to verify, so its 0 comes from the
  // nonce length of 16.
  Bytes long_nonce(16, 0xca);
  EXPECT_EQ(rte_symmetric_encrypt(cipher.get(), plain.data(), plain.size(), long_nonce.data(), 16, aad.data(),
                                  aad.size(), back.data(), back.size(), tag, 16),
            0u);
  EXPECT_EQ(rte_symmetric_decrypt(cipher.get(), out.data(), out.size(), long_nonce.data(), 16, aad.data(), aad.size(),
                                  back.data(), back.size(), tag, 16),
            0u);
}

TEST(SymmetricTest, EcbPaddingDecidesTheOutputLengthAndAnIvIsRefused) {
  Bytes key(16, 7), in(16, 3), iv(16, 0);
  uint8_t out[48];
  Cipher padded = CipherWith(RTE_AES_128_ECB_PADDED, key);
  Cipher plain = CipherWith(RTE_AES_128_ECB, key);
  // The two ECB ids differ in padding: an aligned 16-byte input grows by a whole block to 32 when
  // padded and stays at 16 otherwise.
  EXPECT_EQ(rte_symmetric_encrypt(padded.get(), in.data(), 16, nullptr, 0, nullptr, 0, out, 48, nullptr, 0), 32u);
  EXPECT_EQ(rte_symmetric_encrypt(plain.get(), in.data(), 16, nullptr, 0, nullptr, 0, out, 48, nullptr, 0), 16u);
  // The IV is the only change from the call above, so passing one to ECB makes the call fail
  // instead of being ignored.
  EXPECT_EQ(rte_symmetric_encrypt(plain.get(), in.data(), 16, iv.data(), 16, nullptr, 0, out, 48, nullptr, 0), 0u);
}

TEST(SymmetricTest, BadInputGivesZero) {
  Bytes key(16, 7), in(48, 3), iv(16, 0);
  uint8_t out[96], tag[16] = {};
  Cipher ecb = CipherWith(RTE_AES_128_ECB, key);
  Cipher padded = CipherWith(RTE_AES_128_ECB_PADDED, key);
  Cipher cbc = CipherWith(RTE_AES_128_CBC, key);
  Cipher gcm = CipherWith(RTE_AES_128_GCM, key);
  // The rows test input limits as well as room for output. GCM itself can process an empty
  // message, but this interface refuses one, since 0 already means failure. Padded ECB turns 16
  // bytes into 32, so a capacity of 31 is one too few even though it exceeds the input.
  struct Case {
    const char* name;
    rte_symmetric_t* cipher;
    bool encrypt;
    size_t in_len;
    size_t capacity;
    size_t tag_len;
  } cases[] = {
      {"unpadded length not a block multiple", ecb.get(), true, 17, 96, 0},
      {"padded decryption of a partial block", cbc.get(), false, 17, 96, 0},
      {"empty input", gcm.get(), true, 0, 96, 0},
      {"zero capacity", gcm.get(), true, 16, 0, 0},
      {"capacity below input", gcm.get(), true, 16, 15, 0},
      {"capacity without room for the padding block", padded.get(), true, 16, 31, 0},
      {"capacity below input when decrypting", cbc.get(), false, 32, 31, 0},
      {"tag asked of a mode without one", cbc.get(), true, 16, 96, 16},
  };
  for (const Case& c : cases) {
    // Each mode gets the IV shape it expects: none for ECB, 12 bytes for GCM and 16 for CBC. A
    // wrong IV would give 0 by itself and hide the reason the row is meant to test.
    const uint8_t* iv_ptr = c.cipher == ecb.get() || c.cipher == padded.get() ? nullptr : iv.data();
    size_t iv_len = iv_ptr == nullptr ? 0 : (c.cipher == gcm.get() ? 12 : 16);
    size_t result = c.encrypt ? rte_symmetric_encrypt(c.cipher, in.data(), c.in_len, iv_ptr, iv_len, nullptr, 0, out,
                                                      c.capacity, tag, c.tag_len)
                              : rte_symmetric_decrypt(c.cipher, in.data(), c.in_len, iv_ptr, iv_len, nullptr, 0, out,
                                                      c.capacity, tag, c.tag_len);
    EXPECT_EQ(result, 0u) << c.name;
  }
  // The counterpart to the row with capacity 31: one byte more is enough, and the earlier refusal
  // has not spoiled the handle.
  EXPECT_EQ(rte_symmetric_encrypt(padded.get(), in.data(), 16, nullptr, 0, nullptr, 0, out, 32, nullptr, 0), 32u);
}

TEST(SymmetricTest, CipherKeepsItsKeyCopyAfterTheKeyHandleIsDestroyed) {
  Key key = ImportedKey(FromHex("2b7e151628aed2a6abf7158809cf4f3c"));
  Cipher cipher(rte_symmetric_create(RTE_AES_128_ECB, key.get()));
  // Destroys the key before the first encryption. The expected block is the published ECB one, so
  // the cipher must still hold the right bytes.
  key.reset();
  Bytes plain = FromHex("6bc1bee22e409f96e93d7e117393172a");
  uint8_t out[16];
  ASSERT_EQ(rte_symmetric_encrypt(cipher.get(), plain.data(), 16, nullptr, 0, nullptr, 0, out, 16, nullptr, 0), 16u);
  EXPECT_EQ(ToHex(out, 16), "3ad77bb40d7a3660a89ecaf32466ef97");
}

// IEEE 1619 vectors; the 32-byte key is the data key followed by the tweak key, the IV the data unit number.
TEST(SymmetricXtsTest, MatchesTheStandardVectors) {
  // The unit number is stored with its low byte first: 9a78563412 followed by zeros is
  // 0x123456789a. That last case has 17 bytes of plaintext, one more than a block, so it also
  // covers ciphertext stealing.
  struct Case {
    const char* key;
    const char* iv;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"1111111111111111111111111111111122222222222222222222222222222222", "33333333330000000000000000000000",
       "4444444444444444444444444444444444444444444444444444444444444444",
       "c454185e6a16936e39334038acef838bfb186fff7480adc4289382ecd6d394f0"},
      {"fffefdfcfbfaf9f8f7f6f5f4f3f2f1f022222222222222222222222222222222", "33333333330000000000000000000000",
       "4444444444444444444444444444444444444444444444444444444444444444",
       "af85336b597afc1a900b2eb21ec949d292df4c047e0b21532186a5971a227a89"},
      {"fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0bfbebdbcbbbab9b8b7b6b5b4b3b2b1b0", "9a785634120000000000000000000000",
       "000102030405060708090a0b0c0d0e0f10", "6c1625db4671522d3d7599601de7ca09ed"},
  };
  for (const Case& c : cases) {
    Cipher cipher = CipherWith(RTE_AES_128_XTS, FromHex(c.key));
    ASSERT_NE(cipher, nullptr);
    Bytes iv = FromHex(c.iv), plain = FromHex(c.plain);
    // XTS keeps the length of its input, 17 bytes included, so the buffers have no spare room.
    Bytes out(plain.size()), back(plain.size());
    ASSERT_EQ(rte_symmetric_encrypt(cipher.get(), plain.data(), plain.size(), iv.data(), 16, nullptr, 0, out.data(),
                                    out.size(), nullptr, 0),
              plain.size());
    EXPECT_EQ(ToHex(out), c.cipher);
    ASSERT_EQ(rte_symmetric_decrypt(cipher.get(), out.data(), out.size(), iv.data(), 16, nullptr, 0, back.data(),
                                    back.size(), nullptr, 0),
              plain.size());
    EXPECT_EQ(back, plain);
  }
}

// The library's own XTS stands as the reference for ciphertext stealing at every partial length of interest.
TEST(SymmetricXtsTest, RoundTripsWithCiphertextStealingAndAgreesWithTheLibrary) {
  struct Case {
    rte_symmetric_cipher_t cipher;
    const char* library_name;
    size_t key_length;
  } modes[] = {{RTE_AES_128_XTS, "AES-128-XTS", 32}, {RTE_AES_256_XTS, "AES-256-XTS", 64}};
  for (const Case& mode : modes) {
    Bytes key(mode.key_length), iv(16);
    // The two halves of the key must differ, because the library refuses to encrypt with equal XTS
    // halves. With 32 bytes the first half starts at 1 and the second at 16 * 7 + 1 = 113.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<uint8_t>(0xf0 - i);
    Cipher cipher = CipherWith(mode.cipher, key);
    ASSERT_NE(cipher, nullptr);
    // 16 and 32 are whole blocks and need no stealing. The others leave tails of 1, 15, 15 and 4
    // bytes, after one, two or six full blocks.
    for (size_t len : {16, 17, 31, 32, 47, 100}) {
      Bytes plain(len), out(len), back(len), expected(len);
      for (size_t i = 0; i < len; ++i) plain[i] = static_cast<uint8_t>(i * 13);
      // The same handle and tweak serve all lengths and both directions, so no tweak state may
      // carry over from one call to the next.
      ASSERT_EQ(rte_symmetric_encrypt(cipher.get(), plain.data(), len, iv.data(), 16, nullptr, 0, out.data(), len,
                                      nullptr, 0),
                len);
      // A fetched cipher belongs to the caller, so it is freed below along with the context.
      EVP_CIPHER* xts = EVP_CIPHER_fetch(nullptr, mode.library_name, nullptr);
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      int written = 0;
      ASSERT_EQ(EVP_EncryptInit_ex(ctx, xts, nullptr, key.data(), iv.data()), 1);
      // The whole data unit goes in with one update, because stealing ties the last two blocks
      // together. XTS adds no padding, so no final call is needed to get the remaining bytes.
      ASSERT_EQ(EVP_EncryptUpdate(ctx, expected.data(), &written, plain.data(), static_cast<int>(len)), 1);
      EVP_CIPHER_CTX_free(ctx);
      EVP_CIPHER_free(xts);
      EXPECT_EQ(ToHex(out), ToHex(expected)) << len;
      ASSERT_EQ(rte_symmetric_decrypt(cipher.get(), out.data(), len, iv.data(), 16, nullptr, 0, back.data(), len,
                                      nullptr, 0),
                len);
      EXPECT_EQ(back, plain) << len;
    }
  }
}

TEST(SymmetricXtsTest, RefusesShortInputShortOutputAndAMissingTweak) {
  Cipher cipher = CipherWith(RTE_AES_128_XTS, Bytes(32, 5));
  Bytes in(32, 1), iv(16, 2);
  uint8_t out[32];
  // Stealing borrows from a full block, so 15 bytes, one short of a block, cannot be processed in
  // either direction.
  EXPECT_EQ(rte_symmetric_encrypt(cipher.get(), in.data(), 15, iv.data(), 16, nullptr, 0, out, 32, nullptr, 0), 0u);
  EXPECT_EQ(rte_symmetric_decrypt(cipher.get(), in.data(), 15, iv.data(), 16, nullptr, 0, out, 32, nullptr, 0), 0u);
  EXPECT_EQ(rte_symmetric_encrypt(cipher.get(), in.data(), 32, iv.data(), 16, nullptr, 0, out, 31, nullptr, 0), 0u);
  EXPECT_EQ(rte_symmetric_encrypt(cipher.get(), in.data(), 32, nullptr, 0, nullptr, 0, out, 32, nullptr, 0), 0u);
  // A tweak must be exactly 16 bytes; the 12 that suit GCM are refused like a missing one.
  EXPECT_EQ(rte_symmetric_encrypt(cipher.get(), in.data(), 32, iv.data(), 12, nullptr, 0, out, 32, nullptr, 0), 0u);
  // A refused key leaves the cipher without one.
  Key wrong = ImportedKey(Bytes(16, 5));
  // 16 bytes can be imported as a key but are only half of what this XTS mode takes.
  EXPECT_EQ(rte_symmetric_set_key(cipher.get(), wrong.get()), 0);
  EXPECT_EQ(rte_symmetric_encrypt(cipher.get(), in.data(), 32, iv.data(), 16, nullptr, 0, out, 32, nullptr, 0), 0u);
}

}  // namespace
}  // namespace kelto::testing
