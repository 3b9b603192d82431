/*
 * Runs a configuration fetch from end to end against a TLS access point peer on loopback, and
 * checks both the bytes the client sends and the pairs it hands back. The fixture points a client
 * factory at the peer, Fetch starts a task, and the facility's loop has to be run before anything
 * is sent or answered. OnResult then records the outcome in the fixture's Result, which the tests
 * read together with the peer's request list and the host log. Failures are split in two: an error
 * code leads to another try, while an unusable answer ends the fetch.
 */
#include "engine/facilities/rte_tds_client.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/runtime/commons/packet.h"
#include "testing/engine/access_point_peer.h"
#include "testing/engine/tls_trust.h"
#include "tests/engine/transport/transport_test_support.h"

namespace kelto {
namespace {

using testing::AccessPointPeer;
using testing::AccessPointScript;
using transport::testsupport::FacilityFixture;
using transport::testsupport::HostLog;
using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Result {
  // Counts callbacks, so a second one shows up as a failure instead of overwriting the first.
  int calls = 0;
  // Starts at -1 so that a callback that has not run differs from a reported failure (0) and a
  // success (1).
  int ok = -1;
  Pairs pairs;
};

void OnResult(int ok, const char** keys, const char** values, size_t count, void* user) {
  auto* result = static_cast<Result*>(user);
  ++result->calls;
  result->ok = ok;
  // Copies both texts into strings, so the pairs can be compared after the callback has returned.
  // Pairs are appended, so a test that fetches twice has to reset the Result in between.
  for (size_t i = 0; i < count; ++i) result->pairs.emplace_back(keys[i], values[i]);
}

rte_tds_client_config_t Config() {
  rte_tds_client_config_t config{};
  config.request_code = 1;
  config.device = "dev";
  config.system = "sys";
  config.version = "1.1.0";
  config.vendor = "app";
  // Holds printf conversions on purpose: ExpectedBody has the same characters literally, so using
  // this text as a format anywhere on the way would break the comparison.
  config.detail = "d%s%n";
  config.install_id = "inst";
  config.session_id = "sid";
  config.ipv6_mode = 0;
  return config;
}

// The request body of Config(), written out field by field.
std::string ExpectedBody() {
  std::string entries;
  // Writes a text as a two-byte length, low byte first, then its characters. The high byte is
  // fixed at zero, so this works only for texts shorter than 256 bytes.
  auto text = [&entries](const std::string& s) {
    entries += static_cast<char>(s.size());
    entries += '\0';
    entries += s;
  };
  // The entries go out in alphabetical key order, not in the order Config() sets them.
  for (const auto& kv : Pairs{{"detail", "d%s%n"},
                              {"device", "dev"},
                              {"install_id", "inst"},
                              {"session_id", "sid"},
                              {"system", "sys"},
                              {"vendor", "app"},
                              {"version", "1.1.0"}}) {
    text(kv.first);
    text(kv.second);
  }
  // The explicit lengths 12 and 2 are needed because the literals contain zero bytes, at which a
  // plain string constructor would stop.
  std::string tail = std::string("\x00\x00\x10\x00\x01\x00\x06\x00\x00\x00\x07\x00", 12) + entries +
                     std::string("\x01\x00", 2);
  // The leading length counts its own two bytes. Here the entries take 105 bytes, so tail is 12 +
  // 105 + 2 = 119 and total is 121, written as 0x79 0x00.
  size_t total = tail.size() + 2;
  return std::string(1, static_cast<char>(total & 0xFF)) + static_cast<char>(total >> 8) + tail;
}

class RteTdsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* ips[] = {"127.0.0.1"};
    uint16_t port = peer_.port();
    factory_ = rte_ap_client_factory_create(facility_.table(), 2, nullptr);
    ASSERT_NE(factory_, nullptr);
    // The peer as the only TLS access point (the UDP-kind transports find no reliable-UDP access point).
    access_point::testsupport::TestAuthorityFile();
    rte_ap_client_factory_clear_server_list(factory_);
    rte_ap_client_factory_append_server_list(factory_, ips, 1, &port, 1, 2);
  }
  // The task goes before the factory it was created from, and the loop runs after each step so
  // that work queued by the destroy calls can finish. Tests that hold no task pass null here.
  void TearDown() override {
    rte_tds_client_task_destroy(task_);
    facility_.RunReady();
    rte_ap_client_factory_destroy(factory_);
    facility_.RunReady();
  }
  void Fetch() {
    // This struct is gone when Fetch returns, while the request is sent later from the loop;
    // result_ is a fixture member because the callback writes to it at that later time.
    rte_tds_client_config_t config = Config();
    task_ = rte_tds_client_fetch(factory_, &config, OnResult, &result_);
    ASSERT_NE(task_, nullptr);
  }
  bool Done() {
    return facility_.RunUntil([&] { return result_.calls > 0; });
  }
  size_t LogCount(const std::string& line) const {
    size_t n = 0;
    // Compares whole lines, so a message with anything added before or after it is not counted.
    for (const auto& l : HostLog()) n += l == line ? 1 : 0;
    return n;
  }

