/*
 * Pins the wire format of the access point messages: a request is compared with hand-written
 * bytes, while a response is packed, read back and packed again. Both tests go through one helper
 * that turns a message into its complete frame.
 */
#include "engine/facilities/impl/ap/uni_lbs_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace kelto {
namespace access_point {
namespace protocol {
namespace {

// Copies by explicit length, because frames contain NUL bytes, and before the local packer goes
// away.
std::string Frame(const commons::packet& message) {
  commons::packer p;
  message.pack(p);
  return std::string(p.data(), p.length());
}

TEST(UniLbsMessagesTest, ARequestHasItsExactBytes) {
  UniLbsRequest request;
  request.service_ids = {19};
  request.app_id = "app";
  request.detail = {{14, "1"}};
  // The sizes add up to 2+4+6+5+2+9+4 = 32, the length field included. An empty install id still
  // takes its two length bytes.
  const std::string expected(
      "\x20\x00"                  // length 32
      "\x00\x00\x0C\x00"          // server type 0, uri 12
      "\x01\x00\x13\x00\x00\x00"  // services {19}
      "\x03\x00" "app"            // application id
      "\x00\x00"                  // install id ""
      "\x01\x00\x0E\x00\x00\x00\x01\x00" "1"  // detail {14: "1"}
      "\x00\x00\x00\x00",         // value 0
      32);
  EXPECT_EQ(Frame(request), expected);
}

TEST(UniLbsMessagesTest, AResponseWithIpv4AndIpv6EdgesReadsBackFieldForField) {
  UniLbsResponse response;
  response.code = 1;
  response.request_id = 2;
  response.message = "m";
  response.flag = 3;
  response.ticket = "ticket";
  response.edges.push_back({{10, 0, 0, 1}, 443});
  // A 16-byte address beside a 4-byte one shows that address length is kept per edge; port 8443
  // (0x20FB) needs both of its bytes.
  response.edges.push_back({std::vector<uint8_t>(16, 0xFE), 8443});
  response.detail = {{8, "42"}, {14, ""}};
  const std::string frame = Frame(response);
  commons::unpacker u(frame.data(), frame.size());
  UniLbsResponse read;
  read.unmarshall(u);
  ASSERT_FALSE(u.failed());
  EXPECT_EQ(u.remaining(), 0u);
  EXPECT_EQ(read.get_uri(), 2);
  EXPECT_EQ(read.ticket, "ticket");
  ASSERT_EQ(read.edges.size(), 2u);
  EXPECT_EQ(read.edges[0].ip, (std::vector<uint8_t>{10, 0, 0, 1}));
  EXPECT_EQ(read.edges[1].port, 8443);
  EXPECT_EQ(read.detail, response.detail);
  // Identical bytes after repacking also cover packed fields that are not compared by name above.
  EXPECT_EQ(Frame(read), frame);
  // Three bytes short, the frame must make the unpacker report failure.
  commons::unpacker cut(frame.data(), frame.size() - 3);
  UniLbsResponse truncated;
  truncated.unmarshall(cut);
  EXPECT_TRUE(cut.failed());
}

}  // namespace
}  // namespace protocol
}  // namespace access_point
}  // namespace kelto
