#include "engine/kut/base/datagram_buffer_pool.h"

#include <gtest/gtest.h>

#include <cstring>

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
