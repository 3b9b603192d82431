#include "engine/runtime/commons/page_buffer.h"

#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace kelto {
namespace memory {

namespace {

// The record in front of every room; its size keeps the room aligned to 16.
struct RoomHead {
  size_t size;  // the bytes asked for
  size_t paged;  // 1: pages of their own, holding PagedBytes(size); 0: the heap
};
static_assert(sizeof(RoomHead) == 16, "a room stays aligned to 16");

std::atomic<RoomRefusal> g_refusal{nullptr};

#if defined(__SANITIZE_ADDRESS__) || (defined(__has_feature) && __has_feature(address_sanitizer))
// The leak check scans the heap and the roots it knows for pointers: heap blocks that only paged rooms point to (a
// large ring of frames) would look lost to it.
void WatchPages(const void* pages, size_t bytes) { __lsan_register_root_region(pages, bytes); }
void ForgetPages(const void* pages, size_t bytes) { __lsan_unregister_root_region(pages, bytes); }
#else
void WatchPages(const void*, size_t) {}
void ForgetPages(const void*, size_t) {}
#endif

bool Refused(RoomSource source, size_t size) {
  RoomRefusal refusal = g_refusal.load(std::memory_order_acquire);
  return refusal != nullptr && refusal(source, size);
}

size_t PagedBytes(size_t size) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (sizeof(RoomHead) + size + page - 1) / page * page;
}

RoomHead* HeadOf(const void* room) {
  return reinterpret_cast<RoomHead*>(const_cast<char*>(static_cast<const char*>(room)) - sizeof(RoomHead));
}

// Trivially destructible, so a room freed while the thread's other objects are destroyed still finds it.
struct KeptRooms {
  RoomHead* rooms[kKeptRooms];
  size_t bytes[kKeptRooms];  // each one's PagedBytes: a kept room is poisoned whole, its head too
  size_t count;
  bool closed;  // the thread is ending: rooms go straight back to the system
};
thread_local KeptRooms t_kept;

void Unmap(RoomHead* head, size_t bytes) {
  ASAN_UNPOISON_MEMORY_REGION(head, bytes);
  ForgetPages(head, bytes);
  // Unmapping a whole mapping splits none, so it fails only on a bad address; the pages' room goes at least.
  if (munmap(head, bytes) != 0) madvise(head, bytes, MADV_DONTNEED);
}

struct KeptRoomsCloser {
  ~KeptRoomsCloser() {
    t_kept.closed = true;
    while (t_kept.count > 0) {
      --t_kept.count;
      Unmap(t_kept.rooms[t_kept.count], t_kept.bytes[t_kept.count]);
    }
  }
};
thread_local KeptRoomsCloser t_kept_closer;

// A kept room of the same number of pages, the last kept first; null when none.
RoomHead* TakeKept(size_t size) {
  if (size > kKeptRoomMax) return nullptr;
  const size_t bytes = PagedBytes(size);
  for (size_t i = t_kept.count; i-- > 0;) {
    if (t_kept.bytes[i] != bytes) continue;
    RoomHead* head = t_kept.rooms[i];
    --t_kept.count;
    t_kept.rooms[i] = t_kept.rooms[t_kept.count];
    t_kept.bytes[i] = t_kept.bytes[t_kept.count];
    ASAN_UNPOISON_MEMORY_REGION(head, bytes);
    return head;
  }
  return nullptr;
}

bool Keep(RoomHead* head) {
  if (head->size > kKeptRoomMax || t_kept.closed || t_kept.count == kKeptRooms) return false;
  (void)&t_kept_closer;  // constructs the closer, which gives the kept rooms back when the thread ends
  const size_t bytes = PagedBytes(head->size);
  ASAN_POISON_MEMORY_REGION(head, bytes);
  t_kept.rooms[t_kept.count] = head;
  t_kept.bytes[t_kept.count++] = bytes;
  return true;
}

}  // namespace

void* AllocateRoom(size_t size) {
  if (size > SIZE_MAX / 2) return nullptr;
  RoomHead* head = nullptr;
  bool paged = false;
  if (size >= kPagedRoomMin) {
    // A refusal set for testing stands for a process out of pages: it refuses a kept room too.
    if (!Refused(RoomSource::kPages, size)) {
      head = TakeKept(size);
      if (head == nullptr) {
        void* pages = mmap(nullptr, PagedBytes(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        head = pages == MAP_FAILED ? nullptr : static_cast<RoomHead*>(pages);
        if (head != nullptr) WatchPages(head, PagedBytes(size));
      }
    }
    paged = head != nullptr;
  }
  if (!paged && Refused(RoomSource::kHeap, size)) return nullptr;
  if (head == nullptr) head = static_cast<RoomHead*>(std::malloc(sizeof(RoomHead) + size));
  if (head == nullptr) return nullptr;
  head->size = size;
  head->paged = paged ? 1 : 0;
  ASAN_POISON_MEMORY_REGION(head, sizeof(RoomHead));
  char* room = reinterpret_cast<char*>(head + 1);
  // The pages past the bytes asked for are not the room's.
  if (paged) ASAN_POISON_MEMORY_REGION(room + size, PagedBytes(size) - sizeof(RoomHead) - size);
  return room;
}

void FreeRoom(void* room) {
  if (room == nullptr) return;
  RoomHead* head = HeadOf(room);
  ASAN_UNPOISON_MEMORY_REGION(head, sizeof(RoomHead));
  if (!head->paged) {
    std::free(head);
  } else if (!Keep(head)) {
    Unmap(head, PagedBytes(head->size));
  }
}

bool RoomIsPaged(const void* room) {
  RoomHead* head = HeadOf(room);
  ASAN_UNPOISON_MEMORY_REGION(head, sizeof(RoomHead));
  const bool paged = head->paged != 0;
  ASAN_POISON_MEMORY_REGION(head, sizeof(RoomHead));
  return paged;
}

void SetRoomRefusalForTesting(RoomRefusal refusal) { g_refusal.store(refusal, std::memory_order_release); }

PageBuffer::PageBuffer(size_t size) : data_(static_cast<char*>(AllocateRoom(size))) {
  size_ = data_ != nullptr ? size : 0;
}

}  // namespace memory
}  // namespace kelto
