/*
 * Performs ECDH on the binary curve sect163r2 with OpenSSL's point arithmetic. New masks the
 * private bytes into a scalar, stores it and derives the public point; CalculateSharedKeySync
 * checks the peer's point and multiplies it by the stored scalar. Points are encoded the same way
 * in both directions and in the secret: x, then y, each 24 bytes little-endian.
 */
#include "engine/kut/crypto/tiny_ecdh_key_exchange.h"

#include <openssl/obj_mac.h>

#include <cstring>

#include "engine/kut/crypto/ec_point_math.h"

namespace kelto {
namespace kut {
namespace {

constexpr int kMinPrivateKeyBits = 81;
// The order of sect163r2 lies just above 2^162, so a scalar cut to 162 bits is below the order
// without a reduction.
constexpr int kCurveBits = 162;
// A field element needs 163 bits, or 21 bytes, so the top three bytes of each 24-byte coordinate
// are zero.
constexpr int kFieldBits = 163;

// x || y of a finite point, each 24 bytes little-endian.
bool EncodePoint(const EC_GROUP* group, const EC_POINT* point, BN_CTX* ctx, uint8_t* out) {
  // The point at infinity has no affine coordinates to encode, so it is refused for public values
  // and secrets alike.
  if (EC_POINT_is_at_infinity(group, point)) return false;
  BnPtr x(BN_new());
  BnPtr y(BN_new());
  return x && y && EC_POINT_get_affine_coordinates(group, point, x.get(), y.get(), ctx) == 1 &&
         BN_bn2lebinpad(x.get(), out, 24) == 24 && BN_bn2lebinpad(y.get(), out + 24, 24) == 24;
}

}  // namespace

// Returns raw random bytes; the masking and size check happen in New, which treats them like a key
// supplied by the caller.
SensitiveBuffer TinyEcdhKeyExchange::NewPrivateKey(Random* random) {
  SensitiveBuffer key(random, kPrivateKeySize);
  random->RandBytes(key.data(), key.size());
  return key;
}

std::unique_ptr<TinyEcdhKeyExchange> TinyEcdhKeyExchange::New(Random* random) {
  SensitiveBuffer key = NewPrivateKey(random);
  return New(strings::StringPiece(reinterpret_cast<const char*>(key.data()), key.size()));
}

std::unique_ptr<TinyEcdhKeyExchange> TinyEcdhKeyExchange::New(strings::StringPiece private_key) {
  if (private_key.size() != kPrivateKeySize) return nullptr;
  const EC_GROUP* group = NamedGroup(NID_sect163r2);
  BnCtxPtr ctx(BN_CTX_new());
  BnPtr d(BN_lebin2bn(reinterpret_cast<const uint8_t*>(private_key.data()), kPrivateKeySize, nullptr));
  // The size is taken before masking and counts up to the highest set bit, so a number below 2^80
  // is refused.
  if (!group || !ctx || !d || BN_num_bits(d.get()) < kMinPrivateKeyBits) return nullptr;
  // Bits 162 and up are cleared; the library refuses to mask a shorter number.
  if (BN_num_bits(d.get()) > kCurveBits && !BN_mask_bits(d.get(), kCurveBits)) return nullptr;
  std::unique_ptr<TinyEcdhKeyExchange> exchange(new TinyEcdhKeyExchange());
  // Stores the masked scalar, not the input bytes, so later calculations use the same number the
  // public key comes from.
  if (BN_bn2lebinpad(d.get(), exchange->private_key_, kPrivateKeySize) != kPrivateKeySize) return nullptr;
  PointPtr q(EC_POINT_new(group));
  // The third argument is the factor for the curve's generator, so this computes d times the
  // generator.
  if (!q || EC_POINT_mul(group, q.get(), d.get(), nullptr, nullptr, ctx.get()) != 1 ||
      !EncodePoint(group, q.get(), ctx.get(), exchange->public_key_)) {
    return nullptr;
  }
  return exchange;
}

bool TinyEcdhKeyExchange::CalculateSharedKeySync(strings::StringPiece peer_public_value,
                                                 std::string* shared_key) const {
  if (peer_public_value.size() != kPublicValueSize) return false;
  const auto* peer = reinterpret_cast<const uint8_t*>(peer_public_value.data());
  static const uint8_t kZero[kPublicValueSize] = {};
  if (std::memcmp(peer, kZero, kPublicValueSize) == 0) return false;
  const EC_GROUP* group = NamedGroup(NID_sect163r2);
  BnCtxPtr ctx(BN_CTX_new());
  BnPtr x(BN_lebin2bn(peer, 24, nullptr));
  BnPtr y(BN_lebin2bn(peer + 24, 24, nullptr));
  BnPtr d(BN_lebin2bn(private_key_, kPrivateKeySize, nullptr));
  PointPtr p(EC_POINT_new(group));
  PointPtr product(EC_POINT_new(group));
  // A missing group also ends here, because EC_POINT_new returns null without one.
  if (!ctx || !x || !y || !d || !p || !product) return false;
  // Each 24-byte coordinate could hold 192 bits; larger values are refused, not reduced, so a
  // point has just one accepted encoding.
  if (BN_num_bits(x.get()) > kFieldBits || BN_num_bits(y.get()) > kFieldBits) return false;
  // Setting the coordinates refuses a point off the curve.
  if (EC_POINT_set_affine_coordinates(group, p.get(), x.get(), y.get(), ctx.get()) != 1 ||
      EC_POINT_is_on_curve(group, p.get(), ctx.get()) != 1) {
    return false;
  }
  // With no generator factor, the result is the peer's point times d.
  if (EC_POINT_mul(group, product.get(), nullptr, p.get(), d.get(), ctx.get()) != 1) return false;
  uint8_t out[kPublicValueSize];
  if (!EncodePoint(group, product.get(), ctx.get(), out)) return false;
  // The secret is both coordinates, not x alone as in common ECDH, so the other side has to do the
  // same. It is written only once all checks have passed.
  shared_key->assign(reinterpret_cast<const char*>(out), kPublicValueSize);
  return true;
}

}  // namespace kut
}  // namespace kelto
