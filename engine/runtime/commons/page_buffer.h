#pragma once

#include <cstddef>

namespace kelto {
namespace memory {

// Rooms: the engine's one way to memory that must go back to the system once freed.
//
// Why: a burst of connections holds large buffers for a while (a relay's buffers, relayed bytes waiting on the
// network, kut's rings of cached frames and of packets in flight). Freed into the heap, their room stays resident
// after the burst, scattered between blocks still in use (the allocator gives back only the top of an arena), and a
// trim of the heap holds an arena's lock while it walks it. So:
// - One threshold: a room of kPagedRoomMin bytes or more is pages of its own, mapped for it and unmapped when freed
//   (pages never written cost nothing resident). A smaller room is heap memory: a connection's many small rings and
//   packets cost no mapping. A room whose pages the system refuses (its count of mappings or its address space ran
//   out) is heap memory too, never a missing one.
// - One record: every room carries in front of it a head saying how large it is and where it came from, so nobody
//   else keeps track of it.
// - One free path: FreeRoom gives any room back the way it came. A thread keeps up to kKeptRooms freed paged rooms of
//   at most kKeptRoomMax bytes for its next rooms of the same number of pages (a steady relay then reuses warm pages
//   instead of mapping and faulting in fresh ones for every read); what a burst freed beyond those goes back at once,
//   and a thread's kept rooms go back when it ends.
// - Seen by the sanitizer: the sanitizer build runs the same pages. The head, the pages past the bytes asked for and
//   a kept room are poisoned, as an allocator's own sanitizer hooks poison its metadata and its free lists, so an
//   overrun, or a use of a freed room, is reported; a room unmapped is not there at all. (The leak check knows only
//   the heap: a paged room never freed goes unreported.)
constexpr size_t kPagedRoomMin = 16 * 1024;
constexpr size_t kKeptRooms = 16;
constexpr size_t kKeptRoomMax = 68 * 1024;

// A room of at least `size` bytes, aligned to 16, content not initialised; null when neither the system nor the heap
// has room. Any thread.
void* AllocateRoom(size_t size);
// Gives back a room AllocateRoom gave; nothing for null. Any thread.
void FreeRoom(void* room);
// Whether the room is pages of its own.
bool RoomIsPaged(const void* room);

// Test seam: while set, the pages of a room of `size` bytes are refused, as by the system, when it answers true for
// (kPages, size), and a heap room (a small one, or one taken in place of refused pages) fails too when it answers true
// for (kHeap, size). Any thread.
enum class RoomSource { kPages, kHeap };
using RoomRefusal = bool (*)(RoomSource source, size_t size);
void SetRoomRefusalForTesting(RoomRefusal refusal);

// A fixed buffer in a room of its own, content not initialised. When there is no room, data() is null and size() 0:
// its owner refuses what needed it.
class PageBuffer {
 public:
  explicit PageBuffer(size_t size);
  ~PageBuffer() { FreeRoom(data_); }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  char* data() const { return data_; }
  // The bytes asked for; 0 when there was no room.
  size_t size() const { return size_; }

 private:
  char* data_;
  size_t size_;
};

}  // namespace memory
}  // namespace kelto
