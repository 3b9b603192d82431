#include "engine/kut/base/datagram_buffer_pool.h"

namespace kelto {
namespace kut {
namespace {
constexpr uint32_t kBlockGranularity = 256;
}  // namespace

DatagramBufferPool::DatagramBufferPool(size_t max_blocks) : max_blocks_(max_blocks) {}

DatagramBufferPool::~DatagramBufferPool() {
  // A block still out is freed by its last holder.
  for (memory::MemBuf* block : blocks_) block->Release();
}

memory::MemSlice DatagramBufferPool::Take(uint32_t size) {
  memory::MemBuf** too_small = nullptr;
  const size_t count = blocks_.size();
  for (size_t i = 0; i < count; ++i) {
    size_t at = next_ + i < count ? next_ + i : next_ + i - count;
    memory::MemBuf*& block = blocks_[at];
    if (block->ref_count() != 1) continue;
    if (block->capacity() >= size) {
      next_ = at + 1 < count ? at + 1 : 0;
      return memory::MemSlice(block, size);
    }
    too_small = &block;
  }
  if (too_small == nullptr && blocks_.size() >= max_blocks_) return memory::MemSlice(memory::MemBuf::Create(size));
  // Rounded up, so that datagrams a few bytes longer than the last (acks grow with the packets they name) find the
  // block big enough instead of replacing it.
  memory::MemBuf* block = memory::MemBuf::Create((size + kBlockGranularity - 1) / kBlockGranularity * kBlockGranularity);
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
