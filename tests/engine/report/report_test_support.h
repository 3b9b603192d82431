#pragma once

#include <cstdio>
#include <string>

namespace kelto {
namespace testing {

// "08 B1 49" for the bytes 0x08 0xB1 0x49.
inline std::string Hex(const std::string& bytes) {
  std::string out;
  char digits[4];
  for (unsigned char c : bytes) {
    std::snprintf(digits, sizeof(digits), out.empty() ? "%02X" : " %02X", c);
    out += digits;
  }
  return out;
}

}  // namespace testing
}  // namespace kelto
