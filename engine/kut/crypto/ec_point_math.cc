#include "engine/kut/crypto/ec_point_math.h"

#include <openssl/obj_mac.h>

namespace kelto {
namespace kut {

const EC_GROUP* NamedGroup(int nid) {
  if (nid == NID_sect163r2) {
    static const EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sect163r2);
    return group;
  }
  static const EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return group;
}

}  // namespace kut
}  // namespace kelto
