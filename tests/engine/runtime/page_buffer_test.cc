#include "engine/runtime/commons/page_buffer.h"

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/commons/mem_slice.h"
#include "tests/engine/runtime/room_refusal.h"

namespace kelto {
namespace memory {
namespace {

const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// Paged rooms are pages of their own while it lives, in the sanitizer build too.
class ScopedSystemPages {
 public:
  ScopedSystemPages() { SetSystemPagesForTesting(true); }
  ~ScopedSystemPages() { SetSystemPagesForTesting(false); }
  ScopedSystemPages(const ScopedSystemPages&) = delete;
  ScopedSystemPages& operator=(const ScopedSystemPages&) = delete;
};

// How the pages of [at, at + size) stand: 0 all mapped, ENOMEM some no longer mapped.
int PagesState(const void* at, size_t size) {
  const uintptr_t first = reinterpret_cast<uintptr_t>(at) / kPage * kPage;
  const uintptr_t end = reinterpret_cast<uintptr_t>(at) + size;
  std::vector<unsigned char> resident((end - first + kPage - 1) / kPage);
  return mincore(reinterpret_cast<void*>(first), end - first, resident.data()) == 0 ? 0 : errno;
}

// One threshold: from kPagedRoomMin bytes a room is pages of its own, mapped while it lives and gone once freed (past
// what a thread keeps: these are larger); below it a room is heap memory. In every build, the sanitizer's too.
TEST(RoomTest, RoomsFromTheThresholdArePagesOfTheirOwnThatGoBackWhenFreed) {
  ScopedSystemPages pages;
  struct Case {
    size_t size;
    bool paged;
  };
  const Case cases[] = {{0, false},
                        {1, false},
                        {kPagedRoomMin - 1, false},
                        {kPagedRoomMin, true},
                        {kKeptRoomMax + 1, true},
                        {4u * 1024 * 1024, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::thread([&] {
      // A thread's full keeping, of rooms of the same size, changes nothing of what a room is.
      std::vector<void*> kept;
      for (size_t i = 0; i < kKeptRooms; ++i) kept.push_back(AllocateRoom(c.size));
      for (void* room : kept) FreeRoom(room);
      void* room = AllocateRoom(c.size);
      ASSERT_NE(nullptr, room);
      EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(room) % 16);
      EXPECT_EQ(c.paged, RoomIsPaged(room));
      std::memset(room, 'r', c.size);
      if (c.paged) {
        EXPECT_EQ(0, PagesState(room, c.size));
      }
      FreeRoom(room);
      if (c.paged && c.size > kKeptRoomMax) {
        EXPECT_EQ(ENOMEM, PagesState(room, c.size));
      }
    }).join();
  }
  FreeRoom(nullptr);
}

// Pages refused as the system refuses them when the process's mappings or address space run out: a block takes heap
// room instead and holds every byte; only when the heap fails too is there no block, and then nothing built from it
// claims bytes it does not hold. A buffer whose pages are refused holds nothing. Each case runs on a thread of its own,
// which keeps no room from an earlier one.
TEST(MemBufTest, ABlockWhosePagesAreRefusedComesFromTheHeapWholeOrIsNullWhenTheHeapFailsToo) {
  struct Case {
    uint32_t size;
    bool asks_pages;
  };
  const uint32_t kMin = static_cast<uint32_t>(kPagedRoomMin - sizeof(MemBuf));
  const Case cases[] = {{2048, false}, {kMin - 1, false}, {kMin, true}, {65536, true}, {kMaxSliceLength, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::thread([&] {
      std::vector<uint8_t> bytes(c.size);
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
      {
        testsupport::ScopedRoomRefusal refusal({});
        MemBuf* block = MemBuf::Create(bytes.data(), c.size);
        ASSERT_NE(nullptr, block);
        EXPECT_FALSE(RoomIsPaged(block));
        MemSlice slice(block);
        EXPECT_EQ(c.size, slice.length());
        EXPECT_EQ(bytes, std::vector<uint8_t>(slice.data(), slice.data() + slice.length()));
        EXPECT_EQ(c.asks_pages ? 1u : 0u, refusal.refused());
      }
      MemSliceSpan two(bytes.data(), 10);
      two.EmplaceBack(MemSlice(MemBuf::Create(bytes.data(), c.size)));
      testsupport::ScopedRoomRefusal refusal({true});
      MemBuf* block = MemBuf::Create(bytes.data(), c.size);
      if (c.asks_pages) {
        EXPECT_EQ(nullptr, block);
        EXPECT_EQ(2u, refusal.refused());
        EXPECT_EQ(0u, MemSliceSpan(bytes.data(), bytes.size()).size());
        EXPECT_EQ(0u, two.CloneSpannedMem().size());
      } else {
        ASSERT_NE(nullptr, block);
        block->Release();
        EXPECT_EQ(10u + c.size, two.CloneSpannedMem().length());
      }
      PageBuffer buffer(c.size + sizeof(MemBuf));
      EXPECT_EQ(c.asks_pages, buffer.data() == nullptr);
      EXPECT_EQ(c.asks_pages ? 0u : c.size + sizeof(MemBuf), buffer.size());
    }).join();
  }
}

// A large block is pages of its own: its last release unmaps them, but for the last kKeptRooms of up to kKeptRoomMax
// bytes that a thread frees, which it keeps for its next ones of their class until it ends. Each case runs on a
// thread of its own, whose keeping starts empty. In every build, the sanitizer's too.
TEST(MemBufTest, LargeBlocksGiveTheirPagesBackOnTheLastReleaseButForAThreadsFewKept) {
  ScopedSystemPages pages;
  // A block held by two slices stays mapped until the last of them lets go.
  std::thread([] {
    constexpr uint32_t kSize = 4u * 1024 * 1024;
    std::vector<char> bytes(kSize, 'u');
    MemBuf* block = MemBuf::Create(bytes.data(), kSize);
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(kSize, block->capacity());
    const void* data = block->data();
    {
      MemSlice first(block);
      MemSlice second = first;
      EXPECT_EQ(bytes, std::vector<char>(first.block()->data(), first.block()->data() + kSize));
      first.Reset();
      EXPECT_EQ(0, PagesState(data, kSize));
    }
    EXPECT_EQ(ENOMEM, PagesState(data, kSize));
  }).join();

  // A burst of three times the kept number: only the kept stay mapped, and the thread's next blocks reuse them.
  for (uint32_t size : {static_cast<uint32_t>(kPagedRoomMin), 65536u}) {
    SCOPED_TRACE(size);
    std::vector<const void*> kept;
    std::thread([&] {
      std::vector<MemBuf*> burst;
      for (size_t i = 0; i < 3 * kKeptRooms; ++i) burst.push_back(MemBuf::Create(size));
      std::vector<const void*> places;
      for (MemBuf* block : burst) places.push_back(block);
      for (MemBuf* block : burst) block->Release();
      std::vector<const void*> gone;
      for (const void* place : places) (PagesState(place, size) == 0 ? kept : gone).push_back(place);
      EXPECT_EQ(kKeptRooms, kept.size());
      EXPECT_EQ(2 * kKeptRooms, gone.size());
      std::vector<MemBuf*> next;
      for (size_t i = 0; i < kKeptRooms; ++i) {
        next.push_back(MemBuf::Create(size));
        EXPECT_NE(kept.end(), std::find(kept.begin(), kept.end(), next.back()));
      }
      for (MemBuf* block : next) block->Release();
    }).join();
    // The thread's end gave the kept pages back.
    for (const void* place : kept) EXPECT_EQ(ENOMEM, PagesState(place, size));
  }
}

// A thread keeps a room by its class (20, 36 or 68 KiB with its head): the room serves the thread's next room of any
// size of that class, and none of another. Each case runs on a thread of its own, whose keeping starts empty.
TEST(RoomTest, AKeptRoomServesTheThreadsNextRoomOfItsClassWhateverItsSize) {
  ScopedSystemPages pages;
  struct Case {
    size_t freed;
    size_t next;
    bool reused;
  };
  const size_t kBlock64 = sizeof(MemBuf) + 65536;
  const Case cases[] = {{kPagedRoomMin, 20 * 1024 - 16, true},  {20 * 1024 - 16, kPagedRoomMin, true},
                        {20 * 1024 - 16, 20 * 1024 - 15, false}, {20 * 1024 - 15, 36 * 1024 - 16, true},
                        {36 * 1024 - 16, 20 * 1024 - 15, true},  {36 * 1024 - 16, 36 * 1024 - 15, false},
                        {36 * 1024 - 15, kKeptRoomMax, true},    {kBlock64, sizeof(MemBuf) + 40000, true},
                        {kBlock64, kPagedRoomMin, false},        {kKeptRoomMax, kKeptRoomMax + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.freed) + " then " + std::to_string(c.next));
    std::thread([&] {
      void* freed = AllocateRoom(c.freed);
      ASSERT_NE(nullptr, freed);
      std::memset(freed, 'f', c.freed);
      FreeRoom(freed);
      void* next = AllocateRoom(c.next);
      ASSERT_NE(nullptr, next);
      EXPECT_EQ(c.reused, next == freed);
      std::memset(next, 'n', c.next);
      FreeRoom(next);
    }).join();
  }
}

// When all kKeptRooms are taken, the room kept longest makes way: kut's 16 KiB rings freed as a burst's connections
// end shut no relay block out, so the relay's next blocks, of any read's size, reuse the block's warm pages instead of
// mapping and faulting in fresh ones each.
TEST(MemBufTest, ABlockFreedBesideAThreadsFullKeepingOfRingsIsKeptInPlaceOfTheOldestRing) {
  ScopedSystemPages pages;
  std::thread([] {
    constexpr size_t kRing = 16 * 1024;
    std::vector<void*> rings;
    for (size_t i = 0; i < kKeptRooms; ++i) rings.push_back(AllocateRoom(kRing));
    for (void* ring : rings) FreeRoom(ring);
    MemBuf* block = MemBuf::Create(65536);
    ASSERT_NE(nullptr, block);
    const void* place = block;
    block->Release();
    EXPECT_EQ(0, PagesState(place, 65536));
    EXPECT_EQ(ENOMEM, PagesState(rings[0], kRing));
    for (size_t i = 1; i < rings.size(); ++i) EXPECT_EQ(0, PagesState(rings[i], kRing)) << i;
    for (uint32_t size : {65536u, 40000u, 65000u}) {
      MemBuf* next = MemBuf::Create(size);
      EXPECT_EQ(place, next) << size;
      next->Release();
    }
    EXPECT_EQ(0, PagesState(rings[1], kRing));
  }).join();
}

#if defined(__SANITIZE_THREAD__)
#define KELTO_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELTO_TEST_THREAD_SANITIZER 1
#endif
#endif

// The process's limit of mappings, when a test can fill the process up to it; 0 when not. Never under the thread
// sanitizer: its own allocator maps and unmaps as the test goes, fails at the limit and ends the process.
size_t ReachableMappingLimit() {
#ifdef KELTO_TEST_THREAD_SANITIZER
  return 0;
#else
  size_t limit = 0;
  std::ifstream("/proc/sys/vm/max_map_count") >> limit;
  return limit <= 262144 ? limit : 0;
#endif
}

// Maps single pages into `fillers` until the system refuses one, at the process's limit of mappings; pages side by side
// of alternate rights never merge, so each is a mapping of its own. The count mapped: fillers->size() when the limit
// was not reached.
size_t FillMappings(std::vector<void*>* fillers) {
  size_t filled = 0;
  while (filled < fillers->size()) {
    void* page = mmap(nullptr, kPage, filled % 2 == 0 ? PROT_READ : PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) break;
    (*fillers)[filled++] = page;
  }
  return filled;
}

// The system merges rooms mapped side by side into one mapping, so unmapping one between two others splits it; at the
// process's limit of mappings that fails. Such a room's range goes back once later rooms have: here, at the real
// limit, in a child process of this one (which nothing else may map in meanwhile: no heap, no test macros).
TEST(RoomTest, ARoomTheSystemWouldNotUnmapAtTheLimitOfMappingsGoesBackWhenALaterRoomDoes) {
  const size_t limit = ReachableMappingLimit();
  if (limit == 0) GTEST_SKIP() << "no limit of mappings this test can reach";
  ScopedSystemPages pages;
  // What the child found, by exit code.
  enum Outcome { kGivenBack = 0, kNoNeighbours, kUnmappedAtOnce, kStillMapped, kNotAtTheLimit };
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    // Beyond what a thread keeps, so each goes back to the system when freed.
    constexpr size_t kSize = 128 * 1024;
    const size_t bytes = (16 + kSize + kPage - 1) / kPage * kPage;
    std::vector<char*> rooms;
    for (int i = 0; i < 8; ++i) rooms.push_back(static_cast<char*>(AllocateRoom(kSize)));
    std::vector<void*> fillers(limit + 16);
    // Three rooms mapped side by side, the middle one at `middle`.
    size_t middle = 0;
    for (size_t i = 1; i + 1 < rooms.size() && middle == 0; ++i) {
      const bool below = rooms[i - 1] - rooms[i] == static_cast<ptrdiff_t>(bytes) &&
                         rooms[i] - rooms[i + 1] == static_cast<ptrdiff_t>(bytes);
      const bool above = rooms[i] - rooms[i - 1] == static_cast<ptrdiff_t>(bytes) &&
                         rooms[i + 1] - rooms[i] == static_cast<ptrdiff_t>(bytes);
      if (below || above) middle = i;
    }
    if (middle == 0) _exit(kNoNeighbours);
    size_t filled = FillMappings(&fillers);
    if (filled == fillers.size()) _exit(kNotAtTheLimit);
    unsigned char resident[64];
    FreeRoom(rooms[middle]);
    if (mincore(rooms[middle] - 16, kPage, resident) != 0) _exit(kUnmappedAtOnce);
    for (size_t i = 0; i < 8; ++i) munmap(fillers[--filled], kPage);
    FreeRoom(rooms[middle - 1]);
    _exit(mincore(rooms[middle] - 16, kPage, resident) == 0 ? kStillMapped : kGivenBack);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(kGivenBack, WEXITSTATUS(status));
}

// Rooms beyond what a thread keeps, so each goes back to the system when freed, and the bytes each maps.
constexpr size_t kUnkeptRoom = 128 * 1024;
const ptrdiff_t kUnkeptRoomBytes = static_cast<ptrdiff_t>((16 + kUnkeptRoom + kPage - 1) / kPage * kPage);

// Sixteen such rooms in address order, and the index of the first of `count` of them side by side (rooms.size() when
// no such run). Before a child fills its mappings: it then takes no more heap.
size_t RoomsSideBySide(std::vector<char*>& rooms, size_t count) {
  for (int i = 0; i < 16; ++i) rooms.push_back(static_cast<char*>(AllocateRoom(kUnkeptRoom)));
  std::sort(rooms.begin(), rooms.end());
  for (size_t i = 0; i + count <= rooms.size(); ++i) {
    bool side_by_side = true;
    for (size_t j = i + 1; j < i + count; ++j) {
      side_by_side = side_by_side && rooms[j] - rooms[j - 1] == kUnkeptRoomBytes;
    }
    if (side_by_side) return i;
  }
  return rooms.size();
}

// At the limit, each room the system would not unmap goes back as soon as the system can unmap it, whatever the order
// the rooms got stuck in. Six rooms side by side, the lowest (0) made a mapping of its own (read-only), so that room 1
// begins the mapping of the others. Rooms inside that mapping are freed in a case's order (each would split it, so
// each stays), then room 1, which only shrinks it and goes at once. A stuck room next to it can go then, and one next
// to that once it has; one between rooms still mapped stays until a later room goes back with room to spare. In a
// child process, as above.
TEST(RoomTest, RoomsStuckAtTheLimitOfMappingsEachGoBackOnceTheSystemCanUnmapThem) {
  const size_t limit = ReachableMappingLimit();
  if (limit == 0) GTEST_SKIP() << "no limit of mappings this test can reach";
  ScopedSystemPages pages;
  struct Case {
    const char* name;
    std::vector<int> stuck;  // rooms freed at the limit, in order
    // Of those, the ones still mapped once room 1 went, then once room 5 went with room to spare.
    std::string mapped;
  };
  const Case cases[] = {
      {"an older one beside the end behind a newer one inside", {2, 4}, "4 then none"},
      {"a newer one beside the end before an older one inside", {4, 2}, "4 then none"},
      {"a newer one beside an older one beside the end", {2, 3}, "none then none"},
      {"an older one beside a newer one beside the end", {3, 2}, "none then none"},
  };
  // Exit codes of a child that could not reach what it tests; below them, the rooms still mapped as bits.
  enum Failure { kNoNeighbours = 100, kNotAtTheLimit, kUnmappedAtOnce, kEndNotUnmapped, kNotProtected };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
      std::vector<char*> rooms;
      const size_t first = RoomsSideBySide(rooms, 6);
      if (first == rooms.size()) _exit(kNoNeighbours);
      char* const* run = &rooms[first];
      if (mprotect(run[0] - 16, static_cast<size_t>(kUnkeptRoomBytes), PROT_READ) != 0) _exit(kNotProtected);
      std::vector<void*> fillers(limit + 16);
      size_t filled = FillMappings(&fillers);
      if (filled == fillers.size()) _exit(kNotAtTheLimit);
      unsigned char resident[64];
      auto mapped = [&](int room) { return mincore(run[room] - 16, kPage, resident) == 0; };
      auto still_mapped = [&] {
        int bits = 0;
        for (int room : c.stuck) bits |= mapped(room) ? 1 << (room - 2) : 0;
        return bits;
      };
      for (int room : c.stuck) {
        FreeRoom(run[room]);
        if (!mapped(room)) _exit(kUnmappedAtOnce);
      }
      FreeRoom(run[1]);
      if (mapped(1)) _exit(kEndNotUnmapped);
      const int after_end = still_mapped();
      for (size_t i = 0; i < 8; ++i) munmap(fillers[--filled], kPage);
      FreeRoom(run[5]);
      _exit(after_end | still_mapped() << 3);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    const int code = WEXITSTATUS(status);
    ASSERT_LT(code, kNoNeighbours);
    auto rooms = [](int bits) {
      std::string out;
      for (int room = 2; room <= 4; ++room) {
        if (bits & (1 << (room - 2))) out += (out.empty() ? "" : " ") + std::to_string(room);
      }
      return out.empty() ? std::string("none") : out;
    };
    EXPECT_EQ(c.mapped, rooms(code & 7) + " then " + rooms(code >> 3));
  }
}

// A room that goes back frees at most one mapping, so of the rooms stuck at the limit, none beside it, only one goes
// with it, the first the system can unmap; each later room that goes back lets one more go. Seven rooms side by side,
// rooms 1, 3 and 5 freed at the limit (each between rooms still mapped, so each stays); then, with room to spare,
// three rooms elsewhere go back one after another. In a child process, as above.
TEST(RoomTest, RoomsStuckApartAtTheLimitOfMappingsGoBackOneWithEachLaterRoom) {
  const size_t limit = ReachableMappingLimit();
  if (limit == 0) GTEST_SKIP() << "no limit of mappings this test can reach";
  ScopedSystemPages pages;
  // Exit codes of a child that could not reach what it tests; below them, the stuck rooms still mapped after each
  // later room went, as base-4 digits.
  enum Failure { kNoNeighbours = 100, kNotAtTheLimit, kUnmappedAtOnce, kOthersNotUnmapped };
  const int stuck[] = {1, 3, 5};
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    std::vector<char*> rooms;
    const size_t first = RoomsSideBySide(rooms, 7);
    if (first == rooms.size()) _exit(kNoNeighbours);
    char* const* run = &rooms[first];
    // Rooms outside the run: the ones that go back later.
    char* others[3];
    for (size_t i = 0, taken = 0; taken < 3; ++i) {
      if (i < first || i >= first + 7) others[taken++] = rooms[i];
    }
    std::vector<void*> fillers(limit + 16);
    size_t filled = FillMappings(&fillers);
    if (filled == fillers.size()) _exit(kNotAtTheLimit);
    unsigned char resident[64];
    auto mapped = [&](const char* room) { return mincore(const_cast<char*>(room) - 16, kPage, resident) == 0; };
    for (int room : stuck) {
      FreeRoom(run[room]);
      if (!mapped(run[room])) _exit(kUnmappedAtOnce);
    }
    for (size_t i = 0; i < 8; ++i) munmap(fillers[--filled], kPage);
    int digits = 0;
    for (char* other : others) {
      FreeRoom(other);
      if (mapped(other)) _exit(kOthersNotUnmapped);
      int still = 0;
      for (int room : stuck) still += mapped(run[room]) ? 1 : 0;
      digits = digits * 4 + still;
    }
    _exit(digits);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  const int code = WEXITSTATUS(status);
  ASSERT_LT(code, kNoNeighbours);
  EXPECT_EQ(std::to_string(code / 16) + " " + std::to_string(code / 4 % 4) + " " + std::to_string(code % 4), "2 1 0");
}

// Pages of their own under the sanitizer are guarded as an allocator's own hooks guard its memory: the head in front of
// a room, the bytes past a block or buffer in its last page, and a room a thread keeps are poisoned; a room freed
// beyond those is unmapped. So an overrun, an underrun, or a read through a stale slice of a kept room is reported.
TEST(RoomTest, UnderTheSanitizerTheHeadTheBytesPastAndAKeptRoomArePoisoned) {
#if defined(__SANITIZE_ADDRESS__) || (defined(__has_feature) && __has_feature(address_sanitizer))
  ScopedSystemPages pages;
  std::thread([] {
    for (uint32_t size : {static_cast<uint32_t>(kPagedRoomMin), 65536u - 100u, kMaxSliceLength}) {
      SCOPED_TRACE(size);
      MemBuf* block = MemBuf::Create(size);
      ASSERT_NE(nullptr, block);
      EXPECT_TRUE(RoomIsPaged(block));
      const uint8_t* data = block->data();
      EXPECT_EQ(0, __asan_address_is_poisoned(block));
      EXPECT_EQ(1, __asan_address_is_poisoned(reinterpret_cast<const char*>(block) - 1));
      EXPECT_EQ(0, __asan_address_is_poisoned(data + size - 1));
      EXPECT_EQ(1, __asan_address_is_poisoned(data + size));
      block->Release();
      if (size <= kKeptRoomMax) {
        EXPECT_EQ(1, __asan_address_is_poisoned(data));
      } else {
        EXPECT_EQ(ENOMEM, PagesState(data, size));
      }
    }
    const char* data = nullptr;
    {
      PageBuffer buffer(2 * 65536);
      data = buffer.data();
      ASSERT_NE(nullptr, data);
      EXPECT_EQ(0, __asan_address_is_poisoned(data + 2 * 65536 - 1));
      EXPECT_EQ(1, __asan_address_is_poisoned(data + 2 * 65536));
    }
    EXPECT_EQ(ENOMEM, PagesState(data, 2 * 65536));
  }).join();
#else
  GTEST_SKIP() << "only the sanitizer build guards memory";
#endif
}

#if defined(__SANITIZE_ADDRESS__) || (defined(__has_feature) && __has_feature(address_sanitizer))
// Under the sanitizer a paged room is the sanitizer's own block, recorded as paged. A room freed, then a room of its
// size made (where unmapped pages would come back at the same address), then read through the freed one's pointer is
// reported: beyond what a thread would keep, whatever its size.
void ReadThroughAFreedRoom(size_t size) {
  std::vector<void*> kept;
  for (size_t i = 0; i < kKeptRooms; ++i) kept.push_back(AllocateRoom(size));
  for (void* room : kept) FreeRoom(room);
  char* freed = static_cast<char*>(AllocateRoom(size));
  std::memset(freed, 'f', size);
  FreeRoom(freed);
  char* next = static_cast<char*>(AllocateRoom(size));
  std::memset(next, 'n', size);
  const volatile char* stale = freed + size / 2;
  std::fprintf(stderr, "read unseen: %c\n", *stale);
  FreeRoom(next);
}

TEST(RoomDeathTest, UnderTheSanitizerAReadThroughAFreedPagedRoomIsReported) {
  for (size_t size : {sizeof(MemBuf) + 65536, size_t{128 * 1024}}) {
    SCOPED_TRACE(size);
    void* room = AllocateRoom(size);
    EXPECT_TRUE(RoomIsPaged(room));
    FreeRoom(room);
    EXPECT_DEATH(ReadThroughAFreedRoom(size), "heap-use-after-free");
  }
}

// A paged room lost, holding the only pointer to a small heap room: the leak check reports the room as a direct leak
// and the heap room as an indirect one. Made on a thread that has ended, so nothing on a stack still points to them.
TEST(RoomDeathTest, UnderTheSanitizerALostPagedRoomAndTheBlocksOnlyItHoldsAreReportedAsLeaks) {
  for (size_t size : {size_t{32 * 1024}, size_t{1024 * 1024}}) {
    SCOPED_TRACE(size);
    const std::string report =
        "Direct leak of " + std::to_string(16 + size) + " byte.*Indirect leak of " + std::to_string(16 + 8192) + " byte";
    EXPECT_EXIT(
        {
          std::thread([size] {
            void* room = AllocateRoom(size);
            void* held = AllocateRoom(8192);
            std::memset(held, 'h', 8192);
            std::memcpy(room, &held, sizeof(held));
          }).join();
          std::_Exit(__lsan_do_recoverable_leak_check() != 0 ? 3 : 0);
        },
        ::testing::ExitedWithCode(3), report);
  }
}
#endif  // the sanitizer build

}  // namespace
}  // namespace memory
}  // namespace kelto
