/*
 * Feeds incoming bytes to a slicer and keeps only the unfinished tail for the next call. With
 * nothing cached, frames are cut straight from the caller's buffer; otherwise input joins the
 * cache first.
 */
#include "engine/runtime/commons/stream_buffer.h"

#include <algorithm>

namespace kelto {
namespace commons {

int stream_buffer::slice_data(const char* block, size_t length) {
  size_t offset = 0;
  while (offset < length) {
    int result = slicer_(block + offset, length - offset);
    if (result < 0) return result;
    if (result == 0) break;
    // Clamped, so a slicer reporting more than it was given cannot push offset past the block.
    offset += std::min(static_cast<size_t>(result), length - offset);
  }
  return static_cast<int>(offset);
}

bool stream_buffer::receive(const char* data, size_t length) {
  while (true) {
    if (!data || length == 0 || !slicer_) return false;
    if (cache_.empty()) {
      int consumed = slice_data(data, length);
      if (consumed < 0) return false;
      size_t tail = length - static_cast<size_t>(consumed);
      if (tail == 0) return true;
      // A tail longer than the cache would be lost.
      if (tail > capacity_) return false;
      cache_.assign(data + consumed, data + length);
      return true;
    }
    size_t room = capacity_ > cache_.size() ? capacity_ - cache_.size() : 0;
    if (room == 0) return false;
    size_t taken = std::min(room, length);
    cache_.insert(cache_.end(), data, data + taken);
    int consumed = slice_data(cache_.data(), cache_.size());
    if (consumed < 0) return false;
    if (consumed == 0) {
      // A full cache that holds no frame cannot take the rest of the input.
      return taken == length;
    }
    // Room is freed, so the loop takes the rest. With capacity 8, 6 cached and 5 arriving, 2 are
    // taken; a 7-byte frame leaves 1, and the last 3 join it.
    cache_.erase(cache_.begin(), cache_.begin() + consumed);
    if (taken == length) return true;
    data += taken;
    length -= taken;
  }
}

}  // namespace commons
}  // namespace kelto
