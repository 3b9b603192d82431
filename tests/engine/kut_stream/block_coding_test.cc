#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/kut/stream/block_coding_scheme.h"
#include "engine/kut/stream/block_coding_stream_reader.h"
#include "engine/kut/protocol/frame_header.h"
#include "engine/kut/stream/block_coding_stream_writer.h"
#include "tests/engine/kut_stream/session_test_support.h"
#include "tests/engine/runtime/room_refusal.h"

namespace kelto::kut {
namespace {

const Time kNow = Time::FromMilliseconds(1000);

CodingFrame Parse(const memory::MemSliceSpan& bytes) {
  CodingFrame frame;
  EXPECT_TRUE(BlockCodingScheme::SerializeFrom(bytes.ToSingleBlock(), &frame));
  return frame;
}

TEST(BlockCodingSchemeTest, ImpossibleHeadersAreRefused) {
  struct Case {
    const char* name;
    std::string bytes;
    bool accepted;
  };
  const Case cases[] = {
      {"single uncoded symbol", CodedHeader(0, 1, 0, 0, 9) + "x", true},
      {"k = 2 without repairs", CodedHeader(0, 2, 0, 0, 9) + "x", false},
      {"k = 0", CodedHeader(0, 0, 1, 0, 9) + "x", false},
      {"repair index k - 1", CodedHeader(1, 2, 2, 1, 9) + "x", false},
      {"source index k", CodedHeader(0, 2, 2, 2, 9) + "x", false},
      {"index beyond the group", CodedHeader(1, 2, 2, 4, 9) + "x", false},
      {"type 2", CodedHeader(2, 2, 2, 3, 9) + "x", false},
      {"k above 255", CodedHeader(0, 256, 1, 0, 9) + "x", false},
      {"m above 255", CodedHeader(0, 1, 256, 0, 9) + "x", false},
      {"short header", CodedHeader(0, 1, 0, 0, 9).substr(0, 8), false},
  };
  for (const Case& c : cases) {
    CodingFrame frame;
    EXPECT_EQ(c.accepted, BlockCodingScheme::SerializeFrom(Bytes(c.bytes), &frame)) << c.name;
  }
}

TEST(BlockCodingSchemeTest, TwoUnequalSourcesCodeIntoOnePaddedRepairThatRebuildsEitherAtItsOwnLength) {
  ReedSolomonFECScheme scheme;
  CodingBlock sent(7, 2, 1);
  sent.AppendSourceSymbol(MemSliceSpanWithCtx(Bytes(std::string(100, 'a')), 0), kNow);
  sent.AppendSourceSymbol(MemSliceSpanWithCtx(Bytes(std::string(40, 'b')), 0), kNow);
  std::vector<CodingFrame> repairs = scheme.Encode(sent);
  ASSERT_EQ(1u, repairs.size());
  EXPECT_EQ(102u, repairs[0].payload.length());
  memory::MemSliceSpan wire;
  BlockCodingScheme::SerializeTo(repairs[0], &wire);
  EXPECT_EQ(102u + CodingFrame::kHeaderSize, wire.length());
  EXPECT_EQ(CodedHeader(1, 2, 1, 2, 7), std::string(reinterpret_cast<const char*>(wire.ToRawBuffer().data()), 9));

  CodingBlock received(7);
  ASSERT_TRUE(received.AddFrame(sent.sources()[0], kNow));
  EXPECT_FALSE(received.AddFrame(sent.sources()[0], kNow));
  EXPECT_EQ(1, received.source_count());
  ASSERT_TRUE(received.AddFrame(Parse(wire), kNow));
  std::vector<CodingFrame> rebuilt = scheme.Decode(received);
  ASSERT_EQ(1u, rebuilt.size());
  EXPECT_EQ(1, rebuilt[0].index);
  EXPECT_EQ(std::string(40, 'b'), Text(rebuilt[0].payload.span.ToSingleBlock()[0]));
}

TEST(BlockCodingSchemeTest, SizesOnlyShrinkAndALaterLargerIndexIsRefused) {
  CodingBlock block(1);
  block.FinalizeSize(4, 2);
  block.FinalizeSize(3, 2);
  EXPECT_EQ(3, block.k());
  block.FinalizeSize(4, 2);
  EXPECT_EQ(3, block.k());
  CodingFrame late;
  late.type = kSourceSymbol;
  late.k = 10;
  late.m = 2;
  late.index = 8;
  late.group_id = 1;
  late.payload = MemSliceSpanWithCtx(Bytes("x"), 0);
  EXPECT_FALSE(block.AddFrame(late, kNow));
}

TEST(BlockCodingSchemeTest, AnEmptyFrameFillsNoSlotAndShrinkingDropsTheFramesBeyondTheNewSizes) {
  CodingBlock block(1);
  const CodingFrame empty = Parse(Bytes(CodedHeader(0, 4, 2, 0, 1)));
  EXPECT_FALSE(block.AddFrame(empty, kNow));
  EXPECT_FALSE(block.AddFrame(empty, kNow));
  EXPECT_EQ(0, block.source_count());
  ASSERT_TRUE(block.AddFrame(Parse(Bytes(CodedHeader(0, 4, 2, 3, 1) + "s")), kNow));
  ASSERT_TRUE(block.AddFrame(Parse(Bytes(CodedHeader(1, 4, 2, 5, 1) + "r")), kNow));  // repair slot 1
  EXPECT_EQ(1, block.source_count());
  EXPECT_EQ(1, block.repair_count());
  block.FinalizeSize(3, 1);
  EXPECT_EQ(0, block.source_count());
  EXPECT_EQ(0, block.repair_count());
}

TEST(BlockCodingSchemeTest, APaddedLengthClaimingMoreThanTheSymbolIsClamped) {
  std::string symbol = "abcdef";
  symbol += std::string("\xff\x7f", 2);
  memory::MemSlice slice = Bytes(symbol)[0];
  ReedSolomonFECScheme::RemovePaddedBytes(&slice);
  EXPECT_EQ("abcdef", Text(slice));
}

TEST(BlockCodingEncoderTest, ParametersAreCheckedAndGroupsCloseWhenFullOrAfter100Ms) {
  ReedSolomonFECScheme scheme;
  BlockCodingEncoder encoder(&scheme, 2, 2);
  EXPECT_FALSE(encoder.SetFECParameters(10, 41));
  EXPECT_FALSE(encoder.SetFECParameters(2, 0));
  EXPECT_FALSE(encoder.SetFECParameters(0, 1));
  EXPECT_TRUE(encoder.SetFECParameters(2, 2));
  EXPECT_EQ(1u, encoder.Encode(MemSliceSpanWithCtx(Bytes("first"), 0), kNow).size());
  auto closing = encoder.Encode(MemSliceSpanWithCtx(Bytes("second"), 0), kNow + Time::Delta::FromMilliseconds(10));
  ASSERT_EQ(3u, closing.size());
  EXPECT_EQ(kRepairSymbol, Parse(closing[1].span).type);
  EXPECT_EQ(3, Parse(closing[2].span).index);

  EXPECT_EQ(1u, encoder.Encode(MemSliceSpanWithCtx(Bytes("alone"), 0), kNow).size());
  EXPECT_TRUE(encoder.Flush(kNow + Time::Delta::FromMilliseconds(100)).empty());
  auto repairs = encoder.Flush(kNow + Time::Delta::FromMilliseconds(101));
  ASSERT_EQ(2u, repairs.size());
  EXPECT_EQ(1, Parse(repairs[0].span).k);

  EXPECT_TRUE(encoder.SetFECParameters(1, 0));
  CodingFrame single = Parse(encoder.Encode(MemSliceSpanWithCtx(Bytes("plain"), 0), kNow)[0].span);
  EXPECT_EQ(1, single.k);
  EXPECT_EQ(0, single.m);
}

// The bytes of each header a coded frame can go with, little-endian: u8 type, u16 k, u16 m, u16 index, u16 group id,
// then a source's payload unchanged or a repair's parity (the largest source + 2 bytes).
TEST(BlockCodingEncoderTest, CodedFramesGoOutWithTheseHeaders) {
  auto hex = [](const memory::MemSliceSpan& span, size_t count) {
    const std::vector<uint8_t> bytes = span.ToRawBuffer();
    std::string out;
    for (size_t i = 0; i < std::min(count, bytes.size()); ++i) {
      static const char kDigits[] = "0123456789abcdef";
      if (!out.empty()) out += ' ';
      out += kDigits[bytes[i] >> 4];
      out += kDigits[bytes[i] & 15];
    }
    return out;
  };
  auto text = [](const memory::MemSliceSpan& span) {
    const std::vector<uint8_t> bytes = span.ToRawBuffer();
    return std::string(bytes.begin() + std::min<size_t>(CodingFrame::kHeaderSize, bytes.size()), bytes.end());
  };
  ReedSolomonFECScheme scheme;
  BlockCodingEncoder encoder(&scheme, 2, 2);
  std::vector<std::string> seen;
  auto see = [&](const BlockCodingEncoder::Coded& coded) {
    for (const MemSliceSpanWithCtx& frame : coded) {
      const bool source = frame.span.ToRawBuffer()[0] == kSourceSymbol;
      seen.push_back(hex(frame.span, CodingFrame::kHeaderSize) + " | " +
                     (source ? text(frame.span) : std::to_string(frame.span.length() - CodingFrame::kHeaderSize)));
    }
  };
  // A group of two sources and two repairs.
  see(encoder.Encode(MemSliceSpanWithCtx(Bytes("one"), 0), kNow));
  see(encoder.Encode(MemSliceSpanWithCtx(Bytes("three"), 0), kNow));
  // A resend: a group of its own, one source and no repair.
  see(encoder.EncodeSingle(MemSliceSpanWithCtx(Bytes("again"), 0)));
  // A wider group, its id past one byte.
  ASSERT_TRUE(encoder.SetFECParameters(200, 3));
  while (encoder.next_group_id() < 0x0102) encoder.EncodeSingle(MemSliceSpanWithCtx(Bytes("x"), 0));
  see(encoder.Encode(MemSliceSpanWithCtx(Bytes("big"), 0), kNow));
  // Every payload its own group.
  ASSERT_TRUE(encoder.SetFECParameters(1, 0));
  see(encoder.Flush(kNow + BlockCodingEncoder::kGroupHold + Time::Delta::FromMicroseconds(1)));
  see(encoder.Encode(MemSliceSpanWithCtx(Bytes("plain"), 0), kNow));
  EXPECT_EQ((std::vector<std::string>{
                "00 02 00 02 00 00 00 00 00 | one",
                "00 02 00 02 00 01 00 00 00 | three",
                "01 02 00 02 00 02 00 00 00 | 7",
                "01 02 00 02 00 03 00 00 00 | 7",
                "00 01 00 00 00 00 00 01 00 | again",
                "00 c8 00 03 00 00 00 02 01 | big",
                "01 01 00 03 00 01 00 02 01 | 5",
                "01 01 00 03 00 02 00 02 01 | 5",
                "01 01 00 03 00 03 00 02 01 | 5",
                "00 01 00 00 00 00 00 03 01 | plain",
            }),
            seen);
}

// A first source whose header had no room opens no group: the id is still free, and parameters set meanwhile apply.
TEST(BlockCodingEncoderTest, AFirstSourceWhoseHeaderHadNoRoomOpensNoGroup) {
  ReedSolomonFECScheme scheme;
  BlockCodingEncoder encoder(&scheme, 2, 2);
  {
    memory::testsupport::ScopedRoomRefusal headers({false, 1, 0, sizeof(memory::MemBuf) + CodingFrame::kHeaderSize});
    EXPECT_TRUE(encoder.Encode(MemSliceSpanWithCtx(Bytes("held"), 0), kNow).empty());
  }
  EXPECT_EQ(0, encoder.next_group_id());
  EXPECT_TRUE(encoder.SetFECParameters(1, 0));
  auto coded = encoder.Encode(MemSliceSpanWithCtx(Bytes("held"), 0), kNow);
  ASSERT_EQ(1u, coded.size());
  const CodingFrame single = Parse(coded[0].span);
  EXPECT_EQ(0, single.group_id);
  EXPECT_EQ(1, single.k);
  EXPECT_EQ(0, single.m);
}

TEST(BlockCodingDecoderTest, ALostSourceIsRebuiltAndLateFramesOfASettledGroupAreDropped) {
  ReedSolomonFECScheme scheme;
  BlockCodingEncoder encoder(&scheme, 2, 2);
  auto first = encoder.Encode(MemSliceSpanWithCtx(Bytes("S0-payload"), 0), kNow);
  auto rest = encoder.Encode(MemSliceSpanWithCtx(Bytes("S1"), 0), kNow);
  BlockCodingDecoder decoder(&scheme);
  auto out = decoder.Decode(first[0].span, kNow);
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ("S0-payload", Text(out[0].span.ToSingleBlock()[0]));
  const uint64_t recovered = BlockCodingDecoder::TotalRecovered();
  out = decoder.Decode(rest[1].span, kNow);  // R2
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ("S1", Text(out[0].span.ToSingleBlock()[0]));
  EXPECT_EQ(recovered + 1, BlockCodingDecoder::TotalRecovered());
  EXPECT_TRUE(decoder.Decode(rest[2].span, kNow).empty());  // R3 of a settled group
  EXPECT_EQ(0u, decoder.open_groups());
}

TEST(BlockCodingDecoderTest, GroupIdsWrapForwardAndStaleGroupsExpire) {
  ReedSolomonFECScheme scheme;
  BlockCodingDecoder decoder(&scheme);
  EXPECT_EQ(1u, decoder.Decode(Bytes(CodedHeader(0, 2, 2, 0, 65535) + "a"), kNow).size());
  EXPECT_EQ(1u, decoder.Decode(Bytes(CodedHeader(0, 2, 2, 0, 0) + "b"), kNow).size());
  EXPECT_EQ(2u, decoder.open_groups());
  EXPECT_EQ(1u, decoder.Decode(Bytes(CodedHeader(0, 2, 2, 0, 1) + "c"), kNow + Time::Delta::FromMilliseconds(5001)).size());
  EXPECT_EQ(1u, decoder.open_groups());
  EXPECT_TRUE(decoder.Decode(Bytes(CodedHeader(0, 2, 2, 1, 65535) + "d"), kNow).empty());
}

// An alarm that keeps whole milliseconds, as the engine's platform alarm does: it fires at the first whole millisecond
// at or after its deadline, at once when that has passed. It records when it fired, and stops arming after 100 armings so that
// an owner re-arming it without end cannot hold the simulated clock for ever.
class MillisecondAlarm : public base::Alarm {
 public:
  MillisecondAlarm(testing::SimScheduler* sim, std::vector<Time>* fired) : sim_(sim), fired_(fired) {}

