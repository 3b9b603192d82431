/*
 * Checks AES encryption, SHA-256 hashing, random key generation and RSA key handling through two
 * interfaces. QXEncryptUtil takes key, IV and type on each call and returns an optional, while a
 * QXEncryptUtils instance keeps its key between calls and its lower-level functions hand back raw
 * buffers that the caller frees with delete[]. Some tests run the same input through both forms,
 * or through one form twice, and expect identical output.
 */
#include "src/utils/qxencryptutil.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "src/utils/qxencryptutils.h"

namespace quorvix {
namespace {

// Sixteen characters, the length of one AES block, as CBC needs.
const std::string kIv = "7162534895162738";

// The returned instance already holds the key, so symmetricEncrypt can be called on it without
// passing one.
std::unique_ptr<QXEncryptUtils> withKey128(const std::string& key) {
  std::unique_ptr<QXEncryptUtils> utils = QXEncryptUtils::createInstance();
  utils->initAES128gcm(reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()));
  return utils;
}

TEST(QXEncryptUtilAes, NothingEncryptsToOnePaddingBlockUnderTypeZero) {
  const std::string key(16, 'k');
  std::optional<std::string> cipher = QXEncryptUtil::encryptWithData("", key, kIv, 0);
  ASSERT_TRUE(cipher);
  // Padding is always added, so 0 bytes of input grow to one full block of 16.
  EXPECT_EQ(16u, cipher->size());
  EXPECT_EQ("", QXEncryptUtil::decryptWithData(*cipher, key, kIv, 0).value_or("?"));

  // The same through the core's interface, whose 128-bit "gcm" key is CBC.
  auto utils = withKey128(key);
  unsigned char* out = nullptr;
  int outLength = 0;
  ASSERT_TRUE(utils->symmetricEncrypt(nullptr, 0, &out, outLength));
  // No IV is passed to symmetricEncrypt; the bytes can match only because it uses the same one as
  // kIv.
  EXPECT_EQ(*cipher, std::string(reinterpret_cast<char*>(out), static_cast<size_t>(outLength)));
  delete[] out;
}

TEST(QXEncryptUtilAes, TypesPickKeySizeAndMode) {
  // 32 equal bytes fill two identical plain blocks, so comparing the first two cipher blocks tells
  // ECB from CBC.
  const std::string block(32, 'b');
  // ECB: equal plain blocks give equal cipher blocks and the IV plays no part.
  std::optional<std::string> ecb = QXEncryptUtil::encryptWithData(block, std::string(16, 'k'), "x", 2);
  ASSERT_TRUE(ecb);
  EXPECT_EQ(ecb->substr(0, 16), ecb->substr(16, 16));
  std::optional<std::string> cbc = QXEncryptUtil::encryptWithData(block, std::string(16, 'k'), kIv, 0);
  ASSERT_TRUE(cbc);
  EXPECT_NE(cbc->substr(0, 16), cbc->substr(16, 16));
  EXPECT_TRUE(QXEncryptUtil::encryptWithData(block, std::string(32, 'k'), kIv, 1));

  // Each row breaks one requirement: types 0 and 1 need an IV, type 0 a 16-byte key and type 1 a
  // 32-byte key. The result is then empty, with no key padded or cut to fit.
  struct Bad {
    const char* name;
    std::string key;
    std::string iv;
    int type;
  };
  for (const Bad& bad : {Bad{"empty IV", std::string(16, 'k'), "", 0}, Bad{"short key", std::string(15, 'k'), kIv, 0},
                         Bad{"128-bit key for type 1", std::string(16, 'k'), kIv, 1},
                         Bad{"empty key", "", kIv, 0}}) {
    EXPECT_FALSE(QXEncryptUtil::encryptWithData(block, bad.key, bad.iv, bad.type)) << bad.name;
  }
  // A wrong key breaks the padding check (or yields other bytes).
  std::optional<std::string> wrong = QXEncryptUtil::decryptWithData(*cbc, std::string(16, 'w'), kIv, 0);
  EXPECT_TRUE(!wrong || *wrong != block);
}

TEST(QXEncryptUtilAes, TextEncryptionWrapsOnlyWhenAskedAndDecryptsUnwrapped) {
  const std::string key = "0123456789abcdef";
  const std::string text(100, 't');
  auto utils = QXEncryptUtils::createInstance();
  const std::string wrapped = utils->aesEncrypt(text, reinterpret_cast<const unsigned char*>(key.data()), 16, 64);
  // Guards the substr below: 64 characters of text, then the two of the line break, then more
  // text.
  ASSERT_GT(wrapped.size(), 66u);
  EXPECT_EQ("\r\n", wrapped.substr(64, 2));
  // The line breaks are not stripped on decryption, so wrapped text yields an empty string.
  EXPECT_EQ("", utils->aesDecrypt(wrapped, reinterpret_cast<const unsigned char*>(key.data()), 16, 0));

  const std::string flat = utils->aesEncrypt(text, reinterpret_cast<const unsigned char*>(key.data()), 16, 0);
  EXPECT_EQ(std::string::npos, flat.find('\r'));
  EXPECT_EQ(text, utils->aesDecrypt(flat, reinterpret_cast<const unsigned char*>(key.data()), 16, 0));
  // The key stays kept: the one-argument form uses it.
  EXPECT_EQ(flat, utils->aesEncrypt(text, 0));
  // Empty text gives an empty string here, unlike encryptWithData, which returns a padding block.
  EXPECT_EQ("", utils->aesEncrypt("", 0));
  // Decrypted bytes keep their exact length, zero bytes included.
  const std::string zeros("a\0b\0", 4);
  const std::string sealed = utils->aesEncrypt(zeros, 0);
  EXPECT_EQ(zeros, utils->aesDecrypt(sealed, reinterpret_cast<const unsigned char*>(key.data()), 16, 0));
  // Null even though this instance has a key and has just encrypted with it, so callers cannot
  // rely on getting an object.
  EXPECT_EQ(nullptr, utils->getAESEncryptor());
}

TEST(QXEncryptUtilHash, Sha256IsWrittenInUpperCaseHex) {
  // The old content shows that the digest replaces the string and is not appended to it.
  std::string hash = "old";
  ASSERT_TRUE(QXEncryptUtils::calculateDataHash(reinterpret_cast<const unsigned char*>("abc"), 3, QXHashTypeSHA256, hash));
  EXPECT_EQ("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", hash);
  // A null pointer is accepted with length 0 and gives the digest of the empty message.
  ASSERT_TRUE(QXEncryptUtils::calculateDataHash(nullptr, 0, QXHashTypeSHA256, hash));
  EXPECT_EQ("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855", hash);
}

TEST(QXEncryptUtilKeys, RandomKeysHaveTheAskedLength) {
  // Both generators share one signature: length states the wanted size, and on success the caller
  // owns the new buffer.
  for (auto generate : {&QXEncryptUtils::generateSymmetricKey, &QXEncryptUtils::generateSymmetricKey256}) {
    unsigned char* key = nullptr;
    int length = 32;
    ASSERT_TRUE(generate(&key, length));
    EXPECT_EQ(32, length);
    delete[] key;
    // Cleared after the delete so that the null check below shows the failed call allocated
    // nothing.
    key = nullptr;
    length = 0;
    EXPECT_FALSE(generate(&key, length));
    EXPECT_EQ(nullptr, key);
  }
  EXPECT_EQ(24u, QXEncryptUtil::generalKey(24).value_or("").size());
  EXPECT_FALSE(QXEncryptUtil::generalKey(0));
}

TEST(QXEncryptUtilRsa, GarbageKeysGiveNothing) {
  // Three kinds of bad key: PEM lines around plain words, an empty string, and a cut-off key body
  // without PEM lines.
  for (const std::string& key : {std::string("-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----"),
                                 std::string(), std::string("MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA")}) {
    EXPECT_FALSE(QXEncryptUtil::encryptData("data", key)) << key;
    unsigned char* out = nullptr;
    int outLength = 0;
    EXPECT_FALSE(QXEncryptUtils::encryptByRSAPublicKey(reinterpret_cast<const unsigned char*>(key.data()),
                                                       static_cast<int>(key.size()),
                                                       reinterpret_cast<const unsigned char*>("data"), 4, &out,
                                                       outLength));
    // A failed call leaves the output pointer null, so there is nothing to free.
    EXPECT_EQ(nullptr, out);
  }
}

}  // namespace
}  // namespace quorvix
