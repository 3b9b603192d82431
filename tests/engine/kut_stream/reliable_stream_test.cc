#include "engine/kut/stream/reliable_stream.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/kut/stream/flow_controller.h"
#include "tests/engine/kut_stream/session_test_support.h"

namespace kelto::kut {
namespace {

// A peer's reliable frame: sequence number, stream offset, payload.
StreamFrame PeerFrame(uint16_t id, uint16_t seq, uint64_t offset, const std::string& payload) {
  std::string bytes(reinterpret_cast<const char*>(&seq), 2);
  uint8_t varint[8];
  DataWriter writer(sizeof varint, varint);
  writer.WriteVarInt62(offset);
  bytes.append(reinterpret_cast<const char*>(varint), writer.length());
  bytes += payload;
  StreamFrame frame(id, 0);
  frame.set_payload(Bytes(bytes));
  return frame;
}

class ReliableStreamTest : public ::testing::Test {
 protected:
  scoped_refptr<StreamBase> Incoming(TriggerMode mode = kTriggerAlways) {
    auto stream = MakeStream(&visitor_, &sim_, 4, DefaultStreamFactory::kReliable, kIncomingDirection);
    stream->RegisterIncomingStreamVisitor(IncomingStreamVisitor([this](const memory::MemSlice& block) {
                                            delivered_.push_back(Text(block));
                                            return accept_;
                                          }),
                                          mode);
    return stream;
  }

  testing::SimScheduler sim_;
  testing::SimPlatform platform_{&sim_};
  RecordingStreamVisitor visitor_{&platform_};
  std::vector<std::string> delivered_;
  bool accept_ = true;
};

TEST_F(ReliableStreamTest, PayloadsAreDeliveredInOrderOnceEach) {
  auto stream = Incoming();
  stream->OnStreamFrameReceived(PeerFrame(4, 0, 0, "a"));
  stream->OnStreamFrameReceived(PeerFrame(4, 2, 2, "c"));
  EXPECT_EQ((std::vector<std::string>{"a"}), delivered_);
  stream->OnStreamFrameReceived(PeerFrame(4, 1, 1, "b"));
  stream->OnStreamFrameReceived(PeerFrame(4, 1, 1, "b"));
  // 40000 ahead counts as behind the window: dropped as too old.
  stream->OnStreamFrameReceived(PeerFrame(4, 40003, 3, "z"));
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), delivered_);
}

TEST_F(ReliableStreamTest, ARefusedBlockStaysAndAReadTakesPartOfIt) {
  accept_ = false;
  auto stream = Incoming(kTriggerOnce);
  stream->OnStreamFrameReceived(PeerFrame(4, 0, 0, std::string(300, 'x')));
  EXPECT_EQ(1u, delivered_.size());
  auto* reliable = static_cast<ReliableStream*>(stream.get());
  EXPECT_EQ(300u, reliable->held_bytes());
  std::vector<memory::MemSlice> out;
  ASSERT_TRUE(stream->ReadStreamData(&out, 100));
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(100u, out[0].length());
  EXPECT_EQ(200u, reliable->held_bytes());
  out.clear();
  ASSERT_TRUE(stream->ReadStreamData(&out, 1000));
  EXPECT_EQ(200u, out[0].length());
  EXPECT_EQ(0u, reliable->held_bytes());
  EXPECT_FALSE(stream->ReadStreamData(&out, 1000));
}

TEST_F(ReliableStreamTest, AutoTunedWindowsFollowTheLinkRtt) {
  visitor_.rtt = Time::Delta::FromMilliseconds(300);
  auto stream = Incoming();
  EXPECT_EQ(3162112u, stream->flow_controller()->receive_window_size());
  EXPECT_EQ(3162112u, stream->flow_controller()->receive_window_offset());
  EXPECT_EQ(3162112u, stream->flow_controller()->send_window_offset());
}

TEST_F(ReliableStreamTest, ConsumingPastEightKibibytesSendsAWindowUpdateAtOnce) {
  auto stream = Incoming();
  stream->OnStreamFrameReceived(PeerFrame(4, 0, 0, std::string(8000, 'x')));
  EXPECT_TRUE(visitor_.window_updates.empty());
  stream->OnStreamFrameReceived(PeerFrame(4, 1, 8000, std::string(193, 'x')));
  ASSERT_EQ(1u, visitor_.window_updates.size());
  EXPECT_EQ(8193u + 32768u, visitor_.window_updates[0].second);
}

