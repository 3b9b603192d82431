#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace kelto {
namespace base {

// The published CityHash64, version 1.1.
uint64_t CityHash64(const char* data, size_t length);

// The published helpers.
uint64_t Hash128to64(const std::pair<uint64_t, uint64_t>& x);
uint64_t HashLen16(uint64_t u, uint64_t v);
uint64_t HashLen0to16(const char* data, size_t length);
std::pair<uint64_t, uint64_t> WeakHashLen32WithSeeds(const char* data, uint64_t a, uint64_t b);

}  // namespace base
}  // namespace kelto
