/*
 * Builds data and initial packets, turns them into datagrams and parses those again, both in the
 * clear and sealed. A DataPacket collects frames through AddFrame, SerializeTo writes them into
 * fresh or pooled buffers behind optional headroom, and SerializeFrom on another packet reads them
 * back, using the peer's crypters when sealed. The buffer reuse tests compare a datagram with that
 * of a twin packet, which must have the same number, frames and keys for the bytes to match. An
 * InitialPacket is a 12-byte head followed by optional blocks that its flags announce.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/kut/crypto/crypto_utils.h"
#include "engine/kut/protocol/data_packet.h"
#include "engine/kut/protocol/initial_packet.h"
#include "testing/engine/kut_log_capture.h"
#include "tests/engine/kut_protocol/protocol_test_support.h"

namespace kelto {
namespace kut {
namespace {

using Bytes = std::vector<uint8_t>;

// Returns an empty vector when the packet refuses to serialise, so callers test for failure with
// empty(). The headroom lies before the span's first byte and is not part of the result.
Bytes Datagram(DataPacket* packet, uint32_t headroom = 0) {
  memory::MemSliceSpan span;
  if (!packet->SerializeTo(&span, headroom)) return {};
  return BytesOf(span);
}

StreamFrame Stream(uint16_t id, const std::string& payload) {
  StreamFrame frame(id, 0);
  frame.set_payload(memory::MemSliceSpan(payload.data(), payload.size()));
  return frame;
}

TEST(DataPacketTest, ClearPacketWireBytes) {
  DataPacket packet(5, 1000, nullptr);
  ASSERT_TRUE(packet.AddFrame(CloseFrame(0, 5, "abc")));
  // Header (5 << 8) | 1; one frame, largest acknowledged 0; the close frame.
  const Bytes wire = {0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                      0x23, 0x01, 0x00, 0x00, 0x05, 0x00, 0x61, 0x62, 0x63};
  EXPECT_EQ(Datagram(&packet), wire);

  packet.set_connection_id(1);
  // Setting the id again must not count its 8 bytes twice: the size is 8 for the header, 8 for the
  // id and 9 for the close frame.
  packet.set_connection_id(1);
  EXPECT_EQ(packet.size(), 8u + 8 + 9);
  Bytes with_id = Datagram(&packet);
  // Flag 0x02 joins 0x01 in the first byte, and the id follows the 4-byte header word directly,
  // ahead of the acknowledgement and frame count.
  EXPECT_EQ(Bytes(with_id.begin(), with_id.begin() + 12),
            (Bytes{0x03, 0x05, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));

  DataPacket ping(5, 1000, nullptr);
  ping.AddFrame(PingFrame());
  // A second ping adds nothing: the frame count stays 1 and a single 0x0042, (2 << 5) | 2, is
  // written.
  ping.AddFrame(PingFrame());
  EXPECT_EQ(Datagram(&ping), (Bytes{0x01, 0x05, 0, 0, 0, 0, 0, 0x01, 0x42, 0x00}));
}

TEST(DataPacketTest, SizeLimitAndTheOneOversizedStreamFrame) {
  DataPacket busy(1, 1000, nullptr);
  AckFrame::ReceivedPacketTimes times;
  PacketNumberQueue acked;
  acked.Add(3);
  ASSERT_TRUE(busy.AddFrame(AckFrame(time::Time::Delta(), acked, times, AckFrame::kFromNewest, PacketNumber())));
  // The frame is 6 + 1194 = 1200 bytes against a limit of 1000. A packet that already holds a
  // frame refuses it and stays unchanged, whereas an empty packet takes it and logs the excess, as
  // otherwise such a frame could go in no packet of this size.
  EXPECT_FALSE(busy.AddFrame(Stream(1, std::string(1194, 's'))));
  EXPECT_EQ(busy.Size(), 1u);

  // The capture has to exist before AddFrame runs, because the message is logged during that call.
  testing::ScopedLogCapture log;
  DataPacket empty(1, 1000, nullptr);
  EXPECT_TRUE(empty.AddFrame(Stream(1, std::string(1194, 's'))));
  EXPECT_TRUE(log.Contains("Add StreamFrame size 1200, larger than max packet size: 1000"));
  EXPECT_EQ(empty.stream_payload_bytes(), 1194u);
  EXPECT_TRUE(empty.IsRetransmittable());
}

TEST(DataPacketTest, ParsingKeepsPayloadsInTheDatagramAndIgnoresTrailingBytes) {
  DataPacket packet(9, 1000, nullptr);
  packet.AddFrame(PingFrame());
  packet.AddFrame(Stream(4, "hello"));
  // Stream id 65535 marks padding. The frame is still listed among the stream frames, and
  // padding_bytes counts it whole, 6 + 3 = 9.
  packet.AddFrame(Stream(65535, "pad"));
  packet.AddFrame(ControlFrame(kFinish, 2, 4, 5));
  packet.set_largest_acked(7);
  Bytes wire = Datagram(&packet, 16);
  // One byte beyond the last counted frame. Parsing ignores it, so the parsed size is one less
  // than the datagram's.
  wire.push_back(0xEE);
  memory::MemSlice datagram = SliceOf(wire);
  EXPECT_TRUE(DataPacket::IsValidDataPacketBuffer(datagram));
  DataPacket parsed;
  ASSERT_TRUE(parsed.SerializeFrom(datagram));
  EXPECT_EQ(parsed.packet_number().value(), 9u);
  EXPECT_EQ(parsed.largest_acked().value(), 7u);
  EXPECT_TRUE(parsed.has_ping());
  ASSERT_EQ(parsed.stream_frames().size(), 2u);
  // The control frame was added last but is written before the stream payloads: 8 bytes of packet
  // header, 2 of ping, 8 of control frame and 6 of stream header come before "hello". The pointer
  // comparison shows that the payload was not copied.
  EXPECT_EQ(parsed.stream_frames()[0].payload()[0].data(), datagram.data() + 8 + 2 + 8 + 6);
  EXPECT_EQ(parsed.padding_bytes(), 9u);
  EXPECT_EQ(parsed.control_frames()[0].byte_offset(), 5u);
  EXPECT_EQ(parsed.size(), wire.size() - 1);
}

TEST(DataPacketTest, MalformedDatagramsFail) {
  const Bytes ping = {0x01, 0x05, 0, 0, 0, 0, 0, 0x01, 0x42, 0x00};
  EXPECT_TRUE(DataPacket::IsValidDataPacketBuffer(SliceOf(ping)));
  // The buffer check is looser than parsing: a frame count of 0 passes here but makes
  // SerializeFrom fail in the first case below.
  EXPECT_TRUE(DataPacket::IsValidDataPacketBuffer(SliceOf({0x01, 0x05, 0, 0, 0, 0, 0, 0x00})));
  for (size_t n = 0; n < ping.size(); ++n) {
    DataPacket parsed;
    EXPECT_FALSE(parsed.SerializeFrom(SliceOf(Bytes(ping.begin(), ping.begin() + n)))) << n;
    EXPECT_FALSE(DataPacket::IsValidDataPacketBuffer(SliceOf(Bytes(ping.begin(), ping.begin() + n)))) << n;
  }
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Each case breaks one rule. 0x46 is length 2 with type 6, 0x62 claims 3 bytes where 2 remain,
  // flag 0x03 promises an 8-byte id where 3 bytes follow, and 0xA3 gives a close frame the too
  // small length 5.
  const Case cases[] = {
      {"no frames", {0x01, 0x05, 0, 0, 0, 0, 0, 0x00}},
      {"type 6", {0x01, 0x05, 0, 0, 0, 0, 0, 0x01, 0x46, 0x00}},
      {"frame past the end", {0x01, 0x05, 0, 0, 0, 0, 0, 0x01, 0x62, 0x00}},
      {"short connection id", {0x03, 0x05, 0, 0, 1, 2, 3}},
      {"bad close frame", {0x01, 0x05, 0, 0, 0, 0, 0, 0x01, 0xA3, 0x00, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    DataPacket parsed;
    EXPECT_FALSE(parsed.SerializeFrom(SliceOf(c.bytes))) << c.name;
  }
}

TEST(DataPacketTest, OversizedStreamFrameMakesSerialisationFail) {
  DataPacket packet(1, 1000, nullptr);
  // AddFrame accepts the frame because the packet is empty, but 6 + 2100 = 2106 exceeds the 2047
  // that a frame's length field can hold, so the refusal comes only when writing.
  ASSERT_TRUE(packet.AddFrame(Stream(1, std::string(2100, 'x'))));
  EXPECT_TRUE(Datagram(&packet).empty());
}

class SealedPacketTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SealedPacketTest, SealedDatagramsOpenWithThePeersKeys) {
  SimpleRandom random(1);
  std::string premaster(32, 'k');
  CrypterPair client;
  CrypterPair server;
  ASSERT_TRUE(CryptoUtils::DeriveKeys(premaster, GetParam(), "client nonce", "server nonce", "", "", kClient,
                                      CryptoUtils::Diversification::Never(), &client, nullptr));
  // Both sides use the same premaster secret and nonces and differ only in the role, which is what
  // lets one side open what the other sealed.
  ASSERT_TRUE(CryptoUtils::DeriveKeys(premaster, GetParam(), "client nonce", "server nonce", "", "", kServer,
                                      CryptoUtils::Diversification::Never(), &server, nullptr));
  DataPacket packet(77, 1000, &client);
  packet.set_connection_id(42);
  packet.AddFrame(Stream(3, "sealed payload"));
  packet.AddFrame(CloseFrame(0, 2, "bye"));
  Bytes wire = Datagram(&packet, 8);
  ASSERT_FALSE(wire.empty());
  // The header word stays readable in a sealed datagram: flags 0x03, then packet number 77 in
  // three bytes.
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), (Bytes{0x03, 77, 0, 0}));

  DataPacket opened(&server);
  ASSERT_TRUE(opened.SerializeFrom(SliceOf(wire)));
  EXPECT_EQ(opened.connection_id(), 42u);
  ASSERT_EQ(opened.stream_frames().size(), 1u);
  EXPECT_EQ(BytesOf(opened.stream_frames()[0].payload()), Bytes({'s', 'e', 'a', 'l', 'e', 'd', ' ', 'p', 'a', 'y', 'l',
                                                                 'o', 'a', 'd'}));
  EXPECT_EQ(opened.close_frames()[0].reason(), "bye");

  // Flipping the lowest bit changes the clear packet number from 77 to 76. With kAESG the datagram
  // then no longer opens.
  wire[1] ^= 1;
  DataPacket tampered(&server);
  if (GetParam() == kAESG) {
    EXPECT_FALSE(tampered.SerializeFrom(SliceOf(wire)));
  }
}

INSTANTIATE_TEST_SUITE_P(Aeads, SealedPacketTest, ::testing::Values(kAESG, kTAES));

// Datagrams written into reused buffers carry exactly the bytes of datagrams in fresh ones: a buffer that held a
// longer datagram leaves nothing of it behind. Clear, AES-GCM and AES-CBC.
class PooledDatagramTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(PooledDatagramTest, AReusedBufferCarriesTheSameBytesAsAFreshOne) {
  CrypterPair crypters;
  if (GetParam() != 0) {
    ASSERT_TRUE(CryptoUtils::DeriveKeys(std::string(32, 'k'), GetParam(), "client nonce", "server nonce", "", "",
                                        kClient, CryptoUtils::Diversification::Never(), &crypters, nullptr));
  }
  // Parameter 0 means no crypters, which gives a clear datagram.
  CrypterPair* keys = GetParam() != 0 ? &crypters : nullptr;
  DatagramBufferPool pool(1);
  memory::MemBuf* buffer = nullptr;
  {
    DataPacket large(10, 1200, keys);
    // Its close frame makes even the clear datagram's first buffer (the frames before the stream payloads) long.
    large.AddFrame(CloseFrame(0, 2, std::string(300, 'R')));
    large.AddFrame(Stream(3, std::string(800, 'L')));
    memory::MemSliceSpan span;
    ASSERT_TRUE(large.SerializeTo(&span, 8, &pool));
    // Only the address is kept, for comparison. This raw pointer holds no reference, and the span
    // must go out of scope before the pool can hand the buffer out again.
    buffer = span[0].block();
  }
  // The small datagram holds 8 + 8 + 11 + 9 = 36 bytes before sealing, against 1120 for the large
  // one, so leftovers would have plenty of room to show.
  auto fill_small = [](DataPacket* packet) {
    packet->set_connection_id(42);
    packet->AddFrame(Stream(3, "short"));
    packet->AddFrame(CloseFrame(0, 2, "bye"));
  };
  DataPacket small(11, 1200, keys);
  fill_small(&small);
  memory::MemSliceSpan pooled;
  ASSERT_TRUE(small.SerializeTo(&pooled, 8, &pool));
  EXPECT_EQ(pooled[0].block(), buffer);
  // The 8 bytes of headroom are applied anew to a reused buffer.
  EXPECT_EQ(pooled[0].begin(), 8u);
  // Number 11 is repeated on purpose: the packet number is part of the header, so another one
  // would change the bytes.
  DataPacket twin(11, 1200, keys);
  fill_small(&twin);
  Bytes fresh = Datagram(&twin, 8);
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(BytesOf(pooled), fresh);
}

INSTANTIATE_TEST_SUITE_P(ClearAndAeads, PooledDatagramTest, ::testing::Values(0u, kAESG, kTAES));

// Once a packet is written its ack bytes go back for the next ack frame: the datagram keeps its own copy, so writing
// over the released storage leaves it untouched, and the packet still counts the ack in its size.
class ReleasedAckBytesTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ReleasedAckBytesTest, OverwritingThemLeavesTheWrittenDatagramWhole) {
  CrypterPair crypters;
  if (GetParam() != 0) {
    ASSERT_TRUE(CryptoUtils::DeriveKeys(std::string(32, 'k'), GetParam(), "client nonce", "server nonce", "", "",
                                        kClient, CryptoUtils::Diversification::Never(), &crypters, nullptr));
  }
  CrypterPair* keys = GetParam() != 0 ? &crypters : nullptr;
  PacketNumberQueue packets;
  AckFrame::ReceivedPacketTimes times;
  for (uint32_t pn = 100; pn < 140; ++pn) {
    packets.Add(PacketNumber(pn));
    times.Emplace(PacketNumber(pn), time::Time::Delta::FromMilliseconds(pn));
  }
  AckBytes ack;
  ASSERT_TRUE(AckFrame::EarlySerialize(packets, times, 39, 139, 2, &ack));
  ASSERT_GT(ack.size(), 32u);  // past the inline room: the storage is on the heap
  const AckBytes original = ack;
  // An ASSERT inside this lambda leaves only the lambda, not the test.
  auto fill = [&](DataPacket* packet) {
    ASSERT_TRUE(packet->AddFrame(original));
    ASSERT_TRUE(packet->AddFrame(Stream(3, std::string(200, 'p'))));
  };
  DataPacket packet(10, 1200, keys);
  fill(&packet);
  DatagramBufferPool pool(1);
  memory::MemSliceSpan written;
  ASSERT_TRUE(packet.SerializeTo(&written, 8, &pool));
  DataPacket twin(10, 1200, keys);
  fill(&twin);
  const Bytes expected = Datagram(&twin, 8);
  // Pooled and fresh buffers must agree before the release, so that a later mismatch can only come
  // from overwriting the ack bytes.
  ASSERT_EQ(BytesOf(written), expected);
  const size_t size = packet.size();

  AckBytes released = packet.ReleaseEarlyAckBytes();
  EXPECT_EQ(released, original);
  std::memset(released.data(), 0xEE, released.size());
  // Growing to full capacity is the most a later ack could occupy without new storage.
  released.resize(released.capacity());
  EXPECT_EQ(BytesOf(written), expected);
  EXPECT_TRUE(packet.early_ack_bytes().empty());
  // The size was taken before the release. It must not shrink with the emptied ack bytes, since
  // the datagram still contains them.
  EXPECT_EQ(packet.size(), size);
  EXPECT_EQ(packet.ack_bytes(), original.size());
}

INSTANTIATE_TEST_SUITE_P(ClearAndAeads, ReleasedAckBytesTest, ::testing::Values(0u, kAESG, kTAES));

TEST(InitialPacketTest, LayoutFlagsAndRefusals) {
  // Only the low 24 bits of the acknowledged number reach the wire: 0x12345678 is written as 78 56
  // 34.
  InitialPacket packet(3, 0, 0x12345678);
  packet.set_flags(kSyn);
  packet.set_opt({1, 2, 3});
  // An empty opt is ignored here and the earlier {1, 2, 3} stays, unlike an empty meta on a
  // StreamFrame, which removes the block.
  packet.set_opt({});
  memory::MemSlice out;
  ASSERT_TRUE(packet.SerializeTo(&out));
  const Bytes wire = {0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x78, 0x56, 0x34, 0x00, 0x03, 1, 2, 3};
  EXPECT_EQ(BytesOf(out), wire);
  memory::MemSlice cached;
  ASSERT_TRUE(packet.SerializeTo(&cached));
  // The second call returns the same storage, so the first serialisation is kept and reused.
  EXPECT_EQ(cached.data(), out.data());

  InitialPacket parsed;
  ASSERT_TRUE(parsed.SerializeFrom(SliceOf(wire)));
  EXPECT_TRUE(parsed == packet);
  Bytes extra = wire;
  // Unlike a DataPacket, an initial packet must fill its datagram exactly; one extra byte is
  // refused.
  extra.push_back(0);
  EXPECT_FALSE(InitialPacket().SerializeFrom(SliceOf(extra)));
  for (size_t n = 0; n < wire.size(); ++n) {
    EXPECT_FALSE(InitialPacket().SerializeFrom(SliceOf(Bytes(wire.begin(), wire.begin() + n)))) << n;
  }

  InitialPacket bare;
  bare.set_opt({});
  EXPECT_EQ(bare.flags() & kHasOptions, 0);

  // Tags announced with a count of 2 but only one present.
  const Bytes one_tag = {0, 1, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 2, 'A', 'B', 'C', 'D', 1, 0, 'x'};
  EXPECT_FALSE(InitialPacket().SerializeFrom(SliceOf(one_tag)));
  Bytes fixed = one_tag;
  // Byte 12 is the tag count. With 1 the rest parses as a 4-byte tag, a two-byte length of 1 and
  // the value "x".
  fixed[12] = 1;
  InitialPacket tagged;
  ASSERT_TRUE(tagged.SerializeFrom(SliceOf(fixed)));
  strings::StringPiece value;
  ASSERT_TRUE(tagged.get_tag(MakeKutTag('A', 'B', 'C', 'D'), &value));
  EXPECT_EQ(value.as_string(), "x");
}

TEST(InitialPacketTest, EveryBlockRoundTrips) {
  InitialPacket packet(0xFFFFFF, 0, 9);
  packet.set_connection_id(0x0102030405060708);
  packet.set_flags(kSyn | kAck);
  packet.set_opt({0, 2});
  packet.set_early_data(Bytes(300, 0xEA));
  packet.set_tag(MakeKutTag('K', 'E', 'X', 'S'), MakeKutTag('P', '2', '5', '6'));
  packet.set_tag(MakeKutTag('S', 'N', 'I', 0), strings::StringPiece("host"));
  memory::MemSlice out;
  ASSERT_TRUE(packet.SerializeTo(&out));
  EXPECT_EQ(out.length(), packet.SerializedSize());
  // After the head and the id come opt as 1 + 2, early data as 2 + 300, a one-byte tag count, and
  // two tags of 4 + 2 + 4 bytes each, 346 in all.
  EXPECT_EQ(out.length(), 12u + 8 + 3 + 302 + 1 + 10 + 10);
  InitialPacket parsed;
  ASSERT_TRUE(parsed.SerializeFrom(out));
  EXPECT_EQ(parsed.connection_id(), 0x0102030405060708u);
  EXPECT_EQ(parsed.early_data().size(), 300u);
  uint32_t kexs = 0;
  EXPECT_TRUE(parsed.get_tag(MakeKutTag('K', 'E', 'X', 'S'), &kexs));
  EXPECT_EQ(kexs, MakeKutTag('P', '2', '5', '6'));
  std::ostringstream text;
  text << parsed;
  // SNI prints before KEXS although it was set later, so the text does not follow insertion order.
  // The zero byte in its tag appears as a space, and the connection id is shown in decimal.
  EXPECT_EQ(text.str(), "16777215|syn|ack:9, early data: 300, tags: SNI :host, KEXS:P256, CID: 72623859790382856");
}

}  // namespace
}  // namespace kut
}  // namespace kelto
