#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/runtime/commons/mem_slice.h"

namespace kelto {
namespace kut {

// Blocks for outgoing datagrams, handed out again once every other holder has let go. The pool keeps one reference
// on each of its blocks, so a block whose count is back to that one is free. Used on one thread, like the slices.
class DatagramBufferPool {
 public:
  // At most `max_blocks` blocks are kept.
  explicit DatagramBufferPool(size_t max_blocks);
  ~DatagramBufferPool();
  DatagramBufferPool(const DatagramBufferPool&) = delete;
  DatagramBufferPool& operator=(const DatagramBufferPool&) = delete;

  // A slice over the first `size` bytes of a block nobody else holds. A free block too small for it is replaced by
  // one of this size (rounded up to a multiple of 256); when every kept block is held and no more may be kept, the
  // block is a fresh one outside the pool. The bytes are not initialised.
  memory::MemSlice Take(uint32_t size);

  size_t blocks() const { return blocks_.size(); }

 private:
  size_t max_blocks_;
  std::vector<memory::MemBuf*> blocks_;
  // Where the next search starts: blocks come back in about the order they went out, so the one after the last
  // handed out is the likeliest free.
  size_t next_ = 0;
};

}  // namespace kut
}  // namespace kelto
