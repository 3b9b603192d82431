/*
 * Encrypts and decrypts with AES: ECB, CBC, CTR and GCM go straight to OpenSSL, while XTS is
 * assembled here from two ECB ciphers. A table maps each cipher number to its sizes, library name
 * and padding, and Symmetric::Create uses it to choose the class. An object keeps only its key
 * between calls; each operation is complete in itself, with its own context or tweak, so a message
 * cannot be fed in pieces. Without an accepted key each operation returns 0. The C functions at
 * the end forward to these objects.
 */
#include "engine/utils/crypto/symmetric.h"

#include <openssl/crypto.h>

#include <array>
#include <climits>
#include <cstring>

namespace kelto::utils::crypto::internal {
namespace {

// Sizes are in bits. For XTS, key_bits covers both halves of the key.
struct CipherRow {
  rte_symmetric_cipher_t cipher;
  size_t key_bits;
  size_t iv_bits;
  const char* algorithm;  // library name, null when the row has no cipher
  // Turns on block padding, which also makes Run demand room for one more block when encrypting.
  bool padding;
};

// The position is not the cipher number: 16 has no row, so 17 and 18 sit at indexes 16 and 17. The
// XTS rows have no library name because Create sends them to their own class, but their sizes
// still feed KeyLength and IvLength.
constexpr std::array<CipherRow, 18> kCiphers{{
    {RTE_AES_128_ECB, 128, 0, "AES-128-ECB", false},
    {RTE_AES_128_CBC, 128, 128, "AES-128-CBC", true},
    {RTE_AES_128_ECB_PADDED, 128, 0, "AES-128-ECB", true},
    {RTE_AES_128_GCM, 128, 96, "AES-128-GCM", false},
    {4, 128, 0, nullptr, false},
    {RTE_AES_128_CTR, 128, 128, "AES-128-CTR", false},
    {6, 128, 0, nullptr, false},
    {RTE_AES_128_XTS, 256, 128, nullptr, false},
    {RTE_AES_256_ECB, 256, 0, "AES-256-ECB", false},
    {RTE_AES_256_CBC, 256, 128, "AES-256-CBC", true},
    {RTE_AES_256_ECB_PADDED, 256, 0, "AES-256-ECB", true},
    {RTE_AES_256_GCM, 256, 96, "AES-256-GCM", false},
    {RTE_AES_256_CTR, 256, 128, "AES-256-CTR", false},
    {13, 256, 0, nullptr, false},
    {14, 256, 0, nullptr, false},
    {RTE_AES_256_XTS, 512, 128, nullptr, false},
    {17, 64, 0, nullptr, false},
    {18, 64, 64, nullptr, false},
}};

// Returns a pointer into kCiphers itself, never to a copy; LibraryCipher computes an index from
// that address.
const CipherRow* FindRow(rte_symmetric_cipher_t cipher) {
  for (const CipherRow& row : kCiphers) {
    if (row.cipher == cipher) return &row;
  }
  return nullptr;
}

// Fetched once per row: an implicit fetch per operation would dominate short packets.
const EVP_CIPHER* LibraryCipher(const CipherRow& row) {
  // Filled once, even with concurrent first calls, and never freed, so cipher objects can hold the
  // pointers without owning them. A fetch that fails leaves null, which Create turns into a null
  // result.
  static const std::array<EVP_CIPHER*, kCiphers.size()> ciphers = [] {
    std::array<EVP_CIPHER*, kCiphers.size()> fetched{};
    for (size_t i = 0; i < kCiphers.size(); ++i) {
      if (kCiphers[i].algorithm != nullptr) fetched[i] = EVP_CIPHER_fetch(nullptr, kCiphers[i].algorithm, nullptr);
    }
    return fetched;
  }();
  // Valid only for a row inside kCiphers, as FindRow returns it.
  return ciphers[static_cast<size_t>(&row - kCiphers.data())];
}

// Lets each early return in Run release the context, which also wipes the key material it holds.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Doubles the XTS tweak as a 128-bit number with byte 0 lowest. A bit shifted out of byte 15 is
// folded back as 0x87: a tweak with only tweak[15] = 0x80 becomes one with only tweak[0] = 0x87.
// The loop runs downwards because each byte needs the top bit of its lower neighbour before that
// one is shifted.
void MultiplyByX(uint8_t* tweak) {
  uint8_t carry = tweak[15] >> 7;
  for (size_t i = 15; i > 0; --i) tweak[i] = static_cast<uint8_t>((tweak[i] << 1) | (tweak[i - 1] >> 7));
  tweak[0] = static_cast<uint8_t>(tweak[0] << 1);
  if (carry != 0) tweak[0] ^= 0x87;
}

}  // namespace

// Length in bytes, 0 for an unknown number. XTS counts both halves: 32 for AES-128, 64 for
// AES-256.
size_t Symmetric::KeyLength(rte_symmetric_cipher_t cipher) {
  const CipherRow* row = FindRow(cipher);
  return row == nullptr ? 0 : row->key_bits / 8;
}

// 0 stands both for an unknown number and for a mode without IV, such as ECB.
size_t Symmetric::IvLength(rte_symmetric_cipher_t cipher) {
  const CipherRow* row = FindRow(cipher);
  return row == nullptr ? 0 : row->iv_bits / 8;
}

// A null key gives an object that returns 0 until SetKey succeeds, while a key that does not fit
// makes the whole creation fail.
std::shared_ptr<Symmetric> Symmetric::Create(rte_symmetric_cipher_t cipher, const std::shared_ptr<SymmetricKey>& key) {
  // Must come before the row check, which would refuse XTS for its missing library name.
  if (cipher == RTE_AES_128_XTS || cipher == RTE_AES_256_XTS) return CreateXts(cipher, key);
  const CipherRow* row = FindRow(cipher);
  if (row == nullptr || row->algorithm == nullptr) return nullptr;
  const EVP_CIPHER* library_cipher = LibraryCipher(*row);
  if (library_cipher == nullptr) return nullptr;
  auto symmetric = std::make_shared<SymmetricGeneric>(library_cipher, row->key_bits / 8, row->padding);
  if (key && !symmetric->SetKey(key)) return nullptr;
  return symmetric;
}

std::shared_ptr<Symmetric> Symmetric::CreateXts(rte_symmetric_cipher_t cipher,
                                                const std::shared_ptr<SymmetricKey>& key) {
  if (cipher != RTE_AES_128_XTS && cipher != RTE_AES_256_XTS) return nullptr;
  auto symmetric = std::make_shared<SymmetricXts>(KeyLength(cipher));
  if (key && !symmetric->SetKey(key)) return nullptr;
  return symmetric;
}

SymmetricGeneric::SymmetricGeneric(const EVP_CIPHER* cipher, size_t expected_key_length, bool padding)
    : cipher_(cipher), expected_key_length_(expected_key_length), padding_(padding) {}

// OPENSSL_cleanse is used because the compiler may drop a plain memset on an object about to die.
SymmetricGeneric::~SymmetricGeneric() { OPENSSL_cleanse(key_, sizeof key_); }

// The length must match exactly, since the library reads as many key bytes as the cipher needs
// whatever was copied. A refused key leaves the previous one in use.
bool SymmetricGeneric::SetKey(const std::shared_ptr<SymmetricKey>& key) {
  if (!key || !key->IsValid() || key->Length() != expected_key_length_) return false;
  std::memcpy(key_, key->Bytes(), key->Length());
  key_length_ = key->Length();
  return true;
}

size_t SymmetricGeneric::Encrypt(const uint8_t* in, size_t in_len, const uint8_t* iv, size_t iv_len,
                                 const uint8_t* aad, size_t aad_len, uint8_t* out, size_t out_len, uint8_t* tag,
                                 size_t tag_len) {
  return Run(true, in, in_len, iv, iv_len, aad, aad_len, out, out_len, tag, tag_len);
}

size_t SymmetricGeneric::Decrypt(const uint8_t* in, size_t in_len, const uint8_t* iv, size_t iv_len,
                                 const uint8_t* aad, size_t aad_len, uint8_t* out, size_t out_len, uint8_t* tag,
                                 size_t tag_len) {
  return Run(false, in, in_len, iv, iv_len, aad, aad_len, out, out_len, tag, tag_len);
}

// One complete operation. A result of 0 can follow after bytes have already reached out: GCM
// checks its tag only in the final step, when the plaintext is written. The caller must therefore
// discard out on 0.
size_t SymmetricGeneric::Run(bool encrypt, const uint8_t* in, size_t in_len, const uint8_t* iv, size_t iv_len,
                             const uint8_t* aad, size_t aad_len, uint8_t* out, size_t out_len, uint8_t* tag,
                             size_t tag_len) {
  if (key_length_ == 0 || in == nullptr || in_len == 0 || out == nullptr || out_len == 0) return 0;
  // Padded encryption may add a whole block; a shorter buffer would be overrun by the library.
  size_t need = in_len + (encrypt && padding_ ? block_size_ : 0);
  // The library takes lengths as int and padded output can exceed the input by a block, hence the
  // margin below INT_MAX. The room asked for is an upper bound: 20 bytes under CBC need 36, though
  // 32 are written.
  if (out_len < need || in_len > static_cast<size_t>(INT_MAX) - block_size_ || aad_len > INT_MAX ||
      tag_len > INT_MAX) {
    return 0;
  }
  // The library answers a tag request of a mode without a tag with success and writes nothing.
  bool aead = (EVP_CIPHER_get_flags(cipher_) & EVP_CIPH_FLAG_AEAD_CIPHER) != 0;
  if (tag_len != 0 && (!aead || tag == nullptr)) return 0;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher_, nullptr, key_, iv, encrypt ? 1 : 0) != 1) return 0;
  // With padding off, ECB input that is not a multiple of 16 bytes fails in the final step.
  EVP_CIPHER_CTX_set_padding(ctx.get(), padding_ ? 1 : 0);
  int count = 0;
  // A null output marks the bytes as authenticated only. GCM requires them before any of the text.
  if (aad != nullptr && aad_len != 0 &&
      EVP_CipherUpdate(ctx.get(), nullptr, &count, aad, static_cast<int>(aad_len)) != 1) {
    return 0;
  }
  // Only the cipher's default length passes: 12 bytes for GCM, 16 for CBC and CTR. ECB has length
  // 0, so a non-empty IV is refused there.
  if (iv != nullptr && iv_len != 0 && iv_len != static_cast<size_t>(EVP_CIPHER_CTX_get_iv_length(ctx.get()))) {
    return 0;
  }
  int first = 0;
  if (EVP_CipherUpdate(ctx.get(), out, &first, in, static_cast<int>(in_len)) != 1) return 0;
  // The expected tag has to be in place before the final step, which compares it.
  if (!encrypt && tag_len != 0 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_len), tag) != 1) {
    return 0;
  }
  int second = 0;
  // Appends after the bytes already written. Encrypting 20 bytes with CBC gives first = 16 and
  // second = 16; decrypting those 32 gives 16 and then 4, as the last block is held back until its
  // padding can be removed.
  if (EVP_CipherFinal_ex(ctx.get(), out + first, &second) != 1) return 0;
  // The tag exists only once the final step has run.
  if (encrypt && tag_len != 0 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag_len), tag) != 1) {
    return 0;
  }
  return static_cast<size_t>(first) + static_cast<size_t>(second);
}

