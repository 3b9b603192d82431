/*
 * Checks UdpConnectionTest through what it logs, the request bytes it builds and the answers it
 * counts, with no real connection: the callbacks are called directly with a null first argument.
 * Constructing the object is enough to produce a request and a session id. Incoming data is then
 * tried at two levels, as whole answer packets and as a raw byte stream that has to be cut into
 * frames.
 */
#include "engine/transport/udp_connection_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "engine/facilities/impl/ap/uni_lbs_messages.h"
#include "engine/transport/network_transport_helper.h"
#include "engine/transport/transport_delegate_interop.h"
#include "tests/engine/proxy/ap_answer.h"
#include "tests/engine/transport/transport_test_support.h"

namespace kelto {
namespace transport {
namespace {

class UdpConnectionTestTest : public ::testing::Test {
 protected:
  // Declaration order matters: the delegate is built from this fixture's table and the helper from
  // the delegate, so each must exist before the next.
  testsupport::FacilityFixture facility_;
  std::shared_ptr<TransportDelegateInteropImpl> delegate_ =
      std::make_shared<TransportDelegateInteropImpl>(facility_.table());
  NetworkTransportHelper helper_{delegate_};
};

TEST_F(UdpConnectionTestTest, ConstructionLogsTheListThenPreparesTheRequestForService1) {
  UdpConnectionTest test(&helper_);
  const auto& log = testsupport::HostLog();
  auto list = std::find(log.begin(), log.end(), "[uct] initialized ap list");
  auto request = std::find(log.begin(), log.end(), "[uct] Send AP Request, service_id = 1");
  // Both lines must be found before their order is compared, since a missing request line would be
  // end() and still count as later.
  ASSERT_NE(list, log.end());
  ASSERT_NE(request, log.end());
  EXPECT_LT(list, request);
  EXPECT_GT(test.request_time(), 0u);
  // The length counts its own two bytes: 2+4+6+5+9+2+6+6+4 = 44. It is passed explicitly because
  // the data holds NULs, and "app" is a separate literal because its 'a' would otherwise extend
  // the hex escape.
  const std::string expected(
      "\x2C\x00"                          // length 44
      "\x00\x00\x0C\x00"                  // server type 0, uri 12
      "\x01\x00\x01\x00\x00\x00"          // services {1}
      "\x03\x00" "app"                    // app id
      "\x07\x00" "install"                // install id
      "\x02\x00"                          // two details
      "\x0B\x00\x00\x00\x00\x00"          // 11: area ""
      "\xF5\x01\x00\x00\x00\x00"          // 501: ""
      "\x00\x00\x00\x00",                 // value 0
      44);
  EXPECT_EQ(test.request_bytes(), expected);
  const std::string& sid = test.session_id();
  ASSERT_EQ(sid.size(), 36u);
  // Index 14 of the 8-4-4-4-12 text form is the UUID version digit, here 4 for a random one.
  EXPECT_EQ(sid[14], '4');
  EXPECT_EQ(sid.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_NE(UdpConnectionTest(&helper_).session_id(), sid);
}

TEST_F(UdpConnectionTestTest, OnlyAnAnswerForService1WithUri2IsParsed) {
  UdpConnectionTest test(&helper_);
  commons::packer p;
  access_point::protocol::UniLbsResponse().pack(p);
  const std::string body(p.data(), p.length());
  using kelto::testsupport::ApAnswer;
  // The same valid body is used with a wrong service, then a wrong uri, and then the right pair
  // comes with no body. The last call shows that the body itself was parseable.
  test.OnPacket(nullptr, ApAnswer(2, 2, body), nullptr);
  test.OnPacket(nullptr, ApAnswer(1, 3, body), nullptr);
  test.OnPacket(nullptr, ApAnswer(1, 2, ""), nullptr);
  EXPECT_EQ(test.answers_parsed(), 0u);
  test.OnPacket(nullptr, ApAnswer(1, 2, body), nullptr);
  EXPECT_EQ(test.answers_parsed(), 1u);
}

TEST_F(UdpConnectionTestTest, EveryCompletePacketLogsThePongLineOnce) {
  UdpConnectionTest test(&helper_);
  // Two 6-byte-header frames with a 2-byte body each, then half a frame.
  const std::string bytes("\x08\x00\x00\x00\x05\x00zz\x08\x00\x00\x00\x05\x00zz\x08\x00", 18);
  size_t offset = 0;
  while (offset < bytes.size()) {
    int used = test.OnData(nullptr, bytes.data() + offset, bytes.size() - offset);
    // The two leftover bytes cannot complete a frame, so nothing is consumed and the loop must
    // stop here or spin forever; offset stays at 8 + 8 = 16.
    if (used <= 0) break;
    offset += static_cast<size_t>(used);
  }
  EXPECT_EQ(offset, 16u);
  const auto& log = testsupport::HostLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), "[uct] received pong in autofallback tcp mode."), 2);
}

}  // namespace
}  // namespace transport
}  // namespace kelto
