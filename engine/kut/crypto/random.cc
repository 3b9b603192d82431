/*
 * Supplies random bytes from two sources behind one interface. SecureRandom fills buffers from the
 * engine's generator, while SimpleRandom unpacks a seeded MT19937 stream. The integer helpers go
 * through the virtual RandBytes, so they follow whichever source is in use.
 */
#include "engine/kut/crypto/random.h"

#include <cstring>

#include "engine/utils/crypto/rte_crypto.h"

namespace kelto {
namespace kut {
namespace {

// Draws from the engine's secure generator; a failed draw is retried so no caller ever sees unset bytes.
class SecureRandom : public Random {
 public:
  void RandBytes(void* data, size_t len) override {
    auto* out = static_cast<unsigned char*>(data);
    while (len > 0) {
      // Capping a draw at 1 MiB keeps the int cast in range; 2.5 MiB takes three draws.
      size_t chunk = len > (1u << 20) ? (1u << 20) : len;
      if (rte_sec_random(out, static_cast<int>(chunk)) != 1) continue;
      out += chunk;
      len -= chunk;
    }
  }
};

}  // namespace

uint32_t Random::RandUint32() {
  uint32_t v = 0;
  RandBytes(&v, sizeof(v));
  return v;
}

uint64_t Random::RandUint64() {
  uint64_t v = 0;
  RandBytes(&v, sizeof(v));
  return v;
}

Random* Random::Create() { return new SecureRandom(); }

void SimpleRandom::RandBytes(void* data, size_t len) {
  auto* out = static_cast<unsigned char*>(data);
  size_t words = len / 4;
  for (size_t i = 0; i < words; ++i) {
    uint32_t v = RandUint32Internal();
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<unsigned char>(v >> (8 * b));
  }
  size_t tail = len % 4;
  // The unused high bytes are discarded, so one 6-byte request and two 3-byte requests both use
  // two draws but yield different bytes.
  if (tail) {
    uint32_t v = RandUint32Internal();
    for (size_t b = 0; b < tail; ++b) out[words * 4 + b] = static_cast<unsigned char>(v >> (8 * b));
  }
}

}  // namespace kut
}  // namespace kelto
