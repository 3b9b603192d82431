#pragma once

#include <cstdint>
#include <vector>

#include "engine/runtime/commons/mem_slice.h"

namespace kelto {
namespace kut {

// The data packets a half-open handshake keeps for the connection it may become. The bound counts what the packets
// keep alive, not their lengths: each packet is counted with its whole block and an entry's overhead, and a packet
// covering a small part of its block is copied out first, so that tiny packets cannot pin many times the bound.
class CachedDataPackets {
 public:
  static constexpr uint64_t kMaxBytes = 16384;

  // Keeps the packet while less than kMaxBytes are counted (the packet that crosses the bound is kept); false when
  // it is dropped.
  bool Keep(const memory::MemSlice& packet);
  // Hands the packets over in arrival order and starts empty again.
  std::vector<memory::MemSlice> Take();

  // What the kept packets pin, as counted against kMaxBytes.
  uint64_t counted_bytes() const { return counted_bytes_; }

 private:
  uint64_t counted_bytes_ = 0;
  std::vector<memory::MemSlice> packets_;
};

}  // namespace kut
}  // namespace kelto
