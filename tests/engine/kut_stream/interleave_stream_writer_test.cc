/*
 * Checks how an interleaved stream's writer groups outgoing frames into overlapping windows.
 * Frames go out singly until the first ack switches the writer; from then on the recording visitor
 * collects groups instead. The tests drive the stream by hand: they send data, feed back an ack,
 * grant write turns and advance a simulated clock, then compare the sequence numbers in each
 * group.
 */
#include "engine/kut/stream/interleave_stream_writer.h"

#include <gtest/gtest.h>

#include "tests/engine/kut_stream/session_test_support.h"

namespace kelto::kut {
namespace {

class InterleaveWriterTest : public ::testing::Test {
 protected:
  InterleaveWriterTest() {
    stream_ = MakeStream(&visitor_, &sim_, 2, DefaultStreamFactory::kReliableInterleaved, kOutgoingDirection);
    // The cast relies on the stream type requested above; the pointer is borrowed and valid only
    // while stream_ lives.
    writer_ = static_cast<InterleaveStreamWriter*>(stream_->writer());
  }
  void GrantTurns() {
    while (!visitor_.ready.empty()) {
      // Cleared before the call so that a request made during OnCanWrite survives and earns
      // another turn; the loop ends once the stream stops asking.
      visitor_.ready.clear();
      stream_->OnCanWrite();
    }
  }
  std::vector<uint32_t> Seqs(const std::vector<StreamFrame>& frames) {
    std::vector<uint32_t> out;
    for (const StreamFrame& frame : frames) out.push_back(frame.ctx().value());
    return out;
  }

  // Declaration order matters: platform_ points at sim_ and visitor_ at platform_, and reverse
  // destruction releases stream_ before all three.
  testing::SimScheduler sim_;
  testing::SimPlatform platform_{&sim_};
  RecordingStreamVisitor visitor_{&platform_};
  scoped_refptr<StreamBase> stream_;
  InterleaveStreamWriter* writer_;
};

TEST_F(InterleaveWriterTest, BeforeItsFirstAckItSendsFrameByFrameWithTheHeader) {
  ASSERT_TRUE(writer_->SetFrameInterleave(4, 2));
  stream_->SendStreamData(Bytes("a"), 0, 4, 0);
  stream_->SendStreamData(Bytes("b"), 0, 4, 0);
  GrantTurns();
  ASSERT_EQ(2u, visitor_.frames.size());
  EXPECT_NE(nullptr, visitor_.frames[0].opt());
  EXPECT_TRUE(visitor_.groups.empty());
  EXPECT_FALSE(writer_->switched());
}

TEST_F(InterleaveWriterTest, WindowsOfFourCarryEachFrameTwiceAndQueueingBytesCountDouble) {
  stream_->SendStreamData(Bytes("h"), 0, 4, 0);
  // This ack is what flips switched(); "h" used sequence 0, so the eight frames below are 1 to 8.
  stream_->OnStreamFrameAcked(visitor_.frames[0], Time::Delta::Zero(), sim_.Now());
  ASSERT_TRUE(writer_->switched());
  ASSERT_TRUE(writer_->SetFrameInterleave(4, 2));
  EXPECT_TRUE(writer_->timer_running());
  visitor_.blocked = true;  // let the frames queue up first
  for (int i = 0; i < 8; ++i) stream_->SendStreamData(Bytes(std::string(10, 'a' + i)), 0, 4, 0);
  visitor_.blocked = false;
  visitor_.queueing_bytes = 0;
  // Called directly because GrantTurns does nothing while visitor_.ready is empty.
  stream_->OnCanWrite();
  GrantTurns();
  ASSERT_GE(visitor_.groups.size(), 3u);
  std::vector<std::vector<uint32_t>> windows;
  for (const auto& group : visitor_.groups) windows.push_back(Seqs(group));
  // Each window advances by group less overlap, 4 - 2 = 2, so starts run 1, 3, 5.
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4}), windows[0]);
  EXPECT_EQ((std::vector<uint32_t>{3, 4, 5, 6}), windows[1]);
  EXPECT_EQ((std::vector<uint32_t>{5, 6, 7, 8}), windows[2]);
  FecParameter parameter;
  ASSERT_TRUE(writer_->GetFecParameter(&parameter));
  EXPECT_EQ(4, parameter.redundancy->first);
  EXPECT_EQ(2, parameter.redundancy->second);
  // Frames 7 and 8 wait in the window for their second window: reported as twice their size.
  const auto& last = visitor_.groups[2];
  EXPECT_EQ(2u * (last[2].SerializedSize() + last[3].SerializedSize()), writer_->GetQueueingBytes());
}

TEST_F(InterleaveWriterTest, AnInterleaveMustHaveAGroupLargerThanItsOverlap) {
  // Equal group and overlap would advance by 2 - 2 = 0 frames.
  EXPECT_FALSE(writer_->SetFrameInterleave(2, 2));
  EXPECT_FALSE(writer_->timer_running());
  EXPECT_TRUE(writer_->SetFrameInterleave(1, 0));
  EXPECT_FALSE(writer_->timer_running());
  FecParameter hop;
  hop.hop_interval = Time::Delta::FromMilliseconds(20);
  // A hop interval alone is enough, while a parameter with nothing set is refused.
  EXPECT_TRUE(writer_->SetFecParameter(hop));
  EXPECT_FALSE(writer_->SetFecParameter(FecParameter()));
}

TEST_F(InterleaveWriterTest, AHalfFilledWindowLeavesAfterTheHopInterval) {
  stream_->SendStreamData(Bytes("h"), 0, 4, 0);
  stream_->OnStreamFrameAcked(visitor_.frames[0], Time::Delta::Zero(), sim_.Now());
  ASSERT_TRUE(writer_->SetFrameInterleave(4, 2));
  stream_->SendStreamData(Bytes("x"), 0, 4, 0);
  stream_->SendStreamData(Bytes("y"), 0, 4, 0);
  stream_->SendStreamData(Bytes("z"), 0, 4, 0);
  GrantTurns();
  // The first frames go out while the window holds no more than the overlap; the third waits for company.
  ASSERT_EQ(2u, visitor_.groups.size());
  EXPECT_EQ((std::vector<uint32_t>{1, 2}), Seqs(visitor_.groups[1]));
  sim_.AdvanceBy(Time::Delta::FromMilliseconds(40));
  EXPECT_EQ(2u, visitor_.groups.size());
  // Now 70 ms in all: the timer fired after 40 ms, and frame 3 leaves with 1 and 2 repeated.
  sim_.AdvanceBy(Time::Delta::FromMilliseconds(30));
  ASSERT_EQ(3u, visitor_.groups.size());
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), Seqs(visitor_.groups[2]));
}

}  // namespace
}  // namespace kelto::kut
