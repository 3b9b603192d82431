/*
 * Implements the crypto interface by keeping a key, a cipher type and an IV per instance and
 * passing them to QXEncryptUtil for the cipher work. An init call has to store a key before
 * encryption or decryption can succeed; both then go through crypt, which hands the caller a new
 * buffer. The text variants add base64 around that path. A recursive mutex guards the instance
 * state, because locked methods call each other. The static operations use no instance state and
 * can be called without an instance.
 */
#include "src/utils/qxencryptutils.h"

#include "src/utils/qxencryptutil.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

namespace quorvix {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Moves a result into the new[] buffer that the interface promises, which the caller releases with
// delete[].
unsigned char* copyOut(const unsigned char* data, size_t length) {
  unsigned char* out = new unsigned char[length];
  if (length > 0) std::memcpy(out, data, length);
  return out;
}

}  // namespace

// ---- instance -------------------------------------------------------------------------

std::unique_ptr<QXEncryptUtils> QXEncryptUtils::createInstance() {
  return std::make_unique<QXEncryptUtilsImpl>();
}

// Copies exactly 16 characters as raw bytes; the string's terminating null is left out.
QXEncryptUtilsImpl::QXEncryptUtilsImpl() { std::memcpy(m_iv, kDefaultIV, kIVLength); }

QXEncryptUtilsImpl::~QXEncryptUtilsImpl() { forgetKey(); }

// Any length is accepted here and the call returns true regardless. A size that does not fit the
// type shows up only when cryptInto refuses it, so a true result does not prove that the key is
// usable.
bool QXEncryptUtilsImpl::setKey(const unsigned char* key, int length, int type) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // The old key is wiped before the new one is stored, so a null or empty key leaves the instance
  // without one. forgetKey locks again, which the recursive mutex allows.
  forgetKey();
  if (key != nullptr && length > 0) m_key.assign(reinterpret_cast<const char*>(key), length);
  m_type = type;
  return true;
}

bool QXEncryptUtilsImpl::forgetKey() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Wiping must come before clear(), which resets the size but need not erase the bytes.
  if (!m_key.empty()) OPENSSL_cleanse(&m_key[0], m_key.size());
  m_key.clear();
  return true;
}

bool QXEncryptUtilsImpl::initAES128cbc(const unsigned char* key, int length) {
  return setKey(key, length, 0);
}
// The type stays as it was. With the key empty, its size no longer matches 16 or 32, so later
// cipher calls fail until a new init.
bool QXEncryptUtilsImpl::unInitAES128cbc() { return forgetKey(); }
bool QXEncryptUtilsImpl::initAES256cbc(const unsigned char* key, int length) {
  return setKey(key, length, 1);
}
bool QXEncryptUtilsImpl::unInitAES256cbc() { return forgetKey(); }
bool QXEncryptUtilsImpl::initAES128gcm(const unsigned char* key, int length) {
  return setKey(key, length, 0);
}
bool QXEncryptUtilsImpl::unInitAES128gcm() { return forgetKey(); }

bool QXEncryptUtilsImpl::setIV(const std::string& iv) {
  // memcpy below reads 16 bytes whatever the string holds, so other sizes are refused and the
  // current IV stays in place.
  if (iv.size() != kIVLength) return false;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Applies to later calls in both directions. Data encrypted under another IV will not decrypt
  // correctly after this.
  std::memcpy(m_iv, iv.data(), kIVLength);
  return true;
}

std::string QXEncryptUtilsImpl::iv() const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return std::string(reinterpret_cast<const char*>(m_iv), kIVLength);
}

bool QXEncryptUtilsImpl::symmetricEncrypt(const unsigned char* data, int length,
                                          unsigned char** out, int& outLength) {
  return crypt(true, data, length, out, outLength);
}

bool QXEncryptUtilsImpl::symmetricDecrypt(const unsigned char* data, int length,
                                          unsigned char** out, int& outLength) {
  return crypt(false, data, length, out, outLength);
}

bool QXEncryptUtilsImpl::crypt(bool encrypt, const unsigned char* data, int length,
                               unsigned char** out, int& outLength) {
  // Held for the whole operation, so key, type and IV cannot change between being read and being
  // used.
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (out == nullptr || length < 0 || (data == nullptr && length > 0)) return false;
  const std::string iv(reinterpret_cast<const char*>(m_iv), kIVLength);
  // Sixteen extra bytes cover the padding block, and cryptInto relies on them when it wipes the
  // buffer after a failure.
  unsigned char* buffer = new unsigned char[static_cast<size_t>(length) + 16];
  std::optional<size_t> moved =
      QXEncryptUtil::cryptInto(encrypt, data, static_cast<size_t>(length), m_key, iv, m_type, buffer);
  // On failure the buffer is released here and neither output is touched, so the caller has
  // nothing to delete.
  if (!moved) {
    delete[] buffer;
    return false;
  }
  *out = buffer;
  outLength = static_cast<int>(*moved);
  return true;
}

