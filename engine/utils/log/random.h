#pragma once

#include <cstdint>
#include <random>

namespace kelto {
namespace commons {

// The process-wide 64-bit Mersenne twister, seeded once from the kernel's random source and the tick clock.
// Draws are not synchronised.
std::mt19937_64& getRndGenerator();
// A uniform integer in [lo, hi].
uint64_t getUniformRandomNum(uint64_t lo, uint64_t hi);

}  // namespace commons
}  // namespace kelto