SymmetricXts::SymmetricXts(size_t expected_key_length) : expected_key_length_(expected_key_length) {}

// Splits the key: the first half encrypts data, the second half the tweak. The old ciphers are
// dropped first, so a refused key leaves the object without any, unlike SymmetricGeneric. Both
// members are set together, or neither is.
bool SymmetricXts::SetKey(const std::shared_ptr<SymmetricKey>& key) {
  data_.reset();
  tweak_.reset();
  if (!key || key->Length() != expected_key_length_) return false;
  size_t half = expected_key_length_ / 2;
  // Unpadded ECB is needed, since each 16-byte block must give exactly 16 bytes.
  rte_symmetric_cipher_t ecb = half == 16 ? RTE_AES_128_ECB : RTE_AES_256_ECB;
  std::shared_ptr<SymmetricKey> data_key = SymmetricKey::CreateEmpty();
  std::shared_ptr<SymmetricKey> tweak_key = SymmetricKey::CreateEmpty();
  if (!data_key->Import(key->Bytes(), half) || !tweak_key->Import(key->Bytes() + half, half)) return false;
  std::shared_ptr<Symmetric> data = Symmetric::Create(ecb, data_key);
  std::shared_ptr<Symmetric> tweak = Symmetric::Create(ecb, tweak_key);
  if (!data || !tweak) return false;
  data_ = std::move(data);
  tweak_ = std::move(tweak);
  return true;
}