 protected:
  void SetImpl() override {
    if (++armings_ > kMaxArmings) return;
    arming_ = std::make_shared<int>(0);
    const Time at = std::max(sim_->Now(), Time::FromMilliseconds((deadline().ToMicroseconds() + 999) / 1000));
    sim_->Schedule(at, arming_, [this] {
      fired_->push_back(sim_->Now());
      Fire();
    });
  }
  void CancelImpl() override { arming_.reset(); }

 private:
  static constexpr int kMaxArmings = 100;
  testing::SimScheduler* sim_;
  std::vector<Time>* fired_;
  int armings_ = 0;
  std::shared_ptr<int> arming_;
};

// The session under one stream, with the alarms of the engine's platform.
class MillisecondAlarmVisitor : public RecordingStreamVisitor {
 public:
  explicit MillisecondAlarmVisitor(testing::SimPlatform* platform)
      : RecordingStreamVisitor(platform), sim_(platform->scheduler()) {}
  base::Alarm* CreateAlarm() override { return new MillisecondAlarm(sim_, &alarms_fired); }

  std::vector<Time> alarms_fired;

 private:
  testing::SimScheduler* sim_;
};

// The receiving side of an unreliable coded stream under a visitor that plays the session's held-bytes bound. Each
// coded frame arrives cut from a 1350-byte datagram buffer.
class CodedReaderTest : public ::testing::Test {
 protected:
  CodedReaderTest() {
    stream_ = MakeStream(&visitor_, &sim_, 3, DefaultStreamFactory::kUnreliableCoded, kIncomingDirection);
    stream_->RegisterIncomingStreamVisitor(IncomingStreamVisitor([this](const memory::MemSlice& block) {
                                             received_.push_back(Text(block));
                                             return true;
                                           }),
                                           kTriggerAlways);
  }
  void Receive(const std::string& coded) {
    StreamFrame frame(3, 0);
    frame.set_payload(Bytes(coded));
    stream_->OnStreamFrameReceived(InBlock(frame, 1350));
  }
  // The one repair symbol of a group of k = 255, m = 255 with one-byte symbols.
  static std::string LoneRepair(uint16_t group) { return CodedHeader(1, 255, 255, 509, group) + "r"; }