  FacilityFixture facility_;
  AccessPointPeer peer_{AccessPointPeer::Tcp::kTls, true};
  rte_ap_client_factory_t* factory_ = nullptr;
  rte_tds_client_task_t* task_ = nullptr;
  Result result_;
};

TEST_F(RteTdsClientTest, SendsTheBodyAndHandsBackTheDescrambledPairs) {
  EXPECT_EQ(ExpectedBody(), tds::PackRequest(Config()));
  // Covers quotes and brackets in a value, an empty key and an empty value; the vector comparison
  // below also checks that the order is kept.
  const Pairs sent = {{"global", "[\"C\",{\"rtc.ip_area_code\":4}]"}, {"", "v"}, {"k", ""}};
  peer_.set_remote_configuration(sent);
  Fetch();
  ASSERT_TRUE(Done());
  EXPECT_EQ(1, result_.ok);
  EXPECT_EQ(sent, result_.pairs);
  auto requests = peer_.requests();
  ASSERT_FALSE(requests.empty());
  // The message itself carries the vendor as its key and the session id as its sid, besides their
  // entries in the body.
  EXPECT_EQ("app", requests[0].message.key);
  EXPECT_EQ("sid", requests[0].message.sid);
  ASSERT_EQ(1u, requests[0].message.bodies.size());
  EXPECT_EQ(16, requests[0].message.bodies[0].uri);
  EXPECT_EQ(ExpectedBody(), requests[0].message.bodies[0].body);
  EXPECT_EQ(1u, LogCount("[TDS]: Send request."));
  // The condition cannot become true, so the loop runs on to its limit and gives a second callback
  // the chance to show up.
  facility_.RunUntil([] { return false; }, 100);
  EXPECT_EQ(1, result_.calls);
}

TEST(TdsScrambleTest, TextsEndAtTheirFirstZeroByte) {
  const std::string key = "abcdefg";
  const uint8_t mask = 0x11;
  auto scramble = [&](std::string text) {
    // XOR undoes itself, so applying the same key and mask again restores the text. The zero at
    // index 2 becomes 'c' ^ 0x11 = 0x72, so the cut can only be found after descrambling.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(text[i] ^ key[i % 7] ^ mask);
    return text;
  };
  EXPECT_EQ("ab", tds::Scramble(scramble(std::string("ab\0cd", 5)), key, mask));
  // Ten characters are more than the seven of the key, so the last three use the key from its
  // start again.
  EXPECT_EQ("0123456789", tds::Scramble(scramble("0123456789"), key, mask));
  EXPECT_EQ("", tds::Scramble("", key, mask));
}

// Drops one string at a time from an otherwise valid config, so each refusal is down to that
// string. A refused fetch must also leave no trace: no request at the peer and no callback.
TEST_F(RteTdsClientTest, RequiredStringsMissingRefuseTheFetch) {
  for (int missing = 0; missing < 2; ++missing) {
    rte_tds_client_config_t config = Config();
    (missing == 0 ? config.vendor : config.session_id) = nullptr;
    EXPECT_EQ(nullptr, rte_tds_client_fetch(factory_, &config, OnResult, &result_));
  }
  EXPECT_EQ(nullptr, rte_tds_client_fetch(nullptr, nullptr, OnResult, &result_));
  facility_.RunUntil([] { return false; }, 200);
  EXPECT_TRUE(peer_.requests().empty());
  EXPECT_EQ(0, result_.calls);
}

