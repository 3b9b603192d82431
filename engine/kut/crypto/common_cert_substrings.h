#pragma once

#include <cstddef>

namespace kelto {
namespace kut {

// The fixed tail of every compressed chain's preset dictionary.
constexpr size_t kCommonCertSubstringsSize = 1484;
extern const unsigned char kCommonCertSubstrings[kCommonCertSubstringsSize];

}  // namespace kut
}  // namespace kelto
