#include "engine/kut/base/datagram_buffer_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace kelto {
namespace kut {
namespace {

// A block is handed out again only once every other holder has let go of it; while all kept blocks are held, a
// fresh block outside the pool serves.
TEST(DatagramBufferPoolTest, ABlockComesBackOnlyOnceEveryHolderLetGo) {
  DatagramBufferPool pool(2);
  memory::MemSlice first = pool.Take(100);
  EXPECT_EQ(first.length(), 100u);
  memory::MemBuf* reused = first.block();
  memory::MemSlice second = pool.Take(100);
  EXPECT_NE(second.block(), reused);
  memory::MemSlice copy = first;
  first = memory::MemSlice();
  memory::MemSlice outside = pool.Take(50);
  EXPECT_NE(outside.block(), reused);
  EXPECT_NE(outside.block(), second.block());
  EXPECT_EQ(pool.blocks(), 2u);
  copy = memory::MemSlice();
  memory::MemSlice again = pool.Take(60);
  EXPECT_EQ(again.block(), reused);
  EXPECT_EQ(again.length(), 60u);
  EXPECT_EQ(pool.blocks(), 2u);
}

// A free block too small for a datagram gives way to one of its size, which then serves smaller ones too.
TEST(DatagramBufferPoolTest, AFreeBlockTooSmallIsReplaced) {
  DatagramBufferPool pool(1);
  pool.Take(40);
  memory::MemSlice big = pool.Take(1200);
  EXPECT_EQ(big.length(), 1200u);
  EXPECT_GE(big.block()->capacity(), 1200u);
  EXPECT_EQ(pool.blocks(), 1u);
  memory::MemBuf* kept = big.block();
  big = memory::MemSlice();
  EXPECT_EQ(pool.Take(40).block(), kept);
}

// A burst of datagrams held at once makes the pool keep that many blocks, and it serves the next bursts from them
// alone; no block goes out again while a holder still has it, so every held datagram keeps its bytes.
TEST(DatagramBufferPoolTest, BurstsAreServedFromKeptBlocksAndHeldBytesStayIntact) {
  DatagramBufferPool pool(32);
  std::vector<memory::MemBuf*> kept;
  std::vector<memory::MemSlice> held;
  auto take = [&](uint32_t size, uint8_t fill) {
    memory::MemSlice slice = pool.Take(size);
    EXPECT_EQ(slice.length(), size);
    for (const memory::MemSlice& other : held) EXPECT_NE(other.block(), slice.block());
    std::memset(slice.data(), fill, size);
    held.push_back(std::move(slice));
  };
  auto check_and_release = [&](size_t count) {
    for (const memory::MemSlice& slice : held) {
      const uint8_t fill = slice.data()[0];
      for (uint32_t i = 0; i < slice.length(); ++i) ASSERT_EQ(slice.data()[i], fill);
    }
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(count));
  };
  for (int i = 0; i < 14; ++i) take(500 + 3 * i, static_cast<uint8_t>(i));  // acks grow a little each
  for (const memory::MemSlice& slice : held) kept.push_back(slice.block());
  EXPECT_EQ(pool.blocks(), 14u);
  check_and_release(held.size());
  // Rounds of bursts of 7 sizes up to the largest of the first burst, the previous round still held (14 at most out
  // at once), released in order while the next goes out.
  uint8_t fill = 100;
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 7; ++i) take(480 + 5 * i, fill++);
    if (held.size() > 7) check_and_release(held.size() - 7);
  }
  check_and_release(held.size());
  EXPECT_EQ(pool.blocks(), 14u);
  for (int i = 0; i < 14; ++i) {
    memory::MemSlice slice = pool.Take(500);
    EXPECT_NE(std::find(kept.begin(), kept.end(), slice.block()), kept.end());
    held.push_back(std::move(slice));
  }
  EXPECT_EQ(pool.blocks(), 14u);
}

// A block still held when the pool goes stays whole for its holder, who frees it.
TEST(DatagramBufferPoolTest, HeldBlocksOutliveThePool) {
  memory::MemSlice held;
  {
    DatagramBufferPool pool(2);
    held = pool.Take(32);
    std::memset(held.data(), 7, held.length());
  }
  EXPECT_EQ(held.block()->ref_count(), 1u);
  EXPECT_EQ(held.data()[31], 7);
}

}  // namespace
}  // namespace kut
}  // namespace kelto
