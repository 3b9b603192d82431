/*
 * Checks the wire format of the proxy messages, from exact bytes to dispatch. Messages are packed
 * into frames, given to an event dispatcher, and packed again inside the handler, so both
 * directions can be compared as bytes. Further tests feed hand-made or damaged frames to see which
 * are dropped before a handler runs. A frame starts with three 16-bit little-endian fields, the
 * length, the server type and the uri, and the length counts itself.
 */
#include "engine/transport/proxy_protocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/runtime/commons/event_dispatcher.h"

namespace kelto {
namespace transport {
namespace proxy {
namespace protocol {
namespace {

// The bytes are copied into a string because the packer, which owns them, ends with this function.
std::string Frame(const commons::packet& message) {
  commons::packer p;
  message.pack(p);
  return std::string(p.data(), p.length());
}

// Iterating as unsigned char matters: a signed 0xBB would be negative and its shifted value would
// index outside kDigits. Here it gives digits 11 and 11, "BB".
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST(ProxyProtocolTest, FramesHaveTheirExactBytes) {
  PAllocateChannelReq allocate;
  allocate.request_id = 1;
  allocate.channel_kind = PAllocateChannelReq::kTcpChannel;
  // Sent low byte first, so the address appears in the frame as 01 00 00 0A, and port 443, which
  // is 0x01BB, as BB 01.
  allocate.ip = 0x0A000001;  // 10.0.0.1
  allocate.port = 443;
  PPing ping;
  // All eight bytes differ, so a swapped or missing byte would show in the expected text.
  ping.timestamp = 0x0102030405060708;
  PReleaseChannelReq release;
  release.link_id = 0x1234;
  PProxyUdpConfigRequest one_entry;
  one_entry.details = {{1, "x"}};
  struct Case {
    const char* name;
    const commons::packet* message;
    const char* hex;
  } cases[] = {
      // length 17, type 5, uri 3, request 1, kind 4, ip 0x0A000001, port 443
      {"allocate", &allocate, "11 00 05 00 03 00 01 00 00 00 04 01 00 00 0A BB 01"},
      // length 14, type 5, uri 9, timestamp
      {"ping", &ping, "0E 00 05 00 09 00 08 07 06 05 04 03 02 01"},
      // length 6, type 6, uri 6, no body
      {"quit", nullptr, "06 00 06 00 06 00"},
      // length 8, type 5, uri 5, link 0x1234
      {"release", &release, "08 00 05 00 05 00 34 12"},
      // length 8, type 6, uri 7, empty map
      {"empty map", nullptr, "08 00 06 00 07 00 00 00"},
      // length 15, type 6, uri 7, one entry: key 1, string "x"
      {"one entry", &one_entry, "0F 00 06 00 07 00 01 00 01 00 00 00 01 00 78"},
  };
  PProxyUdpQuit quit;
  PProxyUdpConfigRequest empty;
  // The rows for "quit" and "empty map" start with a null message and are filled by index. Moving
  // rows means changing 2 and 4 too, or the loop would dereference null.
  cases[2].message = &quit;
  cases[4].message = &empty;
  for (const auto& c : cases) EXPECT_EQ(Hex(Frame(*c.message)), c.hex) << c.name;
}

// Dispatches one frame; returns the re-encoded message the handler saw, or "" when it was not called.
template <typename T>
std::string DispatchAs(const std::string& frame, bool* dispatched = nullptr) {
  commons::event_dispatcher dispatcher;
  std::string seen;
  // The dispatcher makes the message through Create<T>, decodes the frame into it and then calls
  // the handler. The handler runs inside dispatch, so capturing the local string by reference is
  // sound.
  dispatcher.add_handler(T::kUri, &Create<T>,
                         [&seen](commons::packet& message, const commons::ip::sockaddr_t*, bool) {
                           seen = Frame(message);
                         });
  commons::unpacker u(frame.data(), frame.size());
  // The server type is given as 0 for every message, since the handler is found by uri alone.
  bool result = dispatcher.dispatch(nullptr, u, 0, T::kUri, true);
  if (dispatched) *dispatched = result;
  return seen;
}

template <typename T>
void ExpectRoundTrip(const T& message) {
  // Comparing bytes needs no equality operator on the messages, and a handler that was not called
  // yields "", which never equals a frame. Only what pack writes is compared, so a field missing
  // from pack would go unnoticed here.
  std::string frame = Frame(message);
  EXPECT_EQ(Hex(DispatchAs<T>(frame)), Hex(frame)) << typeid(T).name();
}

TEST(ProxyProtocolTest, EveryMessageRoundTripsThroughEncodeAndDispatch) {
  PJoinReq join;
  join.login_kind = 1;
  join.sid = "3f1c2a9e-0d4b-4c7a-9e21-5b8f6a7d0c11";
  join.token = "tok";
  join.details = {{1, "app"}};
  ExpectRoundTrip(join);
  PJoinRes join_res;
  join_res.code = 7;
  // Covers a negative key and an empty value, so the key must keep its sign and a zero-length
  // string must survive.
  join_res.details = {{1, "203.0.113.9"}, {-5, ""}};
  ExpectRoundTrip(join_res);
  PAllocateChannelReq allocate;
  // The largest 32-bit value shows that the id is not narrowed on the way.
  allocate.request_id = 0xFFFFFFFF;
  allocate.channel_kind = 2;
  ExpectRoundTrip(allocate);
  PAllocateChannelRes allocate_res;
  allocate_res.request_id = 3;
  allocate_res.code = 1;
  allocate_res.link_id = 9;
  ExpectRoundTrip(allocate_res);
  PReleaseChannelReq release;
  release.link_id = 65534;
  ExpectRoundTrip(release);
  PChannelStatus status;
  status.link_id = kConfigLink;
  status.status = 2;
  status.text = "refused";
  ExpectRoundTrip(status);
  PUdpData udp;
  udp.ip = 0x7F000001;
  udp.port = 5000;
  udp.link_id = 4;
  // The explicit length is needed because the payload begins with a zero byte; built from the
  // literal alone, the string would be empty.
  udp.payload = std::string("\0\1\2", 3);
  ExpectRoundTrip(udp);
  PTcpData tcp;
  tcp.link_id = 5;
  tcp.payload = "stream";
  ExpectRoundTrip(tcp);
  PPing ping;
  ping.timestamp = 123456789;
  ExpectRoundTrip(ping);
  PPong pong;
  pong.timestamp = 987654321;
  ExpectRoundTrip(pong);
  PChannelConfig config;
  config.link_id = kConfigLink;
  config.details = {{0, "1"}, {1, "42"}, {2, "sid"}, {3, "1.0"}};
  ExpectRoundTrip(config);
  PProxyUdpLoginRequest login;
  login.login_kind = 1;
  login.sid = "s";
  login.token = "t";
  login.app_id = "a";
  ExpectRoundTrip(login);
  PProxyUdpLoginResponse login_res;
  login_res.connection_id = 77;
  login_res.details = {{1, "198.51.100.1"}};
  ExpectRoundTrip(login_res);
  PProxyUdpReset reset;
  reset.code = 3;
  reset.connection_id = 78;
  ExpectRoundTrip(reset);
  PProxyUdpPing udp_ping;
  udp_ping.timestamp = 1;
  ExpectRoundTrip(udp_ping);
  PProxyUdpPong udp_pong;
  udp_pong.timestamp = 2;
  udp_pong.details = {{9, "z"}};
  ExpectRoundTrip(udp_pong);
  // This message has no body, so its frame is the bare 6-byte header and must still reach its
  // handler.
  ExpectRoundTrip(PProxyUdpQuit());
  PProxyUdpConfigRequest config_req;
  config_req.details = {{0, "7"}};
  ExpectRoundTrip(config_req);
  PProxyUdpConfigResponse config_res;
  config_res.sequence = "7";
  ExpectRoundTrip(config_res);
}

TEST(ProxyProtocolTest, AMapReadWithAKeyTwiceKeepsTheFirstValue) {
  // type 5, uri 2, code 0, two entries with key 1: "a" then "b"
  commons::packer p;
  p << uint16_t{5} << uint16_t{2} << uint32_t{0};
  // The count promises two entries and both carry key 1. A Details value cannot hold the same key
  // twice, so the frame has to be written field by field.
  p.push_count(2);
  p << int32_t{1} << std::string("a") << int32_t{1} << std::string("b");
  p.pack();
  const std::string bytes(p.data(), p.length());
  commons::event_dispatcher dispatcher;
  Details seen;
  dispatcher.add_handler(PJoinRes::kUri, &PJoinRes::create,
                         [&seen](commons::packet& message, const commons::ip::sockaddr_t*, bool) {
                           // The cast is valid because this uri was registered with
                           // PJoinRes::create.
                           seen = static_cast<PJoinRes&>(message).details;
                         });
  commons::unpacker u(bytes.data(), bytes.size());
  ASSERT_TRUE(dispatcher.dispatch(nullptr, u, 5, PJoinRes::kUri, true));
  EXPECT_EQ(seen, (Details{{1, "a"}}));
}

TEST(ProxyProtocolTest, BodiesThatDoNotFitTheirFrameExactlyAreDropped) {
  PUdpData udp;
  udp.ip = 0x0A000001;
  udp.port = 53;
  udp.link_id = 1;
  udp.payload = "abc";
  // The string count sits at offset 14, after 6 header bytes and 8 bytes of address, port and
  // link. The last row replaces it with FF 00, which announces 255 bytes where none follow.
  const std::string good = Frame(udp);
  struct Case {
    const char* name;
    std::string frame;
  } cases[] = {
      {"truncated payload", good.substr(0, good.size() - 1)},
      {"fields cut", good.substr(0, 10)},
      {"trailing byte", good + "!"},
      {"string count past the end", good.substr(0, 14) + std::string("\xFF\x00", 2)},
  };
  for (auto& c : cases) {
    // Sets the length field to the real size, so the frame is consistent and only its body is
    // wrong. One byte is enough because these frames are shorter than 256 bytes.
    c.frame[0] = static_cast<char>(c.frame.size());
    // Starts as true, so the false expected below must have been written by the dispatch.
    bool dispatched = true;
    EXPECT_EQ(DispatchAs<PUdpData>(c.frame, &dispatched), "") << c.name;
    EXPECT_FALSE(dispatched) << c.name;
  }
  bool dispatched = false;
  // The undamaged frame as a control: it shows that the rows above fail because of their damage.
  EXPECT_EQ(Hex(DispatchAs<PUdpData>(good, &dispatched)), Hex(good));
  EXPECT_TRUE(dispatched);
}

TEST(ProxyProtocolTest, PayloadsAtTheirLimitFillAWholeFrame) {
  PUdpData udp;
  udp.payload.assign(kMaxUdpPayload, 'u');
  // 65535 is the largest value the 16-bit length field can hold, so the payload limit is whatever
  // the header and the other fields leave free.
  EXPECT_EQ(Frame(udp).size(), 65535u);
  PTcpData tcp;
  tcp.payload.assign(kMaxTcpPayload, 't');
  EXPECT_EQ(Frame(tcp).size(), 65535u);
  commons::packer over;
  // One byte more would need a length of 65536. The packer records this as a failure that the
  // caller has to query.
  tcp.payload += 't';
  tcp.pack(over);
  EXPECT_TRUE(over.failed());
}

TEST(ProxyProtocolTest, UnknownUrisAreIgnoredAndUrisDispatchWhateverTheServerType) {
  commons::event_dispatcher dispatcher;
  std::vector<uint16_t> seen;
  auto record = [&seen](commons::packet& message, const commons::ip::sockaddr_t*, bool) {
    seen.push_back(message.get_uri());
  };
  dispatcher.add_handler(PPong::kUri, &PPong::create, record);
  dispatcher.add_handler(PJoinRes::kUri, &PJoinRes::create, record);
  PProxyUdpLoginResponse login;  // type 6, uri 2: read as the type-5 message of uri 2
  login.code = 0;
  login.connection_id = 0;
  PProxyUdpReset reset;  // type 6, uri 3: no handler
  for (const commons::packet* message : std::vector<const commons::packet*>{&login, &reset}) {
    std::string frame = Frame(*message);
    commons::unpacker u(frame.data(), frame.size());
    // The result is not checked here; the evidence is that seen stays empty for both messages.
    dispatcher.dispatch(nullptr, u, message->server_type(), message->uri(), true);
  }
  EXPECT_EQ(seen, std::vector<uint16_t>{});  // the login body is longer than a join answer's
  PJoinRes join;
  std::string frame = Frame(join);
  // Offset 2 is the low byte of the server type, just after the length. The join answer is
  // normally type 5, and it is still delivered as type 6.
  frame[2] = 6;  // server type 6
  commons::unpacker u(frame.data(), frame.size());
  EXPECT_TRUE(dispatcher.dispatch(nullptr, u, 6, PJoinRes::kUri, true));
  EXPECT_EQ(seen, std::vector<uint16_t>{PJoinRes::kUri});
}

TEST(ProxyProtocolTest, SequenceTextsParseOnlyAsPlainDecimalWithin32Bits) {
  // 4294967295 is the largest 32-bit value and passes, while one more is refused. The 20-digit
  // text exceeds even 64 bits, so an overflow must not wrap round to an accepted value.
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  } cases[] = {{"7", true, 7},          {"0", true, 0},         {"4294967295", true, 4294967295u},
               {"4294967296", false, 0}, {"99999999999999999999", false, 0}, {"", false, 0},
               {"7a", false, 0},         {"-1", false, 0},      {" 7", false, 0}};
  for (const auto& c : cases) {
    uint32_t value = 0;
    EXPECT_EQ(ParseSequence(c.text, &value), c.ok) << c.text;
    // The output is compared only on success, so callers should not count on its content after a
    // refusal.
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace protocol
}  // namespace proxy
}  // namespace transport
}  // namespace kelto
