/*
 * Checks what streams without full reliability do with loss, size, duplicates and closing. Each
 * test makes a stream through the shared helper and lets a recording visitor collect the frames it
 * sends and the report of its destruction. Losses and acks are fed back to the stream by hand, so
 * a test decides the fate of each frame. On the receiving side, frames are built by hand and
 * pushed in.
 */
#include "engine/kut/stream/unreliable_stream.h"

#include <gtest/gtest.h>

#include "tests/engine/kut_stream/session_test_support.h"

namespace kelto::kut {
namespace {

class UnreliableStreamTest : public ::testing::Test {
 protected:
  // Sends one payload and reports every transmission lost; returns how often it went out.
  size_t TransmissionsWhenEverythingIsLost(uint16_t type, uint8_t flags) {
    auto stream = MakeStream(&visitor_, &sim_, 2, type, kOutgoingDirection);
    // Acknowledge a header first so that every later frame is a plain payload.
    StreamFrame header_ack(2, 0);
    header_ack.set_opt({1});
    StreamFrameList acks;
    acks.push_back(&header_ack);
    stream->OnStreamFrameAckedInBulk(acks, Time::Delta::Zero(), sim_.Now());
    stream->OnStreamFrameAcked(header_ack, Time::Delta::Zero(), sim_.Now());
    // Frames recorded so far are thrown away, so the count returned covers the payload and its
    // resends only.
    visitor_.frames.clear();
    stream->SendStreamData(Bytes("payload"), flags, 4, 0);
    // A resend made during OnStreamFrameLost is appended to the same list, so the loop goes on for
    // as long as the stream keeps resending. The bound of 50 ends it for streams that never give
    // up: one first send and 50 resends make 51.
    for (size_t sent = 0; sent < visitor_.frames.size() && sent < 50; ++sent) {
      // The frame is copied because reporting the loss can append to visitor_.frames, and that may
      // move the elements a reference would point to.
      StreamFrame lost = visitor_.frames[sent];
      stream->OnStreamFrameLost(lost);
    }
    return visitor_.frames.size();
  }

  // The declaration order matters: the platform takes the address of the scheduler and the visitor
  // that of the platform, so each must be constructed after the one it uses.
  testing::SimScheduler sim_;
  testing::SimPlatform platform_{&sim_};
  RecordingStreamVisitor visitor_{&platform_};
};

// Flag value 2 overrides the bound of the stream's type, which shows best for datagrams: one
// transmission without it, 51 with it.
TEST_F(UnreliableStreamTest, LostPayloadsAreResentWithinTheirKindsBound) {
  struct Case {
    uint16_t type;
    uint8_t flags;
    size_t transmissions;
  };
  const Case cases[] = {
      {DefaultStreamFactory::kUnreliable, 0, 6},        // first send and 5 resends
      {DefaultStreamFactory::kUnreliableBypass, 0, 6},  // counted in the frame's own context
      {DefaultStreamFactory::kUnreliable, 2, 51},       // flag bit 1: resent on every one of the 50 losses
      {DefaultStreamFactory::kDatagram, 0, 1},          // never resent
      {DefaultStreamFactory::kDatagram, 2, 51},
  };
  for (const Case& c : cases) {
    visitor_.frames.clear();
    EXPECT_EQ(c.transmissions, TransmissionsWhenEverythingIsLost(c.type, c.flags))
        << "type " << c.type << " flags " << int(c.flags);
  }
}

// These payloads are not split over several frames, so 2100 bytes that do not fit in one are
// refused whole and nothing is sent.
TEST_F(UnreliableStreamTest, AnUnreliablePayloadTooLargeForOneFrameIsRefused) {
  auto stream = MakeStream(&visitor_, &sim_, 2, DefaultStreamFactory::kUnreliable, kOutgoingDirection);
  EXPECT_EQ(kSendEmpty, SendStatusOf(stream->SendStreamData(Bytes(std::string(2100, 'x')), 0, 4, 0)));
  EXPECT_TRUE(visitor_.frames.empty());
}

TEST_F(UnreliableStreamTest, APayloadDeliveredTwiceReachesTheVisitorOnce) {
  auto stream = MakeStream(&visitor_, &sim_, 3, DefaultStreamFactory::kUnreliable, kIncomingDirection);
  std::vector<std::string> delivered;
  stream->RegisterIncomingStreamVisitor(IncomingStreamVisitor([&](const memory::MemSlice& block) {
                                          delivered.push_back(Text(block));
                                          return true;
                                        }),
                                        kTriggerAlways);
  // The first two bytes of each payload are its sequence number and are not delivered. The second
  // frame repeats 5 and is dropped; 4 arrives late but is new, so it is delivered in arrival
  // order.
  for (const char* seq : {"\x05\x00", "\x05\x00", "\x04\x00"}) {
    StreamFrame frame(3, 0);
    // The length 2 has to be given, since the sequence number contains a zero byte that would
    // otherwise end the string early.
    frame.set_payload(Bytes(std::string(seq, 2) + "p" + seq[0]));
    stream->OnStreamFrameReceived(frame);
  }
  EXPECT_EQ((std::vector<std::string>{"p\x05", "p\x04"}), delivered);
}

TEST_F(UnreliableStreamTest, ADrainingCloseWaitsForTheWriterWhileAnInstantOneDoesNot) {
  for (uint8_t at_once : {uint8_t{0}, uint8_t{1}}) {
    visitor_.frames.clear();
    visitor_.destroyed.clear();
    auto stream = MakeStream(&visitor_, &sim_, 2, DefaultStreamFactory::kUnreliable, kOutgoingDirection);
    stream->SendStreamData(Bytes("x"), 0, 4, 0);
    stream->StartDestroying(Source::kSelf, kNoError, "bye", DestroyStreamOption{1, at_once, 0});
    // With at_once set, the stream is destroyed inside StartDestroying; without it, the
    // unacknowledged frame keeps the stream alive.
    EXPECT_EQ(at_once ? 1u : 0u, visitor_.destroyed.size());
    stream->OnStreamFrameAcked(visitor_.frames[0], Time::Delta::Zero(), sim_.Now());
    // The ack completes the draining close, while for the instant one it must not cause a second
    // report. Both ways end with exactly one.
    EXPECT_EQ((std::vector<std::string>{"2 1 0 bye"}), visitor_.destroyed);
  }
}

}  // namespace
}  // namespace kelto::kut
