#include "engine/runtime/commons/page_buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/runtime/commons/mem_slice.h"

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

TEST(PageBufferTest, HoldsWholeZeroedPagesAndGivesThemBackWhenFreed) {
  struct Case {
    size_t asked;
    size_t pages;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {kPage, 1}, {kPage + 1, 2}, {2 * 65536 + 1, 2 * 65536 / kPage + 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(c.pages * kPage, WholePages(c.asked));
    const char* data = nullptr;
    {
      PageBuffer buffer(c.asked);
      data = buffer.data();
      ASSERT_NE(nullptr, data);
      EXPECT_EQ(c.pages * kPage, buffer.size());
      EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(data) % kPage);
      EXPECT_EQ(std::vector<char>(buffer.size(), 0), std::vector<char>(data, data + buffer.size()));
      std::memset(buffer.data(), 'r', buffer.size());
      EXPECT_EQ(0, PagesState(data, c.pages * kPage));
    }
    EXPECT_EQ(ENOMEM, PagesState(data, c.pages * kPage));
  }
}

// A block of kPagedBlockMin bytes or more is in pages of its own: its last release unmaps them, but for the first
// kPagedBlocksKept of up to kPagedRoomMax bytes that a thread frees, which it keeps for its next ones until it ends.
// Each case runs on a thread of its own, whose keeping starts empty.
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

}  // namespace
}  // namespace memory
}  // namespace kelto
