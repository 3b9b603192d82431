/*
 * Checks how control frames are numbered, buffered, sent, acked and resent, using a fixture that
 * acts as the manager's delegate. The manager asks it whether it may send and hands it the frames,
 * whose ids are recorded in order. Tests close the gate to make frames pile up, open it and call
 * OnCanWrite to let them out, then report acks and losses by id.
 */
#include "engine/kut/network/control_frame_manager.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelto::kut {
namespace {

class ControlFrameManagerTest : public ::testing::Test, public ControlFrameManager::Delegate {
 protected:
  bool CanSendControlFrame() override { return can_send_; }
  // Stores the id the manager assigned; the frames built below go in with id 0.
  void OnNeedToSendControlFrame(ControlFrame frame) override { sent_.push_back(frame.frame_id()); }

  static ControlFrame Finish(uint16_t stream) { return ControlFrame(kFinish, 0, stream, 0); }
  static ControlFrame Update(uint16_t stream, uint64_t offset) { return ControlFrame(kWindowUpdate, 0, stream, offset); }
  // A loss report must carry the id the manager gave the frame, which the Finish and Update
  // helpers leave at 0. The frame is taken by value, so the caller's stays as it was.
  ControlFrame WithId(ControlFrame frame, uint16_t id) {
    frame.set_frame_id(id);
    return frame;
  }

