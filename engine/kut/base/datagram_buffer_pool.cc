#include "engine/kut/base/datagram_buffer_pool.h"

namespace kelto {
namespace kut {

DatagramBufferPool::DatagramBufferPool(size_t max_blocks) : max_blocks_(max_blocks) {}

DatagramBufferPool::~DatagramBufferPool() {
  // A block still out is freed by its last holder.
  for (memory::MemBuf* block : blocks_) block->Release();
}

memory::MemSlice DatagramBufferPool::Take(uint32_t size) {
  memory::MemBuf** too_small = nullptr;
  for (memory::MemBuf*& block : blocks_) {
    if (block->ref_count() != 1) continue;
    if (block->capacity() >= size) return memory::MemSlice(block, size);
    too_small = &block;
  }
  if (too_small == nullptr && blocks_.size() >= max_blocks_) return memory::MemSlice(memory::MemBuf::Create(size));
  memory::MemBuf* block = memory::MemBuf::Create(size);
  if (block == nullptr) return memory::MemSlice();
  block->AddRef();
  if (too_small != nullptr) {
    (*too_small)->Release();
    *too_small = block;
  } else {
    blocks_.push_back(block);
  }
  return memory::MemSlice(block, size);
}

}  // namespace kut
}  // namespace kelto