TEST_F(ReliableStreamTest, DataFarBeyondTheAdvertisedWindowEndsTheStream) {
  auto stream = Incoming();
  // Honest overshoot (the peer tuned its window on its own RTT) is tolerated.
  stream->OnStreamFrameReceived(PeerFrame(4, 0, 1000000, "x"));
  EXPECT_TRUE(visitor_.destroyed.empty());
  stream->OnStreamFrameReceived(PeerFrame(4, 1, 32768 + 16777216, "y"));
  EXPECT_EQ((std::vector<std::string>{"4 1 3 data beyond the flow control limit"}), visitor_.destroyed);
}

TEST_F(ReliableStreamTest, BytesBeyondTheFlowControlAllowanceEndTheStreamWhateverTheOffsetsClaim) {
  // Nothing is consumed: the refused first block stays and the rest waits behind it.
  accept_ = false;
  auto stream = Incoming(kTriggerOnce);
  auto* reliable = static_cast<ReliableStream*>(stream.get());
  const uint64_t allowance = 32768 + 16777216;
  const std::string block(60000, 'f');
  // Every frame claims offset 0, so the offset check alone never fires.
  uint16_t seq = 0;
  for (; seq < 280; ++seq) stream->OnStreamFrameReceived(PeerFrame(4, seq, 0, block));
  stream->OnStreamFrameReceived(PeerFrame(4, seq++, 0, std::string(allowance - 280 * 60000, 'f')));
  EXPECT_TRUE(visitor_.destroyed.empty());
  EXPECT_EQ(allowance, reliable->held_bytes());
  EXPECT_EQ(60000u, reliable->flow_controller()->highest_received_offset());
  // A payload that comes twice is held once.
  stream->OnStreamFrameReceived(PeerFrame(4, 1, 0, block));
  EXPECT_EQ(allowance, reliable->held_bytes());
  EXPECT_TRUE(visitor_.destroyed.empty());
  EXPECT_EQ(reliable->held_memory(), visitor_.held);
  // One byte more ends the stream, which lets go of everything it held.
  stream->OnStreamFrameReceived(PeerFrame(4, seq, 0, "g"));
  EXPECT_EQ((std::vector<std::string>{"4 1 3 data beyond the flow control limit"}), visitor_.destroyed);
  EXPECT_EQ(0u, reliable->held_bytes());
  EXPECT_EQ(0u, visitor_.held);
}

TEST_F(ReliableStreamTest, AHeldPayloadIsChargedTheMemoryItKeepsAlive) {
  auto stream = Incoming();
  auto* reliable = static_cast<ReliableStream*>(stream.get());
  // Payload 0 is missing, so both wait. One byte cut from a 1350-byte datagram gets a block of its own: it costs
  // itself and the 96 bytes of bookkeeping. 1000 bytes keep their whole datagram.
  stream->OnStreamFrameReceived(InBlock(PeerFrame(4, 1, 1, "t"), 1350));
  EXPECT_EQ(1u + 96, reliable->held_memory());
  stream->OnStreamFrameReceived(InBlock(PeerFrame(4, 2, 2, std::string(1000, 'b')), 1350));
  EXPECT_EQ(1u + 96 + 1350 + 96, reliable->held_memory());
  EXPECT_EQ(1001u, reliable->held_bytes());
  EXPECT_EQ(reliable->held_memory(), visitor_.held);
  // Delivery gives it back.
  stream->OnStreamFrameReceived(PeerFrame(4, 0, 0, "a"));
  EXPECT_EQ((std::vector<std::string>{"a", "t", std::string(1000, 'b')}), delivered_);
  EXPECT_EQ(0u, reliable->held_memory());
  EXPECT_EQ(0u, visitor_.held);
}