TEST_F(RteTdsClientTest, AnErrorCodeKeepsTheFetchOpenUntilAGoodAnswer) {
  peer_.set_remote_configuration({{"k", "v"}});
  // Applies to one answer: the first try gets code 3 and logs the error, and the next gets the
  // configured pairs. Done() waits for the callback, so it passes over the failed try.
  peer_.push_script(AccessPointScript::with_code(3));
  Fetch();
  ASSERT_TRUE(Done());
  EXPECT_EQ(1u, LogCount("[TDS]: AP tds data response has error."));
  EXPECT_EQ(1, result_.ok);
  EXPECT_EQ((Pairs{{"k", "v"}}), result_.pairs);
}

TEST_F(RteTdsClientTest, UnusableAnswersEndTheFetchWithoutPairs) {
  // The first case sends a well-formed body under uri 8, the second a body under uri 7 that cannot
  // be unpacked. A null log means that no message is checked.
  struct Case {
    uint16_t uri;
    std::string body;
    const char* log;
  } cases[] = {{8, AccessPointPeer::RemoteConfigurationBody({{"k", "v"}}), nullptr},
               {7, std::string("\x08\x00\x00\x00\x07\x00\x03\x00", 8),
                "[TDS]: Unpack fail! Check the data struct schema."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    // Both the log and the Result would otherwise carry the previous case's counts into this one.
    HostLog().clear();
    result_ = Result();
    // Captures the case by value because the peer keeps the handler beyond this loop, whose array
    // is local to the test.
    testing::AccessPointHandler handler = [c](const access_point::protocol::MessageBody&) {
      return testing::AccessPointAnswer(c.uri, c.body);
    };
    peer_.set_handler(6, 16, handler);
    Fetch();
    ASSERT_TRUE(Done());
    EXPECT_EQ(0, result_.ok);
    EXPECT_TRUE(result_.pairs.empty());
    if (c.log != nullptr) {
      EXPECT_EQ(1u, LogCount(c.log));
    }
    facility_.RunUntil([] { return false; }, 100);
    EXPECT_EQ(1, result_.calls);
    // Fetch overwrites task_, so each round has to release its own task; the null keeps TearDown
    // from destroying it again.
    rte_tds_client_task_destroy(task_);
    task_ = nullptr;
  }
}

// No pairs with ok at 1 is a valid answer, unlike the unusable ones, which also give no pairs but
// set ok to 0.
TEST_F(RteTdsClientTest, AnEmptyAnswerIsAnEmptyResult) {
  peer_.set_remote_configuration({});
  Fetch();
  ASSERT_TRUE(Done());
  EXPECT_EQ(1, result_.ok);
  EXPECT_TRUE(result_.pairs.empty());
}

TEST_F(RteTdsClientTest, AStopEndsTheFetchQuietly) {
  peer_.set_remote_configuration({{"k", "v"}});
  Fetch();
  // Comes before the loop has run, so the task stops before its request is sent, and the caller
  // gets no callback about it.
  rte_tds_client_task_stop(task_);
  facility_.RunUntil([] { return false; }, 300);
  EXPECT_EQ(1u, LogCount("[TDS]: Stop."));
  EXPECT_EQ(0u, LogCount("[TDS]: Send request."));
  EXPECT_TRUE(peer_.requests().empty());
  EXPECT_EQ(0, result_.calls);
}

// A task destroyed while its request gets no answer stops the request and is freed on the loop.
TEST_F(RteTdsClientTest, DestroyingAPendingFetchStopsItsRequest) {
  AccessPointScript silent;
  silent.silent = true;
  peer_.set_script(silent);
  Fetch();
  // Waits until the peer has the request, so the destroy hits a task that is waiting for its
  // answer and not one that has yet to send.
  ASSERT_TRUE(facility_.RunUntil([&] { return !peer_.requests().empty(); }));
  rte_tds_client_task_destroy(task_);
  task_ = nullptr;
  facility_.RunReady();
  // Counted after RunReady so that requests already on their way are included; a higher number
  // after the long run would mean the destroyed task is still sending.
  size_t seen = peer_.requests().size();
  facility_.RunUntil([] { return false; }, 2500);
  EXPECT_EQ(seen, peer_.requests().size());
  EXPECT_EQ(0, result_.calls);
}

}  // namespace
}  // namespace kelto
