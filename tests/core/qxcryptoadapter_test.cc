/*
 * Tests QXCryptoAdapter from both ends of a key exchange. The adapter makes a symmetric key, wraps
 * it with an RSA public key and encrypts payloads, while the fixture plays the server with plain
 * OpenSSL calls: it unwraps the key and opens the payload with it. Agreement between the two fixes
 * the wire format, not just a round trip within the adapter. Other tests cover use without a key,
 * renewal of the key, and input that cannot be decrypted.
 */
#include "src/utils/qxcryptoadapter.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/utils/qxencryptutils.h"
#include "src/utils/qxlog.h"
#include "tests/core/rsa_key_suite.h"
#include "testing/manual_clock.h"

namespace quorvix {
namespace {

// b64Decode() allocates the buffer and the caller must free it with delete[]. Copying by length
// keeps zero bytes inside the data, and a null buffer gives an empty string.
std::string unb64(const std::string& text) {
  char* data = nullptr;
  int len = 0;
  QXEncryptUtils::b64Decode(text, &data, len);
  std::string out(data == nullptr ? "" : data, static_cast<size_t>(len));
  delete[] data;
  return out;
}

// What the server does: opens the wrapped key with its private key...
class QXCryptoAdapterServer : public test::RsaKeySuite<QXCryptoAdapterServer> {
 protected:
  static std::string openKey(const std::string& wrappedBase64) {
    std::string wrapped = unb64(wrappedBase64);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
    EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    unsigned char buf[256];
    // Goes in as the room in the buffer and comes back as the real length. 256 bytes hold the
    // result for RSA keys of up to 2048 bits.
    size_t len = sizeof buf;
    int rc = EVP_PKEY_decrypt(ctx, buf, &len, reinterpret_cast<const unsigned char*>(wrapped.data()),
                              wrapped.size());
    EVP_PKEY_CTX_free(ctx);
    return rc == 1 ? std::string(reinterpret_cast<char*>(buf), len) : std::string();
  }

  // ...and decrypts payloads with that key and the fixed IV.
  static std::string openPayload(const std::string& key, const std::string& cipherBase64) {
    std::string cipher = unb64(cipherBase64);
    // The length of the unwrapped key picks the cipher: 32 bytes means AES-256, any other length
    // AES-128.
    const EVP_CIPHER* algo = key.size() == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<unsigned char> out(cipher.size() + 16);
    int n = 0, last = 0;
    // The chain stops at the first step that fails. The final step adds the rest of the text after
    // the first n bytes and checks the padding, so the full length is n + last.
    bool ok = EVP_DecryptInit_ex(ctx, algo, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                 reinterpret_cast<const unsigned char*>("7162534895162738")) == 1 &&
              EVP_DecryptUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(cipher.data()),
                                static_cast<int>(cipher.size())) == 1 &&
              EVP_DecryptFinal_ex(ctx, out.data() + n, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // A marker instead of an empty string, so a failure cannot pass for an empty payload.
    return ok ? std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n + last)) : "<fail>";
  }
};

TEST(QXCryptoAdapter, WithoutKeyEncryptsToNothingAndPassesDecryptThrough) {
  QXCryptoAdapter adapter;
  EXPECT_EQ(adapter.encryptType(), 0);
  EXPECT_FALSE(adapter.hasSymmetricKey());
  EXPECT_EQ(adapter.symmetricEncrypt("anything"), "");
  // The explicit length of 9 keeps the zero byte, which a plain literal would cut at "raw".
  EXPECT_EQ(adapter.symmetricDecrypt(std::string("raw\0bytes", 9)), std::string("raw\0bytes", 9));
  EXPECT_EQ(adapter.encryptByRSAPublicKey("key"), "");

  // An unknown type is kept but makes no key, and behaves like no encryption.
  EXPECT_TRUE(adapter.initSymmetricEncrypt(7));
  EXPECT_EQ(adapter.encryptType(), 7);
  EXPECT_FALSE(adapter.hasSymmetricKey());
  EXPECT_EQ(adapter.encryptByRSAPublicKey("key"), "");
  EXPECT_EQ(adapter.symmetricEncrypt("anything"), "");
  EXPECT_EQ(adapter.symmetricDecrypt("as is"), "as is");

  // Undoing twice must work, and it also clears the unknown type 7 back to 0.
  EXPECT_TRUE(adapter.unInitSymmetricEncrypt());
  EXPECT_TRUE(adapter.unInitSymmetricEncrypt());
  EXPECT_EQ(adapter.encryptType(), 0);
}

