/*
 * Holds the AES-GCM and AES-CBC packet crypters to OpenSSL's EVP interface as an independent
 * reference. The GCM tests seal a packet, compare the bytes with ReferenceGcm under a nonce built
 * by hand, then open it with the decrypter. The CBC tests go through EVP with its padding switched
 * off, so that the padding bytes can be seen or chosen. A crypter gets its key before it handles a
 * packet, and the count that limits GCM sealing is moved by a test setter rather than by real
 * traffic.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/kut/crypto/aes_sys_gcm_crypter.h"
#include "engine/kut/crypto/tiny_aes_crypter.h"
#include "testing/engine/kut_log_capture.h"

namespace kelto {
namespace kut {
namespace {

using Bytes = std::vector<uint8_t>;

const std::string kKey = "0123456789abcdef";
// Eight bytes are accepted as a prefix, but the nonces expected below begin with just the first
// four; the remaining eight nonce bytes carry the packet number.
const std::string kPrefix("\x01\x02\x03\x04\x05\x06\x07\x08", 8);

strings::StringPiece View(const Bytes& b) { return strings::StringPiece(reinterpret_cast<const char*>(b.data()), b.size()); }

// AES-128-GCM straight from the library, with a 12-byte tag.
Bytes ReferenceGcm(const std::string& key, const Bytes& nonce, const std::string& aad, const std::string& plaintext) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(plaintext.size() + 12);
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  // Cipher first, then IV length, then key and nonce: the length needs a chosen cipher and has to
  // be in place before the nonce is read.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const uint8_t*>(key.data()), nonce.data());
  // A null output marks this input as associated data, which has to go in before the plaintext.
  EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const uint8_t*>(aad.data()), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(ctx, out.data(), &len, reinterpret_cast<const uint8_t*>(plaintext.data()),
                    static_cast<int>(plaintext.size()));
  // GCM writes no more bytes here, but the tag can't be read until the final step has run.
  EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 12, out.data() + plaintext.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(CrypterFactoryTest, KnownTagsOnly) {
  EXPECT_NE(EncrypterInterface::Create(kAESG), nullptr);
  EXPECT_NE(EncrypterInterface::Create(kTAES), nullptr);
  EXPECT_NE(DecrypterInterface::Create(kTAES), nullptr);
  testing::ScopedLogCapture log;
  EXPECT_EQ(EncrypterInterface::Create(1234), nullptr);
  EXPECT_EQ(DecrypterInterface::Create(1234), nullptr);
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0], std::make_pair(4, std::string("Unsupported algorithm: 1234")));
}

TEST(AesGcmTest, SealsLikeTheLibraryWithThePacketNumberInTheNonce) {
  AesSysGcmEncrypter encrypter;
  EXPECT_FALSE(encrypter.SetNoncePrefix("abcd"));
  ASSERT_TRUE(encrypter.SetKey(kKey));
  ASSERT_TRUE(encrypter.SetNoncePrefix(kPrefix));
  EXPECT_EQ(encrypter.GetCiphertextSize(100), 112u);
  std::string plaintext(100, 'q');
  Bytes out(112);
  size_t len = 0;
  ASSERT_TRUE(encrypter.EncryptPacket(0x123456, "header", plaintext, reinterpret_cast<char*>(out.data()), &len, 112));
  EXPECT_EQ(len, 112u);
  // Four prefix bytes, then the packet number as eight little-endian bytes: 0x123456 becomes 56 34
  // 12 and five zeros.
  Bytes nonce = {0x01, 0x02, 0x03, 0x04, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(out, ReferenceGcm(kKey, nonce, "header", plaintext));
  // Sealing 100 bytes needs 112, so room for 111 fails; an empty plaintext fails even with room to
  // spare.
  EXPECT_FALSE(encrypter.EncryptPacket(1, "", plaintext, reinterpret_cast<char*>(out.data()), &len, 111));
  EXPECT_FALSE(encrypter.EncryptPacket(1, "", "", reinterpret_cast<char*>(out.data()), &len, 112));
  EXPECT_EQ(encrypter.GenerateHeaderProtectionMask(std::string(16, 's')), "");
  ASSERT_TRUE(encrypter.SetHeaderProtectionKey(kKey));
  EXPECT_EQ(encrypter.GenerateHeaderProtectionMask(std::string(16, 's')).size(), 16u);
  EXPECT_EQ(encrypter.GenerateHeaderProtectionMask(std::string(15, 's')), "");

  AesSysGcmDecrypter decrypter;
  ASSERT_TRUE(decrypter.SetKey(kKey));
  ASSERT_TRUE(decrypter.SetNoncePrefix(kPrefix));
  Bytes plain(112);
  ASSERT_TRUE(decrypter.DecryptPacket(0x123456, "header", View(out), reinterpret_cast<char*>(plain.data()), &len, 112));
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(len)), plaintext);
  Bytes flipped = out;
  flipped.back() ^= 0x01;
  EXPECT_FALSE(decrypter.DecryptPacket(0x123456, "header", View(flipped), reinterpret_cast<char*>(plain.data()), &len,
                                       112));
  Bytes tag_only(out.end() - 12, out.end());
  EXPECT_FALSE(decrypter.DecryptPacket(0x123456, "header", View(tag_only), reinterpret_cast<char*>(plain.data()), &len,
                                       112));
}

// One encrypter and one decrypter serve a run of packets of different sizes and headers, a refused packet in the
// middle, and a new key: every packet is the library's own sealing under the key in force.
TEST(AesGcmTest, EveryPacketOfARunSealsAndOpensUnderTheKeyInForce) {
  struct Packet {
    uint64_t number;
    std::string header;
    size_t length;
    bool tampered;
  };
  // Lengths of 1, 15 and 17 leave a partial AES block, while 1200 is exactly 75 blocks. Numbers
  // fall and repeat, since the crypters are not expected to enforce an order. An untampered packet
  // follows the first refusal to show that the decrypter still works after it.
  const Packet packets[] = {{1, "h1", 1, false},
                            {2, "", 1200, false},
                            {0xFFFFFF, "hdr", 17, false},
                            {3, "header", 100, true},
                            {4, "header", 100, false},
                            {5, std::string(40, 'a'), 64, false},
                            {5, std::string(40, 'a'), 64, true},
                            {6, "x", 15, false}};
  const std::string keys[] = {kKey, "fedcba9876543210"};
  AesSysGcmEncrypter encrypter;
  AesSysGcmDecrypter decrypter;
  // The same two objects go through both keys, so state left from the first key would show as a
  // mismatch under the second.
  for (const std::string& key : keys) {
    ASSERT_TRUE(encrypter.SetKey(key));
    ASSERT_TRUE(encrypter.SetNoncePrefix(kPrefix));
    ASSERT_TRUE(decrypter.SetKey(key));
    ASSERT_TRUE(decrypter.SetNoncePrefix(kPrefix));
    for (const Packet& p : packets) {
      SCOPED_TRACE(std::to_string(p.number) + (p.tampered ? " tampered" : ""));
      std::string plaintext(p.length, static_cast<char>('a' + p.number % 26));
      Bytes sealed(p.length + 12);
      size_t len = 0;
      ASSERT_TRUE(encrypter.EncryptPacket(p.number, p.header, plaintext, reinterpret_cast<char*>(sealed.data()), &len,
                                          sealed.size()));
      Bytes nonce(kPrefix.begin(), kPrefix.begin() + 4);
      for (int i = 0; i < 8; ++i) nonce.push_back(static_cast<uint8_t>(p.number >> (8 * i)));
      EXPECT_EQ(sealed, ReferenceGcm(key, nonce, p.header, plaintext));
      // Done after the comparison with the reference. The lengths are at least 1, so byte 0 is
      // ciphertext and not tag.
      if (p.tampered) sealed[0] ^= 0x80;
      // Opened in place, as the packet code does.
      len = 0;
      bool opened = decrypter.DecryptPacket(p.number, p.header, View(sealed), reinterpret_cast<char*>(sealed.data()),
                                            &len, sealed.size());
      EXPECT_EQ(opened, !p.tampered);
      if (opened) {
        EXPECT_EQ(len, p.length);
        EXPECT_EQ(std::string(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(p.length)), plaintext);
      }
    }
  }
}

TEST(AesGcmTest, PreliminaryKeyRefusesPacketsUntilDiversified) {
  AesSysGcmEncrypter encrypter;
  ASSERT_TRUE(encrypter.SetKey(kKey));
  ASSERT_TRUE(encrypter.SetNoncePrefix(kPrefix));
  Bytes sealed(20);
  size_t len = 0;
  ASSERT_TRUE(encrypter.EncryptPacket(1, "", "12345678", reinterpret_cast<char*>(sealed.data()), &len, 20));
  AesSysGcmDecrypter decrypter;
  ASSERT_TRUE(decrypter.SetPreliminaryKey(kKey));
  ASSERT_TRUE(decrypter.SetNoncePrefix(kPrefix));
  Bytes plain(20);
  // The key bytes match the ones that sealed the packet, yet a preliminary key opens nothing
  // before diversification.
  EXPECT_FALSE(decrypter.DecryptPacket(1, "", View(sealed), reinterpret_cast<char*>(plain.data()), &len, 20));
  const char nonce[32] = {};
  ASSERT_TRUE(decrypter.SetDiversificationNonce(nonce));
  // Diversification replaces the key, so the packet sealed under kKey stays closed, now because
  // the keys differ.
  EXPECT_NE(decrypter.GetKey().as_string(), kKey);
  EXPECT_FALSE(decrypter.DecryptPacket(1, "", View(sealed), reinterpret_cast<char*>(plain.data()), &len, 20));
}

TEST(AesGcmTest, StopsSealingBeforeANonceWouldRepeat) {
  AesSysGcmEncrypter encrypter;
  ASSERT_TRUE(encrypter.SetKey(kKey));
  // Moves the count to one below the limit, so that the next packet is the last one allowed
  // without sealing all those before it.
  encrypter.set_packets_sealed_for_test(AesSysGcmEncrypter::kMaxPacketsPerKey - 1);
  Bytes out(32);
  size_t len = 0;
  EXPECT_TRUE(encrypter.EncryptPacket(5, "", "data", reinterpret_cast<char*>(out.data()), &len, out.size()));
  EXPECT_FALSE(encrypter.EncryptPacket(6, "", "data", reinterpret_cast<char*>(out.data()), &len, out.size()));
  // Setting the same key again must not restart the count, because the same key with an earlier
  // packet number would reuse a nonce.
  ASSERT_TRUE(encrypter.SetKey(kKey));
  EXPECT_FALSE(encrypter.EncryptPacket(6, "", "data", reinterpret_cast<char*>(out.data()), &len, out.size()));
}

// The default limit, smaller ones given (a test's) and a larger one, which is cut to the default: a key nears its
// limit a sixteenth before it, or a few packets (at most half) before a small one, still seals up to it and refuses
// the packet after. AES-CBC sets no limit.
TEST(AesGcmTest, NearsItsPacketLimitASixteenthOrAFewPacketsBeforeAndAGivenLimitIsNeverAboveTheDefault) {
  constexpr uint64_t kDefault = AesSysGcmEncrypter::kMaxPacketsPerKey;
  struct Case {
    const char* name;
    uint64_t given;  // 0: the default constructor
    uint64_t limit;
    uint64_t nears_at;
  };
  // A sixteenth of 128 is 8, so that key nears its limit at 120. For 32 a sixteenth is 2, and the
  // minimum of 4 applies instead, giving 28; 15 gives 11. Half the limit caps the margin: 8 gives
  // 4, and 2 has a margin of 1.
  const Case cases[] = {{"default", 0, kDefault, kDefault - (uint64_t{1} << 20)},
                        {"smaller", 128, 128, 120},
                        {"small", 32, 32, 28},
                        {"fifteen", 15, 15, 11},
                        {"eight", 8, 8, 4},
                        {"two", 2, 2, 1},
                        {"larger", kDefault * 2, kDefault, kDefault - (uint64_t{1} << 20)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto encrypter = c.given == 0 ? std::make_unique<AesSysGcmEncrypter>()
                                  : std::make_unique<AesSysGcmEncrypter>(c.given);
    ASSERT_TRUE(encrypter->SetKey(kKey));
    EXPECT_EQ(encrypter->max_packets(), c.limit);
    Bytes out(32);
    size_t len = 0;
    // Packet number 1 is used throughout: the limit counts sealed packets and doesn't look at
    // their numbers.
    auto seal = [&] { return encrypter->EncryptPacket(1, "", "data", reinterpret_cast<char*>(out.data()), &len, 32); };
    // One below the threshold answers false, and sealing a single packet reaches it; for a limit
    // of 2 this starts from zero.
    encrypter->set_packets_sealed_for_test(c.nears_at - 1);
    EXPECT_FALSE(encrypter->NearsPacketLimit());
    EXPECT_TRUE(seal());
    EXPECT_TRUE(encrypter->NearsPacketLimit());
    // Skips to the last allowed packet. The refusal after it leaves the count at the limit, not
    // above it.
    encrypter->set_packets_sealed_for_test(c.limit - 1);
    EXPECT_TRUE(seal());
    EXPECT_FALSE(seal());
    EXPECT_EQ(encrypter->packets_sealed(), c.limit);
  }
  TinyAesEncrypter cbc;
  EXPECT_FALSE(cbc.NearsPacketLimit());
}

// Seals with packet number 0 into 64 bytes of room. On failure ok is false and the result is
// empty, so callers check ok before they use the bytes.
Bytes CbcSeal(TinyAesEncrypter* e, const std::string& aad, const std::string& plaintext, bool* ok) {
  Bytes out(64, 0xEE);
  size_t len = 0;
  *ok = e->EncryptPacket(0, aad, plaintext, reinterpret_cast<char*>(out.data()), &len, out.size());
  out.resize(*ok ? len : 0);
  return out;
}

TEST(AesCbcTest, PaddingSizesAndTheHeaderAsIv) {
  TinyAesEncrypter encrypter;
  EXPECT_FALSE(encrypter.SetIV("12345678"));
  ASSERT_TRUE(encrypter.SetKey(kKey));
  // Padding takes at least one byte, so 32 bytes hold at most 31 of plaintext and 15 hold no block
  // at all.
  EXPECT_EQ(encrypter.GetMaxPlaintextSize(15), 0u);
  EXPECT_EQ(encrypter.GetMaxPlaintextSize(32), 31u);
  EXPECT_EQ(encrypter.GetCiphertextSize(0), 0u);
  EXPECT_EQ(encrypter.GetCiphertextSize(17), 32u);
  bool ok = false;
  Bytes sealed16 = CbcSeal(&encrypter, "12345678", std::string(16, 'a'), &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(sealed16.size(), 32u);
  // An eight-byte header is accepted and filled with zeros to the 16-byte IV, whereas SetIV
  // refused eight bytes.
  EXPECT_EQ(encrypter.GetNoncePrefix().as_string(), std::string("12345678") + std::string(8, '\0'));

  // Decrypt with the library to see the padding.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const uint8_t iv[16] = {'1', '2', '3', '4', '5', '6', '7', '8'};
  Bytes plain(32);
  int len = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const uint8_t*>(kKey.data()), iv);
  // With padding off, EVP neither checks nor strips the last block, and the update hands out all
  // 32 bytes without a final call.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, plain.data(), &len, sealed16.data(), 32);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(Bytes(plain.begin() + 16, plain.end()), Bytes(16, 0x10));

  // Here 15 padding bytes complete the second block. Opening in place reports 17 bytes and leaves
  // the padding, each byte 0x0F, behind them in the buffer.
  Bytes sealed17 = CbcSeal(&encrypter, "", std::string(17, 'a'), &ok);
  ASSERT_TRUE(ok);
  TinyAesDecrypter decrypter;
  ASSERT_TRUE(decrypter.SetKey(kKey));
  size_t out_len = 0;
  ASSERT_TRUE(decrypter.DecryptPacket(0, "", View(sealed17), reinterpret_cast<char*>(sealed17.data()), &out_len, 32));
  EXPECT_EQ(out_len, 17u);
  EXPECT_EQ(Bytes(sealed17.begin() + 17, sealed17.end()), Bytes(15, 0x0F));

  CbcSeal(&encrypter, "", "", &ok);
  EXPECT_FALSE(ok);
  CbcSeal(&encrypter, std::string(17, 'h'), "x", &ok);
  EXPECT_FALSE(ok);
  Bytes any(16);
  EXPECT_FALSE(decrypter.DecryptPacket(0, std::string(17, 'h'), View(any), reinterpret_cast<char*>(any.data()),
                                       &out_len, 16));
}

// Encrypts one raw block so its plaintext ends in the given byte.
Bytes BlockEndingIn(uint8_t last) {
  Bytes block(16, 0x41);
  block[15] = last;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const uint8_t iv[16] = {};
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const uint8_t*>(kKey.data()), iv);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, block.data(), &len, block.data(), 16);
  EVP_CIPHER_CTX_free(ctx);
  return block;
}

TEST(AesCbcTest, ImpossiblePaddingBytesAreRefused) {
  TinyAesDecrypter decrypter;
  ASSERT_TRUE(decrypter.SetKey(kKey));
  size_t len = 0;
  // Valid padding lengths run from 1 to 16: 0 and 17 lie just outside, and 200 exceeds the whole
  // block.
  for (uint8_t last : {0, 17, 200}) {
    Bytes block = BlockEndingIn(last);
    EXPECT_FALSE(decrypter.DecryptPacket(0, "", View(block), reinterpret_cast<char*>(block.data()), &len, 16))
        << int(last);
  }
  // The last byte says that all 16 bytes are padding, so the packet opens with length 0. The other
  // fifteen are 0x41 rather than 0x10, which shows that they need not repeat the padding length.
  Bytes good = BlockEndingIn(16);
  ASSERT_TRUE(decrypter.DecryptPacket(0, "", View(good), reinterpret_cast<char*>(good.data()), &len, 16));
  EXPECT_EQ(len, 0u);
  Bytes odd(20);
  EXPECT_FALSE(decrypter.DecryptPacket(0, "", View(odd), reinterpret_cast<char*>(odd.data()), &len, 20));
  EXPECT_FALSE(decrypter.DecryptPacket(0, "", View(good), reinterpret_cast<char*>(good.data()), &len, 15));
}

}  // namespace
}  // namespace kut
}  // namespace kelto
