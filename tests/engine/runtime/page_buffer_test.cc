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

// Under the sanitizer build a buffer is exactly the bytes asked, from its heap; elsewhere whole pages that go back to
// the system with it.
TEST(PageBufferTest, HoldsWholeZeroedPagesAndGivesThemBackWhenFreed) {
  struct Case {
    size_t asked;
    size_t pages;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {kPage, 1}, {kPage + 1, 2}, {2 * 65536 + 1, 2 * 65536 / kPage + 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(c.pages * kPage, WholePages(c.asked));
    const size_t held = kPagesFromSanitizerHeap ? std::max<size_t>(c.asked, 1) : c.pages * kPage;
    const char* data = nullptr;
    {
      PageBuffer buffer(c.asked);
      data = buffer.data();
      ASSERT_NE(nullptr, data);
      EXPECT_EQ(held, buffer.size());
      EXPECT_EQ(std::vector<char>(buffer.size(), 0), std::vector<char>(data, data + buffer.size()));
      std::memset(buffer.data(), 'r', buffer.size());
      if (!kPagesFromSanitizerHeap) {
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(data) % kPage);
        EXPECT_EQ(0, PagesState(data, c.pages * kPage));
      }
    }
    if (!kPagesFromSanitizerHeap) EXPECT_EQ(ENOMEM, PagesState(data, c.pages * kPage));
  }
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
  const Case cases[] = {{2048, false},
                        {kPagedBlockMin - 1, false},
                        {kPagedBlockMin, true},
                        {kPagedRoomMax, true},
                        {kPagedRoomMax + 1, true},
                        {kMaxSliceLength, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::thread([&] {
      std::vector<uint8_t> bytes(c.size);
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
      {
        testsupport::ScopedRoomRefusal refusal({});
        MemBuf* block = MemBuf::Create(bytes.data(), c.size);
        ASSERT_NE(nullptr, block);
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
      PageBuffer buffer(c.size);
      EXPECT_EQ(nullptr, buffer.data());
      EXPECT_EQ(0u, buffer.size());
    }).join();
  }
}

// A block of kPagedBlockMin bytes or more is in pages of its own: its last release unmaps them, but for the first
// kPagedBlocksKept of up to kPagedRoomMax bytes that a thread frees, which it keeps for its next ones until it ends.
// Each case runs on a thread of its own, whose keeping starts empty.
TEST(MemBufTest, LargeBlocksGiveTheirPagesBackOnTheLastReleaseButForAThreadsFewKept) {
  if (kPagesFromSanitizerHeap) GTEST_SKIP() << "under the sanitizer build large blocks are its heap's, none kept";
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
  for (uint32_t size : {kPagedBlockMin, kPagedRoomMax}) {
    SCOPED_TRACE(size);
    std::vector<const void*> kept;
    std::thread([&] {
      std::vector<MemBuf*> burst;
      for (size_t i = 0; i < 3 * kPagedBlocksKept; ++i) burst.push_back(MemBuf::Create(size));
      std::vector<const void*> places;
      for (MemBuf* block : burst) places.push_back(block);
      for (MemBuf* block : burst) block->Release();
      std::vector<const void*> gone;
      for (const void* place : places) (PagesState(place, size) == 0 ? kept : gone).push_back(place);
      EXPECT_EQ(kPagedBlocksKept, kept.size());
      EXPECT_EQ(2 * kPagedBlocksKept, gone.size());
      std::vector<MemBuf*> next;
      for (size_t i = 0; i < kPagedBlocksKept; ++i) {
        next.push_back(MemBuf::Create(size));
        EXPECT_NE(kept.end(), std::find(kept.begin(), kept.end(), next.back()));
      }
      for (MemBuf* block : next) block->Release();
    }).join();
    // The thread's end gave the kept pages back.
    for (const void* place : kept) EXPECT_EQ(ENOMEM, PagesState(place, size));
  }
}

// Under the sanitizer build page-backed memory is its heap's, so it guards it as any other: the byte past a block or
// buffer is poisoned, and so is one freed, also once the same size is asked again (a stale slice reads no new block).
// A leaked block is reported as any leaked allocation is.
TEST(PagedMemoryTest, UnderTheSanitizerTheBytePastAndTheBytesFreedArePoisoned) {
#if KELTO_PAGES_FROM_SANITIZER_HEAP
  for (uint32_t size : {kPagedBlockMin, kPagedRoomMax, kMaxSliceLength}) {
    SCOPED_TRACE(size);
    MemBuf* block = MemBuf::Create(size);
    ASSERT_NE(nullptr, block);
    const uint8_t* data = block->data();
    EXPECT_EQ(0, __asan_address_is_poisoned(data + size - 1));
    EXPECT_EQ(1, __asan_address_is_poisoned(data + size));
    block->Release();
    EXPECT_EQ(1, __asan_address_is_poisoned(data));
    MemBuf* next = MemBuf::Create(size);
    ASSERT_NE(nullptr, next);
    EXPECT_NE(data, next->data());
    EXPECT_EQ(1, __asan_address_is_poisoned(data));
    next->Release();
  }
  const char* data = nullptr;
  {
    PageBuffer buffer(2 * 65536);
    data = buffer.data();
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(0, __asan_address_is_poisoned(data + 2 * 65536 - 1));
    EXPECT_EQ(1, __asan_address_is_poisoned(data + 2 * 65536));
  }
  EXPECT_EQ(1, __asan_address_is_poisoned(data));
#else
  GTEST_SKIP() << "only the sanitizer build guards memory";
#endif
}

}  // namespace
}  // namespace memory
}  // namespace kelto
