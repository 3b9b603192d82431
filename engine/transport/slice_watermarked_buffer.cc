/*
 * Keeps a byte count in step with a queue of slices, updating both before the visitor is told of a
 * watermark.
 */
#include "engine/transport/slice_watermarked_buffer.h"

namespace kelto {
namespace zeb {

bool SliceWatermarkedBuffer::Append(const memory::MemSlice& slice, bool force) {
  // Tested before adding and with a strict comparison: at exactly 2097152 bytes a slice still goes
  // in, at 2097153 an unforced one is refused.
  if (buffered_ > kHighWatermark && !force) return false;
  if (slice.empty()) return true;
  slices_.push_back(slice);
  buffered_ += slice.length();
  if (buffered_ >= kHighWatermark && visitor_ != nullptr) visitor_->OnAboveHighWatermark(this);
  return true;
}

void SliceWatermarkedBuffer::PushFront(const memory::MemSlice& slice) {
  if (slice.empty()) return;
  slices_.push_front(slice);
  buffered_ += slice.length();
}

void SliceWatermarkedBuffer::DrainFront() {
  if (slices_.empty()) return;
  buffered_ -= slices_.front().length();
  slices_.pop_front();
  if (buffered_ <= kLowWatermark && visitor_ != nullptr) visitor_->OnBelowLowWatermark(this);
}

}  // namespace zeb
}  // namespace kelto
