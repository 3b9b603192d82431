#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>

namespace kelto {
namespace kut {

// The transport's random source. The framework makes the process's one with Random::Create.
class Random {
 public:
  virtual ~Random() = default;
  virtual void RandBytes(void* data, size_t len) = 0;

  uint32_t RandUint32();
  uint64_t RandUint64();

  // A source backed by the operating system's secure generator; the caller owns it.
  static Random* Create();
};

// MT19937 from one 32-bit seed: deterministic, for tests and reproducible runs only. Bytes come as consecutive
// 32-bit little-endian draws; a tail of len % 4 bytes takes the low bytes of one more draw.
class SimpleRandom : public Random {
 public:
  explicit SimpleRandom(uint32_t seed) : generator_(seed) {}

  void RandBytes(void* data, size_t len) override;
  uint32_t RandUint32Internal() { return static_cast<uint32_t>(generator_()); }

 private:
  std::mt19937 generator_;
};

}  // namespace kut
}  // namespace kelto
