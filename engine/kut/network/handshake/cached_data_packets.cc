/*
 * Admits packets by the memory they pin and hands the whole batch over in one move.
 */
#include "engine/kut/network/handshake/cached_data_packets.h"

#include <utility>

#include "engine/kut/base/held_memory.h"

namespace kelto {
namespace kut {

bool CachedDataPackets::Keep(const memory::MemSlice& packet) {
  if (counted_bytes_ >= kMaxBytes) return false;
  memory::MemSlice kept = HoldableSlice(packet);
  counted_bytes_ += PinnedBytes(kept);
  packets_.push_back(std::move(kept));
  return true;
}

std::vector<memory::MemSlice> CachedDataPackets::Take() {
  std::vector<memory::MemSlice> out = std::move(packets_);
  // A moved-from vector has no guaranteed contents, so it is cleared before Keep fills it again.
  packets_.clear();
  counted_bytes_ = 0;
  return out;
}

}  // namespace kut
}  // namespace kelto
