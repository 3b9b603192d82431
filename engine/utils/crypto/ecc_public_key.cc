/*
 * Converts EC public keys between base64 text of their DER form and the bare curve point, and
 * imports a point into a key pair. A point does not name its curve, so the curve is derived from
 * the point's length. Both directions go through a library key object, which makes the library
 * parse the input before anything is written out. The C functions add null checks and copy results
 * into caller buffers.
 */
#include "engine/utils/crypto/ecc_public_key.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "engine/utils/crypto/asymmetric_key_pair.h"
#include "engine/utils/crypto/base64.h"
#include "engine/utils/crypto/rte_crypto.h"

namespace kelto::utils::crypto::internal {
namespace {

// Lets Pkey release its key on every path, including the early returns below.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

// An uncompressed point is one format byte and two equal coordinates, so (len - 1) * 4 is the bits
// of one coordinate. 65 bytes give 256 and P-256, 97 give 384 and P-384. 133 give 528, since the
// 521 bits of P-521 fill 66 whole bytes, hence the test against 512. The length must not be 0,
// because 4 * len - 4 would wrap to a huge value.
const char* CurveForPointLength(size_t len) {
  size_t field_bits = (4 * len - 4) / 8 * 8;
  if (field_bits < 256) return nullptr;
  if (field_bits >= 512) return "P-521";
  if (field_bits >= 384) return "P-384";
  return "P-256";
}

}  // namespace

std::vector<uint8_t> ECCPublicKeyDerToAsn(const std::string& text) {
  if (text.empty()) return {};
  std::vector<uint8_t> der = Base64Decode(text);
  if (der.empty()) return {};
  const unsigned char* cursor = der.data();
  Pkey key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  // The DER form can hold other key types, such as RSA, which have no curve point.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return {};
  size_t size = 0;
  // The first call has no buffer and only reports the size; the second fills a vector of that
  // size.
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &size) != 1) {
    return {};
  }
  std::vector<uint8_t> point(size);
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(),
                                      &size) != 1) {
    return {};
  }
  point.resize(size);
  return point;
}

EVP_PKEY* ECCPublicKeyFromPoint(const uint8_t* point, size_t len) {
  // Also keeps a zero length away from CurveForPointLength.
  if (point == nullptr || len == 0) return nullptr;
  const char* curve = CurveForPointLength(len);
  if (curve == nullptr) return nullptr;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  // The const_casts only satisfy the parameter API. The array points at the caller's bytes, so
  // these must stay valid until EVP_PKEY_fromdata returns.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point), len),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return nullptr;
  }
  return key;
}

std::string ECCPublicKeyAsnToDer(const std::vector<uint8_t>& point) {
  Pkey key(ECCPublicKeyFromPoint(point.data(), point.size()));
  if (!key) return {};
  unsigned char* der = nullptr;
  // The library allocates the DER buffer, so it is released with OPENSSL_free once the text is
  // made.
  int len = i2d_PUBKEY(key.get(), &der);
  if (len <= 0) return {};
  std::string text = Base64Encode(der, static_cast<size_t>(len));
  OPENSSL_free(der);
  return text;
}

}  // namespace kelto::utils::crypto::internal

using kelto::utils::crypto::internal::CopyTextWithZero;
using kelto::utils::crypto::internal::ECCPublicKeyAsnToDer;
using kelto::utils::crypto::internal::ECCPublicKeyDerToAsn;
using kelto::utils::crypto::internal::ECCPublicKeyFromPoint;
using kelto::utils::crypto::internal::Pkey;

namespace {

std::vector<uint8_t> PointOf(const char* der_text, size_t len) {
  if (der_text == nullptr || len == 0) return {};
  return ECCPublicKeyDerToAsn(std::string(der_text, len));
}

std::string DerOf(const uint8_t* point, size_t len) {
  if (point == nullptr || len == 0) return {};
  return ECCPublicKeyAsnToDer(std::vector<uint8_t>(point, point + len));
}

}  // namespace

// Does the whole conversion just to measure it. The count leaves out the zero that
// rte_ecc_public_key_der_to_ansi appends, so a P-256 point reports 65 but needs 66 bytes to be
// copied with its zero.
size_t rte_ecc_public_key_ansi_size(const char* der_text, size_t len) { return PointOf(der_text, len).size(); }

size_t rte_ecc_public_key_der_to_ansi(const char* der_text, size_t len, uint8_t* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return 0;
  std::vector<uint8_t> point = PointOf(der_text, len);
  if (point.empty()) return 0;
  point.push_back(0);
  // The returned count includes the zero if it fits: a 65-byte point gives 66 with a capacity of
  // 66, and 65 without the zero when the capacity is 65.
  size_t count = std::min(point.size(), capacity);
  std::copy(point.begin(), point.begin() + static_cast<std::ptrdiff_t>(count), out);
  return count;
}

size_t rte_ecc_public_key_der_size(const uint8_t* point, size_t len) { return DerOf(point, len).size(); }

size_t rte_ecc_public_key_ansi_to_der(const uint8_t* point, size_t len, char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return 0;
  return CopyTextWithZero(DerOf(point, len), out, capacity);
}

int rte_asymm_key_pair_import_public_ansi(rte_asymm_key_pair_t* pair, const uint8_t* point, size_t len) {
  if (pair == nullptr || !pair->pair) return 0;
  pair->pair->DoCleanup();
  // This reference is dropped on return, so DoImportKey can keep the key only through a reference
  // or copy of its own.
  Pkey key(ECCPublicKeyFromPoint(point, len));
  return key && pair->pair->DoImportKey(key.get()) ? 1 : 0;
}