  testing::SimScheduler sim_;
  testing::SimPlatform platform_{&sim_};
  MillisecondAlarmVisitor visitor_{&platform_};
  scoped_refptr<StreamBase> stream_;
  std::vector<std::string> received_;
};

TEST_F(CodedReaderTest, OpenGroupsAreChargedForWhatTheyKeepAndGivenUpFiveSecondsOldWithoutAnotherFrame) {
  Receive(LoneRepair(1));
  const uint64_t one = visitor_.held;
  // A slot for the one frame present (not 510) and its byte copied out of the datagram buffer.
  EXPECT_GT(one, 0u);
  EXPECT_LT(one, 1024u);
  sim_.AdvanceBy(Time::Delta::FromSeconds(1));
  Receive(LoneRepair(2));
  EXPECT_EQ(2 * one, visitor_.held);

  sim_.AdvanceBy(Time::Delta::FromSeconds(4));
  EXPECT_EQ(2 * one, visitor_.held);
  sim_.AdvanceBy(Time::Delta::FromMilliseconds(1));
  EXPECT_EQ(one, visitor_.held);
  sim_.AdvanceBy(Time::Delta::FromSeconds(1));
  EXPECT_EQ(0u, visitor_.held);

  // The groups were given up: their late sources are dropped, while a new group's source passes.
  Receive(CodedHeader(0, 255, 255, 0, 1) + std::string("\x07\x00", 2) + "late");
  Receive(CodedHeader(0, 255, 255, 0, 3) + std::string("\x08\x00", 2) + "new");
  EXPECT_EQ((std::vector<std::string>{"new"}), received_);
}

// A group first seen half a millisecond into a millisecond is over 5 s later at 6000.5 ms; the alarm, which keeps
// whole milliseconds, fires once, at 6001 ms, and gives it up.
TEST_F(CodedReaderTest, TheExpiryAlarmFiresOnceAtTheFirstWholeMillisecondPastTheGroupsFiveSeconds) {
  sim_.AdvanceBy(Time::Delta::FromMicroseconds(500));
  Receive(LoneRepair(1));
  ASSERT_GT(visitor_.held, 0u);
  sim_.AdvanceTo(Time::FromMicroseconds(6000999));
  EXPECT_GT(visitor_.held, 0u);
  EXPECT_EQ(std::vector<Time>{}, visitor_.alarms_fired);
  sim_.AdvanceTo(Time::FromMilliseconds(6001));
  EXPECT_EQ(0u, visitor_.held);
  EXPECT_EQ((std::vector<Time>{Time::FromMilliseconds(6001)}), visitor_.alarms_fired);
}

TEST_F(CodedReaderTest, AGroupPastTheSessionBoundEndsTheSessionOnceAndHoldsNothing) {
  visitor_.hold_limit = 4096;
  uint16_t group = 0;
  while (visitor_.unrecoverable.empty() && group < 100) {
    Receive(LoneRepair(group++));
    ASSERT_LE(visitor_.held, visitor_.hold_limit);
  }
  EXPECT_EQ((std::vector<std::string>{"3 received data beyond the held bytes bound"}), visitor_.unrecoverable);
  EXPECT_GT(group, 4u);
  EXPECT_EQ(0u, visitor_.held);
  Receive(LoneRepair(group));
  EXPECT_EQ(1u, visitor_.unrecoverable.size());
  EXPECT_EQ(0u, visitor_.held);
}

class BlockWriterTest : public ::testing::Test {
 protected:
  BlockWriterTest() {
    stream_ = MakeStream(&visitor_, &sim_, 2, DefaultStreamFactory::kUnreliableCoded, kOutgoingDirection);
    StreamFrame header_ack(2, 0);
    header_ack.set_opt({1});
    stream_->OnStreamFrameAcked(header_ack, Time::Delta::Zero(), sim_.Now());
  }
  // Grants the write turns the writer asked for, as the session's write loop does.
  void GrantTurns() {
    while (!visitor_.ready.empty()) {
      visitor_.ready.clear();
      stream_->OnCanWrite();
    }
  }
  testing::SimScheduler sim_;
  testing::SimPlatform platform_{&sim_};
  RecordingStreamVisitor visitor_{&platform_};
  scoped_refptr<StreamBase> stream_;
};

TEST_F(BlockWriterTest, TwoPayloadsMakeOneGroupWhoseLastRepairAloneCarriesTheFlag) {
  stream_->SendStreamData(Bytes("one"), 0, 4, 0);
  sim_.AdvanceBy(Time::Delta::FromMilliseconds(5));
  stream_->SendStreamData(Bytes("two"), 0, 4, 0);
  GrantTurns();
  ASSERT_EQ(4u, visitor_.frames.size());
  std::vector<std::pair<int, bool>> seen;
  for (const StreamFrame& frame : visitor_.frames) {
    CodingFrame coded = Parse(frame.payload());
    seen.emplace_back(coded.index, (frame.flags() & StreamFrame::kAppFlag) != 0);
    EXPECT_EQ(0, coded.group_id);
  }
  EXPECT_EQ((std::vector<std::pair<int, bool>>{{0, false}, {1, false}, {2, false}, {3, true}}), seen);
}

// While the block for a payload's 9-byte coding header cannot be had, nothing of the payload goes out (nothing is
// written through a missing block); at the writer's next tick with room it goes out whole as a source symbol.
TEST_F(BlockWriterTest, APayloadWhoseCodingHeaderCannotBeHadGoesOutWholeAtTheNextTickWithRoom) {
  {
    memory::testsupport::ScopedRoomRefusal headers({false, 1, 0, sizeof(memory::MemBuf) + CodingFrame::kHeaderSize});
    stream_->SendStreamData(Bytes("held"), 0, 4, 0);
    GrantTurns();
    EXPECT_EQ(0u, visitor_.frames.size());
    EXPECT_LE(1u, headers.refused());
  }
  sim_.AdvanceBy(Time::Delta::FromMilliseconds(BlockCodingStreamWriter::kTimerIntervalMs));
  GrantTurns();
  ASSERT_LE(1u, visitor_.frames.size());
  CodingFrame source = Parse(visitor_.frames[0].payload());
  EXPECT_EQ(kSourceSymbol, source.type);
  std::vector<uint8_t> bytes = source.payload.span.ToRawBuffer();
  // The stream's sequence number 0 (two bytes), then the payload.
  EXPECT_EQ(std::string("\0\0held", 6), std::string(bytes.begin(), bytes.end()));
}

// A payload whose header had no room waits in the cache while its group stays open for it: at the next tick it takes
// the next index of the same group, which then closes whole with its repairs.
TEST_F(BlockWriterTest, APayloadWhoseHeaderHadNoRoomJoinsTheOpenGroupWhichClosesWithItsRepairs) {
  stream_->SendStreamData(Bytes("one"), 0, 4, 0);
  {
    memory::testsupport::ScopedRoomRefusal headers({false, 1, 0, sizeof(memory::MemBuf) + CodingFrame::kHeaderSize});
    stream_->SendStreamData(Bytes("two"), 0, 4, 0);
    GrantTurns();
    EXPECT_LE(1u, headers.refused());
  }
  sim_.AdvanceBy(Time::Delta::FromMilliseconds(BlockCodingStreamWriter::kTimerIntervalMs));
  GrantTurns();
  std::vector<std::string> seen;
  for (const StreamFrame& frame : visitor_.frames) {
    CodingFrame coded = Parse(frame.payload());
    seen.push_back(std::to_string(coded.type) + " group " + std::to_string(coded.group_id) + " index " +
                   std::to_string(coded.index) + " k " + std::to_string(coded.k));
  }
  EXPECT_EQ((std::vector<std::string>{"0 group 0 index 0 k 2", "0 group 0 index 1 k 2", "1 group 0 index 2 k 2",
                                      "1 group 0 index 3 k 2"}),
            seen);
}

TEST_F(BlockWriterTest, ALonePayloadIsClosedByTheTimerAsAGroupOfOneWithTwoRepairs) {
  stream_->SendStreamData(Bytes("alone"), 0, 4, 0);
  ASSERT_EQ(1u, visitor_.frames.size());
  sim_.AdvanceBy(Time::Delta::FromMilliseconds(120));
  ASSERT_EQ(3u, visitor_.frames.size());
  for (size_t i = 1; i < 3; ++i) {
    CodingFrame repair = Parse(visitor_.frames[i].payload());
    EXPECT_EQ(kRepairSymbol, repair.type);
    EXPECT_EQ(1, repair.k);
    EXPECT_EQ(2, repair.m);
  }
}

TEST_F(BlockWriterTest, AnyTwoAcknowledgedSymbolsSettleBothPayloadsOnce) {
  stream_->SendStreamData(Bytes("one"), 0, 4, 0);
  stream_->SendStreamData(Bytes("two"), 0, 4, 0);
  GrantTurns();
  ASSERT_EQ(4u, visitor_.frames.size());
  auto* writer = static_cast<BlockCodingStreamWriter*>(stream_->writer());
  // Both repairs acknowledged: the receiver can rebuild both sources, so the cache empties.
  stream_->OnStreamFrameAcked(visitor_.frames[2], Time::Delta::Zero(), sim_.Now());
  EXPECT_FALSE(writer->NothingToWrite());
  stream_->OnStreamFrameAcked(visitor_.frames[3], Time::Delta::Zero(), sim_.Now());
  EXPECT_TRUE(writer->NothingToWrite());
  stream_->OnStreamFrameAcked(visitor_.frames[0], Time::Delta::Zero(), sim_.Now());
  EXPECT_TRUE(writer->NothingToWrite());
}

// Once its group no longer needs it, a payload is held only by those who still use it: in whatever way the group is
// settled by acknowledgements, when the last of them comes (and no later ack, loss or tick expires the group) the
// writer keeps no payload of it.
TEST_F(BlockWriterTest, AGroupSettledByAcknowledgementsKeepsNoPayload) {
  struct Case {
    const char* name;
    std::vector<size_t> acked;  // of S0, S1, R2, R3, in order
  };
  const Case cases[] = {{"both repairs", {2, 3}}, {"both sources", {0, 1}}, {"a source then a repair", {1, 2}},
                        {"every frame", {3, 0, 2, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    visitor_.frames.clear();
    stream_->SendStreamData(Bytes("one"), 0, 4, 0);
    stream_->SendStreamData(Bytes("two"), 0, 4, 0);
    GrantTurns();
    ASSERT_EQ(4u, visitor_.frames.size());
    // The blocks of each source's payload, past the coded frame's header.
    std::vector<memory::MemSlice> payloads;
    for (size_t i = 0; i < 2; ++i) {
      const memory::MemSliceSpan& frame = visitor_.frames[i].payload();
      ASSERT_LE(2u, frame.size());
      for (uint32_t slice = 1; slice < frame.size(); ++slice) payloads.push_back(frame[slice]);
    }
    const std::vector<StreamFrame> sent = std::move(visitor_.frames);
    visitor_.frames.clear();
    for (size_t i : c.acked) stream_->OnStreamFrameAcked(sent[i], Time::Delta::Zero(), sim_.Now());
    EXPECT_TRUE(stream_->writer()->NothingToWrite());
    // Held by `sent` and here.
    for (const memory::MemSlice& payload : payloads) EXPECT_EQ(2u, payload.block()->ref_count());
  }
}

// A reliable coded stream's writer whose groups may go without repairs: every way that happens, with the loss of the
// group's source reported before or after the group closed. The lost payload is sent again, uncoded, exactly as it
// first went.
TEST(ReliableCodedWriterTest, ALostPayloadOfAGroupThatWentWithoutRepairsIsSentAgain) {
  using memory::testsupport::ScopedRoomRefusal;
  const ScopedRoomRefusal::Rule headers{false, 1, 0, sizeof(memory::MemBuf) + CodingFrame::kHeaderSize};
  struct Case {
    const char* name;
    // Groups of k = 64 and m = 254: one source and its repairs are more symbols than the codec takes.
    bool too_many_repairs;
    // Closes the group of the first payload "one" (sent as frames[0]) without repairs; `lose` reports its loss.
    std::function<void(testing::SimScheduler&, StreamBase*, const std::function<void()>& lose)> close;
  };
  const Case cases[] = {
      {"its repairs had no room", false,
       [&](testing::SimScheduler& sim, StreamBase*, const std::function<void()>& lose) {
         {
           ScopedRoomRefusal refusal(headers);
           sim.AdvanceBy(Time::Delta::FromMilliseconds(120));
         }
         lose();
       }},
      {"the codec made no repairs", true,
       [&](testing::SimScheduler& sim, StreamBase*, const std::function<void()>& lose) {
         sim.AdvanceBy(Time::Delta::FromMilliseconds(120));
         lose();
       }},
      {"lost while its group was open, then its repairs had no room", false,
       [&](testing::SimScheduler& sim, StreamBase*, const std::function<void()>& lose) {
         lose();
         ScopedRoomRefusal refusal(headers);
         sim.AdvanceBy(Time::Delta::FromMilliseconds(120));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SimScheduler sim;
    testing::SimPlatform platform(&sim);
    RecordingStreamVisitor visitor(&platform);
    scoped_refptr<StreamBase> stream =
        MakeStream(&visitor, &sim, 2, DefaultStreamFactory::kReliableCoded, kOutgoingDirection);
    StreamFrame header_ack(2, 0);
    header_ack.set_opt({1});
    stream->OnStreamFrameAcked(header_ack, Time::Delta::Zero(), sim.Now());
    if (c.too_many_repairs) {
      FecParameter fec;
      fec.redundancy = FecParameter::RedundancyParameter{64, 254};
      ASSERT_TRUE(stream->writer()->SetFecParameter(fec));
    }
    stream->SendStreamData(Bytes("one"), 0, 4, 0);
    ASSERT_EQ(1u, visitor.frames.size());
    const StreamFrame first = visitor.frames[0];
    const std::vector<uint8_t> payload = Parse(first.payload()).payload.span.ToRawBuffer();
    size_t lost_at = 0;
    c.close(sim, stream.get(), [&] {
      lost_at = visitor.frames.size();
      EXPECT_EQ(1u, lost_at);
      stream->OnStreamFrameLost(first);
    });
    sim.AdvanceBy(Time::Delta::FromMilliseconds(2 * BlockCodingStreamWriter::kTimerIntervalMs));
    std::vector<std::string> resends;
    for (size_t i = 0; i < visitor.frames.size(); ++i) {
      const CodingFrame coded = Parse(visitor.frames[i].payload());
      EXPECT_FALSE(coded.type == kRepairSymbol && coded.group_id == 0) << "a repair of the first group went out";
      if (i < lost_at || coded.payload.span.ToRawBuffer() != payload) continue;
      resends.push_back("type " + std::to_string(coded.type) + " k " + std::to_string(coded.k) + " m " +
                        std::to_string(coded.m) + " index " + std::to_string(coded.index));
    }
    EXPECT_EQ((std::vector<std::string>{"type 0 k 1 m 0 index 0"}), resends);
  }
}

// Of the coded frames on stream `id` that `from` sent over the simulated network: the groups that went without some or
// all of the repairs their frames announce and lost a source on the way.
size_t GroupsWithoutRepairsThatLostASource(const testing::SimNetwork& network, const NetworkAddress& from, uint16_t id) {
  struct Group {
    uint16_t m = 0;
    std::set<uint16_t> repairs;
    bool source_lost = false;
  };
  std::map<uint16_t, Group> groups;
  for (const auto& record : network.records()) {
    if (!(record.from == from)) continue;
    const bool lost = record.fate != testing::Fate::kDelivered && record.fate != testing::Fate::kDuplicated;
    for (const std::string& bytes : ClearFrames(record.bytes)) {
      uint16_t header = 0;
      std::memcpy(&header, bytes.data(), 2);
      if (FrameHeaderType(header) != kStreamFrameType) continue;
      memory::MemBuf* block = memory::MemBuf::Create(static_cast<uint32_t>(bytes.size()));
      std::memcpy(block->data(), bytes.data(), bytes.size());
      memory::MemSlice slice(block);
      slice.SetRelativeEndPointer(static_cast<uint32_t>(bytes.size()));
      StreamFrame frame;
      CodingFrame coded;
      if (!frame.SerializeFrom(slice) || frame.stream_id() != id) continue;
      if (!BlockCodingScheme::SerializeFrom(frame.payload(), &coded)) continue;
      Group& group = groups[coded.group_id];
      group.m = coded.m;
      if (coded.type == kRepairSymbol) {
        group.repairs.insert(coded.index);
      } else if (lost) {
        group.source_lost = true;
      }
    }
  }
  size_t count = 0;
  for (const auto& entry : groups) count += entry.second.repairs.size() < entry.second.m && entry.second.source_lost;
  return count;
}

// A reliable coded stream delivers every byte, in order, whatever became of its groups' repairs: over a link losing
// 5 % each way, with coding headers refused now and then, groups go out without some or all of their repairs, or with
// fewer sources than their frames announced, and a payload lost in one is still sent until it arrives. Each lossy case
// has groups that went without repairs and lost a source (counted from the datagrams, so that a change of the link's
// seed or of the refusals cannot leave the case short of what it tests). Refusals alone lose nothing.
TEST(ReliableCodedStreamTest, EveryByteArrivesWhenGroupsGoWithoutRepairsOverALossyLink) {
  struct Case {
    size_t every;
    size_t phase;
    double loss;
  };
  const Case cases[] = {{97, 18, 0.05}, {97, 21, 0.05}, {10, 1, 0.05}, {2, 0, 0.05}, {10, 0, 0}, {2, 0, 0}};
  const size_t kBytes = 1024 * 1024;
  const size_t kWrite = 16384;
  std::string sent(kBytes, '\0');
  for (size_t i = 0; i < kBytes; ++i) sent[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  for (const Case& c : cases) {
    SCOPED_TRACE("one header in " + std::to_string(c.every) + " refused from " + std::to_string(c.phase) +
                 ", loss " + std::to_string(c.loss));
    SimSessionPair pair;
    testing::ImpairmentProfile lossy;
    lossy.delay_us = 5000;
    lossy.loss = c.loss;
    const NetworkAddress client = testing::SimNetwork::Address("10.0.0.1", 5000);
    const NetworkAddress server = testing::SimNetwork::Address("10.0.0.2", 6000);
    pair.network().SetProfile(client, server, lossy);
    pair.network().SetProfile(server, client, lossy);
    StreamInterface* stream = pair.client()->CreateOutgoingStream(DefaultStreamFactory::kReliableCoded, {}, 0);
    ASSERT_NE(nullptr, stream);
    const std::string& got = pair.server_visitor.received[2];
    size_t refused = 0;
    {
      // Every n-th heap room of a coding header's block refused.
      memory::testsupport::ScopedRoomRefusal::Rule rule;
      rule.small_heap_size = sizeof(memory::MemBuf) + CodingFrame::kHeaderSize;
      rule.small_heap_every = c.every;
      rule.small_heap_phase = c.phase;
      memory::testsupport::ScopedRoomRefusal headers(rule);
      for (size_t at = 0; at < kBytes; at += kWrite) {
        ASSERT_EQ(kSendTaken, SendStatusOf(stream->SendStreamData(Bytes(sent.substr(at, kWrite)), 0, 4, 0)));
      }
      for (int turn = 0; turn < 600 && got.size() < kBytes; ++turn) pair.Run(Time::Delta::FromMilliseconds(100));
      refused = headers.refused();
    }
    EXPECT_GT(refused, 0u);
    size_t lost = 0;
    for (const auto& record : pair.network().records()) lost += record.fate == testing::Fate::kLoss;
    EXPECT_EQ(c.loss > 0, lost > 0);
    const size_t short_and_lost = GroupsWithoutRepairsThatLostASource(pair.network(), client, stream->stream_id());
    EXPECT_EQ(c.loss > 0, short_and_lost > 0) << short_and_lost;
    EXPECT_EQ(kBytes, got.size());
    EXPECT_TRUE(got == sent);
    EXPECT_EQ((std::vector<std::string>{"incoming 2 type 6 meta "}), pair.server_visitor.events);
  }
}

TEST_F(BlockWriterTest, ExpirationSetsTheCleanupInterval) {
  auto* writer = static_cast<BlockCodingStreamWriter*>(stream_->writer());
  writer->SetExpiration(Time::Delta::FromMilliseconds(100));
  EXPECT_EQ(100000, writer->cleanup_interval().ToMicroseconds());
  writer->SetExpiration(Time::Delta::FromSeconds(10));
  EXPECT_EQ(1000000, writer->cleanup_interval().ToMicroseconds());
}

}  // namespace
}  // namespace kelto::kut