// The additional data and tag are ignored, not refused. XTS authenticates nothing, so altered
// ciphertext still decrypts with a full-length result.
size_t SymmetricXts::Encrypt(const uint8_t* in, size_t in_len, const uint8_t* iv, size_t iv_len, const uint8_t*,
                             size_t, uint8_t* out, size_t out_len, uint8_t*, size_t) {
  return Run(true, in, in_len, iv, iv_len, out, out_len);
}

size_t SymmetricXts::Decrypt(const uint8_t* in, size_t in_len, const uint8_t* iv, size_t iv_len, const uint8_t*,
                             size_t, uint8_t* out, size_t out_len, uint8_t*, size_t) {
  return Run(false, in, in_len, iv, iv_len, out, out_len);
}

// XORs the tweak in before and after the block cipher. The work happens in a local block, so in
// and out may be the same buffer.
bool SymmetricXts::CryptBlock(bool encrypt, const uint8_t* in, const uint8_t* tweak, uint8_t* out) {
  uint8_t block[kBlockSize];
  for (size_t i = 0; i < kBlockSize; ++i) block[i] = in[i] ^ tweak[i];
  size_t done = encrypt ? data_->Encrypt(block, kBlockSize, nullptr, 0, nullptr, 0, block, kBlockSize, nullptr, 0)
                        : data_->Decrypt(block, kBlockSize, nullptr, 0, nullptr, 0, block, kBlockSize, nullptr, 0);
  if (done != kBlockSize) return false;
  for (size_t i = 0; i < kBlockSize; ++i) out[i] = block[i] ^ tweak[i];
  return true;
}

