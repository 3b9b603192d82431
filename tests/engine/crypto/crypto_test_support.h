/*
 * Converts between byte vectors, hex text and plain strings, so that a test can write expected
 * values as text and compare through ToHex.
 */
#pragma once

// Byte helpers shared by the crypto tests: vectors are written as lower-case hex.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kelto::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(const std::string& text) {
  Bytes out;
  // The bound drops an odd last digit: "abc" gives the single byte ab, and empty text gives no
  // bytes.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    unsigned value = 0;
    std::sscanf(text.c_str() + i, "%2x", &value);
    out.push_back(static_cast<uint8_t>(value));
  }
  return out;
}

inline std::string ToHex(const uint8_t* data, size_t len) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xf];
  }
  return out;
}

inline std::string ToHex(const Bytes& bytes) { return ToHex(bytes.data(), bytes.size()); }

inline Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace kelto::testing
