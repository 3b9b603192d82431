#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelto::utils::crypto::internal {

// DER text of an EC public key to its X9.62 uncompressed point; empty on failure.
std::vector<uint8_t> ECCPublicKeyDerToAsn(const std::string& text);
// X9.62 uncompressed point to a new public key (the caller's reference); the curve follows the point length as
// below. Null for a point off its curve or of another length.
EVP_PKEY* ECCPublicKeyFromPoint(const uint8_t* point, size_t len);
// X9.62 point to DER text; the curve follows the point length (65 bytes P-256, 97 P-384, 133 P-521). Empty on failure.
std::string ECCPublicKeyAsnToDer(const std::vector<uint8_t>& point);

}  // namespace kelto::utils::crypto::internal
