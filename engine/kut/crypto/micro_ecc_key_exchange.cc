/*
 * Implements ECDH on P-256 with OpenSSL, using raw fixed-size byte strings for keys. NewPrivateKey
 * draws a scalar, New turns a scalar into an exchange with its public value, and
 * CalculateSharedKeySync multiplies the peer's point by that scalar. Public values travel without
 * the 0x04 byte that marks an uncompressed point, so it is stripped after encoding and put back
 * before decoding.
 */
#include "engine/kut/crypto/micro_ecc_key_exchange.h"

#include <openssl/obj_mac.h>

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/crypto/ec_point_math.h"

namespace kelto {
namespace kut {

const size_t MicroEccKeyExchange::kPrivateKeySize = 32;
const size_t MicroEccKeyExchange::kPublicKeySize = 64;

namespace {

// A uniform 32-byte draw falls outside the range about once in 2^32, so this cap matters only when
// the random source keeps returning unusable bytes; it keeps the loop finite.
constexpr int kMaxKeyAttempts = 64;

const EC_GROUP* P256() { return NamedGroup(NID_X9_62_prime256v1); }

// X || Y of d x G, or false when d is zero, not below n or gives the point at infinity.
bool ComputePublicKey(const BIGNUM* d, std::vector<uint8_t>* out) {
  const EC_GROUP* group = P256();
  BnCtxPtr ctx(BN_CTX_new());
  if (!group || !ctx || BN_is_zero(d) || BN_cmp(d, EC_GROUP_get0_order(group)) >= 0) return false;
  PointPtr q(EC_POINT_new(group));
  uint8_t encoded[65];
  if (!q || EC_POINT_mul(group, q.get(), d, nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(group, q.get()) ||
      EC_POINT_point2oct(group, q.get(), POINT_CONVERSION_UNCOMPRESSED, encoded, sizeof(encoded), ctx.get()) !=
          sizeof(encoded)) {
    return false;
  }
  // The encoding is 0x04, X and Y, 65 bytes in all; skipping the first leaves the 64-byte public
  // value.
  out->assign(encoded + 1, encoded + sizeof(encoded));
  return true;
}

}  // namespace

SensitiveBuffer MicroEccKeyExchange::NewPrivateKey(Random* random) {
  const EC_GROUP* group = P256();
  const BIGNUM* order = group ? EC_GROUP_get0_order(group) : nullptr;
  if (!order) return SensitiveBuffer();
  // The buffer keeps the random pointer to wipe itself, so the source must outlive the returned
  // key.
  SensitiveBuffer key(random, kPrivateKeySize);
  std::vector<uint8_t> public_key;
  for (int attempt = 0; attempt < kMaxKeyAttempts; ++attempt) {
    random->RandBytes(key.data(), key.size());
    BnPtr d(BN_bin2bn(key.data(), static_cast<int>(key.size()), nullptr));
    // The order's bit length is the scalar's, so no bits need masking before the range test.
    if (!d || BN_is_zero(d.get()) || BN_cmp(d.get(), order) >= 0) continue;
    // The public key serves only as a check that the scalar is usable; New computes it again from
    // the bytes.
    if (ComputePublicKey(d.get(), &public_key)) return key;
  }
  return SensitiveBuffer();
}

// A failed draw arrives as a key of size 0, which the other overload rejects by its length check.
// That overload copies the bytes, so the temporary key can be wiped on return.
std::unique_ptr<MicroEccKeyExchange> MicroEccKeyExchange::New(Random* random) {
  SensitiveBuffer key = NewPrivateKey(random);
  return New(strings::StringPiece(reinterpret_cast<const char*>(key.data()), key.size()));
}

std::unique_ptr<MicroEccKeyExchange> MicroEccKeyExchange::New(strings::StringPiece private_key) {
  if (private_key.size() != kPrivateKeySize) {
    KUT_LOG(1) << "size not match";
    return nullptr;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(private_key.data());
  std::unique_ptr<MicroEccKeyExchange> exchange(new MicroEccKeyExchange());
  exchange->private_key_.assign(bytes, bytes + kPrivateKeySize);
  BnPtr d(BN_bin2bn(bytes, static_cast<int>(kPrivateKeySize), nullptr));
  // Stored keys get the same range test as fresh ones: zero or a value not below the order yields
  // null.
  if (!d || !ComputePublicKey(d.get(), &exchange->public_key_)) {
    KUT_LOG(1) << "uECC_compute_public_key fail";
    return nullptr;
  }
  return exchange;
}

bool MicroEccKeyExchange::CalculateSharedKeySync(strings::StringPiece peer_public_value,
                                                 std::string* shared_key) const {
  if (peer_public_value.size() != kPublicKeySize) return false;
  const EC_GROUP* group = P256();
  BnCtxPtr ctx(BN_CTX_new());
  PointPtr p(EC_POINT_new(group));
  PointPtr product(EC_POINT_new(group));
  BnPtr d(BN_bin2bn(private_key_.data(), static_cast<int>(private_key_.size()), nullptr));
  BnPtr x(BN_new());
  // EC_POINT_new returns null for a null group, so this test also covers a curve that failed to
  // load.
  if (!ctx || !p || !product || !d || !x) return false;
  uint8_t encoded[65];
  encoded[0] = 0x04;
  std::memcpy(encoded + 1, peer_public_value.data(), kPublicKeySize);
  // Decoding the uncompressed point refuses one off the curve.
  if (EC_POINT_oct2point(group, p.get(), encoded, sizeof(encoded), ctx.get()) != 1) return false;
  // Here the scalar goes with the peer's point, not the generator as in ComputePublicKey. The
  // point at infinity has no X coordinate, so it is refused before one is read.
  if (EC_POINT_mul(group, product.get(), nullptr, p.get(), d.get(), ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(group, product.get()) ||
      EC_POINT_get_affine_coordinates(group, product.get(), x.get(), nullptr, ctx.get()) != 1) {
    return false;
  }
  uint8_t secret[32];
  // Padding keeps leading zeros: an X that fits in 31 bytes still gives 32, as both sides must
  // feed identical bytes into key derivation.
  if (BN_bn2binpad(x.get(), secret, sizeof(secret)) != sizeof(secret)) return false;
  shared_key->assign(reinterpret_cast<const char*>(secret), sizeof(secret));
  return true;
}

}  // namespace kut
}  // namespace kelto
