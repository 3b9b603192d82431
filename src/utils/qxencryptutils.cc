#include "src/utils/qxencryptutils.h"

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

// -1 for bytes outside the alphabet.
struct DecodeTable {
  signed char value[256];
  DecodeTable() {
    std::memset(value, -1, sizeof value);
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  }
};
const DecodeTable& decodeTable() {
  static const DecodeTable table;
  return table;
}

unsigned char* copyOut(const unsigned char* data, size_t length) {
  unsigned char* out = new unsigned char[length];
  if (length > 0) std::memcpy(out, data, length);
  return out;
}

// The base64 body of a public key: the text between the PEM markers when both are
// present, else the whole text, with blanks and line breaks removed.
std::string publicKeyBody(const std::string& text) {
  static const std::string kBegin = "-----BEGIN PUBLIC KEY-----";
  static const std::string kEnd = "-----END PUBLIC KEY-----";
  std::string body = text;
  size_t begin = text.find(kBegin);
  size_t end = text.find(kEnd);
  if (begin != std::string::npos && end != std::string::npos && end > begin) {
    body = text.substr(begin + kBegin.size(), end - begin - kBegin.size());
  }
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    if (c != '\r' && c != '\n' && c != '\t' && c != ' ') out.push_back(c);
  }
  return out;
}

// Lenient decoding for key bodies: bytes outside the alphabet are skipped.
std::string decodeLenient(const std::string& text) {
  const DecodeTable& table = decodeTable();
  std::string out;
  unsigned int acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    int v = table.value[c];
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<unsigned int>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

// ---- instance -------------------------------------------------------------------------

std::unique_ptr<QXEncryptUtils> QXEncryptUtils::createInstance() {
  return std::make_unique<QXEncryptUtilsImpl>();
}

QXEncryptUtilsImpl::QXEncryptUtilsImpl() { std::memcpy(m_iv, kDefaultIV, kIVLength); }

QXEncryptUtilsImpl::~QXEncryptUtilsImpl() { forgetKey(); }

bool QXEncryptUtilsImpl::setKey(const unsigned char* key, int length, int keySize) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  forgetKey();
  if (key != nullptr && length > 0) m_key.assign(reinterpret_cast<const char*>(key), length);
  m_keySize = keySize;
  return true;
}

bool QXEncryptUtilsImpl::forgetKey() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (!m_key.empty()) OPENSSL_cleanse(&m_key[0], m_key.size());
  m_key.clear();
  return true;
}

bool QXEncryptUtilsImpl::initAES128cbc(const unsigned char* key, int length) {
  return setKey(key, length, 16);
}
bool QXEncryptUtilsImpl::unInitAES128cbc() { return forgetKey(); }
bool QXEncryptUtilsImpl::initAES256cbc(const unsigned char* key, int length) {
  return setKey(key, length, 32);
}
bool QXEncryptUtilsImpl::unInitAES256cbc() { return forgetKey(); }

bool QXEncryptUtilsImpl::setIV(const std::string& iv) {
  if (iv.size() != kIVLength) return false;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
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
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (out == nullptr || length < 0 || (data == nullptr && length > 0)) return false;
  if (static_cast<int>(m_key.size()) != m_keySize) return false;
  const EVP_CIPHER* cipher = m_keySize == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  std::vector<unsigned char> buffer(static_cast<size_t>(length) + 16);
  int moved = 0;
  int last = 0;
  const unsigned char* key = reinterpret_cast<const unsigned char*>(m_key.data());
  bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, key, m_iv, encrypt ? 1 : 0) == 1;
  if (ok && length > 0) ok = EVP_CipherUpdate(ctx, buffer.data(), &moved, data, length) == 1;
  if (ok) ok = EVP_CipherFinal_ex(ctx, buffer.data() + moved, &last) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return false;
  }
  size_t total = static_cast<size_t>(moved) + static_cast<size_t>(last);
  *out = copyOut(buffer.data(), total);
  outLength = static_cast<int>(total);
  if (!encrypt) OPENSSL_cleanse(buffer.data(), buffer.size());
  return true;
}

// ---- static operations ------------------------------------------------------------------

bool QXEncryptUtils::generateSymmetricKey(unsigned char** key, int& length) {
  if (key == nullptr || length <= 0) return false;
  std::vector<unsigned char> bytes(static_cast<size_t>(length));
  if (RAND_bytes(bytes.data(), length) != 1) return false;
  *key = copyOut(bytes.data(), bytes.size());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return true;
}

