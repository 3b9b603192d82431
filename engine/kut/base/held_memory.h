#pragma once

#include <cstdint>

#include "engine/runtime/commons/mem_slice.h"

namespace kelto {
namespace kut {

// Received data kept for later is charged the memory it keeps alive, not only the bytes it covers: a slice holds
// its whole block, and a small frame cut from a large datagram would hold the datagram.

// What a held entry costs besides its block: a table slot or container node, the block's head and the allocator's
// share.
constexpr uint64_t kHeldEntryOverhead = 96;

// The slice as it may be held: one covering less than half of its block gets a block of its own.
memory::MemSlice HoldableSlice(const memory::MemSlice& slice);
// Memory a held slice keeps alive: its block and kHeldEntryOverhead; 0 for an empty slice.
uint64_t PinnedBytes(const memory::MemSlice& slice);
// The same summed over the slices of a span.
uint64_t PinnedBytes(const memory::MemSliceSpan& span);

// The same for every slice of a span, in place; returns the memory the span then keeps alive.
uint64_t MakeHoldable(memory::MemSliceSpan* span);

// Where held received memory is charged against a bound (the session's).
class HeldMemoryAccount {
 public:
  virtual ~HeldMemoryAccount() = default;
  // False when `bytes` more would pass the bound; nothing is taken then.
  virtual bool Hold(uint64_t bytes) = 0;
  // Gives back bytes taken with Hold.
  virtual void Release(uint64_t bytes) = 0;
};

}  // namespace kut
}  // namespace kelto