// The iv is the 16-byte tweak value. Output is as long as the input, which must hold at least one
// block; a trailing partial block is handled by ciphertext stealing. For 40 bytes, remainder = 8,
// last = 16 and tail = 32.
size_t SymmetricXts::Run(bool encrypt, const uint8_t* in, size_t in_len, const uint8_t* iv, size_t iv_len,
                         uint8_t* out, size_t out_len) {
  if (!data_ || !tweak_ || iv == nullptr || iv_len != kBlockSize) return 0;
  if (in == nullptr || in_len < kBlockSize || out == nullptr || out_len < in_len) return 0;
  uint8_t tweak[kBlockSize];
  // The tweak is encrypted in both directions; decryption must arrive at the same sequence of
  // tweaks.
  if (tweak_->Encrypt(iv, kBlockSize, nullptr, 0, nullptr, 0, tweak, kBlockSize, nullptr, 0) != kBlockSize) return 0;
  size_t remainder = in_len % kBlockSize;
  // Decryption keeps the last whole block back: stealing needs it with the tweak after the next one.
  size_t whole_end = (remainder == 0 || encrypt) ? in_len - remainder : in_len - remainder - kBlockSize;
  // For 40 bytes, encryption handles 32 here and decryption only 16. A 20-byte decryption skips
  // the loop altogether.
  for (size_t offset = 0; offset < whole_end; offset += kBlockSize) {
    if (!CryptBlock(encrypt, in + offset, tweak, out + offset)) return 0;
    // Input of whole blocks always leaves here, so the code after the loop can count on a
    // remainder above 0.
    if (offset + kBlockSize == in_len) return in_len;
    MultiplyByX(tweak);
  }
  size_t last = in_len - remainder - kBlockSize;  // offset of the last whole block
  size_t tail = in_len - remainder;               // offset of the partial block
  uint8_t block[kBlockSize];
  if (encrypt) {
    // The block just written gives its first remainder bytes to the tail and lends the rest to
    // fill up the partial block. With 40 bytes, out 16..23 moves to 32..39, and the filled block
    // is encrypted into 16..31.
    const uint8_t* stolen = out + last;
    std::memcpy(block, in + tail, remainder);
    std::memcpy(block + remainder, stolen + remainder, kBlockSize - remainder);
    // Has to precede CryptBlock, which overwrites the stolen block. The partial input was copied
    // earlier, so in and out may be the same buffer.
    std::memcpy(out + tail, stolen, remainder);
    if (!CryptBlock(true, block, tweak, out + last)) return 0;
  } else {
    // Encryption made the last whole block with the later tweak, so that one is undone first. Its
    // plaintext holds the tail's bytes followed by the borrowed ciphertext, which completes the
    // partial block for decryption with the earlier tweak.
    uint8_t next_tweak[kBlockSize];
    std::memcpy(next_tweak, tweak, kBlockSize);
    MultiplyByX(next_tweak);
    uint8_t plain[kBlockSize];
    if (!CryptBlock(false, in + last, next_tweak, plain)) return 0;
    std::memcpy(block, in + tail, remainder);
    std::memcpy(block + remainder, plain + remainder, kBlockSize - remainder);
    std::memcpy(out + tail, plain, remainder);
    if (!CryptBlock(false, block, tweak, out + last)) return 0;
  }
  return in_len;
}

}  // namespace kelto::utils::crypto::internal

