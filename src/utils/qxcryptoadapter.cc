/*
 * Makes a random AES key for the chosen type, hands it to the crypto instance and keeps its own
 * copy so that the key can be wrapped with RSA for the peer. initSymmetricEncrypt has to set up a
 * key before encryption yields text; payloads then go through AES and base64, and decryption
 * reverses the two steps. The type and the key length together decide whether a key is in use, and
 * teardown resets both.
 */
#include "src/utils/qxcryptoadapter.h"

#include <openssl/crypto.h>

#include "src/utils/qxlog.h"

namespace quorvix {
namespace {

// Zero means that the type has no key, which initSymmetricEncrypt treats as a successful keyless
// setup.
int keyLengthOf(int type) {
  switch (type) {
    case 1:
      return 16;
    case 2:
      return 32;
    default:
      return 0;
  }
}

}  // namespace

QXCryptoAdapter::QXCryptoAdapter() : m_crypto(QXEncryptUtils::createInstance()) {}

QXCryptoAdapter::~QXCryptoAdapter() { unInitSymmetricEncrypt(); }

void QXCryptoAdapter::freeKey() {
  if (!m_key.empty()) OPENSSL_cleanse(&m_key[0], m_key.size());
  m_key.clear();
  m_keyLength = 0;
}

bool QXCryptoAdapter::initSymmetricEncrypt(int type) {
  // Runs while m_encryptType still names the old type, because that value picks which uninit call
  // drops the old key.
  unInitSymmetricEncrypt();
  m_encryptType = type;
  int length = keyLengthOf(type);
  if (length == 0) return true;

  unsigned char* key = nullptr;
  if (!QXEncryptUtils::generateSymmetricKey(&key, length) || key == nullptr) {
    // No random key: stay keyless rather than set up a key of unknown bytes.
    m_encryptType = 0;
    return false;
  }
  m_key.assign(reinterpret_cast<const char*>(key), static_cast<size_t>(length));
  // m_key holds the bytes now. The buffer is ours to delete and is wiped first, so the key does
  // not linger in freed memory.
  OPENSSL_cleanse(key, static_cast<size_t>(length));
  delete[] key;
  m_keyLength = length;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(m_key.data());
  return type == 1 ? m_crypto->initAES128cbc(bytes, length) : m_crypto->initAES256cbc(bytes, length);
}

bool QXCryptoAdapter::unInitSymmetricEncrypt() {
  bool result = true;
  const int type = m_encryptType.load();
  if (type == 1) {
    result = m_crypto->unInitAES128cbc();
  } else if (type == 2) {
    result = m_crypto->unInitAES256cbc();
  }
  // The crypto instance has dropped its copy of the key above; this wipes the adapter's own.
  freeKey();
  m_encryptType = 0;
  return result;
}

bool QXCryptoAdapter::hasSymmetricKey() const { return m_keyLength.load() > 0; }

std::string QXCryptoAdapter::symmetricEncrypt(const std::string& plain) {
  if (m_encryptType.load() <= 0 || !hasSymmetricKey()) return std::string();
  unsigned char* out = nullptr;
  int outLength = 0;
  if (!m_crypto->symmetricEncrypt(reinterpret_cast<const unsigned char*>(plain.data()),
                                  static_cast<int>(plain.size()), &out, outLength)) {
    return std::string();
  }
  // Width 0 gives a single line, which matters because b64Decode refuses line breaks.
  std::string text = QXEncryptUtils::b64Encode(out, outLength, 0);
  delete[] out;
  return text;
}

std::string QXCryptoAdapter::symmetricDecrypt(const std::string& cipher) {
  // Without a key (type 0, or a type that makes none) there is nothing to undo.
  if (m_encryptType.load() <= 0 || !hasSymmetricKey()) return cipher;
  char* bytes = nullptr;
  int length = 0;
  QXEncryptUtils::b64Decode(cipher, &bytes, length);
  unsigned char* out = nullptr;
  int outLength = 0;
  // A failed decode leaves length 0 and a null pointer, so the cipher is not called and the
  // delete[] below does nothing.
  bool ok = length > 0 &&
            m_crypto->symmetricDecrypt(reinterpret_cast<const unsigned char*>(bytes), length, &out,
                                       outLength);
  delete[] bytes;
  if (!ok) {
    QXLog::getInstance(0).getErrorLogStream() << "symmetricDecrypt fail: " << 0;
    return std::string();
  }
  std::string plain(reinterpret_cast<const char*>(out), static_cast<size_t>(outLength));
  delete[] out;
  QXLog::getInstance(0).getDebugLogStream() << "symmetricDecrypt OK: " << plain.size();
  return plain;
}

// What gets wrapped is the raw key of 16 or 32 bytes, not a text form of it. With a 2048-bit RSA
// key one block takes up to 245 bytes, so the result is a single 256-byte block before base64.
std::string QXCryptoAdapter::encryptByRSAPublicKey(const std::string& publicKey) {
  if (!hasSymmetricKey() || publicKey.empty()) return std::string();
  unsigned char* out = nullptr;
  int outLength = 0;
  if (!QXEncryptUtils::encryptByRSAPublicKey(
          reinterpret_cast<const unsigned char*>(publicKey.data()), static_cast<int>(publicKey.size()),
          reinterpret_cast<const unsigned char*>(m_key.data()), static_cast<int>(m_key.size()), &out,
          outLength)) {
    return std::string();
  }
  std::string text = QXEncryptUtils::b64Encode(out, outLength, 0);
  delete[] out;
  return text;
}

}  // namespace quorvix