bool QXEncryptUtils::encryptByRSAPublicKey(const unsigned char* publicKey, int publicKeyLength,
                                           const unsigned char* data, int dataLength,
                                           unsigned char** out, int& outLength) {
  if (publicKey == nullptr || publicKeyLength <= 0 || data == nullptr || dataLength <= 0 ||
      out == nullptr)
    return false;
  std::string der = decodeLenient(
      publicKeyBody(std::string(reinterpret_cast<const char*>(publicKey), publicKeyLength)));
  if (der.empty()) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (pkey == nullptr) return false;
  bool ok = EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA &&
            p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
  EVP_PKEY_CTX* ctx = ok ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
  ok = ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 &&
       EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
  const int blockSize = ok ? EVP_PKEY_get_size(pkey) : 0;
  const int chunk = blockSize - 11;
  ok = ok && chunk > 0;

  std::vector<unsigned char> result;
  if (ok) {
    std::vector<unsigned char> block(static_cast<size_t>(blockSize));
    for (int offset = 0; offset < dataLength && ok; offset += chunk) {
      size_t inLen = static_cast<size_t>(std::min(chunk, dataLength - offset));
      size_t produced = block.size();
      ok = EVP_PKEY_encrypt(ctx, block.data(), &produced, data + offset, inLen) == 1;
      if (ok) result.insert(result.end(), block.begin(), block.begin() + produced);
    }
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  if (!ok || result.empty()) return false;
  *out = copyOut(result.data(), result.size());
  outLength = static_cast<int>(result.size());
  return true;
}

std::string QXEncryptUtils::b64Encode(const unsigned char* data, int length, int wrapWidth) {
  if (data == nullptr || length <= 0) return std::string();
  const int lineLength = wrapWidth > 3 ? (wrapWidth / 4) * 4 : 0;
  const size_t groups = static_cast<size_t>(length) / 3;
  std::string out;
  size_t size = (static_cast<size_t>(length) + 2) / 3 * 4;
  if (lineLength > 0) size += size / static_cast<size_t>(lineLength) * 2;
  out.reserve(size);
  int column = 0;
  const unsigned char* p = data;
  for (size_t g = 0; g < groups; ++g, p += 3) {
    unsigned int v = (static_cast<unsigned int>(p[0]) << 16) | (static_cast<unsigned int>(p[1]) << 8) | p[2];
    out.push_back(kAlphabet[(v >> 18) & 0x3f]);
    out.push_back(kAlphabet[(v >> 12) & 0x3f]);
    out.push_back(kAlphabet[(v >> 6) & 0x3f]);
    out.push_back(kAlphabet[v & 0x3f]);
    if (lineLength > 0) {
      column += 4;
      if (column == lineLength) {
        out.append("\r\n");
        column = 0;
      }
    }
  }
  const int rest = length % 3;
  if (rest == 1) {
    unsigned int v = static_cast<unsigned int>(p[0]) << 16;
    out.push_back(kAlphabet[(v >> 18) & 0x3f]);
    out.push_back(kAlphabet[(v >> 12) & 0x3f]);
    out.append("==");
  } else if (rest == 2) {
    unsigned int v = (static_cast<unsigned int>(p[0]) << 16) | (static_cast<unsigned int>(p[1]) << 8);
    out.push_back(kAlphabet[(v >> 18) & 0x3f]);
    out.push_back(kAlphabet[(v >> 12) & 0x3f]);
    out.push_back(kAlphabet[(v >> 6) & 0x3f]);
    out.push_back('=');
  }
  return out;
}

void QXEncryptUtils::b64Decode(const std::string& text, char** out, int& outLength) {
  outLength = 0;
  if (out == nullptr) return;
  *out = nullptr;
  const size_t n = text.size();
  if (n == 0 || n % 4 != 0 || n / 4 * 3 > static_cast<size_t>(INT_MAX)) return;
  size_t padding = 0;
  if (text[n - 1] == '=') padding = text[n - 2] == '=' ? 2 : 1;
  const DecodeTable& table = decodeTable();
  std::vector<char> bytes;
  bytes.reserve(n / 4 * 3);
  unsigned int acc = 0;
  for (size_t i = 0; i < n - padding; ++i) {
    int v = table.value[static_cast<unsigned char>(text[i])];
    if (v < 0) return;  // outside the alphabet, or '=' before the end
    acc = (acc << 6) | static_cast<unsigned int>(v);
    if (i % 4 == 3) {
      bytes.push_back(static_cast<char>((acc >> 16) & 0xff));
      bytes.push_back(static_cast<char>((acc >> 8) & 0xff));
      bytes.push_back(static_cast<char>(acc & 0xff));
      acc = 0;
    }
  }
  if (padding == 1) {  // three symbols: two bytes
    bytes.push_back(static_cast<char>((acc >> 10) & 0xff));
    bytes.push_back(static_cast<char>((acc >> 2) & 0xff));
  } else if (padding == 2) {  // two symbols: one byte
    bytes.push_back(static_cast<char>((acc >> 4) & 0xff));
  }
  if (bytes.empty()) return;
  *out = new char[bytes.size()];
  std::memcpy(*out, bytes.data(), bytes.size());
  outLength = static_cast<int>(bytes.size());
}

}  // namespace quorvix
