/*
 * Stores bytes in reference-counted blocks, views them through slices, and strings the slices into
 * a ring that keeps a running byte total. A block starts with count 0; each slice on it adds one,
 * and the release of the last one frees it. Copying a span shares its blocks, while moving a span
 * hands the references over. The count is a plain integer, so threads that share a block need
 * their own locking. Code that changes a slice inside a span must change the span's total by the
 * same amount.
 */
#include "engine/runtime/commons/mem_slice.h"

#include <cstring>
#include <new>
#include <utility>

#include "engine/runtime/commons/page_buffer.h"

namespace kelto {
namespace memory {

// Head and bytes share one room, so data() is simply the address after the head.
MemBuf* MemBuf::Create(uint32_t size) {
  if (size > kMaxBlockSize) return nullptr;
  void* room = AllocateRoom(sizeof(MemBuf) + size);
  if (room == nullptr) return nullptr;
  MemBuf* block = new (room) MemBuf();
  block->capacity_ = size;
  return block;
}

MemBuf* MemBuf::Create(const void* data, uint32_t size) {
  MemBuf* block = Create(size);
  if (block != nullptr && size > 0 && data != nullptr) std::memcpy(block->data(), data, size);
  return block;
}

// A count of 0 also frees, so a block that never reached a slice can be dropped with one call.
// Placement new built the head, hence the explicit destructor call.
void MemBuf::Release() {
  if (ref_count_ <= 1) {
    this->~MemBuf();
    FreeRoom(this);
    return;
  }
  --ref_count_;
}

// A 5 MiB block under the default limit gives a view of its first 4 MiB.
MemSlice::MemSlice(const MemBuf* block, uint32_t max_len) : block_(const_cast<MemBuf*>(block)) {
  if (block_ == nullptr) return;
  block_->AddRef();
  end_ = block_->capacity() < max_len ? block_->capacity() : max_len;
}

MemSlice::MemSlice(const MemSlice& other) : block_(other.block_), begin_(other.begin_), end_(other.end_) {
  if (block_ != nullptr) block_->AddRef();
}

// The reference changes hands without touching the count; clearing the source stops its destructor
// from releasing it.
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
  // Add before release: if `block` is the one already held with count 1, releasing first would
  // free it.
  if (block != nullptr) block->AddRef();
  if (block_ != nullptr) block_->Release();
  block_ = block;
  begin_ = 0;
  end_ = block != nullptr ? block->capacity() : 0;
}

// Can lengthen the slice as well as shorten it. The 64-bit sum cannot wrap: with begin 10 and
// capacity 100, n = 20 ends at 30 and n = 200 ends at 100.
void MemSlice::SetRelativeEndPointer(uint32_t n) {
  if (block_ == nullptr) return;
  uint64_t end = static_cast<uint64_t>(begin_) + n;
  end_ = end > block_->capacity() ? block_->capacity() : static_cast<uint32_t>(end);
}

MemSliceSpan::MemSliceSpan(const void* data, size_t len) {
  if (len == 0) return;
  // A plain cast would turn 4 GiB + 1 into 1. The clamped value is above kMaxBlockSize, so Create
  // refuses it and the span stays empty.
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

// The target must hold no slices, which both callers ensure. Inline slices live inside the other
// object, so they are moved one at a time.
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

// Capacity goes 4, 8, 16 and so on up to 256, enough for the 255 slices an 8-bit count allows.
// Slices are moved in logical order, so the new ring starts at slot 0; they must be read before
// capacity_ changes, because it selects the ring and the wrap.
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
  // At 255 slices the call changes nothing.
  if (count_ == UINT8_MAX) return;
  GrowIfFull();
  // Read the length before the move, which empties the source. With head 3, count 2 and capacity 4
  // the slice lands in slot 1.
  total_length_ += slice.length();
  ring()[(head_ + count_) % capacity_] = std::move(slice);
  ++count_;
}

void MemSliceSpan::EmplaceBack(MemBuf* block) { EmplaceBack(MemSlice(block)); }

void MemSliceSpan::EmplaceFront(MemSlice& slice) {
  if (count_ == UINT8_MAX) return;
  GrowIfFull();
  // Adding capacity_ - 1 steps back without going below zero: head 0 in a ring of 4 becomes 3.
  // Growing comes first because it resets head_.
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
  // Gives the reference up now instead of when the slot is next overwritten; the length had to be
  // read first.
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

// A grown heap ring is kept for reuse until destruction or until another ring replaces it.
void MemSliceSpan::Reset() {
  while (count_ > 0) PopHead();
  head_ = 0;
  total_length_ = 0;
}

// Taken by value, so a slice copied from this same span keeps its block alive through the Reset.
void MemSliceSpan::Reset(MemSlice slice) {
  Reset();
  if (!slice.empty()) EmplaceBack(std::move(slice));
}

// With slices of 10 and 20 bytes, n = 15 pops the first, then moves the second's begin by 5, and
// the total goes from 30 to 15. An n beyond the total empties the span.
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
  // Another holder of the block might be using the bytes before begin, so a shared block is
  // refused. With begin 20, n = 8 moves it to 12 and returns that address for the caller to fill;
  // n = 21 gives null.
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
  // The result shares the block here, so writes through either span show in both.
  if (count_ == 1) return *this;
  std::vector<uint8_t> bytes = ToRawBuffer();
  return MemSliceSpan(bytes.data(), bytes.size());
}

MemSliceSpan MemSliceSpan::CloneSpannedMem() const {
  MemSliceSpan copy;
  for (const MemSlice& slice : *this) {
    MemBuf* block = MemBuf::Create(slice.data(), slice.length());
    // Gives up the copies made so far rather than return a span with a gap.
    if (block == nullptr) return MemSliceSpan();
    copy.EmplaceBack(MemSlice(block));
  }
  return copy;
}

}  // namespace memory
}  // namespace kelto
