#include "engine/utils/log/random.h"

#include "engine/utils/tools/tools.h"

namespace kelto {
namespace commons {

std::mt19937_64& getRndGenerator() {
  static std::mt19937_64 generator = [] {
    std::random_device device("/dev/urandom");
    uint64_t high = device();
    uint64_t low = device();
    return std::mt19937_64(((high << 32) | low) + tick_ms());
  }();
  return generator;
}

uint64_t getUniformRandomNum(uint64_t lo, uint64_t hi) {
  std::uniform_int_distribution<uint64_t> distribution(lo, hi);
  return distribution(getRndGenerator());
}

}  // namespace commons
}  // namespace kelto
