#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelto {
namespace memory {

// A shared byte block: an 8-byte head (reference count, capacity) followed by the bytes, in a room of its own
// (page_buffer.h): a large block is pages that go back to the system when it is freed.
class MemBuf {
 public:
  // A new block of `size` bytes, content not initialised, reference count 0; null when neither the system nor the
  // heap has room, or `size` is above kMaxBlockSize.
  static MemBuf* Create(uint32_t size);
  // A new block holding a copy of the bytes.
  static MemBuf* Create(const void* data, uint32_t size);

  void AddRef() { ++ref_count_; }
  // Drops one reference and frees the block when the count it held was 1 or less.
  void Release();

  static constexpr uint32_t kMaxBlockSize = 0x7FFFFFFF;

  uint32_t ref_count() const { return ref_count_; }
  uint32_t capacity() const { return capacity_; }
  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(this + 1); }

 private:
  MemBuf() = default;

  uint32_t ref_count_ = 0;
  uint32_t capacity_ = 0;
};
static_assert(sizeof(MemBuf) == 8, "the block's head is 8 bytes");

// The most bytes one slice covers.
constexpr uint32_t kMaxSliceLength = 4 * 1024 * 1024;

// A counted view of bytes [begin, end) of a block.
class MemSlice {
 public:
  MemSlice() = default;
  // Takes a reference and covers the first min(capacity, max_len) bytes.
  explicit MemSlice(const MemBuf* block, uint32_t max_len = kMaxSliceLength);
  MemSlice(const MemSlice& other);
  MemSlice(MemSlice&& other) noexcept;
  MemSlice& operator=(const MemSlice& other);
  MemSlice& operator=(MemSlice&& other) noexcept;
  ~MemSlice();

  // Releases the old block and covers the whole new one.
  void Reset(MemBuf* block = nullptr);
  // Keeps the first n bytes of the slice, never beyond the block.
  void SetRelativeEndPointer(uint32_t n);

  MemBuf* block() const { return block_; }
  uint32_t begin() const { return begin_; }
  uint32_t end() const { return end_; }
  void set_begin(uint32_t begin) { begin_ = begin; }
  uint32_t length() const { return end_ - begin_; }
  bool empty() const { return length() == 0; }
  uint8_t* data() const { return block_ ? block_->data() + begin_ : nullptr; }

 private:
  MemBuf* block_ = nullptr;
  uint32_t begin_ = 0;
  uint32_t end_ = 0;
};

// An ordered ring of slices with a running byte total; four slices fit inline, more spill to a heap ring.
class MemSliceSpan {
 public:
  class const_iterator {
   public:
    const_iterator(const MemSliceSpan* span, uint32_t i) : span_(span), i_(i) {}
    const MemSlice& operator*() const { return (*span_)[i_]; }
    const MemSlice* operator->() const { return &(*span_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const const_iterator& o) const { return i_ != o.i_; }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const MemSliceSpan* span_;
    uint32_t i_;
  };

  MemSliceSpan() = default;
  // Copies the bytes into one new block held by one slice (no slice for length 0, nor when they cannot be held).
  MemSliceSpan(const void* data, size_t len);
  MemSliceSpan(const MemSliceSpan& other);
  MemSliceSpan(MemSliceSpan&& other) noexcept;
  MemSliceSpan& operator=(const MemSliceSpan& other);
  MemSliceSpan& operator=(MemSliceSpan&& other) noexcept;
  ~MemSliceSpan();

  uint32_t length() const { return total_length_; }
  uint32_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  uint32_t capacity() const { return capacity_; }
  uint8_t head() const { return head_; }

  MemSlice& operator[](uint32_t i) { return ring()[(head_ + i) % capacity_]; }
  const MemSlice& operator[](uint32_t i) const { return ring()[(head_ + i) % capacity_]; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, count_); }

  void EmplaceBack(const MemSlice& slice);
  void EmplaceBack(MemSlice&& slice);
  void EmplaceBack(MemBuf* block);
  void EmplaceFront(MemSlice& slice);
  void EmplaceFront(MemBuf*& block);
  void PopBack();
  // Removes the head slice and releases its reference.
  void PopHead();
  // The block of the last slice, or null.
  MemBuf* GetLastBlock() const;
  // Releases every slice.
  void Reset();
  // Empties the span and appends the slice when it is not empty.
  void Reset(MemSlice slice);
  void FreeSlices() { Reset(); }

  // Drops n bytes from the front.
  void AdjustBeginPointer(uint32_t n);
  // Makes n bytes in front of the head slice part of the span; null when the head block is shared or lacks room.
  uint8_t* ReserveMemFromHead(uint32_t n);
  // All bytes of all slices, in order.
  std::vector<uint8_t> ToRawBuffer() const;
  // A span with every byte in one slice; shares the slice when there is only one; empty when the bytes cannot be held.
  MemSliceSpan ToSingleBlock() const;
  // A span over fresh copies of every slice's bytes; empty when any of them cannot be held.
  MemSliceSpan CloneSpannedMem() const;

 private:
  static constexpr uint16_t kInlineSlices = 4;

  MemSlice* ring() { return capacity_ == kInlineSlices ? inline_ : heap_; }
  const MemSlice* ring() const { return capacity_ == kInlineSlices ? inline_ : heap_; }
  void GrowIfFull();
  void CopyFrom(const MemSliceSpan& other);
  void MoveFrom(MemSliceSpan& other);

  uint32_t total_length_ = 0;
  uint8_t head_ = 0;
  uint8_t count_ = 0;
  uint16_t capacity_ = kInlineSlices;
  MemSlice inline_[kInlineSlices];
  MemSlice* heap_ = nullptr;
};

}  // namespace memory
}  // namespace kelto
