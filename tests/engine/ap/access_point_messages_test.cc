/*
 * Checks the wire format of access-point and edge messages against literal bytes, then how
 * received bytes are read and cut into frames. A frame starts with its own length, prefix
 * included, followed by service type and uri; numbers are little-endian, and strings and lists
 * carry a 16-bit count. The tests pack messages through one helper, unpack them again, and turn
 * responses into the record that the owner gets. A small observer shows which frames the stream
 * slicer passes on.
 */
#include "engine/facilities/impl/ap/access_point_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/rtc_core/edge_messages.h"
#include "engine/transport/network_packet_observer.h"

namespace kelto {
namespace access_point {
namespace protocol {
namespace {

// Copies the packed bytes with their explicit length, because frames contain zero bytes that would
// end a C string.
std::string Frame(const commons::packet& message) {
  commons::packer p;
  message.pack(p);
  return std::string(p.data(), p.length());
}

TEST(AccessPointMessagesTest, ARequestWithEveryFieldSetHasItsExactBytes) {
  GenericRequest request;
  request.sid = "s";
  request.opid = 0x0102030405060708ULL;
  request.send_ts = 1000;
  request.key = "k";
  request.extra = {0xAA, 0xBB};
  request.details = {{7, "x"}, {-1, "m"}};  // -1 goes first: the map is written in ascending key order
  request.bodies = {{31, "ab"}, {12, ""}};
  // The length argument is needed because the literal contains zero bytes. Literals are split
  // before letters such as "ab" because a hex escape takes in every hex digit that follows. The 60
  // bytes are 6 of header, 3 sid, 8 opid, 8 send_ts, 3 key, 4 extra, 16 details and 12 bodies.
  const std::string expected(
      "\x3C\x00"                                      // length 60
      "\x00\x00\x58\x00"                              // service type 0, uri 88
      "\x01\x00" "s"                                  // sid
      "\x08\x07\x06\x05\x04\x03\x02\x01"              // opid
      "\xE8\x03\x00\x00\x00\x00\x00\x00"              // send_ts 1000
      "\x01\x00" "k"                                  // key
      "\x02\x00\xAA\xBB"                              // extra
      "\x02\x00" "\xFF\xFF\xFF\xFF\x01\x00" "m"       // details: 2 entries, -1: "m"
      "\x07\x00\x00\x00\x01\x00" "x"                  //          7: "x"
      "\x02\x00" "\x1F\x00\x02\x00" "ab"              // bodies: 2, {31, "ab"}
      "\x0C\x00\x00\x00",                             //         {12, ""}
      60);
  EXPECT_EQ(Frame(request), expected);

  commons::unpacker u(expected.data(), expected.size());
  GenericRequest read;
  read.unmarshall(u);
  ASSERT_FALSE(u.failed());
  // Packing what was read must give the same bytes, so a field lost or misread on the way in shows
  // up without comparing fields one by one.
  EXPECT_EQ(Frame(read), expected);
}

TEST(AccessPointMessagesTest, OneEmptyBodyAndEmptyExtraAndDetailsAreBareCounts) {
  GenericRequest request;
  request.bodies = {{31, ""}};
  const std::string expected(
      "\x24\x00\x00\x00\x58\x00"                  // length 36, service type 0, uri 88
      "\x00\x00"                                  // sid ""
      "\x00\x00\x00\x00\x00\x00\x00\x00"          // opid 0
      "\x00\x00\x00\x00\x00\x00\x00\x00"          // send_ts 0
      "\x00\x00"                                  // key ""
      "\x00\x00"                                  // extra: 0 bytes
      "\x00\x00"                                  // details: 0 entries
      "\x01\x00\x1F\x00\x00\x00",                 // bodies: 1, uri 31, length 0
      36);
  EXPECT_EQ(Frame(request), expected);
}

// Builds a response in which just the code and the address bytes vary; the other values are
// distinct, so a mix-up of fields in the record would be noticed.
GenericResponse Response(uint32_t code, std::vector<uint8_t> wan_ip) {
  GenericResponse response;
  response.opid = 9;
  response.service_id = 5;
  response.aux2 = 77;
  response.code = code;
  response.wan_ip = std::move(wan_ip);
  response.details = {{502, "10.0.0.1"}};
  response.body = {32, "conf"};
  return response;
}

TEST(AccessPointMessagesTest, AResponseBecomesTheOwnersRecord) {
  const std::string frame = Frame(Response(1010050, {0x7F, 0, 0, 1}));
  commons::unpacker u(frame.data(), frame.size());
  GenericResponse read;
  read.unmarshall(u);
  ASSERT_FALSE(u.failed());
  AccessPointGenericResponse record = ToRecord(read);
  // The code is split at 10000: 1010050 / 10000 = 101, remainder 50.
  EXPECT_EQ(record.code_major, 101u);
  EXPECT_EQ(record.code_minor, 50u);
  EXPECT_EQ(record.wan_ip, "127.0.0.1");
  EXPECT_EQ(record.detail, "10.0.0.1");
  EXPECT_EQ(record.service_id, 5u);
  EXPECT_EQ(record.aux2, 77u);
  EXPECT_EQ(record.uri, 32);
  EXPECT_EQ(record.body, "conf");

  // The number of bytes decides the form: 4 give an IPv4 text and 16 an IPv6 text, while 0 or 5
  // give an empty string.
  struct Case {
    std::vector<uint8_t> bytes;
    std::string text;
  } cases[] = {{{}, ""},
               {{1, 2, 3, 4, 5}, ""},
               {std::vector<uint8_t>{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"}};
  for (const auto& c : cases) EXPECT_EQ(ToRecord(Response(0, c.bytes)).wan_ip, c.text);

  GenericResponse without = Response(0, {});
  // With no details at all the record's detail is empty, not an error.
  without.details.clear();
  EXPECT_EQ(ToRecord(without).detail, "");
}

TEST(AccessPointMessagesTest, LengthsRunningPastTheFrameMakeItMalformed) {
  const std::string frame = Frame(Response(0, {127, 0, 0, 1}));
  // Cut the frame short and claim the cut length: the body string now runs past the end.
  for (size_t cut : {frame.size() - 1, frame.size() - 6, size_t(20)}) {
    std::string shorter = frame.substr(0, cut);
    // The prefix is rewritten to match the shorter buffer, so the damage lies in the inner fields
    // alone. The cuts are below 256, so the low byte holds the whole value.
    shorter[0] = static_cast<char>(cut);
    shorter[1] = 0;
    commons::unpacker u(shorter.data(), shorter.size());
    GenericResponse read;
    read.unmarshall(u);
    EXPECT_TRUE(u.failed()) << cut;
  }
}

TEST(AccessPointMessagesTest, MoreThan65535ElementsAreRefusedNotTruncated) {
  GenericRequest request;
  // A 16-bit count would wrap 70000 to 70000 - 65536 = 4464 and yield a frame that looks valid;
  // the packer has to report failure instead.
  request.extra.assign(70000, 1);
  commons::packer p;
  request.pack(p);
  EXPECT_TRUE(p.failed());
}

// Notes the service type and uri of the frames it is handed and leaves their payload unread; the
// slicing itself is in the inherited OnData.
class Slicer : public transport::INetworkPacketObserver {
 public:
  void OnConnect(transport::INetworkTransport*, bool) override {}
  void OnError(transport::INetworkTransport*, transport::TransportErrorType) override {}
  void OnPacket(transport::INetworkTransport*, commons::unpacker&, uint16_t server_type, uint16_t uri) override {
    seen.push_back({server_type, uri});
  }
  std::vector<std::pair<uint16_t, uint16_t>> seen;
};

TEST(AccessPointMessagesTest, TheStreamSlicerWaitsForWholeFramesAndSwallowsHeaderOnlyOnes) {
  // OnData returns how many bytes it used, so 0 means the caller must wait for more. A prefix of 4
  // is shorter than the 6-byte header: all 7 bytes are used up and nothing is delivered. In the
  // last case the eighth byte is left for the next frame.
  struct Case {
    const char* name;
    std::string bytes;
    int consumed;
    size_t delivered;
  } cases[] = {
      {"two bytes", std::string("\x08\x00", 2), 0, 0},
      {"prefix longer than the buffer", std::string("\x09\x00\x00\x00\x59\x00\x01", 7), 0, 0},
      {"prefix of 4", std::string("\x04\x00\x00\x00\x59\x00\x01", 7), 7, 0},
      {"one whole frame and more", std::string("\x07\x00\x00\x00\x59\x00\x01\x07", 8), 7, 1},
  };
  for (const auto& c : cases) {
    Slicer slicer;
    EXPECT_EQ(slicer.OnData(nullptr, c.bytes.data(), c.bytes.size()), c.consumed) << c.name;
    EXPECT_EQ(slicer.seen.size(), c.delivered) << c.name;
  }
}

TEST(EdgeMessagesTest, EachEdgeMessageHasItsExactBytes) {
  zeb::protocol::PJoinDDDClientReq join;
  join.edge_ticket = "t";
  join.instance_id = "i";
  join.client_connection_id = "c";
  zeb::protocol::PJoinDDDClientRes joined;
  joined.code = 1;
  joined.server_ts = 2;
  zeb::protocol::PConnectDDDClientReq connect;  // options without texts: port 0, kind 0, no bytes
  connect.opid = 3;
  connect.chain_id = 4;
  connect.vid = 5;
  connect.request_id = "r";
  zeb::protocol::PConnectDDDClientRes connected;
  connected.opid = 6;
  connected.client_meta = "m";
  connected.virtual_id = 7;
  zeb::protocol::PJoinDDDServerReqV2 server;
  server.instance_id = "i";
  server.server_join_data = "d";
  // Given with key 2 first, to show that the map is written in ascending key order.
  server.client_facts = {{2, "install"}, {1, "1.1.0"}};
  struct Case {
    // Points to the base type, so messages of different classes fit in one table without losing
    // their own fields; the messages above outlive it.
    const commons::packet* message;
    std::string bytes;
  } cases[] = {
      {&join, std::string("\x0F\x00\xC8\x00\x01\x00" "\x01\x00t" "\x01\x00i" "\x01\x00" "c", 15)},
      {&joined, std::string("\x12\x00\xC8\x00\x02\x00" "\x01\x00\x00\x00" "\x02\x00\x00\x00\x00\x00\x00\x00", 18)},
      {&connect, std::string("\x1E\x00\xC8\x00\x03\x00"
                             "\x03\x00\x00\x00\x00\x00\x00\x00"  // opid 3
                             "\x04\x00\x00\x00\x05\x00\x00\x00"  // chain 4, vid 5
                             "\x00\x00\x00\x00\x00"              // target: port 0, kind 0, no bytes
                             "\x01\x00r",
                             30)},
      {&connected, std::string("\x21\x00\xC8\x00\x04\x00"
                               "\x06\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"  // opid 6, code 0
                               "\x01\x00m"                                          // client meta
                               "\x07\x00\x00\x00\x00\x00\x00\x00"                  // virtual id 7
                               "\x00\x00\x00\x00",                                  // join data, server meta
                               33)},
      {&server, std::string("\x28\x00\xC8\x00\x0E\x00"
                            "\x01\x00i\x00\x00\x01\x00" "d"           // instance, empty connection id, join data
                            "\x02\x00"                                // two facts, key 1 first
                            "\x01\x00\x00\x00\x05\x00" "1.1.0"
                            "\x02\x00\x00\x00\x07\x00" "install",
                            40)},
  };
  // Prints the uri on failure to tell which message differs.
  for (const auto& c : cases) EXPECT_EQ(Frame(*c.message), c.bytes) << c.message->get_uri();
}

}  // namespace
}  // namespace protocol
}  // namespace access_point
}  // namespace kelto
