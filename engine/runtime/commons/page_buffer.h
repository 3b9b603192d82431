#pragma once

#include <cstddef>

// The sanitizer build takes page-backed memory from the sanitizer's own allocator, so that an overrun, a use after
// free or a leak of it is reported as it is for any other memory.
#if defined(__SANITIZE_ADDRESS__)
#define KELTO_PAGES_FROM_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELTO_PAGES_FROM_SANITIZER_HEAP 1
#endif
#endif
#ifndef KELTO_PAGES_FROM_SANITIZER_HEAP
#define KELTO_PAGES_FROM_SANITIZER_HEAP 0
#endif

namespace kelto {
namespace memory {

// Memory whose pages come straight from the system and go straight back to it when freed. Large blocks that a burst
// of connections holds for a while would otherwise be freed into the allocator's arenas, scattered between blocks
// still in use, where their pages stay resident until the whole heap is trimmed; and a trim holds each arena's lock
// while it walks it, stalling every thread that allocates meanwhile. Pages never written cost nothing resident.
// Under the sanitizer build they are plain allocations of exactly the bytes asked for.
constexpr bool kPagesFromSanitizerHeap = KELTO_PAGES_FROM_SANITIZER_HEAP != 0;

// `size` rounded up to whole pages.
size_t WholePages(size_t size);
// The bytes AllocatePages(size) holds: WholePages(size), or exactly `size` (at least 1) under the sanitizer build.
size_t PagesRoom(size_t size);
// PagesRoom(size) fresh zeroed bytes from the system (from the sanitizer's allocator under the sanitizer build);
// nullptr when it has no room. Any thread.
void* AllocatePages(size_t size);
// Gives back what AllocatePages(size) gave.
void FreePages(void* pages, size_t size);

// Test seam: while set, AllocatePages(size) fails as the system's refusal would when it answers true for
// (kPages, size), and so does the heap room a block takes in place of refused pages when it answers true for
// (kHeap, bytes asked). Any thread.
enum class RoomSource { kPages, kHeap };
using RoomRefusal = bool (*)(RoomSource source, size_t size);
void SetRoomRefusalForTesting(RoomRefusal refusal);
// True when a refusal is set and refuses this; false in normal running.
bool RoomRefusedForTesting(RoomSource source, size_t size);

// A fixed buffer in pages of its own. When the system has no room, data() is null and size() 0: its owner refuses
// what needed it.
class PageBuffer {
 public:
  explicit PageBuffer(size_t size);
  ~PageBuffer();
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  char* data() const { return data_; }
  // PagesRoom of the bytes asked for; 0 when there was no room.
  size_t size() const { return size_; }

 private:
  char* data_;
  size_t size_;
};

}  // namespace memory
}  // namespace kelto
