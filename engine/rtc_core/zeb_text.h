#pragma once

#include <algorithm>
#include <cstring>
#include <string>

namespace kelto {
namespace zeb {

// Copies at most N - 1 characters of `text` into a boundary field and terminates it.
template <size_t N>
void CopyToField(char (&field)[N], const std::string& text) {
  size_t n = std::min(text.size(), N - 1);
  memcpy(field, text.data(), n);
  field[n] = '\0';
}

// A token as log lines show it: its first four characters, the rest masked.
inline std::string MaskToken(const std::string& token) {
  if (token.size() <= 4) return std::string(token.size(), '*');
  return token.substr(0, 4) + std::string(token.size() - 4, '*');
}

}  // namespace zeb
}  // namespace kelto
