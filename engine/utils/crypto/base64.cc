/*
 * Converts between bytes and Base64 with OpenSSL's block functions. The C functions check the
 * caller's buffer first, then go through the C++ pair and copy the result out, treating an empty
 * result as failure.
 */
#include "engine/utils/crypto/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include "engine/utils/crypto/rte_crypto.h"

namespace kelto::utils::crypto::internal {
namespace {

// Each started group of three bytes takes four characters: 3 bytes give 4, 4 bytes give 8.
size_t EncodedLength(size_t len) { return 4 * ((len + 2) / 3); }

// OpenSSL takes and returns int lengths. At this limit the encoded text still fits, as 4 *
// (INT_MAX / 4).
bool FitsInt(size_t len) { return len <= static_cast<size_t>(INT_MAX / 4 * 3); }

}  // namespace

std::string Base64Encode(const uint8_t* data, size_t len) {
  if (data == nullptr || len == 0 || !FitsInt(len)) return {};
  // The extra byte receives the zero EVP_EncodeBlock writes after the text; the resize below
  // removes it.
  std::string text(EncodedLength(len) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), data, static_cast<int>(len));
  if (written <= 0) return {};
  text.resize(static_cast<size_t>(written));
  return text;
}

std::vector<uint8_t> Base64Decode(const std::string& text) {
  if (text.empty() || !FitsInt(text.size())) return {};
  std::vector<uint8_t> bytes(3 * text.size() / 4 + 3);
  int written = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (written <= 0) return {};
  bytes.resize(static_cast<size_t>(written));
  return bytes;
}

}  // namespace kelto::utils::crypto::internal

using kelto::utils::crypto::internal::Base64Decode;
using kelto::utils::crypto::internal::Base64Encode;

size_t rte_base64_encode(const uint8_t* data, size_t len, char* out, size_t capacity) {
  if (data == nullptr || out == nullptr || capacity < 4 * ((len + 2) / 3) + 1) return 0;
  std::string text = Base64Encode(data, len);
  if (text.empty()) return 0;
  text.copy(out, text.size());
  out[text.size()] = '\0';
  return text.size();
}

size_t rte_base64_decode(const char* text, size_t len, uint8_t* out, size_t capacity) {
  // Padding counts towards the needed capacity: "AQ==" decodes to 01 00 00 and needs three bytes.
  if (text == nullptr || out == nullptr || len == 0 || capacity < 3 * len / 4) return 0;
  std::vector<uint8_t> bytes = Base64Decode(std::string(text, len));
  // Whitespace set aside can make the result shorter than the capacity check assumed, never longer.
  if (bytes.empty() || bytes.size() > capacity) return 0;
  std::copy(bytes.begin(), bytes.end(), out);
  return bytes.size();
}