using kelto::utils::crypto::internal::Symmetric;

rte_symmetric_t* rte_symmetric_create(rte_symmetric_cipher_t cipher, rte_symmetric_key_t* key) {
  std::shared_ptr<Symmetric> symmetric = Symmetric::Create(cipher, key == nullptr ? nullptr : key->key);
  return symmetric ? new rte_symmetric_t{std::move(symmetric)} : nullptr;
}

void rte_symmetric_destroy(rte_symmetric_t* symmetric) { delete symmetric; }

// Unlike creation, a null key is refused here. After a refusal an XTS cipher has no key left,
// while the other modes keep the old one.
int rte_symmetric_set_key(rte_symmetric_t* symmetric, rte_symmetric_key_t* key) {
  if (symmetric == nullptr || key == nullptr || !key->key) return 0;
  return symmetric->symmetric->SetKey(key->key);
}

size_t rte_symmetric_encrypt(rte_symmetric_t* symmetric, const uint8_t* in, size_t in_len, const uint8_t* iv,
                             size_t iv_len, const uint8_t* aad, size_t aad_len, uint8_t* out, size_t out_len,
                             uint8_t* tag, size_t tag_len) {
  if (symmetric == nullptr) return 0;
  return symmetric->symmetric->Encrypt(in, in_len, iv, iv_len, aad, aad_len, out, out_len, tag, tag_len);
}

// 0 also covers a GCM tag that does not match; the causes cannot be told apart.
size_t rte_symmetric_decrypt(rte_symmetric_t* symmetric, const uint8_t* in, size_t in_len, const uint8_t* iv,
                             size_t iv_len, const uint8_t* aad, size_t aad_len, uint8_t* out, size_t out_len,
                             uint8_t* tag, size_t tag_len) {
  if (symmetric == nullptr) return 0;
  return symmetric->symmetric->Decrypt(in, in_len, iv, iv_len, aad, aad_len, out, out_len, tag, tag_len);
}

// Needs no handle, so a caller can size its key buffer before creating anything.
size_t rte_calculate_key_length(rte_symmetric_cipher_t cipher) { return Symmetric::KeyLength(cipher); }

size_t rte_calculate_iv_length(rte_symmetric_cipher_t cipher) { return Symmetric::IvLength(cipher); }
