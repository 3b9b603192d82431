#pragma once

#include <cstddef>

namespace kelto {
namespace memory {

// Memory whose pages come straight from the system and go straight back to it when freed. Large blocks that a burst
// of connections holds for a while would otherwise be freed into the allocator's arenas, scattered between blocks
// still in use, where their pages stay resident until the whole heap is trimmed; and a trim holds each arena's lock
// while it walks it, stalling every thread that allocates meanwhile. Pages never written cost nothing resident.

// `size` rounded up to whole pages.
size_t WholePages(size_t size);
// WholePages(size) bytes of fresh zeroed pages; nullptr when the system has no room.
void* MapPages(size_t size);
// Gives back pages from MapPages(size).
void UnmapPages(void* pages, size_t size);

// A fixed buffer in pages of its own; throws std::bad_alloc when the system has no room.
class PageBuffer {
 public:
  explicit PageBuffer(size_t size);
  ~PageBuffer();
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  char* data() const { return data_; }
  // The bytes asked for, rounded up to whole pages.
  size_t size() const { return size_; }

 private:
  size_t size_;
  char* data_;
};

}  // namespace memory
}  // namespace kelto
