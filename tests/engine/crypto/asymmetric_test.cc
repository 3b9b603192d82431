/*
 * Exercises the C interface for RSA and elliptic curve key pairs, for encryption and shared
 * secrets, and for converting a public key between its exported text and a raw curve point. A
 * typical test creates a pair, exports its public key, imports that into an empty pair and checks
 * that the copy works with the original. The functions report failure as 0 or a null pointer, and
 * the size functions give the length needed before a buffer is filled. Owning pointers release the
 * handles even when an ASSERT leaves a test early.
 */
#include "engine/utils/crypto/asymmetric.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "engine/utils/crypto/rte_crypto.h"
#include "tests/engine/crypto/crypto_test_support.h"

namespace kelto::testing {
namespace {

// unique_ptr skips its deleter for null, so a Pair can hold the result of a failed creation.
struct PairDeleter {
  void operator()(rte_asymm_key_pair_t* pair) const { rte_asymm_key_pair_destroy(pair); }
};
struct OperationDeleter {
  void operator()(rte_asymmetric_t* op) const { rte_asymmetric_destroy(op); }
};
using Pair = std::unique_ptr<rte_asymm_key_pair_t, PairDeleter>;
using Operation = std::unique_ptr<rte_asymmetric_t, OperationDeleter>;

// Asks for the size first and gives the export exactly that capacity, so the text has no
// terminating zero. A pair without a public key gives an empty string.
std::string ExportOf(rte_asymm_key_pair_t* pair) {
  std::string text(rte_asymm_key_pair_get_public_key_size(pair), '\0');
  if (!text.empty()) {
    EXPECT_EQ(rte_asymm_key_pair_export_public(pair, &text[0], text.size()), text.size());
  }
  return text;
}

// Returns the curve name OpenSSL reports, or an empty string when there is no public key or no
// group. The pair keeps ownership of the EVP_PKEY, so it is not freed here.
std::string GroupOf(rte_asymm_key_pair_t* pair) {
  char name[64] = {};
  size_t len = 0;
  auto* key = static_cast<EVP_PKEY*>(rte_asymm_key_pair_get_public(pair));
  if (key == nullptr || EVP_PKEY_get_group_name(key, name, sizeof name, &len) != 1) return {};
  return name;
}

// RSA generation is slow under the sanitizers: one pair serves the whole binary.
rte_asymm_key_pair_t* SharedRsaPair() {
  // Made on first use and not destroyed. Tests pass it as a plain pointer; wrapping it in a Pair
  // would free it for the tests that follow.
  static rte_asymm_key_pair_t* const pair = rte_asymm_key_pair_create_rsa(2048);
  return pair;
}

// Sizes that name no curve exactly still get one: 512 selects the 521-bit curve and 100 the
// 256-bit one. The reported key length stays the number asked for, so 512 and 100 come back
// unchanged.
TEST(AsymmetricKeyPairTest, EcdhCurveFollowsTheRequestedBytes) {
  struct Case {
    size_t bits;
    const char* group;
  } cases[] = {{256, "prime256v1"}, {384, "secp384r1"}, {521, "secp521r1"}, {512, "secp521r1"}, {100, "prime256v1"}};
  for (const Case& c : cases) {
    Pair pair(rte_asymm_key_pair_create_ecdh(c.bits));
    ASSERT_NE(pair, nullptr) << c.bits;
    EXPECT_EQ(GroupOf(pair.get()), c.group) << c.bits;
    EXPECT_EQ(rte_asymm_key_pair_get_key_length(pair.get()), c.bits);
    EXPECT_NE(rte_asymm_key_pair_get_private(pair.get()), nullptr);
  }
}

// An import replaces the length with that of the key itself. A pair made with 512 reports 512, but
// its exported key sits on the 521-bit curve, so the importing pair reports 521.
TEST(AsymmetricKeyPairTest, ExportedKeyImportsIntoAnEmptyPairWithItsLength) {
  struct Case {
    size_t bits;
    size_t imported_bits;
  } cases[] = {{256, 256}, {384, 384}, {512, 521}};
  for (const Case& c : cases) {
    Pair pair(rte_asymm_key_pair_create_ecdh(c.bits));
    std::string text = ExportOf(pair.get());
    Pair empty(rte_asymm_key_pair_create_ecdh_empty(0));
    EXPECT_EQ(rte_asymm_key_pair_get_key_length(empty.get()), 0u);
    ASSERT_EQ(rte_asymm_key_pair_import_public(empty.get(), text.data(), text.size()), 1);
    EXPECT_EQ(rte_asymm_key_pair_get_key_length(empty.get()), c.imported_bits);
    // Only the public half travels in the text, so the importing pair can export it again but has
    // no private key.
    EXPECT_EQ(rte_asymm_key_pair_get_private(empty.get()), nullptr);
    EXPECT_EQ(ExportOf(empty.get()), text);
  }
}

TEST(AsymmetricKeyPairTest, KeyOfTheOtherFamilyIsRefusedAndDropsTheKeyHeld) {
  std::string rsa_text = ExportOf(SharedRsaPair());
  ASSERT_FALSE(rsa_text.empty());
  Pair empty(rte_asymm_key_pair_create_ecdh_empty(0));
  EXPECT_EQ(rte_asymm_key_pair_import_public(empty.get(), rsa_text.data(), rsa_text.size()), 0);
  EXPECT_EQ(rte_asymm_key_pair_get_key_length(empty.get()), 0u);
  EXPECT_EQ(rte_asymm_key_pair_get_public_key_size(empty.get()), 0u);

  // Here the pair starts with a working key. The refused import still removes it, so a caller
  // cannot go on using the old key after a failed import.
  Pair keyed(rte_asymm_key_pair_create_ecdh(256));
  EXPECT_EQ(rte_asymm_key_pair_import_public(keyed.get(), rsa_text.data(), rsa_text.size()), 0);
  EXPECT_EQ(rte_asymm_key_pair_get_public_key_size(keyed.get()), 0u);
  EXPECT_EQ(rte_asymm_key_pair_get_public(keyed.get()), nullptr);
  // The length is not reset together with the key, so a length above 0 does not prove that a key
  // is present.
  EXPECT_EQ(rte_asymm_key_pair_get_key_length(keyed.get()), 256u);

  // The same text is accepted by an empty RSA pair, which shows that the refusals above come from
  // the key family and not from a damaged text.
  Pair rsa_empty(rte_asymm_key_pair_create_rsa_empty(0));
  ASSERT_EQ(rte_asymm_key_pair_import_public(rsa_empty.get(), rsa_text.data(), rsa_text.size()), 1);
  EXPECT_EQ(rte_asymm_key_pair_get_key_length(rsa_empty.get()), 2048u);
  EXPECT_EQ(rte_asymm_key_pair_import_public(rsa_empty.get(), "!!!!", 4), 0);
  EXPECT_EQ(rte_asymm_key_pair_import_public(rsa_empty.get(), nullptr, 4), 0);
  EXPECT_EQ(rte_asymm_key_pair_import_public(nullptr, rsa_text.data(), rsa_text.size()), 0);
}

TEST(AsymmetricKeyPairTest, ExportCopiesTheTerminatingZeroOnlyWhenThereIsRoom) {
  Pair pair(rte_asymm_key_pair_create_ecdh(256));
  size_t size = rte_asymm_key_pair_get_public_key_size(pair.get());
  ASSERT_GT(size, 0u);
  // The fill character shows which bytes the export has touched.
  std::string buffer(size + 2, 'x');
  EXPECT_EQ(rte_asymm_key_pair_export_public(pair.get(), &buffer[0], size), size);
  EXPECT_EQ(buffer[size], 'x');
  // With one byte more the zero is copied too and the result counts it, so the return value is the
  // number of bytes written and not the length of the text.
  EXPECT_EQ(rte_asymm_key_pair_export_public(pair.get(), &buffer[0], size + 1), size + 1);
  EXPECT_EQ(buffer[size], '\0');
  EXPECT_EQ(rte_asymm_key_pair_export_public(pair.get(), &buffer[0], 0), 0u);
  EXPECT_EQ(rte_asymm_key_pair_export_public(pair.get(), nullptr, size), 0u);
}

// An operation works only with the functions of its own kind. These return byte counts, so a
// refusal is 0.
TEST(AsymmetricTest, OperationsRefuseTheOtherKind) {
  // ECDSA operations cannot be created, with or without padding, although an empty ECDSA key pair
  // can.
  EXPECT_EQ(rte_asymmetric_create_ecdsa(RTE_ASYMMETRIC_PADDING_PKCS1), nullptr);
  EXPECT_EQ(rte_asymmetric_create_ecdsa(0), nullptr);
  EXPECT_NE(Pair(rte_asymm_key_pair_create_ecdsa_empty(0)), nullptr);
  Operation ecdh(rte_asymmetric_create_ecdh());
  Operation rsa(rte_asymmetric_create_rsa(RTE_ASYMMETRIC_PADDING_PKCS1));
  Pair a(rte_asymm_key_pair_create_ecdh(256)), b(rte_asymm_key_pair_create_ecdh(256));
  uint8_t in[16] = {1}, out[512];
  EXPECT_EQ(rte_asymmetric_encrypt(ecdh.get(), SharedRsaPair(), in, sizeof in, out, sizeof out), 0u);
  EXPECT_EQ(rte_asymmetric_share_secret(rsa.get(), a.get(), b.get(), out, sizeof out), 0u);
  EXPECT_EQ(rte_asymmetric_share_secret(ecdh.get(), a.get(), nullptr, out, sizeof out), 0u);
  EXPECT_EQ(rte_asymmetric_encrypt(rsa.get(), nullptr, in, sizeof in, out, sizeof out), 0u);
}

TEST(AsymmetricTest, RsaRoundTripsAndAnImportedPairCannotDecrypt) {
  Operation rsa(rte_asymmetric_create_rsa(RTE_ASYMMETRIC_PADDING_PKCS1));
  Bytes message = BytesOf("session key bytes");
  uint8_t sealed[256], opened[256];
  size_t sealed_len = rte_asymmetric_encrypt(rsa.get(), SharedRsaPair(), message.data(), message.size(), sealed, 256);
  // RSA output is as long as the modulus: 2048 bits are 256 bytes, whatever the length of the
  // message.
  ASSERT_EQ(sealed_len, 256u);
  ASSERT_EQ(rte_asymmetric_decrypt(rsa.get(), SharedRsaPair(), sealed, sealed_len, opened, 256), message.size());
  EXPECT_EQ(Bytes(opened, opened + message.size()), message);
  // One byte less than the modulus is refused outright; the output is not cut, unlike a shared
  // secret.
  EXPECT_EQ(rte_asymmetric_encrypt(rsa.get(), SharedRsaPair(), message.data(), message.size(), sealed, 255), 0u);

  std::string text = ExportOf(SharedRsaPair());
  Pair imported(rte_asymm_key_pair_create_rsa_empty(0));
  ASSERT_EQ(rte_asymm_key_pair_import_public(imported.get(), text.data(), text.size()), 1);
  // Encryption needs just the public key, so the imported pair can seal. Opening needs the private
  // key, which only the shared pair has.
  sealed_len = rte_asymmetric_encrypt(rsa.get(), imported.get(), message.data(), message.size(), sealed, 256);
  ASSERT_EQ(sealed_len, 256u);
  EXPECT_EQ(rte_asymmetric_decrypt(rsa.get(), imported.get(), sealed, sealed_len, opened, 256), 0u);
  EXPECT_EQ(rte_asymmetric_decrypt(rsa.get(), SharedRsaPair(), sealed, sealed_len, opened, 256), message.size());

  // Raw RSA takes exactly one modulus-sized block.
  Operation raw(rte_asymmetric_create_rsa(0));
  // Without padding the block is taken as one number, which must be smaller than the modulus. The
  // leading 0x01 ensures that, since a 2048-bit modulus has its top bit set.
  Bytes block(256, 0x01);
  EXPECT_EQ(rte_asymmetric_encrypt(raw.get(), SharedRsaPair(), block.data(), block.size(), sealed, 256), 256u);
  EXPECT_EQ(rte_asymmetric_encrypt(raw.get(), SharedRsaPair(), message.data(), message.size(), sealed, 256), 0u);
}

// Each side combines its own private key with the other's public key and gets the same value. On a
// 256-bit curve that is 32 bytes.
TEST(AsymmetricTest, SharedSecretIsSymmetricAndCutToTheCapacity) {
  Pair a(rte_asymm_key_pair_create_ecdh(256)), b(rte_asymm_key_pair_create_ecdh(256));
  Operation ecdh(rte_asymmetric_create_ecdh());
  uint8_t ab[64], ba[64], half[16];
  ASSERT_EQ(rte_asymmetric_share_secret(ecdh.get(), a.get(), b.get(), ab, sizeof ab), 32u);
  ASSERT_EQ(rte_asymmetric_share_secret(ecdh.get(), b.get(), a.get(), ba, sizeof ba), 32u);
  EXPECT_EQ(ToHex(ab, 32), ToHex(ba, 32));
  // A buffer that is too small gets the leading bytes and the call returns the shortened count. A
  // caller that needs the whole secret must compare the result with the expected length.
  ASSERT_EQ(rte_asymmetric_share_secret(ecdh.get(), a.get(), b.get(), half, sizeof half), 16u);
  EXPECT_EQ(ToHex(half, 16), ToHex(ab, 16));

  // A peer known only by its imported public key gives the same secret.
  std::string text = ExportOf(b.get());
  Pair peer(rte_asymm_key_pair_create_ecdh_empty(0));
  ASSERT_EQ(rte_asymm_key_pair_import_public(peer.get(), text.data(), text.size()), 1);
  ASSERT_EQ(rte_asymmetric_share_secret(ecdh.get(), a.get(), peer.get(), ba, sizeof ba), 32u);
  EXPECT_EQ(ToHex(ba, 32), ToHex(ab, 32));
  // With the arguments swapped, the imported pair would have to supply the private key, which it
  // lacks, so there is no secret.
  EXPECT_EQ(rte_asymmetric_share_secret(ecdh.get(), peer.get(), a.get(), ba, sizeof ba), 0u);
}

TEST(EccPublicKeyTest, PointAndDerTextConvertBothWays) {
  // An uncompressed point is one marker byte and two coordinates: 1 + 2 * 32 = 65, 1 + 2 * 48 = 97
  // and, with 521 bits rounded up to 66 bytes, 1 + 2 * 66 = 133.
  struct Case {
    size_t bits;
    size_t point_length;
  } cases[] = {{256, 65}, {384, 97}, {521, 133}};
  for (const Case& c : cases) {
    Pair pair(rte_asymm_key_pair_create_ecdh(c.bits));
    std::string text = ExportOf(pair.get());
    ASSERT_EQ(rte_ecc_public_key_ansi_size(text.data(), text.size()), c.point_length);
    Bytes point(c.point_length);
    ASSERT_EQ(rte_ecc_public_key_der_to_ansi(text.data(), text.size(), point.data(), point.size()), c.point_length);
    // 0x04 marks the uncompressed form, with both coordinates written out.
    EXPECT_EQ(point[0], 0x04);
    ASSERT_EQ(rte_ecc_public_key_der_size(point.data(), point.size()), text.size());
    std::string back(text.size(), '\0');
    ASSERT_EQ(rte_ecc_public_key_ansi_to_der(point.data(), point.size(), &back[0], back.size()), text.size());
    Pair imported(rte_asymm_key_pair_create_ecdh_empty(0));
    ASSERT_EQ(rte_asymm_key_pair_import_public(imported.get(), back.data(), back.size()), 1);
    // Compares the keys themselves after the round trip from text to point and back; EVP_PKEY_eq
    // returns 1 for equal keys.
    EXPECT_EQ(EVP_PKEY_eq(static_cast<EVP_PKEY*>(rte_asymm_key_pair_get_public(imported.get())),
                          static_cast<EVP_PKEY*>(rte_asymm_key_pair_get_public(pair.get()))),
              1);
  }
}

TEST(EccPublicKeyTest, APointImportsAsThePublicKeyItEncodes) {
  Pair own(rte_asymm_key_pair_create_ecdh(256));
  Pair other(rte_asymm_key_pair_create_ecdh(256));
  Operation ecdh(rte_asymmetric_create_ecdh());
  std::string text = ExportOf(other.get());
  Bytes point(65);
  ASSERT_EQ(rte_ecc_public_key_der_to_ansi(text.data(), text.size(), point.data(), point.size()), 65u);
  // The same key goes in once as a point and once as text. Equal secrets with a third pair show
  // that both routes lead to the same public key.
  Pair by_point(rte_asymm_key_pair_create_ecdh_empty(0));
  Pair by_text(rte_asymm_key_pair_create_ecdh_empty(0));
  ASSERT_EQ(rte_asymm_key_pair_import_public_ansi(by_point.get(), point.data(), point.size()), 1);
  ASSERT_EQ(rte_asymm_key_pair_import_public(by_text.get(), text.data(), text.size()), 1);
  EXPECT_EQ(rte_asymm_key_pair_get_key_length(by_point.get()), 256u);
  uint8_t a[32], b[32];
  ASSERT_EQ(rte_asymmetric_share_secret(ecdh.get(), own.get(), by_point.get(), a, sizeof a), 32u);
  ASSERT_EQ(rte_asymmetric_share_secret(ecdh.get(), own.get(), by_text.get(), b, sizeof b), 32u);
  EXPECT_EQ(ToHex(a, 32), ToHex(b, 32));

  // A point off its curve, a short point or an RSA pair import nothing, and the key held before is gone.
  Bytes off_curve = point;
  // Byte 64 is the last one of the y coordinate. Changing its lowest bit keeps the length and the
  // marker valid, so only the curve equation can reject the point.
  off_curve[64] ^= 1;
  EXPECT_EQ(rte_asymm_key_pair_import_public_ansi(by_point.get(), off_curve.data(), off_curve.size()), 0);
  EXPECT_EQ(rte_asymm_key_pair_get_public(by_point.get()), nullptr);
  // 33 bytes would be enough for a compressed point, but the first byte still announces the
  // uncompressed form, which needs 65.
  EXPECT_EQ(rte_asymm_key_pair_import_public_ansi(by_text.get(), point.data(), 33), 0);
  EXPECT_EQ(rte_asymm_key_pair_get_public(by_text.get()), nullptr);
  Pair rsa(rte_asymm_key_pair_create_rsa_empty(0));
  EXPECT_EQ(rte_asymm_key_pair_import_public_ansi(rsa.get(), point.data(), point.size()), 0);
  EXPECT_EQ(rte_asymm_key_pair_import_public_ansi(nullptr, point.data(), point.size()), 0);
}

TEST(EccPublicKeyTest, BadPointsAndTextsConvertToNothing) {
  Pair pair(rte_asymm_key_pair_create_ecdh(256));
  std::string text = ExportOf(pair.get());
  Bytes point(65);
  ASSERT_EQ(rte_ecc_public_key_der_to_ansi(text.data(), text.size(), point.data(), point.size()), 65u);
  // The marker and x alone, with 0x02 in front, form a correct compressed point. It is refused all
  // the same: the conversion accepts the uncompressed form only.
  Bytes compressed(point.begin(), point.begin() + 33);
  compressed[0] = 0x02;
  EXPECT_EQ(rte_ecc_public_key_der_size(compressed.data(), compressed.size()), 0u);
  Bytes off_curve = point;
  off_curve[64] ^= 1;
  EXPECT_EQ(rte_ecc_public_key_der_size(off_curve.data(), off_curve.size()), 0u);
  char out[8] = {'x'};
  EXPECT_EQ(rte_ecc_public_key_ansi_to_der(off_curve.data(), off_curve.size(), out, sizeof out), 0u);

  uint8_t raw[70];
  // The pattern makes writes visible: after the failed conversion the first byte must be
  // unchanged.
  std::fill(raw, raw + sizeof raw, 0x5a);
  EXPECT_EQ(rte_ecc_public_key_der_to_ansi("not a key", 9, raw, sizeof raw), 0u);
  EXPECT_EQ(raw[0], 0x5a);
  std::string rsa_text = ExportOf(SharedRsaPair());
  EXPECT_EQ(rte_ecc_public_key_ansi_size(rsa_text.data(), rsa_text.size()), 0u);
  // With 66 bytes of room for a 65-byte point, a zero is added and counted, as in the export of
  // the text. Without that write, byte 65 would still be 0x5a.
  EXPECT_EQ(rte_ecc_public_key_der_to_ansi(text.data(), text.size(), raw, 66), 66u);
  EXPECT_EQ(raw[65], 0);
}

}  // namespace
}  // namespace kelto::testing