TEST_F(QXCryptoAdapterServer, WrappedKeyAndPayloadOpenOnTheServerForBothTypes) {
  for (int type : {1, 2}) {
    QXCryptoAdapter adapter;
    ASSERT_TRUE(adapter.initSymmetricEncrypt(type));
    EXPECT_TRUE(adapter.hasSymmetricKey());
    std::string wrapped = adapter.encryptByRSAPublicKey(pem_);
    ASSERT_FALSE(wrapped.empty());
    // The wrapped key has to be one line of Base64, without the line breaks that some encoders
    // insert.
    EXPECT_EQ(wrapped.find_first_of("\r\n"), std::string::npos);
    std::string key = openKey(wrapped);
    ASSERT_EQ(key.size(), type == 1 ? 16u : 32u);

    // The zero byte in the middle would shorten the text to 9 characters if any step treated it as
    // a C string.
    std::string plain("provision\0payload", 17);
    std::string cipher = adapter.symmetricEncrypt(plain);
    EXPECT_EQ(cipher.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(unb64(cipher).size(), 32u);  // 17 bytes pad to two blocks
    EXPECT_EQ(openPayload(key, cipher), plain);
    EXPECT_EQ(adapter.symmetricDecrypt(cipher), plain);

    EXPECT_EQ(adapter.encryptByRSAPublicKey(""), "");
  }
}

TEST_F(QXCryptoAdapterServer, EveryNegotiationMakesAFreshKey) {
  QXCryptoAdapter adapter;
  ASSERT_TRUE(adapter.initSymmetricEncrypt(1));
  std::string first = openKey(adapter.encryptByRSAPublicKey(pem_));
  std::string oldCipher = adapter.symmetricEncrypt("payload");
  ASSERT_TRUE(adapter.initSymmetricEncrypt(1));
  std::string second = openKey(adapter.encryptByRSAPublicKey(pem_));
  ASSERT_EQ(first.size(), 16u);
  ASSERT_EQ(second.size(), 16u);
  EXPECT_NE(first, second);
  // Decrypting with the wrong key usually breaks the padding and gives nothing, but it can by
  // chance yield garbage. The check therefore asks for a different text, not an empty one.
  EXPECT_NE(adapter.symmetricDecrypt(oldCipher), "payload");
  // The PEM frame is well formed but its content is not a key, so wrapping gives an empty string.
  EXPECT_EQ(adapter.encryptByRSAPublicKey("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"), "");
  EXPECT_TRUE(adapter.unInitSymmetricEncrypt());
  EXPECT_EQ(adapter.encryptByRSAPublicKey(pem_), "");
}

class LineCollector : public QXLogCallbackInterface {
 public:
  void onLogLine(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  }
  // Compares line endings, so whatever the logger puts in front of the message does not matter. It
  // polls, and takes the lock for each look, because lines may arrive from another thread.
  bool waitFor(const std::string& text) {
    return quorvix::test::eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      for (const auto& l : lines)
        if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0) return true;
      return false;
    });
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST(QXCryptoAdapter, DecryptFailuresGiveEmptyTextAndAreLogged) {
  LineCollector collector;
  QXLog& log = QXLog::getInstance(0);
  // The log is shared by the whole process, so the old level is kept and put back at the end.
  const int oldLevel = log.getLogLevel();
  log.setLogLevel(0);
  // Registers the address of a local object, which has to be removed again before the test
  // returns.
  log.addLogCallback(&collector);

  QXCryptoAdapter adapter;
  ASSERT_TRUE(adapter.initSymmetricEncrypt(1));
  std::string text(100000, '\0');
  // 31 is odd, so the low byte of i * 31 runs through all 256 values before it repeats; i = 9, for
  // example, gives 279 - 256 = 23.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 31);
  std::string cipher = adapter.symmetricEncrypt(text);
  EXPECT_EQ(adapter.symmetricDecrypt(cipher), text);
  EXPECT_TRUE(collector.waitFor("symmetricDecrypt OK: 100000"));

  std::string bytes = unb64(cipher);
  // 100000 bytes are exactly 6250 blocks, so padding adds a full one and the cipher has 100016
  // bytes. Dropping one leaves 100015.
  bytes.pop_back();  // no longer whole blocks
  std::string broken = QXEncryptUtils::b64Encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                 static_cast<int>(bytes.size()), 0);
  // Covers text that is not Base64, no text, three decoded bytes that are less than a block, and
  // the shortened cipher.
  for (const std::string& bad : {std::string("not base64!"), std::string(""), std::string("AAAA"), broken}) {
    EXPECT_EQ(adapter.symmetricDecrypt(bad), "") << bad.substr(0, 20);
  }
  EXPECT_TRUE(collector.waitFor("symmetricDecrypt fail: 0"));

  log.removeLogCallback(&collector);
  log.setLogLevel(oldLevel);
}

}  // namespace
}  // namespace quorvix
