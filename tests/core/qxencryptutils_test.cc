/*
 * Checks AES-CBC encryption, key generation, Base64 and RSA wrapping in QXEncryptUtils against
 * fixed vectors, round trips and refused input. Small helpers turn its interface of
 * callee-allocated buffer plus length into std::string values, and take() releases the buffers
 * that successful cipher and key calls hand out. The symmetric tests select a key on an instance
 * before they encrypt or decrypt, while the key generation, Base64 and RSA tests call static
 * functions. RSA output is opened again with OpenSSL itself, so that check does not depend on the
 * code under test.
 */
#include "src/utils/qxencryptutils.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/core/rsa_key_suite.h"

namespace quorvix {
namespace {

// The bytes count upwards in both keys, so kKey16 equals the first half of kKey32.
const unsigned char kKey16[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const unsigned char kKey32[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                  16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// Takes ownership of a callee-allocated buffer.
std::string take(unsigned char* data, int length) {
  // The explicit length keeps zero bytes, which cipher text and keys may contain. The copy must
  // come before the delete.
  std::string s(reinterpret_cast<char*>(data), static_cast<size_t>(length));
  delete[] data;
  return s;
}

// A failed call returns an empty string and takes nothing from the buffer pointer. Pass ok where a
// failure has to be told apart from a result.
std::string encrypt(QXEncryptUtils& c, const std::string& in, bool* ok = nullptr) {
  unsigned char* out = nullptr;
  int len = -1;
  bool r = c.symmetricEncrypt(reinterpret_cast<const unsigned char*>(in.data()),
                              static_cast<int>(in.size()), &out, len);
  if (ok) *ok = r;
  return r ? take(out, len) : std::string();
}

// An empty return is ambiguous here, since an encrypted empty text also decrypts to one; only ok
// separates the two.
std::string decrypt(QXEncryptUtils& c, const std::string& in, bool* ok = nullptr) {
  unsigned char* out = nullptr;
  int len = -1;
  bool r = c.symmetricDecrypt(reinterpret_cast<const unsigned char*>(in.data()),
                              static_cast<int>(in.size()), &out, len);
  if (ok) *ok = r;
  return r ? take(out, len) : std::string();
}

std::string b64(const std::string& s, int width = 0) {
  return QXEncryptUtils::b64Encode(reinterpret_cast<const unsigned char*>(s.data()),
                                   static_cast<int>(s.size()), width);
}

// Success is judged by the reported length alone, so an empty result counts as a failure. A null
// buffer becomes an empty string, because std::string must not be built from a null pointer.
bool unb64(const std::string& text, std::string& out) {
  char* data = nullptr;
  int len = -1;
  QXEncryptUtils::b64Decode(text, &data, len);
  out.assign(data == nullptr ? "" : data, data == nullptr ? 0 : static_cast<size_t>(len));
  delete[] data;
  return len > 0;
}

TEST(QXEncryptUtilsAes, Aes128MatchesKnownCipherTextWithFixedIv) {
  auto c = QXEncryptUtils::createInstance();
  ASSERT_TRUE(c->initAES128cbc(kKey16, 16));
  // The 13 bytes of text and 3 of padding fill exactly one 16-byte block.
  const std::string expected("\xcd\xac\x6c\x36\xf6\x08\xed\x96\x4b\x91\x4b\xd8\x84\x5e\x95\xa4", 16);
  EXPECT_EQ(encrypt(*c, "hello quorvix"), expected);
  EXPECT_EQ(decrypt(*c, expected), "hello quorvix");
  // Zero bytes in give one padding block.
  EXPECT_EQ(encrypt(*c, ""),
            std::string("\x0b\xb9\xab\x28\x92\xd8\x5b\x09\x57\xd3\x39\x25\xea\xbb\xfe\x37", 16));
}

TEST(QXEncryptUtilsAes, Aes256KeyIsNotInterchangeableWithItsFirstHalf) {
  auto c = QXEncryptUtils::createInstance();
  ASSERT_TRUE(c->initAES256cbc(kKey32, 32));
  std::string cipher = encrypt(*c, "hello quorvix");
  EXPECT_EQ(b64(cipher), "81HBDdFXRXA7MUODDUhf9g==");
  EXPECT_EQ(decrypt(*c, cipher), "hello quorvix");
  // Calling init again on the same instance replaces both the key and the cipher type.
  ASSERT_TRUE(c->initAES128cbc(kKey32, 16));
  bool ok = true;
  std::string plain = decrypt(*c, cipher, &ok);
  // A wrong key normally leaves invalid padding, but garbage can end in valid padding by chance,
  // so either a refusal or a different text passes.
  EXPECT_TRUE(!ok || plain != "hello quorvix");
}

TEST(QXEncryptUtilsAes, FailsCleanlyWithoutUsableKeyOrOnBadInput) {
  auto c = QXEncryptUtils::createInstance();
  unsigned char* out = nullptr;
  int len = -1;
  const unsigned char block[16] = {};
  EXPECT_FALSE(c->symmetricEncrypt(block, 16, &out, len));  // no key yet
  EXPECT_EQ(out, nullptr);
  // Init accepts the mismatched size and returns true; the error only shows at the first
  // encryption.
  ASSERT_TRUE(c->initAES256cbc(kKey16, 16));  // wrong size for the selected type
  EXPECT_FALSE(c->symmetricEncrypt(block, 16, &out, len));
  ASSERT_TRUE(c->initAES128cbc(kKey16, 16));
  EXPECT_TRUE(c->unInitAES128cbc());
  EXPECT_FALSE(c->symmetricEncrypt(block, 16, &out, len));  // key forgotten
  ASSERT_TRUE(c->initAES128cbc(kKey16, 16));
  bool ok = true;
  decrypt(*c, std::string(15, 'x'), &ok);  // not a whole block
  EXPECT_FALSE(ok);
  std::string bad = encrypt(*c, "abc");
  // "abc" is padded with 13 bytes to one block. Changing one cipher byte scrambles that whole
  // block on decryption, and with key and IV fixed the outcome is the same on each run.
  bad[15] ^= 0x55;  // breaks the padding of the only block
  decrypt(*c, bad, &ok);
  EXPECT_FALSE(ok);
  // None of the three refused direct calls may have stored a buffer here; the helpers use pointers
  // of their own.
  EXPECT_EQ(out, nullptr);
}

TEST(QXEncryptUtilsAes, InitialisationVectorIsASettingWithTheFixedDefault) {
  QXEncryptUtilsImpl c;
  EXPECT_EQ(c.iv(), "7162534895162738");
  // A refused IV must leave the previous one in place.
  EXPECT_FALSE(c.setIV("short"));
  EXPECT_EQ(c.iv(), "7162534895162738");
  ASSERT_TRUE(c.initAES128cbc(kKey16, 16));
  const std::string withDefault = encrypt(c, "hello quorvix");
  // The new IV applies to the next encryption without another init.
  ASSERT_TRUE(c.setIV(std::string(16, '\0')));
  EXPECT_NE(encrypt(c, "hello quorvix"), withDefault);
}

TEST(QXEncryptUtilsKey, GeneratesFreshRandomKeysOfTheAskedLength) {
  unsigned char* a = nullptr;
  unsigned char* b = nullptr;
  int la = 16, lb = 16;
  ASSERT_TRUE(QXEncryptUtils::generateSymmetricKey(&a, la));
  ASSERT_TRUE(QXEncryptUtils::generateSymmetricKey(&b, lb));
  // Two random 16-byte keys coincide with a chance of 1 in 2^128, so this comparison is stable in
  // practice.
  EXPECT_NE(take(a, la), take(b, lb));
  int zero = 0;
  unsigned char* none = nullptr;
  EXPECT_FALSE(QXEncryptUtils::generateSymmetricKey(&none, zero));
  EXPECT_EQ(none, nullptr);
}

TEST(QXEncryptUtilsBase64, EncodesStandardAlphabetWithOptionalCrLfWrapping) {
  // A break follows each full line, even the last: nine bytes at width 6 give three groups of four
  // characters, each with CR LF. At width 8, "foobarf" ends in a short line and gets no final
  // break.
  struct Case {
    std::string in;
    int width;
    std::string out;
  } cases[] = {
      {"", 0, ""},
      {"f", 0, "Zg=="},
      {"fo", 0, "Zm8="},
      {"foo", 0, "Zm9v"},
      {"foobar", 0, "Zm9vYmFy"},
      {std::string("\xfb\xff\xfe", 3), 0, "+//+"},
      {"foobarfoo", 6, "Zm9v\r\nYmFy\r\nZm9v\r\n"},  // width 6 counts as 4
      {"foobarf", 8, "Zm9vYmFy\r\nZg=="},
      {"foobar", 3, "Zm9vYmFy"},  // 3 and below: no wrapping
  };
  for (const auto& c : cases) EXPECT_EQ(b64(c.in, c.width), c.out) << c.in << "/" << c.width;
  std::string hundred(100, 'a');
  std::string wrapped = b64(hundred, 64);
  // 100 bytes make 34 groups, or 136 characters; two breaks of 2 bytes bring that to 140. They sit
  // at offsets 64 and 130, leaving 8 characters from 132.
  ASSERT_EQ(wrapped.size(), 140u);  // 136 characters, a break after 64 and after 128
  EXPECT_EQ(wrapped.substr(64, 2), "\r\n");
  EXPECT_EQ(wrapped.substr(130, 2), "\r\n");
  EXPECT_EQ(wrapped.substr(132), "YWFhYQ==");
}

TEST(QXEncryptUtilsBase64, DecodesStrictlyAndRejectsAnythingElse) {
  std::string out;
  EXPECT_TRUE(unb64("Zm9vYmFy", out));
  EXPECT_EQ(out, "foobar");
  EXPECT_TRUE(unb64("Zm8=", out));
  EXPECT_EQ(out, "fo");
  EXPECT_TRUE(unb64("+//+", out));
  EXPECT_EQ(out, std::string("\xfb\xff\xfe", 3));
  // Covers empty text, incomplete groups, white space, surplus or misplaced padding and foreign
  // characters. Line breaks are refused too, so wrapped encoder output must be unwrapped before
  // decoding.
  for (const char* bad : {"", "Zm9", "Zm9v\r\nYmFy", "Zm 9v", "Zm9v====", "Z=9v", "Zm=v", "Zm9-",
                          "====", "Zm9vYmF*"}) {
    EXPECT_FALSE(unb64(bad, out)) << bad;
    EXPECT_EQ(out, "");
  }
}

// The suite base supplies the key pair: key_ opens the blocks and pem_ holds the public half as
// text.
class QXEncryptUtilsRsa : public test::RsaKeySuite<QXEncryptUtilsRsa> {
 protected:
  static bool rsa(const std::string& publicKey, const std::string& data, std::string& out) {
    unsigned char* buf = nullptr;
    int len = -1;
    bool ok = QXEncryptUtils::encryptByRSAPublicKey(
        reinterpret_cast<const unsigned char*>(publicKey.data()), static_cast<int>(publicKey.size()),
        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()), &buf,
        len);
    out = ok ? take(buf, len) : std::string();
    return ok;
  }

  // Opens each 256-byte block with the private key.
  static std::string open(const std::string& cipher) {
    std::string plain;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
    EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    // Each block carries its own padding and is opened separately. A block that fails ends the
    // loop, so the caller sees a shortened text and its comparison fails.
    for (size_t off = 0; off + 256 <= cipher.size(); off += 256) {
      unsigned char buf[256];
      // Reset for each block, because the decrypt call overwrites it with the plain text length.
      size_t len = sizeof buf;
      if (EVP_PKEY_decrypt(ctx, buf, &len, reinterpret_cast<const unsigned char*>(cipher.data()) + off,
                           256) != 1)
        break;
      plain.append(reinterpret_cast<char*>(buf), len);
    }
    EVP_PKEY_CTX_free(ctx);
    return plain;
  }
};

TEST_F(QXEncryptUtilsRsa, WrapsInChunksOfBlockSizeMinusElevenFromPemOrBareBase64) {
  std::string data(300, '\0');
  // The pattern runs through all 256 byte values and starts with zero, so treating the data as a C
  // string would be noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string cipher;
  ASSERT_TRUE(rsa(pem_, data, cipher));
  EXPECT_EQ(cipher.size(), 512u);  // 245 + 55 bytes: two blocks
  EXPECT_EQ(open(cipher), data);

  // The body alone, without marker lines or line breaks.
  std::string body;
  // Cuts out what lies between the end of the BEGIN line and the END marker.
  size_t b = pem_.find('\n') + 1;
  size_t e = pem_.find("-----END");
  for (char ch : pem_.substr(b, e - b))
    if (ch != '\n') body.push_back(ch);
  ASSERT_TRUE(rsa(body, std::string(16, 'k'), cipher));
  EXPECT_EQ(cipher.size(), 256u);
  EXPECT_EQ(open(cipher), std::string(16, 'k'));
}

TEST_F(QXEncryptUtilsRsa, RefusesUnusableKeysAndEmptyData) {
  std::string out;
  EXPECT_FALSE(rsa(pem_, "", out));
  EXPECT_FALSE(rsa("", "data", out));
  EXPECT_FALSE(rsa("not a key at all", "data", out));
  // Keeps the BEGIN line and restores an END line, so the markers look complete while the key data
  // between them is cut short.
  std::string truncated = pem_.substr(0, pem_.size() / 2) + "\n-----END PUBLIC KEY-----\n";
  EXPECT_FALSE(rsa(truncated, "data", out));
  // A well-formed key of another kind is not an RSA key.
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, ec);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The memory BIO owns the bytes behind data, so they are copied before it is freed.
  std::string ecPem(data, static_cast<size_t>(len));
  BIO_free(bio);
  EVP_PKEY_free(ec);
  EXPECT_FALSE(rsa(ecPem, "data", out));
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace quorvix
