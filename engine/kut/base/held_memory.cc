/*
 * Decides whether received data is kept in place or copied, and counts what keeping it costs.
 */
#include "engine/kut/base/held_memory.h"

namespace kelto {
namespace kut {

memory::MemSlice HoldableSlice(const memory::MemSlice& slice) {
  // For a 1000-byte block, 500 bytes stay where they are and 499 are copied.
  if (slice.block() == nullptr || uint64_t{slice.length()} * 2 >= slice.block()->capacity()) return slice;
  memory::MemBuf* copy = memory::MemBuf::Create(slice.data(), slice.length());
  // If no block can be had, the original slice is kept and still pins its whole block.
  return copy != nullptr ? memory::MemSlice(copy) : slice;
}

uint64_t PinnedBytes(const memory::MemSlice& slice) {
  return slice.empty() ? 0 : uint64_t{slice.block()->capacity()} + kHeldEntryOverhead;
}

uint64_t PinnedBytes(const memory::MemSliceSpan& span) {
  // Slices sharing a block are each charged for all of it.
  uint64_t pinned = 0;
  for (const memory::MemSlice& slice : span) pinned += PinnedBytes(slice);
  return pinned;
}

uint64_t MakeHoldable(memory::MemSliceSpan* span) {
  uint64_t pinned = 0;
  for (uint32_t i = 0; i < span->size(); ++i) {
    memory::MemSlice& slice = (*span)[i];
    slice = HoldableSlice(slice);
    pinned += PinnedBytes(slice);
  }
  return pinned;
}

}  // namespace kut
}  // namespace kelto
