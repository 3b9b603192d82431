#pragma once

#include <cstdint>
#include <deque>

#include "engine/runtime/commons/mem_slice.h"

namespace kelto {
namespace zeb {

// Slices waiting to be read, with a low and a high watermark on their byte count.
class SliceWatermarkedBuffer {
 public:
  class Visitor {
   public:
    virtual ~Visitor() = default;
    virtual void OnBelowLowWatermark(SliceWatermarkedBuffer* buffer) = 0;
    virtual void OnAboveHighWatermark(SliceWatermarkedBuffer* buffer) = 0;
  };
  static constexpr uint32_t kLowWatermark = 2048;
  static constexpr uint32_t kHighWatermark = 2 * 1024 * 1024;

  explicit SliceWatermarkedBuffer(Visitor* visitor) : visitor_(visitor) {}

  // Refused when the count is already above the high watermark, unless forced.
  bool Append(const memory::MemSlice& slice, bool force);
  // Puts a slice back in front (always taken).
  void PushFront(const memory::MemSlice& slice);
  const memory::MemSlice& Front() const { return slices_.front(); }
  // Removes the front slice; at or below the low watermark the visitor hears of it.
  void DrainFront();
  bool empty() const { return slices_.empty(); }
  uint32_t buffered() const { return buffered_; }
  uint32_t high_watermark() const { return kHighWatermark; }

 private:
  Visitor* visitor_;
  uint32_t buffered_ = 0;
  std::deque<memory::MemSlice> slices_;
};

}  // namespace zeb
}  // namespace kelto
