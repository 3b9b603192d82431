#include "engine/runtime/commons/page_buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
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

// A block of kPagedBlockMin bytes or more is in pages of its own: its last release unmaps them.
TEST(MemBufTest, LargeBlocksGiveTheirPagesBackOnTheLastRelease) {
  for (uint32_t size : {kPagedBlockMin, 65536u, 4u * 1024 * 1024}) {
    SCOPED_TRACE(size);
    std::vector<char> bytes(size, 'u');
    MemBuf* block = MemBuf::Create(bytes.data(), size);
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(size, block->capacity());
    const void* data = block->data();
    {
      MemSlice first(block);
      MemSlice second = first;
      EXPECT_EQ(bytes, std::vector<char>(first.block()->data(), first.block()->data() + size));
      first.Reset();
      EXPECT_EQ(0, PagesState(data, size));
    }
    EXPECT_EQ(ENOMEM, PagesState(data, size));
  }
}

}  // namespace
}  // namespace memory
}  // namespace kelto
