/*
 * Checks three key exchange methods between two local instances and against OpenSSL's own ECDH.
 * P256 uses the uncompressed point of 65 bytes, MECC the same without its first byte, and TIDH two
 * little-endian coordinates of 24 bytes, so the tests convert points before a peer or the library
 * can read them. Generate and FromPoint fill a Pkey, PublicPoint exports its point and Derive
 * computes the reference secret. Other cases cover refused keys and points and the route from a
 * PrivateKey to an exchange.
 */
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/kut/crypto/key_exchange.h"
#include "engine/kut/crypto/micro_ecc_key_exchange.h"
#include "engine/kut/crypto/system_ecdh_key_exchange.h"
#include "engine/kut/crypto/tiny_ecdh_key_exchange.h"
#include "testing/engine/kut_log_capture.h"

namespace kelto {
namespace kut {
namespace {

using Bytes = std::vector<uint8_t>;

// Independent ECDH through the library's high-level interface.
struct Pkey {
  // Owned and freed by the destructor, so a Pkey must not be copied; it is filled through a
  // pointer, and only while still empty, as the old key would leak.
  EVP_PKEY* key = nullptr;
  ~Pkey() { EVP_PKEY_free(key); }
};

void Generate(const char* group, Pkey* out) {
  out->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group);
}

void FromPoint(const char* group, const Bytes& point, Pkey* out) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // The builder keeps pointers to group and point, so both must live until the parameters are
  // built below.
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &out->key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
}

Bytes PublicPoint(const Pkey& key) {
  Bytes out(256);
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(key.key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &len);
  out.resize(len);
  return out;
}

Bytes Derive(const Pkey& own, const Pkey& peer) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own.key, nullptr);
  size_t len = 0;
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, peer.key);
  // With no output buffer this call just reports the secret's size; the second one writes it.
  EVP_PKEY_derive(ctx, nullptr, &len);
  Bytes out(len);
  EVP_PKEY_derive(ctx, out.data(), &len);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes Vec(strings::StringPiece s) { return Bytes(s.data(), s.data() + s.size()); }

// B-163 point x || y little-endian (24 bytes each) as 04 || X || Y big-endian (21 bytes each).
Bytes BinaryPointToUncompressed(const Bytes& le) {
  Bytes out = {0x04};
  for (int half = 0; half < 2; ++half) {
    // 163 bits fit in 21 bytes, so the top three bytes of each half are dropped before the
    // reversal. The result is 1 + 21 + 21 = 43 bytes.
    Bytes be(le.begin() + half * 24, le.begin() + half * 24 + 21);
    std::reverse(be.begin(), be.end());
    out.insert(out.end(), be.begin(), be.end());
  }
  return out;
}

// Both sides reach the same secret of the given size.
void ExpectAgreement(const SynchronousKeyExchange& a, const SynchronousKeyExchange& b, size_t size) {
  std::string ab;
  std::string ba;
  // A failed ASSERT leaves this helper, not the test that called it.
  ASSERT_TRUE(a.CalculateSharedKeySync(b.public_value(), &ab));
  ASSERT_TRUE(b.CalculateSharedKeySync(a.public_value(), &ba));
  EXPECT_EQ(ab.size(), size);
  EXPECT_EQ(ab, ba);
}

TEST(KeyExchangeTest, SupportedTypesInOrder) {
  EXPECT_EQ(GetSupportedKeyExchangeTypes(), (std::vector<uint32_t>{kTIDH, kMECC, kP256}));
  // The first letter is in the lowest byte: 'T' is 0x54, 'H' is 0x48.
  EXPECT_EQ(kTIDH, 0x48444954u);
  EXPECT_EQ(kMECC, 0x4343454Du);
  EXPECT_EQ(kP256, 0x36353250u);
}

TEST(KeyExchangeTest, P256AgreesWithTheLibrary) {
  SimpleRandom random(3);
  std::unique_ptr<SynchronousKeyExchange> a = CreateLocalSynchronousKeyExchange(kP256, &random);
  std::unique_ptr<SynchronousKeyExchange> b = CreateLocalSynchronousKeyExchange(kP256, &random);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->public_value().size(), 65u);
  EXPECT_EQ(a->public_value()[0], 0x04);
  ExpectAgreement(*a, *b, 32);

  Pkey reference;
  Generate("prime256v1", &reference);
  Pkey a_public;
  FromPoint("prime256v1", Vec(a->public_value()), &a_public);
  std::string with_reference;
  ASSERT_TRUE(a->CalculateSharedKeySync(Str(PublicPoint(reference)), &with_reference));
  EXPECT_EQ(with_reference, Str(Derive(reference, a_public)));
  std::string out;
  // Without the leading 0x04 the point has 64 bytes, the form MECC takes, and P256 refuses it.
  EXPECT_FALSE(a->CalculateSharedKeySync(b->public_value().as_string().substr(1), &out));
}

