/*
 * Checks reference-counted blocks, the slices that share them and the spans that queue slices in a
 * ring, along with the growable array base and the counting base class. A block starts with no
 * references; the slice built on it takes the first, and the last one to go frees it. Spans are
 * mostly judged by flattening them to text, which shows both slice order and trimmed edges.
 */
#include "engine/runtime/commons/mem_slice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/runtime/commons/small_vector_base.h"
#include "engine/utils/tools/ref_counted.h"

namespace kelto {
namespace memory {
namespace {

// A block of `size` bytes filled with `fill`, wrapped in one slice starting at `begin`.
MemSlice SliceOf(uint32_t size, char fill, uint32_t begin = 0) {
  // The new block has no owner until the slice takes it. Moving the begin afterwards leaves
  // headroom in front: size 16 with begin 8 gives a slice of 8 bytes.
  MemBuf* block = MemBuf::Create(size);
  std::memset(block->data(), fill, size);
  MemSlice slice(block);
  slice.set_begin(begin);
  return slice;
}

std::string Text(const MemSliceSpan& span) {
  std::vector<uint8_t> raw = span.ToRawBuffer();
  return std::string(raw.begin(), raw.end());
}

TEST(MemSliceSpanTest, AdjustBeginPointerPopsWholeSlicesAndTrimsTheNext) {
  MemSliceSpan span;
  span.EmplaceBack(SliceOf(3, 'a'));
  span.EmplaceBack(SliceOf(2, 'b'));
  span.AdjustBeginPointer(2);  // one byte less than the head slice
  EXPECT_EQ(2u, span.size());
  EXPECT_EQ("abb", Text(span));
  span.AdjustBeginPointer(1);  // exactly the head slice
  EXPECT_EQ(1u, span.size());
  EXPECT_EQ(2u, span.length());
  span.AdjustBeginPointer(100);  // beyond the total
  EXPECT_TRUE(span.empty());
  EXPECT_EQ(0u, span.length());
}

TEST(MemSliceSpanTest, ReserveMemFromHeadNeedsRoomAndAnUnsharedBlock) {
  MemSliceSpan span;
  span.EmplaceBack(SliceOf(16, 'x', 8));
  // The 8 bytes of headroom are used up exactly: begin falls from 8 to 0 and the length grows from
  // 8 to 16. With begin at 7, below, the same request is refused and the length stays 16 - 7 = 9.
  uint8_t* head = span.ReserveMemFromHead(8);
  ASSERT_NE(nullptr, head);
  EXPECT_EQ(span[0].block()->data(), head);
  EXPECT_EQ(0u, span[0].begin());
  EXPECT_EQ(16u, span.length());

  MemSliceSpan short_room;
  short_room.EmplaceBack(SliceOf(16, 'x', 7));
  EXPECT_EQ(nullptr, short_room.ReserveMemFromHead(8));
  EXPECT_EQ(9u, short_room.length());

  MemSliceSpan shared;
  shared.EmplaceBack(SliceOf(16, 'x', 8));
  MemSliceSpan copy = shared;  // the block now has two owners
  // There is headroom enough for 4 bytes, so sharing alone causes the refusal: the other owner
  // could claim and write the same bytes.
  EXPECT_EQ(nullptr, shared.ReserveMemFromHead(4));
  EXPECT_EQ(nullptr, MemSliceSpan().ReserveMemFromHead(0));
}

TEST(MemSliceSpanTest, WrappedRingFlattensInSliceOrderAndGrowsPastFourSlices) {
  MemSliceSpan span;
  span.EmplaceBack(SliceOf(1, 'a'));
  span.EmplaceBack(SliceOf(1, 'b'));
  span.EmplaceBack(SliceOf(1, 'c'));
  span.PopHead();
  span.PopHead();
  span.EmplaceBack(SliceOf(1, 'd'));
  span.EmplaceBack(SliceOf(1, 'e'));  // wraps to ring entry 0
  EXPECT_EQ(2u, span.head());
  EXPECT_EQ("cde", Text(span));
  MemSlice front = SliceOf(1, 'z');
  // The head steps back from entry 2 to entry 1, the last free one, so the ring of four is full
  // before the next slice arrives.
  span.EmplaceFront(front);
  span.EmplaceBack(SliceOf(1, 'f'));  // fifth slice spills to the heap ring
  EXPECT_EQ(8u, span.capacity());
  EXPECT_EQ("zcdef", Text(span));
  EXPECT_EQ("zcdef", Text(span.ToSingleBlock()));
  EXPECT_EQ(1u, span.ToSingleBlock().size());
  MemSliceSpan moved = std::move(span);
  EXPECT_EQ("zcdef", Text(moved));
  EXPECT_TRUE(span.empty());
  EXPECT_TRUE(MemSliceSpan().ToRawBuffer().empty());
}

TEST(MemSliceTest, CopiesShareTheBlockAndTheLastReleaseFreesIt) {
  MemBuf* block = MemBuf::Create("hello", 5);
  EXPECT_EQ(0u, block->ref_count());
  EXPECT_EQ(5u, block->capacity());
  {
    MemSlice first(block, 3);
    EXPECT_EQ(3u, first.length());
    MemSlice second = first;
    EXPECT_EQ(2u, block->ref_count());
    MemSlice third = std::move(second);
    EXPECT_EQ(nullptr, second.block());
    // The move hands its reference over, so the count stays at 2.
    EXPECT_EQ(2u, block->ref_count());
    // An end beyond the block is cut to its capacity, here 5, and not refused.
    third.SetRelativeEndPointer(100);
    EXPECT_EQ(5u, third.length());
  }
  // ASan reports a leak when the last release did not free the block.
  MemSliceSpan span("abc", 3);
  EXPECT_EQ(1u, span.size());
  EXPECT_EQ(0u, MemSliceSpan("", 0).size());
}

struct InlineVector : container::SmallVectorBase {
  // The base is constructed before storage receives its values, so at this point it can only take
  // note of the address.
  InlineVector() : SmallVectorBase(storage, 4) {}
  int storage[4] = {1, 2, 3, 4};
};

// A block has the size it was asked for, whole and writable, whether a freed one's room comes back or not.
TEST(MemBufTest, ABlockHasTheAskedSizeWholeAfterAnotherWasFreed) {
  const uint32_t cases[][2] = {{1452, 1452}, {1025, 2048}, {2048, 1100}, {1452, 600}, {65536, 65536}, {65536, 20000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c[0]) + " then " + std::to_string(c[1]));
    MemBuf* first = MemBuf::Create(c[0]);
    ASSERT_NE(nullptr, first);
    std::memset(first->data(), 'a', c[0]);
    // The temporary slice raises the count from 0 to 1 and Reset drops it again, after which first
    // must not be used.
    MemSlice(first).Reset();  // the only reference goes: released
    MemBuf* second = MemBuf::Create(c[1]);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(c[1], second->capacity());
    EXPECT_EQ(0u, second->ref_count());
    std::memset(second->data(), 'b', c[1]);  // the whole asked size is writable
    MemSlice slice(second);
    EXPECT_EQ(c[1], slice.length());
  }
}

TEST(SmallVectorBaseTest, GrowPodMovesInlineContentsToTheHeap) {
  InlineVector v;
  v.set_size(4);
  ASSERT_TRUE(v.grow_pod(v.storage, 5, sizeof(int)));
  // Asking for 5 yields 9, twice the old capacity plus one. The later request for 40 exceeds 2 * 9
  // + 1 = 19, so it is met exactly.
  EXPECT_EQ(9u, v.capacity());
  EXPECT_NE(static_cast<void*>(v.storage), v.data());
  EXPECT_EQ(4, static_cast<int*>(v.data())[3]);
  ASSERT_TRUE(v.grow_pod(v.storage, 40, sizeof(int)));
  EXPECT_EQ(40u, v.capacity());
  EXPECT_EQ(3, static_cast<int*>(v.data())[2]);
  // The heap array is freed by hand, as the vector does not do it.
  std::free(v.data());
}

struct Counted : base::RefCounted<Counted> {
  explicit Counted(int* deleted) : deleted_(deleted) {}
  ~Counted() { ++*deleted_; }
  int* deleted_;
};

TEST(RefCountedTest, TheLastReleaseDeletesOnce) {
  int deleted = 0;
  Counted* object = new Counted(&deleted);
  // The count starts at zero, so two references need two AddRef calls.
  object->AddRef();
  object->AddRef();
  object->Release();
  EXPECT_EQ(0, deleted);
  EXPECT_TRUE(object->HasOneRef());
  object->Release();
  EXPECT_EQ(1, deleted);
}

}  // namespace
}  // namespace memory
}  // namespace kelto
