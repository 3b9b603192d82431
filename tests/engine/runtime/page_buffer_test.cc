#include "engine/runtime/commons/page_buffer.h"

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/runtime/commons/mem_slice.h"
#include "tests/engine/runtime/room_refusal.h"

namespace kelto {
namespace memory {
namespace {

const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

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
      // Fills what a thread keeps, so the room below goes back when freed.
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

// A large block is pages of its own: its last release unmaps them, but for the first kKeptRooms of up to kKeptRoomMax
// bytes that a thread frees, which it keeps for its next ones of as many pages until it ends. Each case runs on a
// thread of its own, whose keeping starts empty. In every build, the sanitizer's too.
TEST(MemBufTest, LargeBlocksGiveTheirPagesBackOnTheLastReleaseButForAThreadsFewKept) {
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

// The sanitizer build runs the same pages and guards them as an allocator's own hooks do: the head in front of a room,
// the bytes past a block or buffer in its last page, and a room a thread keeps are poisoned; a room freed beyond those
// is unmapped. So an overrun, an underrun, or a read through a stale slice is reported.
TEST(RoomTest, UnderTheSanitizerTheHeadTheBytesPastAndAKeptRoomArePoisoned) {
#if defined(__SANITIZE_ADDRESS__) || (defined(__has_feature) && __has_feature(address_sanitizer))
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

}  // namespace
}  // namespace memory
}  // namespace kelto