  bool can_send_ = true;
  std::vector<uint16_t> sent_;
  // Declared last, so the gate and the list are already built when the manager receives this
  // pointer.
  ControlFrameManager manager_{this};
};

// Acks of 1 and 2 are remembered but 0 still holds the front. Once 0 is acked all three are
// released and the least unacked jumps to 3. A repeated ack, or one for an id not yet sent,
// returns false.
TEST_F(ControlFrameManagerTest, AcksOutOfOrderMoveTheLeastUnackedOnlyFromTheFront) {
  for (int i = 0; i < 4; ++i) manager_.WriteOrBufferControlFrame(Finish(1));
  EXPECT_EQ(sent_, (std::vector<uint16_t>{0, 1, 2, 3}));
  EXPECT_TRUE(manager_.OnControlFrameIdAcked(1));
  EXPECT_TRUE(manager_.OnControlFrameIdAcked(2));
  EXPECT_EQ(manager_.least_unacked(), 0);
  EXPECT_FALSE(manager_.OnControlFrameIdAcked(2));
  EXPECT_TRUE(manager_.OnControlFrameIdAcked(0));
  EXPECT_EQ(manager_.least_unacked(), 3);
  EXPECT_FALSE(manager_.OnControlFrameIdAcked(4));  // never sent
}

TEST_F(ControlFrameManagerTest, IdsWrapWithoutDisturbingTheOrder) {
  // Each frame is acked at once so the buffer stays short while ids 0 to 65534 are used up.
  for (int i = 0; i < 65535; ++i) {
    manager_.WriteOrBufferControlFrame(Finish(1));
    manager_.OnControlFrameIdAcked(static_cast<uint16_t>(i));
  }
  EXPECT_EQ(manager_.least_unacked(), 65535);
  manager_.WriteOrBufferControlFrame(Finish(1));  // id 65535
  manager_.WriteOrBufferControlFrame(Finish(1));  // id 0
  EXPECT_EQ(sent_.back(), 0);
  // Id 0 comes after 65535 here, so acking it must not move the front although it is the smaller
  // number. Acking 65535 then releases both and the front becomes 1.
  EXPECT_TRUE(manager_.OnControlFrameIdAcked(0));
  EXPECT_EQ(manager_.least_unacked(), 65535);
  EXPECT_TRUE(manager_.OnControlFrameIdAcked(65535));
  EXPECT_EQ(manager_.least_unacked(), 1);
  EXPECT_EQ(manager_.buffered_slots(), 0u);
}

TEST_F(ControlFrameManagerTest, LostFramesAreResentUnlessAckedMeanwhile) {
  manager_.WriteOrBufferControlFrame(Finish(1));
  manager_.WriteOrBufferControlFrame(Finish(2));
  manager_.OnControlFrameLost(WithId(Finish(1), 0));
  manager_.OnControlFrameLost(WithId(Finish(2), 1));
  EXPECT_TRUE(manager_.WillingToWrite());
  // Frame 1 is already waiting to be resent when its ack comes in, and the ack takes it out of
  // that queue, leaving just frame 0 for OnCanWrite.
  EXPECT_TRUE(manager_.OnControlFrameIdAcked(1));
  sent_.clear();
  manager_.OnCanWrite();
  EXPECT_EQ(sent_, std::vector<uint16_t>{0});
  EXPECT_FALSE(manager_.WillingToWrite());
}

TEST_F(ControlFrameManagerTest, ANewerWindowUpdateReplacesASentOlderOneButNotAnUnsentOne) {
  can_send_ = false;
  manager_.WriteOrBufferControlFrame(Update(4, 100));
  manager_.WriteOrBufferControlFrame(Update(4, 200));
  EXPECT_EQ(manager_.buffered_slots(), 2u);  // the first was never sent, so it cannot count as acked
  can_send_ = true;
  manager_.OnCanWrite();
  EXPECT_EQ(sent_, (std::vector<uint16_t>{0, 1}));
  // Only the update directly before the new one is released. Update 0 stays unacked, since it was
  // still unsent when update 1 was written.
  manager_.WriteOrBufferControlFrame(Update(4, 300));  // the sent update 1 now counts as acked
  EXPECT_TRUE(manager_.CheckIfControlFrameAlreadyAcked(1));
  EXPECT_FALSE(manager_.CheckIfControlFrameAlreadyAcked(0));
}

// The frame is handed out although the delegate refuses sending, and it counts as sent from then
// on. With nothing left to send, the result is a frame with stream 0 and no payload.
TEST_F(ControlFrameManagerTest, PiggybackingHandsOutTheNextUnsentFrame) {
  can_send_ = false;
  manager_.WriteOrBufferControlFrame(Finish(7));
  ControlFrame frame = manager_.GetNextFrameForPiggybacking();
  EXPECT_EQ(frame.stream_id(), 7);
  EXPECT_EQ(manager_.least_unsent(), 1);
  ControlFrame none = manager_.GetNextFrameForPiggybacking();
  EXPECT_EQ(none.stream_id(), 0);
  EXPECT_TRUE(none.payload().empty());
}

TEST_F(ControlFrameManagerTest, TheNewestFrameIsRefusedWhenTheBufferIsFullOfUnsentFrames) {
  can_send_ = false;
  for (size_t i = 0; i < ControlFrameManager::kMaxBufferedFrames; ++i) {
    ASSERT_TRUE(manager_.WriteOrBufferControlFrame(Finish(1)));
  }
  EXPECT_FALSE(manager_.WriteOrBufferControlFrame(Finish(2)));
  // The refused frame takes no slot.
  EXPECT_EQ(manager_.buffered_slots(), ControlFrameManager::kMaxBufferedFrames);
  // Once the front was sent, the cap drops it as acked and takes the new frame.
  can_send_ = true;
  manager_.OnCanWrite();
  EXPECT_TRUE(manager_.WriteOrBufferControlFrame(Finish(2)));
  EXPECT_EQ(manager_.least_unacked(), 1);
}

// Both keys are built from the value 7, so the comparison has to take the kind of key into
// account.
TEST(ConnectionKeyTest, IdAndAddressKeysNeverCompareEqualAndAnIdHashesToItself) {
  ConnectionKey id(7);
  ConnectionKey address{NetworkAddress(uint64_t{7})};
  EXPECT_FALSE(id == address);
  EXPECT_EQ(id.GetHash(), 7u);
  EXPECT_EQ(id.ToDebugString(), "7");
  EXPECT_TRUE(ConnectionKey(7) == id);
}

}  // namespace
}  // namespace kelto::kut
