/*
 * Checks a binary message format from encoding to delivery. A frame is little-endian and opens
 * with a 16-bit total length that counts itself, then server type, uri and the message's fields;
 * strings and containers carry a 16-bit count in front. Sample supplies one message for both
 * directions: packer turns it into bytes that are compared as hex, and unpacker reads them back.
 * Frames cut from a byte stream come from slice_frame through stream_buffer, and event_dispatcher
 * turns a frame into a typed message for its handler.
 */
#include "engine/runtime/commons/packet.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/runtime/commons/event_dispatcher.h"
#include "engine/runtime/commons/stream_buffer.h"
#include "engine/utils/tools/hex.h"

namespace kelto {
namespace commons {
namespace {

// A message with one field of every kind.
struct Sample : packet {
  static constexpr uint16_t kUri = 0x0102;
  Sample() : packet(6, kUri) {}
  uint8_t flag = 0;
  uint32_t id = 0;
  uint64_t big = 0;
  std::string name;
  std::vector<uint16_t> ports;
  std::map<uint32_t, std::string> labels;

  // The base part goes first because server type and uri precede the fields on the wire. The
  // fields carry no tags, so their order here must match unmarshall exactly.
  void marshall(packer& p) const override {
    packet::marshall(p);
    p << flag << id << big << name << ports << labels;
  }
  void unmarshall(unpacker& u) override {
    packet::unmarshall(u);
    u >> flag >> id >> big >> name >> ports >> labels;
  }
  uint16_t get_uri() const override { return kUri; }
};

// Packing goes through the virtual marshall, so a derived message passed as packet still encodes
// its own fields.
std::string frame_hex(const packet& message) {
  packer p;
  message.pack(p);
  return base::BinaryToHexString(p.data(), p.length());
}

TEST(Packer, EncodesEveryFieldKind) {
  EXPECT_EQ(frame_hex(packet(5, 0x0203)), "060005000302");  // length 6, server type 5, uri 0x0203
  Sample sample;
  EXPECT_EQ(frame_hex(sample),
            "1900"                  // total length 25
            "0600" "0201"           // server type 6, uri 0x0102
            "00" "00000000" "0000000000000000"  // flag, id, big
            "0000" "0000" "0000");  // empty string, vector, map
  sample.flag = 1;
  sample.id = 0x01020304;
  sample.name = "ab";
  sample.ports = {80, 443};
  // Given out of order on purpose: std::map iterates by key, so the bytes don't depend on
  // insertion order. The total is 19 fixed bytes, 4 for the name, 6 for the ports and 2 + 2 * 7
  // for the labels, 45 or 0x2d.
  sample.labels = {{2, "y"}, {1, "x"}};
  EXPECT_EQ(frame_hex(sample),
            "2d00" "0600" "0201" "01" "04030201" "0000000000000000"
            "0200" "6162"                        // "ab"
            "0200" "5000" "bb01"                 // [80, 443]
            "0200" "01000000" "0100" "78" "02000000" "0100" "79");  // {1:"x", 2:"y"} in key order
}

TEST(Packer, PackAgainAfterFurtherPushesRewritesTheLength) {
  packer p;
  packet(1, 2).pack(p);
  EXPECT_EQ(p.length(), 6);
  // Four more bytes make the first length of 6 stale; the second pack() has to overwrite it in
  // place with 10, while body() leaves the length out.
  p.push(uint32_t{7});
  p.pack();
  EXPECT_EQ(p.length(), 10);
  EXPECT_EQ(base::BinaryToHexString(p.data(), 2), "0a00");
  EXPECT_EQ(base::BinaryToHexString(p.body()), "0100020007000000");
}

TEST(Packer, GrowsBeyondItsFirstKilobyte) {
  packer p;
  std::string large(3000, 'z');
  p.push(large);
  p.pack();
  EXPECT_FALSE(p.failed());
  EXPECT_EQ(p.length(), 2 + 2 + 3000);
}

TEST(Packer, RefusesWhatSixteenBitsCannotCarry) {
  packer over_string;
  // One more than a 16-bit count can hold. The position stays at 2, just behind the room kept for
  // the frame length, so a refused push writes nothing.
  over_string.push(std::string(65536, 'a'));
  EXPECT_TRUE(over_string.failed());
  EXPECT_EQ(over_string.position(), 2);

  packer over_count;
  over_count << std::vector<uint8_t>(70000, 1);
  EXPECT_TRUE(over_count.failed());

  packer over_frame;
  over_frame.push(std::string(40000, 'a'));
  EXPECT_FALSE(over_frame.failed());
  // Each string fits its own count, but the frame would end at 40004 + 2 + 30000 = 70006, past
  // 65535. The position shows that not even the count of the refused string was written.
  over_frame.push(std::string(30000, 'b'));
  EXPECT_TRUE(over_frame.failed());
  EXPECT_EQ(over_frame.position(), 40004);
}

TEST(Unpacker, ReadsWhatThePackerWrote) {
  Sample sample;
  sample.flag = 9;
  sample.id = 77;
  sample.big = 0x1122334455667788ULL;
  sample.name = "name";
  sample.ports = {1, 2, 3};
  sample.labels = {{5, "five"}};
  packer p;
  sample.pack(p);
  unpacker u(p.data(), p.length());
  Sample read;
  u >> read;
  EXPECT_FALSE(u.failed());
  EXPECT_EQ(read.server_type(), 6);
  EXPECT_EQ(read.uri(), Sample::kUri);
  EXPECT_EQ(read.flag, 9);
  EXPECT_EQ(read.id, 77U);
  EXPECT_EQ(read.big, 0x1122334455667788ULL);
  EXPECT_EQ(read.name, "name");
  EXPECT_EQ(read.ports, (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_EQ(read.labels, (std::map<uint32_t, std::string>{{5, "five"}}));
  EXPECT_EQ(u.remaining(), 0U);
}

TEST(Unpacker, KeepsTheFirstValueOfARepeatedMapKey) {
  const char frame[] = "\x14\x00" "\x02\x00" "\x01\x00\x00\x00" "\x01\x00" "a" "\x01\x00\x00\x00" "\x01\x00" "b";
  unpacker u(frame, 20);
  std::map<uint32_t, std::string> labels;
  u >> labels;
  EXPECT_FALSE(u.failed());
  // Both entries carry key 1, and the later "b" doesn't overwrite "a"; storing by assignment would
  // have left "b".
  EXPECT_EQ(labels, (std::map<uint32_t, std::string>{{1, "a"}}));
}

TEST(Unpacker, BadFramesSetTheFailureFlagAndReadNothingPastTheEnd) {
  struct Case {
    const char* name;
    // The frames contain zero bytes, so each case passes its length explicitly; built from the
    // pointer alone, the string would stop at the first zero.
    std::string bytes;
  } cases[] = {
      {"shorter than the header", std::string("\x04\x00\x06\x00", 4)},
      {"string longer than the frame", std::string("\x0b\x00\x06\x00\x02\x01\x00\x00\x00\x00\x00", 11)},
      {"vector count beyond the frame", std::string("\x1b\x00\x06\x00\x02\x01\x00\x00\x00\x00\x00\x00\x00"
                                                    "\x00\x00\x00\x00\x00\x00\xff\x00\x01\x00", 23)},
      {"truncated integer", std::string("\x08\x00\x06\x00\x02\x01\x01\x02", 8)},
  };
  for (const auto& c : cases) {
    unpacker u(c.bytes.data(), c.bytes.size());
    Sample read;
    u >> read;
    EXPECT_TRUE(u.failed()) << c.name;
    // A failed read leaves nothing to read, even where bytes were left over: in the truncated
    // integer case one byte of the four-byte id is present, yet remaining() is 0.
    EXPECT_EQ(u.remaining(), 0U) << c.name;
  }
}

TEST(SliceFrame, AnswersCompleteIncompleteOrBad) {
  EXPECT_EQ(slice_frame("\x06\x00\x01\x00\x02\x00", 6), 6);
  EXPECT_EQ(slice_frame("\x06\x00\x01", 3), 0);
  EXPECT_EQ(slice_frame("\x06", 1), 0);
  // All five announced bytes are there, but a frame needs at least 6 for length, server type and
  // uri. Waiting for more input couldn't mend that, hence -1 and not 0.
  EXPECT_EQ(slice_frame("\x05\x00\x01\x00\x02", 5), -1);
}

class StreamBufferTest : public ::testing::Test {
 protected:
  // The slicer's result steers the buffer: a positive size consumes that many bytes, 0 waits for
  // more and a negative one makes receive fail. The lambda captures this, so the buffer must not
  // outlive the fixture.
  stream_buffer make(size_t capacity) {
    return stream_buffer(
        [this](const char* data, size_t length) {
          int size = slice_frame(data, length);
          if (size > 0) frames_.emplace_back(data, size);
          return size;
        },
        capacity);
  }
  // The size must be at least 6 for slice_frame to accept the result, and at most 65535 to fit the
  // two length bytes that replace the first two tags.
  static std::string frame(char tag, size_t size) {
    std::string f(size, tag);
    f[0] = static_cast<char>(size & 0xFF);
    f[1] = static_cast<char>(size >> 8);
    return f;
  }
  std::vector<std::string> frames_;
};

TEST_F(StreamBufferTest, TwoFramesInOneReceiveAreSlicedInOrder) {
  stream_buffer buffer = make(64);
  std::string a = frame('a', 8), b = frame('b', 6);
  EXPECT_TRUE(buffer.receive((a + b).data(), a.size() + b.size()));
  EXPECT_EQ(frames_, (std::vector<std::string>{a, b}));
  EXPECT_EQ(buffer.cached(), 0U);
}

TEST_F(StreamBufferTest, AFrameSplitOverCallsIsHandedOnWhenComplete) {
  stream_buffer buffer = make(64);
  std::string a = frame('a', 10), b = frame('b', 7);
  std::string stream = a + b;
  EXPECT_TRUE(buffer.receive(stream.data(), 4));
  EXPECT_TRUE(frames_.empty());
  // 4 + 9 = 13 bytes have now arrived: the 10 of the first frame are handed on, and 3 of the
  // second stay cached.
  EXPECT_TRUE(buffer.receive(stream.data() + 4, 9));
  EXPECT_EQ(frames_, (std::vector<std::string>{a}));
  EXPECT_EQ(buffer.cached(), 3U);
  EXPECT_TRUE(buffer.receive(stream.data() + 13, stream.size() - 13));
  EXPECT_EQ(frames_, (std::vector<std::string>{a, b}));
}

TEST_F(StreamBufferTest, InputBeyondTheCacheIsFedThroughInRounds) {
  stream_buffer buffer = make(16);
  std::string stream = frame('a', 12) + frame('b', 12) + frame('c', 12);
  EXPECT_TRUE(buffer.receive(stream.data(), 5));
  // 31 bytes join the 5 cached ones, 36 against a capacity of 16, so this works only if finished
  // frames leave and make room within the same call.
  EXPECT_TRUE(buffer.receive(stream.data() + 5, stream.size() - 5));
  EXPECT_EQ(frames_.size(), 3U);
  EXPECT_EQ(buffer.cached(), 0U);
}

TEST_F(StreamBufferTest, RefusesWhatItCannotHold) {
  stream_buffer buffer = make(8);
  std::string big = frame('x', 20);
  EXPECT_FALSE(buffer.receive(big.data(), 10));  // the tail exceeds the cache
  EXPECT_FALSE(buffer.receive(big.data(), 0));
  EXPECT_FALSE(buffer.receive(nullptr, 3));
  EXPECT_TRUE(buffer.receive(big.data(), 5));
  // The frame needs 20 bytes and the cache holds 8, so it can never become complete.
  EXPECT_FALSE(buffer.receive(big.data() + 5, 15));  // the cache fills without a whole frame
  stream_buffer no_slicer(nullptr, 8);
  EXPECT_FALSE(no_slicer.receive("ab", 2));
  stream_buffer bad = make(64);
  EXPECT_FALSE(bad.receive("\x03\x00\x00", 3));
}

TEST(EventDispatcher, RoutesByUriAndTheFirstRegistrationWins) {
  event_dispatcher dispatcher;
  std::vector<std::string> calls;
  dispatcher.add_handler(
      Sample::kUri, [] { return std::make_unique<Sample>(); },
      [&](packet& p, const ip::sockaddr_t* from, bool flag) {
        // The cast relies on the factory registered with this handler, which makes a Sample for
        // the same uri.
        calls.push_back("first " + static_cast<Sample&>(p).name + (from ? " from" : "") + (flag ? " udp" : ""));
      });
  dispatcher.add_handler(
      Sample::kUri, [] { return std::make_unique<Sample>(); },
      [&](packet&, const ip::sockaddr_t*, bool) { calls.push_back("second"); });
  Sample sample;
  sample.name = "hi";
  packer p;
  sample.pack(p);
  ip::sockaddr_t from = ip::to_address("127.0.0.1", 9);
  unpacker u(p.data(), p.length());
  // The server type passed is 99 while the frame says 6, and the handler still runs: the uri alone
  // selects it.
  EXPECT_TRUE(dispatcher.dispatch(&from, u, 99, Sample::kUri, true));
  EXPECT_EQ(calls, (std::vector<std::string>{"first hi from udp"}));

  unpacker other(p.data(), p.length());
  EXPECT_FALSE(dispatcher.dispatch(nullptr, other, 6, 0x7777, false));
  // An unknown uri leaves the unpacker just behind the length, with the rest of the frame unread.
  EXPECT_EQ(other.position(), 2);

  unpacker truncated(p.data(), p.length() - 1);
  EXPECT_FALSE(dispatcher.dispatch(nullptr, truncated, 6, Sample::kUri, false));
  // The frame that lacks its last byte never reached the handler, so the count is still that of
  // the first dispatch.
  EXPECT_EQ(calls.size(), 1U);
}

}  // namespace
}  // namespace commons
}  // namespace kelto
