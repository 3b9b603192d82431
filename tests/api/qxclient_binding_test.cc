#include <gtest/gtest.h>

#include "api/qxclient.h"
#include "tests/api/qxclient_test_support.h"

namespace qxsdk {
namespace {

using testsupport::waitFor;

const std::string kEntity = testsupport::kAliceEntity;

class TokenBindingTest : public testsupport::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    start();
  }

  // PUTs of the user entity the peer has seen.
  size_t entityPuts() {
    size_t n = 0;
    for (const auto& r : rest.received()) n += r.method == "PUT" && r.rawPath == kEntity ? 1 : 0;
    return n;
  }

  static QXPushToken bytes0To31() {
    std::string data;
    for (int i = 0; i < 32; ++i) data += static_cast<char>(i);
    return QXPushToken::data(data);
  }
};

TEST_F(TokenBindingTest, TokensBecomeLowerCaseHexOrLoseTheirBracketsAndSpaces) {
  EXPECT_EQ("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
            QXClient::extractTokenFromRawData(bytes0To31()));
  EXPECT_EQ("abcd", QXClient::extractTokenFromRawData(QXPushToken::text("<ab cd>")));
  EXPECT_EQ("00ff7f", QXClient::extractTokenFromRawData(QXPushToken::data(std::string("\x00\xff\x7f", 3))));
  EXPECT_EQ(nullptr, client->bindDeviceToken(QXPushToken::data("")));
  EXPECT_EQ(nullptr, client->bindDeviceToken(std::nullopt));
  EXPECT_EQ("<none>", keyChain("qxDeviceToken"));
}

TEST_F(TokenBindingTest, ChangedDeviceTokenIsStoredAndPutOnceAfterLogin) {
  loginAlice();
  rest.clearReceived();
  rest.enqueue(kEntity, 200, "{}");
  rest.enqueue(kEntity, 200, "{\"entities\":[{}]}");
  EXPECT_EQ(nullptr, client->bindDeviceToken(bytes0To31()));
  EXPECT_EQ("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", keyChain("qxDeviceToken"));
  auto got = rest.received();
  ASSERT_EQ(1u, entityPuts());
  EXPECT_NE(std::string::npos, got[0].body.find("\"device_token\":\"000102"));
  EXPECT_NE(std::string::npos, got[0].body.find("\"notifier_name\":\"cert\""));
  rest.clearReceived();
  EXPECT_EQ(nullptr, client->bindDeviceToken(bytes0To31()));
  EXPECT_EQ(0u, rest.receivedCount());
}

TEST_F(TokenBindingTest, FailedBindingsRetryAfterGrowingDelaysOnTheClock) {
  // Stored before login, the token is bound by the login. The peer refuses every PUT (nothing is
  // scripted), and the core tries each binding twice. With the random value 0 the delays are
  // 1, 6, 60, 60 seconds.
  ASSERT_NE(nullptr, client->bindDeviceToken(QXPushToken::text("aa")));
  loginAlice();
  // Failed attempts so far, each with the delay the client scheduled after it.
  std::vector<std::string> delays;
  auto failures = [&] {
    delays.clear();
    for (const auto& line : log.lines()) {
      const size_t at = line.find("qxDeviceToken rebind after ");
      if (at != std::string::npos) delays.push_back(line.substr(at + 27));
    }
    return delays.size();
  };
  ASSERT_TRUE(waitFor([&] { return failures() == 1; }));
  size_t expected = 1;
  for (int delay : {1, 6, 60, 60}) {
    clock.advance(std::chrono::seconds(delay) - std::chrono::milliseconds(1));
    EXPECT_EQ(2 * expected, entityPuts()) << delay;
    clock.advance(std::chrono::milliseconds(1));
    ++expected;
    ASSERT_TRUE(waitFor([&] { return failures() == expected; })) << delay;
    EXPECT_EQ(2 * expected, entityPuts());
  }
  EXPECT_EQ((std::vector<std::string>{"1 s", "6 s", "60 s", "60 s", "60 s"}), delays);
  // A PushKit failure keeps its own count: its first retry comes after 1 second.
  rest.clearReceived();
  ASSERT_NE(nullptr, client->bindPushKitToken(QXPushToken::text("bb")));
  EXPECT_EQ(2u, entityPuts());
  ASSERT_TRUE(log.waitForText("qxPushKitToken rebind after 1 s"));
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(waitFor([&] { return entityPuts() == 4; }));
}

TEST_F(TokenBindingTest, MissingUserOrCertificateFailsWithoutRetry) {
  auto error = client->bindDeviceToken(QXPushToken::text("aa"));
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(201, error->code());
  EXPECT_EQ("Not login", error->errorDescription());
  clock.advance(std::chrono::seconds(600));
  EXPECT_EQ(0u, rest.receivedCount());

  loginAlice();
  client->options()->setPushKitCertName(std::nullopt);
  error = client->bindPushKitToken(QXPushToken::text("bb"));
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(205, error->code());
  EXPECT_EQ("pushkit cert name is NULL", error->errorDescription());
  client->options()->setApnsCertName(std::string());
  error = client->bindDeviceToken(QXPushToken::text("cc"));
  ASSERT_NE(nullptr, error);
  EXPECT_EQ("Apns cert name is NULL", error->errorDescription());
  rest.clearReceived();
  EXPECT_EQ(nullptr, client->unBindPushKitToken());
  EXPECT_EQ(0u, rest.receivedCount());
}

}  // namespace
}  // namespace qxsdk
