/*
 * Writes bytes as hex text; the overloads for raw memory, vectors and strings end in the
 * pointer-pair version, which reserves the exact output size up front.
 */
#include "engine/utils/tools/hex.h"

namespace kelto {
namespace base {

std::string BinaryToHexString(const uint8_t* begin, const uint8_t* end) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(static_cast<size_t>(end - begin) * 2);
  for (const uint8_t* p = begin; p < end; ++p) {
    // For 0x3F the shift gives 3 and the mask gives 15, hence "3f".
    out += kDigits[*p >> 4];
    out += kDigits[*p & 0x0F];
  }
  return out;
}

std::string BinaryToHexString(const void* data, size_t length) {
  const uint8_t* begin = static_cast<const uint8_t*>(data);
  return BinaryToHexString(begin, begin + length);
}

std::string BinaryToHexString(const std::vector<uint8_t>& bytes) { return BinaryToHexString(bytes.data(), bytes.size()); }

std::string BinaryToHexString(const std::string& bytes) { return BinaryToHexString(bytes.data(), bytes.size()); }

}  // namespace base
}  // namespace kelto