std::string QXEncryptUtilsImpl::aesEncrypt(const std::string& text, int wrapWidth) {
  // Taken again inside crypt on the same thread, which works only because the mutex is recursive.
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (text.empty()) return std::string();
  unsigned char* cipher = nullptr;
  int cipherLength = 0;
  if (!symmetricEncrypt(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()), &cipher,
                        cipherLength)) {
    return std::string();
  }
  std::string encoded = b64Encode(cipher, cipherLength, wrapWidth);
  delete[] cipher;
  return encoded;
}

std::string QXEncryptUtilsImpl::aesEncrypt(const std::string& text, const unsigned char* key, int keyLength,
                                           int wrapWidth) {
  // Selects AES-128, so a key that is not 16 bytes long makes the encryption below return an empty
  // string.
  initAES128gcm(key, keyLength);
  return aesEncrypt(text, wrapWidth);
}

std::string QXEncryptUtilsImpl::aesDecrypt(const std::string& text, const unsigned char* key, int keyLength,
                                           int /*unused*/) {
  // An empty text returns before the key is replaced. A text that fails to decode still replaces
  // it, since the init call below does not depend on the decoded length.
  if (text.empty()) return std::string();
  char* cipher = nullptr;
  int cipherLength = 0;
  b64Decode(text, &cipher, cipherLength);
  initAES128gcm(key, keyLength);
  std::string plain;
  if (cipherLength > 0) {
    unsigned char* out = nullptr;
    int outLength = 0;
    if (symmetricDecrypt(reinterpret_cast<const unsigned char*>(cipher), cipherLength, &out, outLength)) {
      plain.assign(reinterpret_cast<const char*>(out), static_cast<size_t>(outLength));
      // The plain text has been copied into the result, so the temporary buffer is wiped before it
      // is released.
      OPENSSL_cleanse(out, static_cast<size_t>(outLength));
      delete[] out;
    }
  }
  // Null when decoding failed, and delete[] on null does nothing.
  delete[] cipher;
  return plain;
}

// ---- static operations ------------------------------------------------------------------

bool QXEncryptUtils::generateSymmetricKey(unsigned char** key, int& length) {
  if (key == nullptr) return false;
  // `length` is only read. Zero or a negative value yields no bytes, and `key` is then left as the
  // caller set it.
  std::optional<std::string> bytes = QXEncryptUtil::generalKey(length);
  if (!bytes) return false;
  *key = copyOut(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size());
  // The caller's buffer holds the key now, so the temporary copy is wiped.
  OPENSSL_cleanse(&(*bytes)[0], bytes->size());
  return true;
}

// The byte count comes from `length` here as well; a 256-bit key needs 32.
bool QXEncryptUtils::generateSymmetricKey256(unsigned char** key, int& length) {
  return generateSymmetricKey(key, length);
}

bool QXEncryptUtils::encryptByRSAPublicKey(const unsigned char* publicKey, int publicKeyLength,
                                           const unsigned char* data, int dataLength,
                                           unsigned char** out, int& outLength) {
  if (publicKey == nullptr || publicKeyLength <= 0 || data == nullptr || dataLength <= 0 ||
      out == nullptr)
    return false;
  std::optional<std::string> cipher = QXEncryptUtil::encryptData(
      std::string(reinterpret_cast<const char*>(data), dataLength),
      std::string(reinterpret_cast<const char*>(publicKey), publicKeyLength));
  // The length is reported in whole RSA blocks: a 32-byte input under a 2048-bit key gives 256
  // bytes.
  if (!cipher || cipher->empty()) return false;
  *out = copyOut(reinterpret_cast<const unsigned char*>(cipher->data()), cipher->size());
  outLength = static_cast<int>(cipher->size());
  return true;
}

bool QXEncryptUtils::calculateDataHash(const unsigned char* data, int length, QXHashType /*type*/,
                                       std::string& hash) {
  if (length < 0 || (data == nullptr && length > 0)) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  static const unsigned char kEmpty = 0;
  // For empty input the digest gets a valid pointer with length 0, so `data` may be null then. The
  // text is cleared only after this succeeds, so a failure leaves the caller's string unchanged.
  if (EVP_Digest(length > 0 ? data : &kEmpty, static_cast<size_t>(length), digest, &digestLength, EVP_sha256(),
                 nullptr) != 1) {
    return false;
  }
  static const char kHex[] = "0123456789ABCDEF";
  hash.clear();
  for (unsigned int i = 0; i < digestLength; ++i) {
    // High half first: the byte 0x3F becomes "3F", and the 32 digest bytes become 64 digits.
    hash.push_back(kHex[digest[i] >> 4]);
    hash.push_back(kHex[digest[i] & 0xf]);
  }
  return !hash.empty();
}

