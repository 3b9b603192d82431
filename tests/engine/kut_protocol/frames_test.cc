/*
 * Checks the wire form of close, control, stream and congestion feedback frames against
 * hand-computed bytes and sizes. Serialize writes a frame through a DataWriter, SliceOf turns
 * bytes into a received buffer for a fresh frame to parse, and proper prefixes of a valid frame
 * have to fail. The frames open with a little-endian 16-bit word holding the length, itself
 * included, in the upper 11 bits and the type in the lower 5. The tests share no state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/kut/protocol/close_frame.h"
#include "engine/kut/protocol/congestion_feedback_frame.h"
#include "engine/kut/protocol/control_frame.h"
#include "engine/kut/protocol/stream_frame.h"
#include "tests/engine/kut_protocol/protocol_test_support.h"

namespace kelto {
namespace kut {
namespace {

using Delta = time::Time::Delta;
using Bytes = std::vector<uint8_t>;

TEST(CloseFrameTest, WireBytesAndTruncations) {
  CloseFrame frame(0, 5, "abc");
  // (9 << 5) | 3, stream 0, code 5, "abc".
  const Bytes wire = {0x23, 0x01, 0x00, 0x00, 0x05, 0x00, 0x61, 0x62, 0x63};
  EXPECT_EQ(Serialize(frame), wire);
  // The frame needs 9 bytes, so a writer with room for 8 refuses it, which the helper reports as
  // an empty vector.
  EXPECT_TRUE(Serialize(frame, 8).empty());
  CloseFrame parsed;
  ASSERT_TRUE(parsed.SerializeFrom(SliceOf(wire)));
  EXPECT_EQ(parsed.error_code(), 5);
  EXPECT_EQ(parsed.reason(), "abc");
  EXPECT_TRUE(EveryTruncationFails<CloseFrame>(wire));
  // 0x00A3 is (5 << 5) | 3. A length of 5 is less than the 6 bytes of header word, stream id and
  // code, so the frame is refused even though six bytes are present.
  EXPECT_FALSE(CloseFrame().SerializeFrom(SliceOf({0xA3, 0x00, 0, 0, 0, 0})));
}

TEST(ControlFrameTest, WireBytesTypesAndTruncations) {
  ControlFrame window(kWindowUpdate, 1, 3, 100);
  // (9 << 5) | 5, type 0, id 1, stream 3, VarInt 100.
  const Bytes wire = {0x25, 0x01, 0x00, 0x01, 0x00, 0x03, 0x00, 0x40, 0x64};
  EXPECT_EQ(Serialize(window), wire);
  ControlFrame parsed;
  ASSERT_TRUE(parsed.SerializeFrom(SliceOf(wire)));
  EXPECT_EQ(parsed.byte_offset(), 100u);
  EXPECT_EQ(parsed.stream_id(), 3);
  EXPECT_TRUE(EveryTruncationFails<ControlFrame>(wire));

  Options none;
  ControlFrame options(none, 9);
  EXPECT_EQ(Serialize(options).size(), 7u);
  // 0x00E5 is (7 << 5) | 5, so the length is right in both attempts and the type in byte 2
  // decides: 4 is refused, while 3 passes with nothing after the stream id.
  Bytes type4 = {0xE5, 0x00, 0x04, 0x00, 0x00, 0x09, 0x00};
  EXPECT_FALSE(ControlFrame().SerializeFrom(SliceOf(type4)));
  type4[2] = 0x03;
  EXPECT_TRUE(ControlFrame().SerializeFrom(SliceOf(type4)));

  Options set;
  set.SetOption(1, 7);
  ControlFrame with_options(set, 2);
  ControlFrame back;
  ASSERT_TRUE(back.SerializeFrom(SliceOf(Serialize(with_options))));
  EXPECT_EQ(back.option().options(), set.options());
}

StreamFrame Stream(uint16_t id, const std::string& payload) {
  StreamFrame frame(id, 0);
  frame.set_payload(memory::MemSliceSpan(payload.data(), payload.size()));
  return frame;
}

TEST(StreamFrameTest, HeaderFlagsAndBlocks) {
  StreamFrame frame = Stream(7, "xyz");
  // (9 << 5) | 1, stream 7, flags 0, payload.
  EXPECT_EQ(Serialize(frame), (Bytes{0x21, 0x01, 0x07, 0x00, 0x00, 0x00, 'x', 'y', 'z'}));

  StreamFrame meta = Stream(1, "");
  // 300 bytes need a two-byte length, which adds flag 0x08 to the meta flag 0x02. 255 bytes still
  // fit a one-byte length, so 0x08 goes away again below.
  meta.set_meta(Bytes(300, 0xAA));
  EXPECT_EQ(meta.flags(), 0x0A);
  EXPECT_EQ(meta.SerializedHeaderSize(), 6u + 2 + 300);
  meta.set_meta(Bytes(255, 0xAA));
  EXPECT_EQ(meta.flags(), 0x02);
  meta.set_opt({1, 2});
  Bytes wire = Serialize(meta);
  // The 6-byte header, then opt as 1 + 2 bytes and meta as 1 + 255.
  ASSERT_EQ(wire.size(), 6u + 3 + 256);
  StreamFrame back;
  ASSERT_TRUE(back.SerializeFrom(SliceOf(wire)));
  EXPECT_EQ(*back.opt(), (Bytes{1, 2}));
  EXPECT_EQ(back.meta()->size(), 255u);
  EXPECT_TRUE(EveryTruncationFails<StreamFrame>(wire));
  // An empty meta removes the block together with its flag, leaving only 0x01 for opt.
  meta.set_meta({});
  EXPECT_EQ(meta.flags(), 0x01);

  // The stated length of 6 covers just the header, yet flag 0x01 promises an opt block.
  EXPECT_FALSE(StreamFrame().SerializeFrom(SliceOf({0xC1, 0x00, 0x01, 0x00, 0x01, 0x00})));
}

TEST(StreamFrameTest, PayloadSharesTheReceivedBuffer) {
  // The final 0xFF lies past the stated length of 9 and must stay out of the payload.
  memory::MemSlice datagram = SliceOf({0x21, 0x01, 0x07, 0x00, 0x00, 0x00, 'x', 'y', 'z', 0xFF});
  StreamFrame frame;
  ASSERT_TRUE(frame.SerializeFrom(datagram));
  ASSERT_EQ(frame.payload().size(), 1u);
  EXPECT_EQ(frame.payload()[0].data(), datagram.data() + 6);
  EXPECT_EQ(frame.payload().length(), 3u);
  // One reference is the datagram's and one the payload slice's, so a parsed frame keeps the whole
  // receive buffer alive.
  EXPECT_EQ(datagram.block()->ref_count(), 2u);
}

TEST(StreamFrameTest, AFrameTooLongForItsLengthFieldIsRefused) {
  // Eleven length bits reach 2047. With the 6-byte header, 2042 payload bytes make 2048 and are
  // refused despite ample room, while 2041 just fit.
  StreamFrame big = Stream(1, std::string(2042, 'p'));
  EXPECT_EQ(big.SerializedSize(), 2048u);
  EXPECT_TRUE(Serialize(big, 4096).empty());
  memory::MemSliceSpan span;
  EXPECT_FALSE(big.SerializeToBack(&span));
  StreamFrame fits = Stream(1, std::string(2041, 'p'));
  EXPECT_EQ(Serialize(fits, 4096).size(), 2047u);
}

TEST(CongestionFeedbackFrameTest, FixedPartStreamsAndReceiveTimes) {
  CongestionFeedbackFrame frame;
  frame.loss_percent = 3;
  frame.timestamp_ms = 1000;
  frame.bandwidth_kbps = 500;
  frame.sending_rate_kbps = 400;
  frame.stream_rates()[1] = Bandwidth::FromKBitsPerSecond(100);
  frame.stream_rates()[2] = Bandwidth::FromKBitsPerSecond(200);
  Bytes wire = Serialize(frame);
  ASSERT_EQ(wire.size(), 28u);
  EXPECT_EQ(wire[0] | (wire[1] << 8), (28 << 5) | 4);
  EXPECT_TRUE(EveryTruncationFails<CongestionFeedbackFrame>(wire));
  // Byte 2 now announces a receive-time block that the 28 bytes do not contain.
  wire[2] = 1;
  EXPECT_FALSE(CongestionFeedbackFrame().SerializeFrom(SliceOf(wire)));

  wire[2] = 0;
  CongestionFeedbackFrame back;
  ASSERT_TRUE(back.SerializeFrom(SliceOf(wire)));
  EXPECT_EQ(back.stream_rates().Find(2)->ToBitsPerSecond(), 200000);
  EXPECT_EQ(back.jitter95, CongestionFeedbackFrame::kUnknownJitter);

  // Largest packet 50 at 1000 ms; packet 48 with difference byte 0xC8 (-56 ms).
  Bytes timed = wire;
  timed[2] = 1;
  // Twelve bytes are appended below, so the length becomes 40: (40 << 5) | 4 is 0x0504, stored as
  // 0x04, 0x05.
  timed[0] = static_cast<uint8_t>(((40 << 5) | 4) & 0xFF);
  timed[1] = static_cast<uint8_t>(((40 << 5) | 4) >> 8);
  for (uint8_t b : {50, 0, 0, 0, 0xE8, 0x03, 0, 0, 1, 0, 2, 0xC8}) timed.push_back(b);
  ASSERT_TRUE(back.SerializeFrom(SliceOf(timed)));
  ASSERT_NE(back.receive_times().GetEntry(48), nullptr);
  // The packet is 50 - 2, and the signed difference is subtracted: 1000 - (-56) = 1056 ms.
  EXPECT_EQ(back.receive_times().GetEntry(48)->ToMicroseconds(), 1056000);
  EXPECT_EQ(back.receive_times().GetEntry(50)->ToMicroseconds(), 1000000);
  EXPECT_EQ(back.SerializedSize(), 40u);
  // The same object parsed the shorter frame earlier, so equal bytes also show that a second parse
  // leaves no stale entries behind.
  EXPECT_EQ(Serialize(back), timed);
}

}  // namespace
}  // namespace kut
}  // namespace kelto
