#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelto {
namespace base {

// Two lower-case hex digits per byte, high nibble first.
std::string BinaryToHexString(const uint8_t* begin, const uint8_t* end);
std::string BinaryToHexString(const void* data, size_t length);
std::string BinaryToHexString(const std::vector<uint8_t>& bytes);
std::string BinaryToHexString(const std::string& bytes);

}  // namespace base
}  // namespace kelto
