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
//   at most kKeptRoomMax bytes for its next rooms (a steady relay then reuses warm pages instead of mapping and
//   faulting in fresh ones for every read). Such a room takes the pages of the smallest of a few classes it fits
//   (20, 36 or 68 KiB with its head), so a kept room serves any later room of its class, whatever the sizes of the
//   reads; when all kKeptRooms are taken the one kept longest makes way, so rooms of one size (a closed burst's rings)
//   never shut out those of another. A thread's kept rooms go back when it ends. The system merges rooms mapped side
//   by side into one mapping, so at its limit of mappings it cannot unmap a room between two others (that splits the
//   mapping): such a room's content goes at once and its range when a later room has gone back.
// - Seen by the sanitizer: there a paged room is the sanitizer's own heap block, recorded as paged. Its leak check then
//   reports a paged room lost, and every block only that room points to; a freed one is poisoned and held back from
//   reuse by its quarantine, so a stale pointer into it is reported; an overrun meets its redzone. (Pages of their own
//   could only be roots of the leak check, which hides a lost room and all it holds, and an unmapped room's address
//   comes back with the next mapping, unpoisoned.) The head in front of every room stays poisoned while it lives. The
//   paging itself, keeping included, runs under the sanitizer behind SetSystemPagesForTesting.
constexpr size_t kPagedRoomMin = 16 * 1024;
constexpr size_t kKeptRooms = 16;
// With its 16-byte head, a room of the largest class fills 68 KiB: a 64 KiB read's block.
constexpr size_t kKeptRoomMax = 68 * 1024 - 16;

// A room of at least `size` bytes, aligned to 16, content not initialised; null when neither the system nor the heap
// has room. Any thread.
void* AllocateRoom(size_t size);
// Gives back a room AllocateRoom gave; nothing for null. Any thread.
void FreeRoom(void* room);
// Whether the room is pages of its own (under the sanitizer, the block that stands for them).
bool RoomIsPaged(const void* room);

// Test seam: while set, the pages of a room of `size` bytes are refused, as by the system, when it answers true for
// (kPages, size), and a heap room (a small one, or one taken in place of refused pages) fails too when it answers true
// for (kHeap, size). Any thread.
enum class RoomSource { kPages, kHeap };
using RoomRefusal = bool (*)(RoomSource source, size_t size);
void SetRoomRefusalForTesting(RoomRefusal refusal);

// Test seam of the sanitizer build: while set, paged rooms are pages of their own as in every other build (mapped,
// kept, unmapped), so their paging is tested there too; the sanitizer then sees them only as roots of its leak check.
// A room keeps the source it came from. Nothing in other builds. Any thread.
void SetSystemPagesForTesting(bool system);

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
