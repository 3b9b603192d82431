/*
 * Runs AES and RSA through OpenSSL's EVP calls and decodes base64 leniently for public keys. The
 * string-based AES calls meet in crypt, which sizes the output and leaves the checks and the
 * cipher work to cryptInto. RSA encryption strips the PEM markers, decodes the body to DER, parses
 * the key and encrypts the data chunk by chunk. There is no shared mutable state here: each call
 * creates and frees its own OpenSSL contexts, and failure is reported as an empty optional.
 */
#include "src/utils/qxencryptutil.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

#include "src/utils/qxlog.h"

namespace quorvix {
namespace {

constexpr int kAes128KeySize = 16;
constexpr int kAes256KeySize = 32;
constexpr int kIVLength = 16;
// PKCS#1 v1.5 padding takes at least 11 bytes of each block, so a 2048-bit key with 256-byte
// blocks carries at most 245 data bytes per block.
constexpr int kRsaPaddingBytes = 11;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each byte in the alphabet, -1 for the others.
constexpr std::array<signed char, 256> makeDecodeTable() {
  std::array<signed char, 256> table{};
  // Negative marks a byte outside the alphabet; the decoders test the sign, so no real value may
  // be negative.
  for (signed char& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return table;
}
// Built at compile time, so a lookup does not depend on the order in which statics are
// initialised.
constexpr std::array<signed char, 256> kDecodeTable = makeDecodeTable();

// The base64 body of a public key: the text between the PEM markers when both are
// present, else the whole text, with blanks and line breaks removed.
std::string publicKeyBody(const std::string& text) {
  // Literals, not static strings: core threads may still use this while statics are destroyed at exit.
  constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
  constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";
  std::string body = text;
  size_t begin = text.find(kBegin);
  size_t end = text.find(kEnd);
  // The end marker must come after the begin marker, or the length computed for substr would wrap
  // around.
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

std::optional<std::string> crypt(bool encrypt, const std::string& data, const std::string& key, const std::string& iv,
                                 int type) {
  // PKCS#7 adds 1 to 16 bytes on encryption, so 16 spare bytes are enough: 16 plain bytes become
  // 32, and 20 become 32 as well. The resize below cuts the string to what was written.
  std::string out(data.size() + 16, '\0');
  std::optional<size_t> moved = QXEncryptUtil::cryptInto(encrypt, reinterpret_cast<const unsigned char*>(data.data()),
                                                         data.size(), key, iv, type,
                                                         reinterpret_cast<unsigned char*>(&out[0]));
  if (!moved) return std::nullopt;
  out.resize(*moved);
  return out;
}

}  // namespace

int QXEncryptUtil::base64Value(unsigned char c) { return kDecodeTable[c]; }

std::string QXEncryptUtil::base64DecodeLenient(const std::string& text) {
  // Full groups need three bytes each and leftovers two at most. Seven symbols get 7 / 4 * 3 + 2 =
  // 5 bytes, exactly what they decode to.
  std::string out(text.size() / 4 * 3 + 2, '\0');
  char* o = &out[0];
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  unsigned int acc = 0;
  int count = 0;
  while (p < end) {
    // Whole groups of four alphabet bytes take the short way.
    if (count == 0 && end - p >= 4) {
      const int a = base64Value(p[0]), b = base64Value(p[1]), c = base64Value(p[2]), d = base64Value(p[3]);
      // A single -1 makes the combined value negative, so one test covers four bytes. "TWFu" has
      // the values 19, 22, 5 and 46, which join to 0x4D616E, the text "Man".
      if ((a | b | c | d) >= 0) {
        const unsigned int v = (static_cast<unsigned int>(a) << 18) | (static_cast<unsigned int>(b) << 12) |
                               (static_cast<unsigned int>(c) << 6) | static_cast<unsigned int>(d);
        o[0] = static_cast<char>(v >> 16);
        o[1] = static_cast<char>((v >> 8) & 0xff);
        o[2] = static_cast<char>(v & 0xff);
        o += 3;
        p += 4;
        continue;
      }
    }
    // Reached when a group holds a skipped byte, is already part filled or has fewer than four
    // bytes left. Once count is back at 0 the fast path can take over again.
    const int v = base64Value(*p++);
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<unsigned int>(v);
    if (++count == 4) {
      o[0] = static_cast<char>((acc >> 16) & 0xff);
      o[1] = static_cast<char>((acc >> 8) & 0xff);
      o[2] = static_cast<char>(acc & 0xff);
      o += 3;
      acc = 0;
      count = 0;
    }
  }
  // Three values hold 18 bits, of which the low 2 are dropped: "TWE" gives "Ma". Two values hold
  // 12 bits and lose the low 4. A single leftover value has too few bits for a byte and is
  // ignored.
  if (count == 3) {
    o[0] = static_cast<char>((acc >> 10) & 0xff);
    o[1] = static_cast<char>((acc >> 2) & 0xff);
    o += 2;
  } else if (count == 2) {
    *o++ = static_cast<char>((acc >> 4) & 0xff);
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

std::optional<size_t> QXEncryptUtil::cryptInto(bool encrypt, const unsigned char* data, size_t length,
                                               const std::string& key, const std::string& iv, int type,
                                               unsigned char* out) {
  // The length is passed to OpenSSL as an int, and this bound also leaves room for the padding
  // block in the result.
  if (iv.empty() || length > static_cast<size_t>(INT_MAX) - 16) return std::nullopt;
  const int keySize = keySizeForType(type);
  // OpenSSL takes no lengths for key and IV and reads as many bytes as the cipher needs, so the
  // sizes must be right before the pointers are handed over.
  if (static_cast<int>(key.size()) != keySize || (type < 2 && iv.size() != kIVLength)) return std::nullopt;
  const EVP_CIPHER* cipher = type == 1 ? EVP_aes_256_cbc() : type == 0 ? EVP_aes_128_cbc() : EVP_aes_128_ecb();

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return std::nullopt;
  int moved = 0;
  int last = 0;
  const unsigned char* k = reinterpret_cast<const unsigned char*>(key.data());
  const unsigned char* v = type < 2 ? reinterpret_cast<const unsigned char*>(iv.data()) : nullptr;
  bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, k, v, encrypt ? 1 : 0) == 1;
  // Empty input skips the update. Encrypting it still yields one 16-byte padding block from the
  // final call, while decrypting it fails there.
  if (ok && length > 0) ok = EVP_CipherUpdate(ctx, out, &moved, data, static_cast<int>(length)) == 1;
  if (ok) ok = EVP_CipherFinal_ex(ctx, out + moved, &last) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    // Decryption may already have written plain text before the padding turned out wrong. The
    // whole length + 16 bytes are wiped, so a caller's buffer must really be that large.
    OPENSSL_cleanse(out, length + 16);
    return std::nullopt;
  }
  return static_cast<size_t>(moved) + static_cast<size_t>(last);
}

int QXEncryptUtil::keySizeForType(int type) { return type == 1 ? kAes256KeySize : kAes128KeySize; }

std::optional<std::string> QXEncryptUtil::generalKey(int length) {
  if (length <= 0) return std::nullopt;
  std::string bytes(static_cast<size_t>(length), '\0');
  // Only a return of 1 means the bytes are random; anything else must not be used as a key.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&bytes[0]), length) != 1) return std::nullopt;
  return bytes;
}

std::optional<std::string> QXEncryptUtil::encryptWithData(const std::string& data, const std::string& key,
                                                          const std::string& iv, int type) {
  return crypt(true, data, key, iv, type);
}

std::optional<std::string> QXEncryptUtil::decryptWithData(const std::string& data, const std::string& key,
                                                          const std::string& iv, int type) {
  return crypt(false, data, key, iv, type);
}

std::optional<std::string> QXEncryptUtil::encryptData(const std::string& data, const std::string& publicKeyPem) {
  if (publicKeyPem.empty()) return std::nullopt;
  std::string der = base64DecodeLenient(publicKeyBody(publicKeyPem));
  if (der.empty()) return std::nullopt;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (pkey == nullptr) return std::nullopt;
  // d2i_PUBKEY moves `p` past what it parsed, so the comparison rejects a key followed by extra
  // bytes. Keys that are not RSA are refused too.
  bool ok = EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA &&
            p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
  EVP_PKEY_CTX* ctx = ok ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
  ok = ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
  const int blockSize = ok ? EVP_PKEY_get_size(pkey) : 0;
  // Stays 0 when the key is too small to hold any data, which the next line turns into a failure;
  // a zero step would keep the loop below from advancing.
  const size_t chunk = blockSize > kRsaPaddingBytes ? static_cast<size_t>(blockSize - kRsaPaddingBytes) : 0;
  ok = ok && chunk > 0;

  std::string result;
  if (ok) {
    std::vector<unsigned char> block(static_cast<size_t>(blockSize));
    for (size_t offset = 0; offset < data.size() && ok; offset += chunk) {
      size_t inLen = std::min(chunk, data.size() - offset);
      // EVP_PKEY_encrypt reads this as the room in the block and overwrites it with the bytes
      // written, so it is set anew for each chunk. With 256-byte blocks, 300 data bytes go as 245
      // and 55 and give 512.
      size_t produced = block.size();
      ok = EVP_PKEY_encrypt(ctx, block.data(), &produced,
                            reinterpret_cast<const unsigned char*>(data.data()) + offset, inLen) == 1;
      if (ok) {
        result.append(reinterpret_cast<const char*>(block.data()), produced);
      } else {
        QXLog::getInstance(0).getErrorLogStream() << "SecKeyEncrypt fail. Error Code: " << ERR_get_error();
      }
    }
  }
  // Both free calls accept null, so the paths that never made a context end here too.
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  // Blocks already encrypted are discarded when a later one fails, so the caller gets the complete
  // result or none.
  if (!ok) return std::nullopt;
  return result;
}

}  // namespace quorvix
