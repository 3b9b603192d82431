#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelto::utils::crypto::internal {

// Standard alphabet, "=" padding, no line breaks. Empty on empty input and on failure.
std::string Base64Encode(const uint8_t* data, size_t len);
// Three bytes per four characters; padding characters give trailing zero bytes, which stay in the result.
std::vector<uint8_t> Base64Decode(const std::string& text);

}  // namespace kelto::utils::crypto::internal
