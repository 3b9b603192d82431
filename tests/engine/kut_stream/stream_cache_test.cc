/*
 * Checks how a stream's outgoing frames are cached, queued for sending and cut from application
 * writes. The cache tests drive one frame through add, first send, loss and acknowledgement, and
 * watch the entry count, the first sequence number and the buffered bytes. The queue test looks at
 * pop order alone. The slicer tests follow bytes from a write to fragments, where the answer
 * depends on the frame size limit, on whether the stream's writer is busy, and on the simulated
 * time passed in with each call.
 */
#include "engine/kut/stream/stream_cache.h"

#include <gtest/gtest.h>

#include "engine/kut/stream/stream_data_slicer.h"
#include "tests/engine/kut_stream/session_test_support.h"

namespace kelto::kut {
namespace {

// Builds a cacheable frame whose payload_size matches the length of its filler payload. With the
// default size, byte totals in the tests are simply 100 times the number of frames added.
CachedFrame Frame(uint32_t seq, uint16_t size = 100, Priority priority = kDefaultFramePriority) {
  CachedFrame frame;
  frame.seq = seq;
  frame.payload_size = size;
  frame.priority = priority;
  frame.payload = MemSliceSpanWithCtx(memory::MemSliceSpan(std::string(size, 'x').data(), size), 0);
  return frame;
}

const Time kNow = Time::FromMilliseconds(1000);

// Sequence numbers 0, 1 and 3 are added, so the cache makes an entry for 2 as well and counts four
// entries. That entry lacks kPresent until the real frame arrives.
TEST(StreamCacheTest, AGapGetsAPlaceholderThatALateFrameFills) {
  StreamCache cache(0xFFFF, nullptr, kOrderFirstQueue);
  for (uint32_t seq : {0u, 1u, 3u}) ASSERT_NE(nullptr, cache.AddFrame(kNow, Frame(seq), true));
  ASSERT_EQ(4u, cache.entry_count());
  EXPECT_FALSE(cache.entry(2).Has(CachedFrame::kPresent));
  // Three real frames of 100 bytes make 300; the placeholder for 2 adds no bytes.
  EXPECT_EQ(300u, cache.buffered_bytes());
  ASSERT_NE(nullptr, cache.AddFrame(kNow, Frame(2), true));
  EXPECT_TRUE(cache.entry(2).Has(CachedFrame::kPresent));
  EXPECT_EQ(0u, cache.first_seq());
  // Once the placeholder is filled, the same sequence number is refused with null, so a caller
  // must check the result before using the frame.
  EXPECT_EQ(nullptr, cache.AddFrame(kNow, Frame(2), true));  // a duplicate
}

// Entries leave the cache only from the front. Acks for 1 and 2 are accepted but keep their
// entries while 0 is outstanding, so the count stays 4. The ack for 0 then removes 0, 1 and 2
// together and leaves 3 as the first.
TEST(StreamCacheTest, AckingTheFrontFrameErasesItAndTheAckedOnesBehindIt) {
  StreamCache cache(0xFFFF, nullptr, kOrderFirstQueue);
  for (uint32_t seq = 0; seq < 4; ++seq) {
    cache.AddFrame(kNow, Frame(seq), true);
    cache.MarkAsFirstSent(seq);
  }
  EXPECT_TRUE(cache.MarkAsAcked(1, kNow));
  EXPECT_TRUE(cache.MarkAsAcked(2, kNow));
  EXPECT_EQ(4u, cache.entry_count());
  EXPECT_TRUE(cache.MarkAsAcked(0, kNow));
  EXPECT_EQ(1u, cache.entry_count());
  EXPECT_EQ(3u, cache.first_seq());
  // Sequence number 0 now lies before first_seq, so a repeated ack is answered with false and
  // changes nothing the caller should act on.
  EXPECT_FALSE(cache.MarkAsAcked(0, kNow));
}

// With a limit of 5, losses 1 to 5 each return true and the sixth returns false, as do the later
// ones, which gives 5 resends over 10 losses. The value 255 means no limit, so all 10 losses lead
// to a resend.
TEST(StreamCacheTest, TheRetryLimitGivesAFrameUpAtTheSixthLossAnd255NeverDoes) {
  for (uint8_t limit : {uint8_t{5}, uint8_t{255}}) {
    StreamCache cache(0xFFFF, nullptr, kOrderFirstQueue);
    cache.set_max_retry_times(limit);
    cache.AddFrame(kNow, Frame(0), true);
    int resends = 0;
    for (int loss = 1; loss <= 10; ++loss) {
      CachedFrame* frame = cache.GetFirstSendingFrame();
      // After the frame has been given up there may be nothing left to send, so null is expected
      // here and the loop goes on reporting losses.
      if (frame != nullptr) {
        cache.MarkAsFirstSent(frame->seq);
        cache.PopFirstSendingFrame();
      }
      if (cache.MarkAsLost(0, kNow)) ++resends;
    }
    EXPECT_EQ(limit == 5 ? 5 : 10, resends) << int(limit);
  }
}

// A request for 20000000 bytes is lowered to 16 * 1024 * 1024 = 16777216. With the limit at 150,
// the first 100-byte frame fits, while a second would bring the total to 200 and is refused with
// null.
TEST(StreamCacheTest, TheBufferLimitIsCappedAtSixteenMebibytesAndRefusesBeyondIt) {
  StreamCache cache(0xFFFF, nullptr, kOrderFirstQueue);
  cache.SetMaxBufferSize(20000000);
  EXPECT_EQ(16777216u, cache.max_buffer_size());
  cache.SetMaxBufferSize(150);
  EXPECT_NE(nullptr, cache.AddFrame(kNow, Frame(0), true));
  EXPECT_EQ(nullptr, cache.AddFrame(kNow, Frame(1), true));
}

// The frame pushed last, 9, is marked as a resend and leaves first in both queue types, although
// its priority 8 is the least urgent. In the priority queue, 2 and 3 share priority 2 and keep
// their push order, ahead of 1 at priority 4.
TEST(StreamCacheTest, ResendsGoFirstAndThePriorityQueueOrdersNewFramesByPriority) {
  struct Case {
    SendingQueueType type;
    std::vector<uint32_t> order;
  };
  for (const Case& c : {Case{kOrderFirstQueue, {9, 1, 2, 3}}, Case{kPriorityFirstQueue, {9, 2, 3, 1}}}) {
    auto queue = SendingQueue::Create(c.type);
    queue->Push(1, 10, false, 4);
    queue->Push(2, 10, false, 2);
    queue->Push(3, 10, false, 2);
    queue->Push(9, 10, true, 8);
    EXPECT_EQ(40u, queue->queueing_bytes());
    std::vector<uint32_t> popped;
    while (!queue->Empty()) {
      popped.push_back(queue->Front());
      queue->Pop();
    }
    EXPECT_EQ(c.order, popped) << c.type;
    EXPECT_EQ(0u, queue->queueing_bytes());
  }
  // The value 2 names neither queue type, and the factory answers with null instead of falling
  // back to a default.
  EXPECT_EQ(nullptr, SendingQueue::Create(static_cast<SendingQueueType>(2)));
}

TEST(StreamDataSlicerTest, AWriteIsCutIntoFrameSizedFragmentsCarryingItsContext) {
  Fragments fragments;
  // 2500 bytes at a limit of 1000 become 1000, 1000 and a remainder of 500. The context value 77
  // is repeated on each fragment, so a fragment can be tied to its write on its own.
  StreamDataSlicer::FragmentizePayload(Bytes(std::string(2500, 'a')), 77, 1000, &fragments, nullptr);
  ASSERT_EQ(3u, fragments.size());
  EXPECT_EQ(1000u, fragments[0].length());
  EXPECT_EQ(1000u, fragments[1].length());
  EXPECT_EQ(500u, fragments[2].length());
  for (const auto& fragment : fragments) EXPECT_EQ(77u, fragment.ctx);
}

TEST(StreamDataSlicerTest, AggregatedSmallWritesGoOutAsOneFragmentWhenIdleOrAfter200Ms) {
  testing::SimScheduler sim;
  testing::SimPlatform platform(&sim);
  RecordingStreamVisitor visitor(&platform);
  visitor.max_frame_size = 1000 + 10;  // a 1000-byte fragment after the serializer's overhead
  auto stream = MakeStream(&visitor, &sim, 2, DefaultStreamFactory::kReliable, kOutgoingDirection);
  StreamDataSlicer slicer(true, 10, stream->writer(), &visitor);
  // The header block rides along until acknowledged; keep it out of the arithmetic.
  StreamFrame ack(2, 0);
  ack.set_opt({1});
  stream->writer()->OnStreamFrameAcked(ack, Time::Delta::Zero(), sim.Now());
  stream->writer()->WriteNewFrame(Frame(0));  // the writer is busy while a frame waits for its ack
  for (int i = 0; i < 3; ++i) {
    Fragments fragments;
    // The write reports all 100 bytes as taken although no fragment comes out: the slicer holds
    // them, and the caller must not send them again.
    EXPECT_EQ(MakeSendResult(kSendTaken, 100),
              slicer.AddStreamData(Bytes(std::string(100, 'b')), 0, &fragments, sim.Now(), false));
    EXPECT_TRUE(fragments.empty());
  }
  // The wait has to be exceeded, not just reached: nothing leaves at exactly 200 ms, and 1 ms
  // later the three held writes come out as one 300-byte fragment, well under the 1000-byte limit.
  EXPECT_TRUE(slicer.MaybeFlush(sim.Now() + Time::Delta::FromMilliseconds(200)).empty());
  Fragments flushed = slicer.MaybeFlush(sim.Now() + Time::Delta::FromMilliseconds(201));
  ASSERT_EQ(1u, flushed.size());
  EXPECT_EQ(300u, flushed[0].length());

  // Idle writer: the held bytes leave at once.
  stream->writer()->Clear();
  Fragments fragments;
  // Clear() emptied the writer, so no frame is waiting for an ack any more and there is no reason
  // to hold this write back.
  slicer.AddStreamData(Bytes(std::string(100, 'c')), 0, &fragments, sim.Now(), false);
  ASSERT_EQ(1u, fragments.size());
  EXPECT_EQ(100u, fragments[0].length());
}

// When the frame size leaves no room for even one payload byte, the send must fail as a whole: the
// status says so and the visitor sees no frame.
TEST(StreamDataSlicerTest, NoRoomForAFragmentMakesTheSendFailWithStatusFive) {
  testing::SimScheduler sim;
  testing::SimPlatform platform(&sim);
  RecordingStreamVisitor visitor(&platform);
  visitor.max_frame_size = 12;  // not above the header block plus overhead
  auto stream = MakeStream(&visitor, &sim, 2, DefaultStreamFactory::kReliable, kOutgoingDirection);
  EXPECT_EQ(kSendEmpty, SendStatusOf(stream->SendStreamData(Bytes("hello"), 0, 4, 0)));
  EXPECT_TRUE(visitor.frames.empty());
}

}  // namespace
}  // namespace kelto::kut