TEST_F(ReliableStreamTest, AHeldPayloadTheSessionRefusesEndsTheSessionAndTheStreamGivesBackWhatItHeld) {
  visitor_.hold_limit = 2 * (1350 + 96);
  auto stream = Incoming();
  auto* reliable = static_cast<ReliableStream*>(stream.get());
  for (uint16_t seq = 1; seq <= 2; ++seq) {
    stream->OnStreamFrameReceived(InBlock(PeerFrame(4, seq, seq, std::string(1000, 'b')), 1350));
  }
  EXPECT_EQ(visitor_.hold_limit, visitor_.held);
  EXPECT_TRUE(visitor_.unrecoverable.empty());
  stream->OnStreamFrameReceived(PeerFrame(4, 3, 3, "c"));
  EXPECT_EQ((std::vector<std::string>{"3 received data beyond the held bytes bound"}), visitor_.unrecoverable);
  EXPECT_EQ(2000u, reliable->held_bytes());
  // The session drops the stream; what it held goes back.
  stream->StartDestroying(Source::kSelf, kSessionClosed, "session closed", DestroyStreamOption::Normal());
  EXPECT_EQ(0u, reliable->held_memory());
  EXPECT_EQ(0u, visitor_.held);
  EXPECT_EQ(0u, reliable->held_bytes());
}

// The slot table may cost 16 KiB whatever a peer claims; what lies beyond waits aside until the front nears it.
constexpr size_t kBaseTableBytes = 16384;

TEST_F(ReliableStreamTest, AFrameFarAheadCostsNoSlotsAndIsDeliveredInOrderWhenTheGapFills) {
  auto stream = Incoming();
  auto* reliable = static_cast<ReliableStream*>(stream.get());
  stream->OnStreamFrameReceived(PeerFrame(4, 30000, 30000, "far"));
  EXPECT_LE(reliable->receive_slot_capacity() * sizeof(memory::MemSlice), kBaseTableBytes);
  EXPECT_EQ(1u, reliable->far_frame_count());
  EXPECT_EQ(3u, reliable->held_bytes());
  EXPECT_TRUE(delivered_.empty());
  // A repeat of the waiting frame is a duplicate.
  stream->OnStreamFrameReceived(PeerFrame(4, 30000, 30000, "far"));
  EXPECT_EQ(3u, reliable->held_bytes());

  std::string expected, got;
  for (uint16_t seq = 0; seq < 30000; ++seq) {
    std::string data = std::to_string(seq) + ",";
    expected += data;
    stream->OnStreamFrameReceived(PeerFrame(4, seq, seq, data));
  }
  expected += "far";
  for (const std::string& block : delivered_) got += block;
  EXPECT_EQ(30001u, delivered_.size());
  EXPECT_EQ(expected, got);
  EXPECT_EQ(0u, reliable->far_frame_count());
  EXPECT_EQ(0u, reliable->held_bytes());
}

TEST_F(ReliableStreamTest, NearAndFarFramesMixedAreDeliveredInExactOrder) {
  auto stream = Incoming();
  auto* reliable = static_cast<ReliableStream*>(stream.get());
  auto data = [](uint16_t seq) { return "<" + std::to_string(seq) + ">"; };
  std::vector<uint16_t> order = {0, 2000, 1};
  for (uint16_t seq = 3; seq < 2000; ++seq) order.push_back(seq);
  for (uint16_t seq : order) stream->OnStreamFrameReceived(PeerFrame(4, seq, seq, data(seq)));
  EXPECT_EQ((std::vector<std::string>{data(0), data(1)}), delivered_);
  // Frames 3..1025 fill the 1024 base slots behind the gap at 2; the rest wait aside.
  EXPECT_EQ(1024u, reliable->receive_slots());
  EXPECT_EQ(975u, reliable->far_frame_count());
  // Held bytes count both.
  uint64_t waiting = 0;
  for (uint16_t seq = 3; seq <= 2000; ++seq) waiting += data(seq).size();
  EXPECT_EQ(waiting, reliable->held_bytes());
  // Duplicates of both kinds are dropped.
  stream->OnStreamFrameReceived(PeerFrame(4, 5, 5, data(5)));
  stream->OnStreamFrameReceived(PeerFrame(4, 1500, 1500, data(1500)));
  EXPECT_EQ(waiting, reliable->held_bytes());

  stream->OnStreamFrameReceived(PeerFrame(4, 2, 2, data(2)));
  ASSERT_EQ(2001u, delivered_.size());
  for (uint16_t seq = 0; seq <= 2000; ++seq) ASSERT_EQ(data(seq), delivered_[seq]) << seq;
  EXPECT_EQ(0u, reliable->far_frame_count());
  EXPECT_EQ(0u, reliable->held_bytes());
}

