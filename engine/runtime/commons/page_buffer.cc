#include "engine/runtime/commons/page_buffer.h"

#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define KELTO_ROOMS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELTO_ROOMS_SANITIZED 1
#endif
#endif
#ifndef KELTO_ROOMS_SANITIZED
#define KELTO_ROOMS_SANITIZED 0
#endif

namespace kelto {
namespace memory {

namespace {

// Where a room came from.
enum From : size_t {
  kFromHeap = 0,
  kFromPages = 1,  // pages of their own, PagedBytes(size) of them
  kFromSanitizer = 2,  // the sanitizer's own heap block, standing for pages
};

// The record in front of every room; its size keeps the room aligned to 16.
struct RoomHead {
  size_t size;  // the bytes asked for
  size_t from;
};
static_assert(sizeof(RoomHead) == 16, "a room stays aligned to 16");

// The classes of a room a thread may keep, as the bytes it fills with its head: a 16 KiB ring, a read of up to 32 KiB,
// one of up to 64 KiB.
constexpr size_t kRoomClasses[] = {20 * 1024, 36 * 1024, 68 * 1024};
static_assert(kKeptRoomMax + sizeof(RoomHead) == 68 * 1024, "the largest class holds the largest kept room");
static_assert(kPagedRoomMin + sizeof(RoomHead) <= 20 * 1024, "the smallest class holds the smallest paged room");

std::atomic<RoomRefusal> g_refusal{nullptr};
std::atomic<bool> g_system_pages{!KELTO_ROOMS_SANITIZED};

#if KELTO_ROOMS_SANITIZED
// System pages under the sanitizer (a test's): the leak check scans the heap and the roots it knows for pointers, and
// heap blocks that only such pages point to would look lost to it.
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
  size_t bytes = sizeof(RoomHead) + size;
  if (size <= kKeptRoomMax) {
    for (size_t top : kRoomClasses) {
      if (bytes <= top) {
        bytes = top;
        break;
      }
    }
  }
  return (bytes + page - 1) / page * page;
}

RoomHead* HeadOf(const void* room) {
  return reinterpret_cast<RoomHead*>(const_cast<char*>(static_cast<const char*>(room)) - sizeof(RoomHead));
}

// Ranges the system would not unmap yet, each holding this record in its first bytes.
struct StuckRange {
  StuckRange* next;
  size_t bytes;
};
std::mutex g_stuck_mutex;
StuckRange* g_stuck = nullptr;
std::atomic<bool> g_any_stuck{false};

// Unmaps the stuck ranges beside [lo, hi), which has just gone back, and those beside each that goes in turn: each now
// ends its mapping, so unmapping it only shrinks that. Under g_stuck_mutex.
void UnmapStuckBeside(const char* lo, const char* hi) {
  for (bool grew = true; grew;) {
    grew = false;
    for (StuckRange** link = &g_stuck; *link != nullptr; link = &(*link)->next) {
      StuckRange* range = *link;
      const char* begin = reinterpret_cast<const char*>(range);
      const size_t bytes = range->bytes;  // the record lives in the range's own first bytes
      StuckRange* next = range->next;
      if ((begin + bytes != lo && begin != hi) || munmap(range, bytes) != 0) continue;
      *link = next;
      lo = std::min(lo, begin);
      hi = std::max(hi, begin + bytes);
      grew = true;
      break;
    }
  }
}

// After [start, start + bytes) went back. The stuck ranges beside it go at once. Of the others (each would split its
// mapping) at most one can go: the mapping that going back may have freed. So they are tried only until one goes, and
// then the ranges beside that one; each later room that goes back lets one more go.
void UnmapStuck(const void* start, size_t bytes) {
  if (!g_any_stuck.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(g_stuck_mutex);
  const char* freed = static_cast<const char*>(start);
  UnmapStuckBeside(freed, freed + bytes);
  for (StuckRange** link = &g_stuck; *link != nullptr; link = &(*link)->next) {
    StuckRange* range = *link;
    const char* begin = reinterpret_cast<const char*>(range);
    const size_t range_bytes = range->bytes;
    StuckRange* next = range->next;
    if (munmap(range, range_bytes) == 0) {
      *link = next;
      UnmapStuckBeside(begin, begin + range_bytes);
      break;
    }
  }
  g_any_stuck.store(g_stuck != nullptr, std::memory_order_release);
}

void Unmap(RoomHead* head, size_t bytes) {
  ASAN_UNPOISON_MEMORY_REGION(head, bytes);
  ForgetPages(head, bytes);
  if (munmap(head, bytes) == 0) {
    // One mapping fewer, or one that shrank: a stuck range may go now.
    UnmapStuck(head, bytes);
    return;
  }
  // The system merges rooms mapped side by side into one mapping, so unmapping a room between two others splits it in
  // two; at the process's limit of mappings that fails. The pages' content goes at once, and the range is tried again
  // whenever a later room goes back.
  const bool at_limit = errno == ENOMEM;
  madvise(head, bytes, MADV_DONTNEED);
  if (!at_limit) return;
  std::lock_guard<std::mutex> lock(g_stuck_mutex);
  g_stuck = new (head) StuckRange{g_stuck, bytes};
  g_any_stuck.store(true, std::memory_order_release);
}

// Trivially destructible, so a room freed while the thread's other objects are destroyed still finds it.
struct KeptRooms {
  RoomHead* rooms[kKeptRooms];  // the one kept longest first
  size_t bytes[kKeptRooms];  // each one's PagedBytes: a kept room is poisoned whole, its head too
  size_t count;
  bool closed;  // the thread is ending: rooms go straight back to the system
};
thread_local KeptRooms t_kept;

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

// Takes kept room i out, the order of the others unchanged.
RoomHead* TakeKeptAt(size_t i) {
  RoomHead* head = t_kept.rooms[i];
  for (; i + 1 < t_kept.count; ++i) {
    t_kept.rooms[i] = t_kept.rooms[i + 1];
    t_kept.bytes[i] = t_kept.bytes[i + 1];
  }
  --t_kept.count;
  return head;
}

// A kept room of the class of `size`, the last kept first; null when none.
RoomHead* TakeKept(size_t size) {
  if (size > kKeptRoomMax) return nullptr;
  const size_t bytes = PagedBytes(size);
  for (size_t i = t_kept.count; i-- > 0;) {
    if (t_kept.bytes[i] != bytes) continue;
    RoomHead* head = TakeKeptAt(i);
    ASAN_UNPOISON_MEMORY_REGION(head, bytes);
    return head;
  }
  return nullptr;
}

bool Keep(RoomHead* head) {
  if (head->size > kKeptRoomMax || t_kept.closed) return false;
  (void)&t_kept_closer;  // constructs the closer, which gives the kept rooms back when the thread ends
  if (t_kept.count == kKeptRooms) {
    const size_t oldest_bytes = t_kept.bytes[0];
    Unmap(TakeKeptAt(0), oldest_bytes);
  }
  const size_t bytes = PagedBytes(head->size);
  ASAN_POISON_MEMORY_REGION(head, bytes);
  t_kept.rooms[t_kept.count] = head;
  t_kept.bytes[t_kept.count++] = bytes;
  return true;
}

RoomHead* MapPages(size_t size) {
  RoomHead* head = TakeKept(size);
  if (head != nullptr) return head;
  void* pages = mmap(nullptr, PagedBytes(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return nullptr;
  WatchPages(pages, PagedBytes(size));
  return static_cast<RoomHead*>(pages);
}

}  // namespace

void* AllocateRoom(size_t size) {
  if (size > SIZE_MAX / 2) return nullptr;
  RoomHead* head = nullptr;
  From from = kFromHeap;
  // A refusal set for testing stands for a process out of pages: it refuses a kept room too.
  if (size >= kPagedRoomMin && !Refused(RoomSource::kPages, size)) {
    if (g_system_pages.load(std::memory_order_relaxed)) {
      head = MapPages(size);
      from = kFromPages;
    } else {
      head = static_cast<RoomHead*>(std::malloc(sizeof(RoomHead) + size));
      from = kFromSanitizer;
    }
    if (head == nullptr) from = kFromHeap;
  }
  if (from == kFromHeap) {
    if (Refused(RoomSource::kHeap, size)) return nullptr;
    head = static_cast<RoomHead*>(std::malloc(sizeof(RoomHead) + size));
    if (head == nullptr) return nullptr;
  }
  head->size = size;
  head->from = from;
  ASAN_POISON_MEMORY_REGION(head, sizeof(RoomHead));
  char* room = reinterpret_cast<char*>(head + 1);
  // The pages past the bytes asked for are not the room's.
  if (from == kFromPages) ASAN_POISON_MEMORY_REGION(room + size, PagedBytes(size) - sizeof(RoomHead) - size);
  return room;
}

void FreeRoom(void* room) {
  if (room == nullptr) return;
  RoomHead* head = HeadOf(room);
  ASAN_UNPOISON_MEMORY_REGION(head, sizeof(RoomHead));
  if (head->from != kFromPages) {
    std::free(head);
  } else if (!Keep(head)) {
    Unmap(head, PagedBytes(head->size));
  }
}

bool RoomIsPaged(const void* room) {
  RoomHead* head = HeadOf(room);
  ASAN_UNPOISON_MEMORY_REGION(head, sizeof(RoomHead));
  const bool paged = head->from != kFromHeap;
  ASAN_POISON_MEMORY_REGION(head, sizeof(RoomHead));
  return paged;
}

void SetRoomRefusalForTesting(RoomRefusal refusal) { g_refusal.store(refusal, std::memory_order_release); }

void SetSystemPagesForTesting(bool system) {
  g_system_pages.store(system || !KELTO_ROOMS_SANITIZED, std::memory_order_relaxed);
}

PageBuffer::PageBuffer(size_t size) : data_(static_cast<char*>(AllocateRoom(size))) {
  size_ = data_ != nullptr ? size : 0;
}

}  // namespace memory
}  // namespace kelto