std::string QXEncryptUtils::b64Encode(const unsigned char* data, int length, int wrapWidth) {
  if (data == nullptr || length <= 0) return std::string();
  // A width of 78 becomes 76, so a break can fall only between groups of four. Widths below 4 turn
  // wrapping off.
  const size_t lineLength = wrapWidth > 3 ? static_cast<size_t>(wrapWidth / 4) * 4 : 0;
  const size_t groups = static_cast<size_t>(length) / 3;
  const int rest = length % 3;
  // Breaks follow full groups only, so a last partial group never ends a line.
  const size_t breaks = lineLength > 0 ? groups * 4 / lineLength : 0;
  // Must be exact, because the loop writes through a raw pointer without checking bounds. Five
  // bytes at width 4 make one full group, one partial group and one break: 4 + 4 + 2 = 10
  // characters.
  std::string out(groups * 4 + (rest != 0 ? 4 : 0) + breaks * 2, '\0');
  char* o = &out[0];
  size_t column = 0;
  const unsigned char* p = data;
  for (size_t g = 0; g < groups; ++g, p += 3) {
    const unsigned int v = (static_cast<unsigned int>(p[0]) << 16) | (static_cast<unsigned int>(p[1]) << 8) | p[2];
    o[0] = kAlphabet[(v >> 18) & 0x3f];
    o[1] = kAlphabet[(v >> 12) & 0x3f];
    o[2] = kAlphabet[(v >> 6) & 0x3f];
    o[3] = kAlphabet[v & 0x3f];
    o += 4;
    // The break is written as soon as the line is full, even when no data follows: 57 bytes at
    // width 76 give 76 characters and a closing "\r\n".
    if (lineLength > 0 && (column += 4) == lineLength) {
      o[0] = '\r';
      o[1] = '\n';
      o += 2;
      column = 0;
    }
  }
  if (rest != 0) {
    // The absent bytes count as zero bits and '=' replaces the symbols that would hold nothing
    // else. The single byte 0x4D gives the values 19 and 16, so "TQ==".
    const unsigned int v = (static_cast<unsigned int>(p[0]) << 16) | (rest == 2 ? static_cast<unsigned int>(p[1]) << 8 : 0);
    o[0] = kAlphabet[(v >> 18) & 0x3f];
    o[1] = kAlphabet[(v >> 12) & 0x3f];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 0x3f] : '=';
    o[3] = '=';
  }
  return out;
}

void QXEncryptUtils::b64Decode(const std::string& text, char** out, int& outLength) {
  // Set first, so that each early return below already reports failure as length 0, with a null
  // buffer if `out` was given.
  outLength = 0;
  if (out == nullptr) return;
  *out = nullptr;
  const size_t n = text.size();
  // Passing this means at least four characters, so looking at the last two below stays in range.
  // The last test keeps the decoded size within an int.
  if (n == 0 || n % 4 != 0 || n / 4 * 3 > static_cast<size_t>(INT_MAX)) return;
  size_t padding = 0;
  if (text[n - 1] == '=') padding = text[n - 2] == '=' ? 2 : 1;
  // Bytes gather here until the whole text has been checked, so an invalid character late in the
  // text leaves no buffer for the caller to free.
  std::vector<char> bytes;
  bytes.reserve(n / 4 * 3);
  unsigned int acc = 0;
  for (size_t i = 0; i < n - padding; ++i) {
    int v = QXEncryptUtil::base64Value(static_cast<unsigned char>(text[i]));
    if (v < 0) return;  // outside the alphabet, or '=' before the end
    acc = (acc << 6) | static_cast<unsigned int>(v);
    // The index gives the place in the group because no character is skipped. `acc` restarts after
    // each full group, so after the loop it holds just the symbols of a padded last group.
    if (i % 4 == 3) {
      bytes.push_back(static_cast<char>((acc >> 16) & 0xff));
      bytes.push_back(static_cast<char>((acc >> 8) & 0xff));
      bytes.push_back(static_cast<char>(acc & 0xff));
      acc = 0;
    }
  }
  if (padding == 1) {  // three symbols: two bytes
    // The three symbols hold 18 bits and the low 2 are dropped: "TWE=" gives "Ma".
    bytes.push_back(static_cast<char>((acc >> 10) & 0xff));
    bytes.push_back(static_cast<char>((acc >> 2) & 0xff));
  } else if (padding == 2) {  // two symbols: one byte
    // The two symbols hold 12 bits and the low 4 are dropped: "TQ==" gives 19 * 64 + 16 = 1232,
    // and 1232 >> 4 is 77, the letter "M".
    bytes.push_back(static_cast<char>((acc >> 4) & 0xff));
  }
  if (bytes.empty()) return;
  *out = new char[bytes.size()];
  std::memcpy(*out, bytes.data(), bytes.size());
  outLength = static_cast<int>(bytes.size());
}

}  // namespace quorvix