// A reader that pulls: partial reads at the front still bring the far frames in, in order.
TEST_F(ReliableStreamTest, ReadingPullsFarFramesIntoTheTableInOrder) {
  auto stream = MakeStream(&visitor_, &sim_, 4, DefaultStreamFactory::kReliable, kIncomingDirection);
  auto* reliable = static_cast<ReliableStream*>(stream.get());
  std::string expected;
  for (uint16_t seq = 1; seq <= 1500; ++seq) {
    std::string data = std::to_string(seq) + ";";
    stream->OnStreamFrameReceived(PeerFrame(4, seq, seq, data));
  }
  stream->OnStreamFrameReceived(PeerFrame(4, 0, 0, "0;"));
  for (uint16_t seq = 0; seq <= 1500; ++seq) expected += std::to_string(seq) + ";";
  EXPECT_GT(reliable->far_frame_count(), 0u);
  std::string got;
  std::vector<memory::MemSlice> out;
  while (stream->ReadStreamData(&out, 7)) {
    for (const memory::MemSlice& slice : out) got += Text(slice);
    out.clear();
  }
  EXPECT_EQ(expected, got);
  EXPECT_EQ(0u, reliable->far_frame_count());
  EXPECT_EQ(0u, reliable->held_bytes());
}

TEST_F(ReliableStreamTest, WindowGrowthWithASubMillisecondRttDoublesTheWindow) {
  visitor_.rtt = Time::Delta::FromMicroseconds(500);
  FlowController controller(&visitor_, &sim_, 4, false, 32768, 32768, 16777216, true);
  controller.AddBytesConsumed(20000);  // below the threshold: the first update only records the time
  sim_.AdvanceBy(Time::Delta::FromMicroseconds(300));
  controller.AddBytesConsumed(20000);
  EXPECT_EQ(65536u, controller.receive_window_size());
}

TEST_F(ReliableStreamTest, AClosedStreamReportsDestroyedOnlyAfterItsLastFrameIsAcked) {
  auto stream = MakeStream(&visitor_, &sim_, 2, DefaultStreamFactory::kReliable, kOutgoingDirection);
  stream->SendStreamData(Bytes("hello"), 0, 4, 0);
  ASSERT_EQ(1u, visitor_.frames.size());
  stream->StartDestroying(Source::kSelf, kNoError, "done", DestroyStreamOption::Normal());
  EXPECT_TRUE(visitor_.destroyed.empty());
  EXPECT_EQ(kSendNotWritable, SendStatusOf(stream->SendStreamData(Bytes("more"), 0, 4, 0)));
  stream->OnStreamFrameAcked(visitor_.frames[0], Time::Delta::Zero(), sim_.Now());
  EXPECT_EQ((std::vector<std::string>{"2 1 0 done"}), visitor_.destroyed);
}

TEST_F(ReliableStreamTest, AWriteLargerThanOneFrameGoesOutInSequencedFragments) {
  auto stream = MakeStream(&visitor_, &sim_, 2, DefaultStreamFactory::kReliable, kOutgoingDirection);
  StreamFrame header_ack(2, 0);
  header_ack.set_opt({1});
  stream->OnStreamFrameAcked(header_ack, Time::Delta::Zero(), sim_.Now());
  stream->SendStreamData(Bytes(std::string(2000, 'q')), 0, 4, 0);
  ASSERT_EQ(3u, visitor_.frames.size());
  // Fragments of 914 bytes (924 less the serializer's 10), headers: seq, offset.
  uint64_t offset = 0;
  for (uint16_t seq = 0; seq < 3; ++seq) {
    const StreamFrame& frame = visitor_.frames[seq];
    EXPECT_EQ(seq, frame.ctx().value());
    uint64_t parsed = 0;
    ASSERT_TRUE(stream->serializer()->ParseSpanOffset(frame.payload(), &parsed));
    EXPECT_EQ(offset, parsed);
    offset += seq < 2 ? 914 : 172;
  }
}

