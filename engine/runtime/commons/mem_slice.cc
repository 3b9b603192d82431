#include "engine/runtime/commons/mem_slice.h"

#include <sanitizer/asan_interface.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "engine/runtime/commons/page_buffer.h"

namespace kelto {
namespace memory {

namespace {

// Packet-sized blocks, just above the largest size the allocator's per-thread cache serves, are what a stream
// receives and frees by the thousand; freeing them takes the allocator's slow path. Each thread keeps some of them
// for its next blocks of that range, which all get the room of the largest.
constexpr uint32_t kPooledMin = 1025;
constexpr uint32_t kPooledMax = 2048;
constexpr size_t kPooledBlocks = 1024;

// Trivially destructible, so a block released while the thread's other objects are destroyed still finds it.
struct BlockCache {
  void** blocks;  // room for kPooledBlocks, made when the thread first keeps a block
  size_t count;
  void* paged[kPagedBlocksKept];  // each with the room of kPagedRoomMax
  size_t paged_count;
  bool closed;  // the thread is ending: blocks go straight back to the allocator or the system
};
thread_local BlockCache t_cache;

struct BlockCacheCloser {
  ~BlockCacheCloser() {
    t_cache.closed = true;
    while (t_cache.count > 0) {
      void* raw = t_cache.blocks[--t_cache.count];
      ASAN_UNPOISON_MEMORY_REGION(raw, sizeof(MemBuf) + kPooledMax);
      std::free(raw);
    }
    std::free(t_cache.blocks);
    t_cache.blocks = nullptr;
    while (t_cache.paged_count > 0) {
      void* raw = t_cache.paged[--t_cache.paged_count];
      ASAN_UNPOISON_MEMORY_REGION(raw, sizeof(MemBuf) + kPagedRoomMax);
      FreePages(raw, sizeof(MemBuf) + kPagedRoomMax);
    }
  }
};
thread_local BlockCacheCloser t_cache_closer;

bool Pooled(uint32_t size) { return size >= kPooledMin && size <= kPooledMax; }

// Blocks this large carry a relayed upload's bytes (up to a whole client read) and pile up by the hundred megabytes
// while a burst of uploads waits on the network. In pages of their own they go back to the system as they are freed;
// in the heap they would stay resident after the burst. Up to a client read's size they all get the same room, so a
// thread keeps a few for its next ones: a steady upload then reuses warm pages instead of mapping and faulting in
// fresh ones for every read, and what a burst freed beyond those few still goes back.
bool Paged(uint32_t size) { return size >= kPagedBlockMin; }

// Kept room would hide a stale slice's reads from the sanitizer: under its build every block is its own allocation.
constexpr bool kKeepPagedRoom = !kPagesFromSanitizerHeap;

// The bytes a paged block of `size` takes: the room of the largest kept one, so that any of them can be kept.
size_t PagedRoom(uint32_t size) {
  return sizeof(MemBuf) + (kKeepPagedRoom && size <= kPagedRoomMax ? kPagedRoomMax : size);
}

// A kept room of the thread's when one fits, else fresh pages; null when the system has none. A refusal set for
// testing stands for a process out of pages: it refuses the kept room too, and is asked once for the block.
void* TakeKeptOrFreshRoom(uint32_t size) {
  if (kKeepPagedRoom && size <= kPagedRoomMax && t_cache.paged_count > 0) {
    if (RoomRefusedForTesting(RoomSource::kPages, PagedRoom(size))) return nullptr;
    void* raw = t_cache.paged[--t_cache.paged_count];
    ASAN_UNPOISON_MEMORY_REGION(raw, PagedRoom(size));
    return raw;
  }
  return AllocatePages(PagedRoom(size));
}

// Keeps the room for the thread's next block while it keeps fewer than kPagedBlocksKept, else gives it back.
void KeepOrFreeRoom(void* raw, uint32_t size) {
  if (kKeepPagedRoom && size <= kPagedRoomMax && !t_cache.closed && t_cache.paged_count < kPagedBlocksKept) {
    (void)&t_cache_closer;  // constructs the closer, which gives the kept pages back when the thread ends
    ASAN_POISON_MEMORY_REGION(raw, PagedRoom(size));
    t_cache.paged[t_cache.paged_count++] = raw;
    return;
  }
  ASAN_UNPOISON_MEMORY_REGION(raw, PagedRoom(size));
  FreePages(raw, PagedRoom(size));
}

void* TakeCached() {
  if (t_cache.count == 0) return nullptr;
  void* raw = t_cache.blocks[--t_cache.count];
  ASAN_UNPOISON_MEMORY_REGION(raw, sizeof(MemBuf) + kPooledMax);
  return raw;
}

bool KeepCached(void* raw) {
  if (t_cache.closed || t_cache.count == kPooledBlocks) return false;
  if (t_cache.blocks == nullptr) {
    (void)&t_cache_closer;  // constructs the closer, which empties the cache when the thread ends
    t_cache.blocks = static_cast<void**>(std::malloc(kPooledBlocks * sizeof(void*)));
    if (t_cache.blocks == nullptr) return false;
  }
  // A cached block stays poisoned, so a slice that outlived its block is still caught under the sanitizer.
  ASAN_POISON_MEMORY_REGION(raw, sizeof(MemBuf) + kPooledMax);
  t_cache.blocks[t_cache.count++] = raw;
  return true;
}

}  // namespace

MemBuf* MemBuf::Create(uint32_t size) {
  if (size > kMaxBlockSize) return nullptr;
  void* raw = nullptr;
  bool paged = false;
  if (Pooled(size)) raw = TakeCached();
  if (raw == nullptr && Paged(size)) {
    raw = TakeKeptOrFreshRoom(size);
    paged = raw != nullptr;
    if (!paged && RoomRefusedForTesting(RoomSource::kHeap, sizeof(MemBuf) + size)) return nullptr;
  }
  // Pages fail where the heap may not (the process's count of mappings, an address-space limit): a block that cannot
  // have pages of its own is a heap block, never a missing one.
  if (raw == nullptr) raw = std::malloc(sizeof(MemBuf) + (Pooled(size) ? kPooledMax : size));
  if (raw == nullptr) return nullptr;
  MemBuf* block = new (raw) MemBuf();
  block->capacity_ = size;
  block->paged_ = paged ? 1 : 0;
  // The room past the asked size is not the block's: the sanitizer still catches a write beyond it.
  if (Pooled(size)) ASAN_POISON_MEMORY_REGION(block->data() + size, kPooledMax - size);
  const size_t room = paged ? PagedRoom(size) - sizeof(MemBuf) : size;
  if (room > size) ASAN_POISON_MEMORY_REGION(block->data() + size, room - size);
  return block;
}

MemBuf* MemBuf::Create(const void* data, uint32_t size) {
  MemBuf* block = Create(size);
  if (block != nullptr && size > 0 && data != nullptr) std::memcpy(block->data(), data, size);
  return block;
}

void MemBuf::Release() {
  if (ref_count_ <= 1) {
    const uint32_t capacity = capacity_;
    const bool paged = paged_ != 0;
    bool pooled = Pooled(capacity);
    if (pooled) ASAN_UNPOISON_MEMORY_REGION(data() + capacity, kPooledMax - capacity);
    this->~MemBuf();
    if (paged) {
      KeepOrFreeRoom(this, capacity);
    } else if (!pooled || !KeepCached(this)) {
      std::free(this);
    }
    return;
  }
  --ref_count_;
}

MemSlice::MemSlice(const MemBuf* block, uint32_t max_len) : block_(const_cast<MemBuf*>(block)) {
  if (block_ == nullptr) return;
  block_->AddRef();
  end_ = block_->capacity() < max_len ? block_->capacity() : max_len;
}

MemSlice::MemSlice(const MemSlice& other) : block_(other.block_), begin_(other.begin_), end_(other.end_) {
  if (block_ != nullptr) block_->AddRef();
}

MemSlice::MemSlice(MemSlice&& other) noexcept : block_(other.block_), begin_(other.begin_), end_(other.end_) {
  other.block_ = nullptr;
  other.begin_ = other.end_ = 0;
}

MemSlice& MemSlice::operator=(const MemSlice& other) {
  if (this != &other) {
    if (other.block_ != nullptr) other.block_->AddRef();
    if (block_ != nullptr) block_->Release();
    block_ = other.block_;
    begin_ = other.begin_;
    end_ = other.end_;
  }
  return *this;
}

MemSlice& MemSlice::operator=(MemSlice&& other) noexcept {
  if (this != &other) {
    if (block_ != nullptr) block_->Release();
    block_ = other.block_;
    begin_ = other.begin_;
    end_ = other.end_;
    other.block_ = nullptr;
    other.begin_ = other.end_ = 0;
  }
  return *this;
}

MemSlice::~MemSlice() {
  if (block_ != nullptr) block_->Release();
}

void MemSlice::Reset(MemBuf* block) {
  if (block != nullptr) block->AddRef();
  if (block_ != nullptr) block_->Release();
  block_ = block;
  begin_ = 0;
  end_ = block != nullptr ? block->capacity() : 0;
}

void MemSlice::SetRelativeEndPointer(uint32_t n) {
  if (block_ == nullptr) return;
  uint64_t end = static_cast<uint64_t>(begin_) + n;
  end_ = end > block_->capacity() ? block_->capacity() : static_cast<uint32_t>(end);
}

MemSliceSpan::MemSliceSpan(const void* data, size_t len) {
  if (len == 0) return;
  uint32_t size = len > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(len);
  MemBuf* block = MemBuf::Create(data, size);
  if (block != nullptr) EmplaceBack(MemSlice(block));
}

MemSliceSpan::MemSliceSpan(const MemSliceSpan& other) { CopyFrom(other); }

MemSliceSpan::MemSliceSpan(MemSliceSpan&& other) noexcept { MoveFrom(other); }

MemSliceSpan& MemSliceSpan::operator=(const MemSliceSpan& other) {
  if (this != &other) {
    Reset();
    CopyFrom(other);
  }
  return *this;
}

MemSliceSpan& MemSliceSpan::operator=(MemSliceSpan&& other) noexcept {
  if (this != &other) {
    Reset();
    MoveFrom(other);
  }
  return *this;
}

MemSliceSpan::~MemSliceSpan() {
  Reset();
  delete[] heap_;
}

void MemSliceSpan::CopyFrom(const MemSliceSpan& other) {
  for (const MemSlice& slice : other) EmplaceBack(slice);
}

void MemSliceSpan::MoveFrom(MemSliceSpan& other) {
  if (other.capacity_ != kInlineSlices) {
    // Take the heap ring over whole.
    delete[] heap_;
    heap_ = other.heap_;
    capacity_ = other.capacity_;
    head_ = other.head_;
    count_ = other.count_;
    total_length_ = other.total_length_;
    other.heap_ = nullptr;
    other.capacity_ = kInlineSlices;
    other.head_ = other.count_ = 0;
    other.total_length_ = 0;
    return;
  }
  for (uint32_t i = 0; i < other.count_; ++i) EmplaceBack(std::move(other[i]));
  other.head_ = other.count_ = 0;
  other.total_length_ = 0;
}

void MemSliceSpan::GrowIfFull() {
  if (count_ < capacity_) return;
  uint16_t capacity = static_cast<uint16_t>(capacity_ * 2);
  MemSlice* ring = new MemSlice[capacity];
  for (uint32_t i = 0; i < count_; ++i) ring[i] = std::move((*this)[i]);
  delete[] heap_;
  heap_ = ring;
  capacity_ = capacity;
  head_ = 0;
}

void MemSliceSpan::EmplaceBack(const MemSlice& slice) { EmplaceBack(MemSlice(slice)); }

void MemSliceSpan::EmplaceBack(MemSlice&& slice) {
  if (count_ == UINT8_MAX) return;
  GrowIfFull();
  total_length_ += slice.length();
  ring()[(head_ + count_) % capacity_] = std::move(slice);
  ++count_;
}

void MemSliceSpan::EmplaceBack(MemBuf* block) { EmplaceBack(MemSlice(block)); }

void MemSliceSpan::EmplaceFront(MemSlice& slice) {
  if (count_ == UINT8_MAX) return;
  GrowIfFull();
  head_ = static_cast<uint8_t>((head_ + capacity_ - 1) % capacity_);
  ring()[head_] = slice;
  total_length_ += slice.length();
  ++count_;
}

void MemSliceSpan::EmplaceFront(MemBuf*& block) {
  MemSlice slice(block);
  EmplaceFront(slice);
}

void MemSliceSpan::PopBack() {
  if (count_ == 0) return;
  MemSlice& last = (*this)[count_ - 1u];
  total_length_ -= last.length();
  last.Reset();
  --count_;
}

void MemSliceSpan::PopHead() {
  if (count_ == 0) return;
  MemSlice& first = ring()[head_];
  total_length_ -= first.length();
  first.Reset();
  --count_;
  head_ = static_cast<uint8_t>((head_ + 1) % capacity_);
}

MemBuf* MemSliceSpan::GetLastBlock() const { return count_ == 0 ? nullptr : (*this)[count_ - 1u].block(); }

void MemSliceSpan::Reset() {
  while (count_ > 0) PopHead();
  head_ = 0;
  total_length_ = 0;
}

void MemSliceSpan::Reset(MemSlice slice) {
  Reset();
  if (!slice.empty()) EmplaceBack(std::move(slice));
}

void MemSliceSpan::AdjustBeginPointer(uint32_t n) {
  while (n > 0 && count_ > 0) {
    MemSlice& first = ring()[head_];
    if (first.length() <= n) {
      n -= first.length();
      PopHead();
      continue;
    }
    first.set_begin(first.begin() + n);
    total_length_ -= n;
    return;
  }
}

uint8_t* MemSliceSpan::ReserveMemFromHead(uint32_t n) {
  if (count_ == 0 || total_length_ == 0) return nullptr;
  MemSlice& first = ring()[head_];
  if (first.block() == nullptr || first.block()->ref_count() > 1 || n > first.begin()) return nullptr;
  first.set_begin(first.begin() - n);
  total_length_ += n;
  return first.data();
}

std::vector<uint8_t> MemSliceSpan::ToRawBuffer() const {
  std::vector<uint8_t> out;
  if (count_ == 0) return out;
  out.reserve(total_length_);
  for (const MemSlice& slice : *this) out.insert(out.end(), slice.data(), slice.data() + slice.length());
  return out;
}

MemSliceSpan MemSliceSpan::ToSingleBlock() const {
  if (count_ == 1) return *this;
  std::vector<uint8_t> bytes = ToRawBuffer();
  return MemSliceSpan(bytes.data(), bytes.size());
}

MemSliceSpan MemSliceSpan::CloneSpannedMem() const {
  MemSliceSpan copy;
  for (const MemSlice& slice : *this) {
    MemBuf* block = MemBuf::Create(slice.data(), slice.length());
    if (block == nullptr) return MemSliceSpan();
    copy.EmplaceBack(MemSlice(block));
  }
  return copy;
}

}  // namespace memory
}  // namespace kelto