TEST(KeyExchangeTest, MeccAgreesWithTheLibraryAndChecksThePeerPoint) {
  SimpleRandom random(4);
  std::unique_ptr<MicroEccKeyExchange> a = MicroEccKeyExchange::New(&random);
  std::unique_ptr<MicroEccKeyExchange> b = MicroEccKeyExchange::New(&random);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->public_value().size(), 64u);
  ExpectAgreement(*a, *b, 32);

  Pkey reference;
  Generate("prime256v1", &reference);
  Bytes point = PublicPoint(reference);
  Bytes a_point = {0x04};
  Bytes a_xy = Vec(a->public_value());
  a_point.insert(a_point.end(), a_xy.begin(), a_xy.end());
  Pkey a_public;
  FromPoint("prime256v1", a_point, &a_public);
  std::string with_reference;
  ASSERT_TRUE(a->CalculateSharedKeySync(Str(Bytes(point.begin() + 1, point.end())), &with_reference));
  EXPECT_EQ(with_reference, Str(Derive(reference, a_public)));

  std::string out;
  EXPECT_FALSE(a->CalculateSharedKeySync(std::string(63, 'x'), &out));
  Bytes off_curve(a_xy);
  // The length stays right, so what refuses this point is the check that it lies on the curve.
  off_curve[63] ^= 0x01;
  EXPECT_FALSE(a->CalculateSharedKeySync(Str(off_curve), &out));

  testing::ScopedLogCapture log;
  EXPECT_EQ(MicroEccKeyExchange::New(std::string(31, '\x01')), nullptr);
  EXPECT_TRUE(log.Contains("size not match"));
  const Bytes order = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                       0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
  // A private key must be below the group order, so the order itself fails, and does so past the
  // size check when the public key is computed.
  EXPECT_EQ(MicroEccKeyExchange::New(Str(order)), nullptr);
  EXPECT_TRUE(log.Contains("uECC_compute_public_key fail"));
}

TEST(KeyExchangeTest, TidhAgreesWithTheLibraryAndRefusesBadInput) {
  SimpleRandom random(5);
  std::unique_ptr<TinyEcdhKeyExchange> a = TinyEcdhKeyExchange::New(&random);
  std::unique_ptr<TinyEcdhKeyExchange> b = TinyEcdhKeyExchange::New(&random);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->public_value().size(), 48u);
  ExpectAgreement(*a, *b, 48);

  // The library's ECDH yields the product's x, big-endian.
  Pkey reference;
  Generate("sect163r2", &reference);
  Bytes point = PublicPoint(reference);
  ASSERT_EQ(point.size(), 43u);
  Bytes le(48, 0);
  for (int i = 0; i < 21; ++i) {
    // point holds 0x04, X at 1 to 21 and Y at 22 to 42. For i = 0 the last byte of X goes to le[0]
    // and the last byte of Y to le[24]; three zero bytes end each half.
    le[i] = point[21 - i];
    le[24 + i] = point[42 - i];
  }
  Pkey a_public;
  FromPoint("sect163r2", BinaryPointToUncompressed(Vec(a->public_value())), &a_public);
  ASSERT_NE(a_public.key, nullptr);
  std::string with_reference;
  ASSERT_TRUE(a->CalculateSharedKeySync(Str(le), &with_reference));
  Bytes x = Derive(reference, a_public);
  std::reverse(x.begin(), x.end());
  x.resize(24, 0);
  // The library derives just x, so the comparison covers the first 24 of the 48 bytes.
  EXPECT_EQ(with_reference.substr(0, 24), Str(x));

  EXPECT_EQ(TinyEcdhKeyExchange::New(std::string(23, '\x55')), nullptr);
  EXPECT_EQ(TinyEcdhKeyExchange::New(std::string(25, '\x55')), nullptr);
  std::string small(24, '\0');
  // Read lowest byte first, 0x7F in byte 9 makes a 79-bit key, which is too short; a 1 in byte 10
  // sets bit 80 and is long enough.
  small[9] = '\x7F';
  EXPECT_EQ(TinyEcdhKeyExchange::New(small), nullptr);
  small[10] = '\x01';
  EXPECT_NE(TinyEcdhKeyExchange::New(small), nullptr);
  std::string out;
  EXPECT_FALSE(a->CalculateSharedKeySync(std::string(47, 'x'), &out));
  EXPECT_FALSE(a->CalculateSharedKeySync(std::string(48, '\0'), &out));
  Bytes off_curve = Vec(b->public_value());
  // Byte 30 is in the second coordinate, which starts at byte 24.
  off_curve[30] ^= 0x01;
  EXPECT_FALSE(a->CalculateSharedKeySync(Str(off_curve), &out));
}

TEST(KeyExchangeTest, PrivateKeysAndUnknownMethods) {
  SimpleRandom random(6);
  for (uint32_t type : GetSupportedKeyExchangeTypes()) {
    PrivateKey key = CreatePrivatKeyForKeyExchange(type, &random);
    EXPECT_FALSE(key.empty());
    std::unique_ptr<SynchronousKeyExchange> one = CreateLocalSynchronousKeyExchange(type, key);
    // Both routes start from the same private key and must reach the same public value; the key
    // object carries its own method type.
    std::unique_ptr<SynchronousKeyExchange> two = key.CreateLocalSynchronousKeyExchange();
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->public_value(), two->public_value());
    EXPECT_EQ(one->type(), type);
  }
  testing::ScopedLogCapture log;
  EXPECT_EQ(CreateLocalSynchronousKeyExchange(MakeKutTag('N', 'O', 'P', 'E'), &random), nullptr);
  EXPECT_TRUE(log.Contains("Unknown key exchange method: NOPE"));
  PrivateKey none = CreatePrivatKeyForKeyExchange(MakeKutTag('N', 'O', 'P', 'E'), &random);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.CreateLocalSynchronousKeyExchange(), nullptr);
  // The size is right, but this kind of private key refuses to build an exchange and logs why.
  PureContentCryptoPrivateKey system(kP256, SensitiveBuffer(&random, 32));
  EXPECT_EQ(system.CreateLocalSynchronousKeyExchange(), nullptr);
  EXPECT_TRUE(log.Contains("Pure content private key isn't available under system crypto"));
}

}  // namespace
}  // namespace kut
}  // namespace kelto