// An application that writes as the stream takes it fills the send cache to its limit and no further; an ack of
// the oldest frame opens exactly that frame's room again.
TEST_F(ReliableStreamTest, TheSendCacheHoldsAtMostItsLimitWhileTheApplicationKeepsWriting) {
  auto stream = MakeStream(&visitor_, &sim_, 2, DefaultStreamFactory::kReliable, kOutgoingDirection);
  StreamFrame header_ack(2, 0);
  header_ack.set_opt({1});
  stream->OnStreamFrameAcked(header_ack, Time::Delta::Zero(), sim_.Now());
  EXPECT_EQ(ReliableStream::kMaxSendBufferSize, stream->GetAvailableSendBuffer());
  const std::string chunk(4000, 'w');
  uint64_t taken = 0;
  for (int writes = 0; writes < 10000 && stream->GetAvailableSendBuffer() > 0; ++writes) {
    size_t size = std::min(chunk.size(), stream->GetAvailableSendBuffer());
    SendResult result = stream->SendStreamData(Bytes(chunk.substr(0, size)), 0, 4, 0);
    ASSERT_EQ(kSendTaken, SendStatusOf(result));
    taken += SendBytesOf(result);
  }
  EXPECT_EQ(uint64_t{ReliableStream::kMaxSendBufferSize}, taken);
  EXPECT_EQ(0u, stream->GetAvailableSendBuffer());
  EXPECT_EQ(kSendNoRoom, SendStatusOf(stream->SendStreamData(Bytes("x"), 0, 4, 0)));
  // Only what the 32 KiB flow-control window lets out was handed on: eight writes of fragments 914, 914, 914, 914
  // and 344 (32000 bytes), the next 914 would pass 32768. The rest waits in the cache.
  ASSERT_EQ(40u, visitor_.frames.size());
  stream->OnStreamFrameAcked(visitor_.frames[0], Time::Delta::Zero(), sim_.Now());
  EXPECT_EQ(914u, stream->GetAvailableSendBuffer());
}

// A writer of fixed 4000-byte writes that waits for the one-shot writable call after each refusal. The cache has
// 1760 bytes left (10 MiB is 2621 writes and 1760 bytes): a refusal there must be answered once acks make room, each
// time until a write fits, and a write that fits asks for no call.
TEST_F(ReliableStreamTest, AWriteRefusedForWantOfRoomIsAnsweredByTheWritableCallOnAnAck) {
  auto stream = MakeStream(&visitor_, &sim_, 2, DefaultStreamFactory::kReliable, kOutgoingDirection);
  StreamFrame header_ack(2, 0);
  header_ack.set_opt({1});
  stream->OnStreamFrameAcked(header_ack, Time::Delta::Zero(), sim_.Now());
  const std::string chunk(4000, 'w');
  while (stream->GetAvailableSendBuffer() >= chunk.size()) {
    ASSERT_EQ(kSendTaken, SendStatusOf(stream->SendStreamData(Bytes(chunk), 0, 4, 0)));
  }
  ASSERT_EQ(1760u, stream->GetAvailableSendBuffer());
  std::vector<std::string> writes;
  auto write = [&] {
    writes.push_back(SendStatusOf(stream->SendStreamData(Bytes(chunk), 0, 4, 0)) == kSendTaken ? "taken" : "refused");
  };
  std::vector<size_t> calls;
  write();
  stream->RegisterOutgoingStreamVisitor(
      [&](size_t available) {
        calls.push_back(available);
        write();
      },
      kTriggerOnce);
  // Each acked frame frees its 914 bytes.
  for (size_t i = 0; i < 4; ++i) stream->OnStreamFrameAcked(visitor_.frames[i], Time::Delta::Zero(), sim_.Now());
  EXPECT_EQ((std::vector<size_t>{2674, 3588, 4502}), calls);
  EXPECT_EQ((std::vector<std::string>{"refused", "refused", "refused", "taken"}), writes);
  EXPECT_EQ(1416u, stream->GetAvailableSendBuffer());
}

}  // namespace
}  // namespace kelto::kut
