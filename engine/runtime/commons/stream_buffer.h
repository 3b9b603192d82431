#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace kelto {
namespace commons {

// Cuts a byte stream into whole frames. The slicer is handed the bytes at the front and returns
// the size of one complete frame it consumed, 0 while more bytes are needed, or a negative error.
// Bytes of an incomplete frame are cached up to the capacity. Not locked.
class stream_buffer {
 public:
  using slicer = std::function<int(const char* data, size_t length)>;

  stream_buffer(slicer slice, size_t capacity) : capacity_(capacity), slicer_(std::move(slice)) {}

  // False for empty input, no slicer, a slicer error, or bytes that do not fit in the cache.
  bool receive(const char* data, size_t length);
  size_t cached() const { return cache_.size(); }

 private:
  // Bytes consumed, or the slicer's negative result.
  int slice_data(const char* block, size_t length);

  size_t capacity_;
  slicer slicer_;
  std::vector<char> cache_;
};

}  // namespace commons
}  // namespace kelto
