#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <memory>

namespace kelto {
namespace kut {

// Owning holders for the OpenSSL point arithmetic behind the "TIDH" and "MECC" exchanges.
struct BnDeleter {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct PointDeleter {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct BnCtxDeleter {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;
using PointPtr = std::unique_ptr<EC_POINT, PointDeleter>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxDeleter>;

// The process-wide group of a named curve, built once; never freed.
const EC_GROUP* NamedGroup(int nid);

}  // namespace kut
}  // namespace kelto
