/*
 * Keeps one generator for the whole process, seeded on first use, and draws uniform integers from
 * it.
 */
#include "engine/utils/log/random.h"

#include "engine/utils/tools/device.h"
#include "engine/utils/tools/tools.h"

namespace kelto {
namespace commons {

std::mt19937_64& getRndGenerator() {
  static std::mt19937_64 generator = [] {
    uint64_t seed = 0;
    random_bytes(&seed, sizeof(seed));
    return std::mt19937_64(seed + tick_ms());
  }();
  return generator;
}

uint64_t getUniformRandomNum(uint64_t lo, uint64_t hi) {
  // lo must not exceed hi, or the distribution's behaviour is undefined.
  std::uniform_int_distribution<uint64_t> distribution(lo, hi);
  return distribution(getRndGenerator());
}

}  // namespace commons
}  // namespace kelto
