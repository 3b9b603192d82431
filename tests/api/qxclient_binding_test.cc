#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "api/qxclient.h"
#include "src/utils/qxkeychainutil.h"
#include "tests/api/qxclient_test_support.h"

namespace qxsdk {
namespace {

using testsupport::RestTestServer;
using testsupport::waitFor;

const std::string kEntity = testsupport::kAliceEntity;
const std::string kBobEntity = "/org/app/users/bob";
// What the fixture's log waits allow a step that happens on its own (a binding's end): far past any real step.
constexpr int kStepMs = 30000;
// How long a call the test runs on a thread of its own may take before it counts as waiting for a held answer.
constexpr std::chrono::seconds kCallBound{30};

class TokenBindingTest : public testsupport::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    start();
  }

  void TearDown() override {
    if (expiryDelegate) {
      client->removeDelegate(expiryDelegate);
      events.sync([] {});
    }
    ClientFixture::TearDown();
  }

  // From now on the codes of tokenDidExpire are kept, as a delegate hears them.
  void hearTokenExpiry() {
    expiryDelegate = std::make_shared<QXClientDelegate>();
    expiryDelegate->tokenDidExpire = [this](int code) {
      std::lock_guard<std::mutex> lock(expiredMutex);
      expired.push_back(code);
    };
    client->addDelegate(expiryDelegate, &events);
  }

  // The codes heard so far, once every call sent so far has been heard.
  std::vector<int> expiredCodes() {
    events.sync([] {});
    std::lock_guard<std::mutex> lock(expiredMutex);
    return expired;
  }

  // PUTs of the user entity the peer has seen.
  size_t entityPuts() {
    size_t n = 0;
    for (const auto& r : rest.received()) n += r.method == "PUT" && r.rawPath == kEntity ? 1 : 0;
    return n;
  }

  // Method and path of each request of a user's entity the peer has seen.
  std::vector<std::string> entityRequests() {
    std::vector<std::string> out;
    for (const auto& r : rest.received()) {
      if (r.rawPath.rfind("/org/app/users/", 0) == 0) out.push_back(r.method + " " + r.rawPath);
    }
    return out;
  }

  static QXPushToken bytes0To31() {
    std::string data;
    for (int i = 0; i < 32; ++i) data += static_cast<char>(i);
    return QXPushToken::data(data);
  }

  plat::SerialQueue events{"events"};
  std::shared_ptr<QXClientDelegate> expiryDelegate;
  std::mutex expiredMutex;
  std::vector<int> expired;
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
  {
    // The login's own bindings run on the global queue: they end before the options change under them.
    quorvix::test::ReleaseGate drained;
    ASSERT_TRUE(testsupport::holdGlobalQueue(drained));
  }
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

// Alice's login binds her device token and the server holds its answer. Meanwhile she logs out and bob
// logs in: neither waits for the answer. Bob's own binding is refused and set to retry after 1 s. Then
// alice's answer comes (bound): it is her ended login's, so nothing of it is kept, no settings are read
// after it (hers nor bob's), and bob's retry still goes out after 1 s.
TEST_F(TokenBindingTest, ALogoutAndTheNextLoginGoOnWhileABindingWaitsAndItsLateAnswerKeepsNothing) {
  ASSERT_NE(nullptr, client->bindDeviceToken(QXPushToken::text("aa")));  // stored; no login yet
  rest.enqueue(kEntity, {200, "{}", testsupport::RestTestServer::kUntilReleased});
  loginAlice();
  ASSERT_TRUE(waitFor([&] { return entityPuts() == 1; }, kCallBound));

  auto loggedOut = std::async(std::launch::async, [&] { return client->logout(false); });
  const bool logoutReturned = loggedOut.wait_for(kCallBound) == std::future_status::ready;
  if (!logoutReturned) rest.releaseHeld();
  ASSERT_TRUE(logoutReturned) << "the logout waited for the binding's answer";
  EXPECT_EQ(nullptr, loggedOut.get());
  rest.enqueue(testsupport::kTokenPath, 200, R"({"access_token":"T-BOB","expires_in":3600})");
  auto bob = std::async(std::launch::async, [&] { return client->loginWithUsername("bob", "pw-bob"); });
  const bool loginReturned = bob.wait_for(kCallBound) == std::future_status::ready;
  if (!loginReturned) rest.releaseHeld();
  ASSERT_TRUE(loginReturned) << "the next login waited for the binding's answer";
  EXPECT_EQ(nullptr, bob.get());
  // Nothing scripted for bob: his binding and its second try are refused.
  ASSERT_TRUE(log.waitForText("qxDeviceToken rebind after 1 s", kStepMs));

  rest.releaseHeld();
  ASSERT_TRUE(log.waitForText("qxDeviceToken answered after its login ended", kStepMs));
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(waitFor([&] { return entityRequests().size() == 5; }, kCallBound));
  EXPECT_EQ((std::vector<std::string>{"PUT /org/app/users/alice", "PUT /org/app/users/bob", "PUT /org/app/users/bob",
                                      "PUT /org/app/users/bob", "PUT /org/app/users/bob"}),
            entityRequests());
  EXPECT_EQ("bob", client->currentUsername());
}

// Alice's login binds a token and the server holds its answer; she logs out unbinding her tokens. The logout
// does not wait for that answer: it unbinds the device token and, when the held binding is the PushKit
// token's (it may still bind), the PushKit token too, and returns. The held binding is then taken: the
// server may have taken it after the unbinding, so it is unbound once more, as the binding went out (alice,
// her token), after its answer.
TEST_F(TokenBindingTest, ALogoutThatUnbindsDoesNotWaitForABindingAndABindingTakenAfterItIsUnboundAgain) {
  struct Case {
    const char* key;
    std::vector<std::string> puts;  // device_token and notifier_name of each PUT, in order
  } cases[] = {
      {"qxDeviceToken", {"aa cert", " cert", " cert"}},
      {"qxPushKitToken", {"bb voip", " cert", " voip", " voip"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    for (const char* key : {"qxDeviceToken", "qxPushKitToken"}) {
      quorvix::QXKeyChainUtil::shareKeyChain().removeObjectForKey(key);
    }
    // Stored, with no login yet.
    const bool pushKit = std::string(c.key) == "qxPushKitToken";
    ASSERT_NE(nullptr, pushKit ? client->bindPushKitToken(QXPushToken::text("bb"))
                               : client->bindDeviceToken(QXPushToken::text("aa")));
    rest.clearReceived();
    rest.enqueue(kEntity, {200, "{}", testsupport::RestTestServer::kUntilReleased});
    loginAlice();
    ASSERT_TRUE(waitFor([&] { return entityPuts() == 1; }, kCallBound));
    // Each unbinding of the logout is answered, and the core then reads the settings.
    for (size_t i = 0; i + 2 < c.puts.size(); ++i) {
      rest.enqueue(kEntity, 200, "{}");
      rest.enqueue(kEntity, 200, "{\"entities\":[{}]}");
    }
    auto loggedOut = std::async(std::launch::async, [&] { return client->logout(true); });
    const bool returned = loggedOut.wait_for(kCallBound) == std::future_status::ready;
    if (!returned) rest.releaseHeld();
    ASSERT_TRUE(returned) << "the logout waited for the binding's answer";
    EXPECT_EQ(nullptr, loggedOut.get());
    EXPECT_FALSE(client->isLoggedIn());
    EXPECT_EQ(c.puts.size() - 1, entityPuts());
    rest.releaseHeld();
    ASSERT_TRUE(log.waitForText(std::string(c.key) + " bound after an unbinding began: unbound again", kStepMs));
    std::vector<std::string> puts;
    std::string lastToken;
    for (const auto& r : rest.received()) {
      if (r.method != "PUT") continue;
      auto value = [&](const std::string& name) {
        const size_t at = r.body.find("\"" + name + "\":\"");
        if (at == std::string::npos) return std::string("<none>");
        const size_t from = at + name.size() + 4;
        return r.body.substr(from, r.body.find('"', from) - from);
      };
      puts.push_back(value("device_token") + " " + value("notifier_name"));
      lastToken = r.rawPath + " " + r.header("Authorization");
    }
    EXPECT_EQ(c.puts, puts);
    EXPECT_EQ("/org/app/users/alice Bearer T1", lastToken);
  }
}

// Alice is logged in with a partner token, and her binding is answered 401: her token has expired. The
// expiry ends her login from inside the binding's call, on its thread; the delegate hears tokenDidExpire
// 401, and the refused binding of the ended login is not retried. Bob's login and logout then go on.
TEST_F(TokenBindingTest, ABindingAnswered401EndsAnExpiredPartnerLoginOnItsThreadAndIsNotRetried) {
  hearTokenExpiry();
  ASSERT_NE(nullptr, client->bindDeviceToken(QXPushToken::text("aa")));
  rest.enqueue(kEntity, 401, R"({"error_description":"token has expired"})");
  ASSERT_NO_FATAL_FAILURE(loginAliceWithPartnerToken("90000000"));
  ASSERT_TRUE(log.waitForText("qxDeviceToken answered after its login ended", kStepMs));
  EXPECT_EQ(std::vector<int>{401}, expiredCodes());
  EXPECT_FALSE(client->isLoggedIn());
  EXPECT_EQ("<none>", keyChain("qxUsername"));
  EXPECT_FALSE(log.containsText("qxDeviceToken rebind after"));

  rest.enqueue(testsupport::kTokenPath, 200, R"({"access_token":"T-BOB","expires_in":3600})");
  rest.enqueue(kBobEntity, 200, "{}");
  rest.enqueue(kBobEntity, 200, "{\"entities\":[{}]}");
  EXPECT_EQ(nullptr, client->loginWithUsername("bob", "pw-bob"));
  EXPECT_EQ(nullptr, client->logout(false));
}

// Alice is logged in with a partner token and her device token's binding waits for its answer; she logs
// out and bob logs in with a partner token of his own. Alice's answer then comes: 401, her token has
// expired. It is her ended login's answer: bob's login stands, no delegate hears tokenDidExpire, and nothing
// more goes out for alice's binding (no token renewal, no second attempt, under her token or bob's).
TEST_F(TokenBindingTest, A401AnsweringAnEndedPartnerLoginsBindingEndsNothingOfTheNextLogin) {
  hearTokenExpiry();
  ASSERT_NE(nullptr, client->bindDeviceToken(QXPushToken::text("aa")));
  rest.enqueue(kEntity, {401, R"({"error_description":"token has expired"})", RestTestServer::kUntilReleased});
  ASSERT_NO_FATAL_FAILURE(loginAliceWithPartnerToken("90000000"));
  ASSERT_TRUE(waitFor([&] { return entityPuts() == 1; }, kCallBound));
  ASSERT_EQ(nullptr, client->logout(false));
  rest.enqueue(testsupport::kTokenPath, 200, R"({"access_token":"C-BOB","expire_timestamp":90000000})");
  ASSERT_EQ(nullptr, client->loginWithUsernameKeltoToken("bob", "P-BOB"));
  // Nothing scripted for bob: his binding and its second try are refused.
  ASSERT_TRUE(log.waitForText("qxDeviceToken rebind after 1 s", kStepMs));

  rest.releaseHeld();
  ASSERT_TRUE(log.waitForText("qxDeviceToken answered after its login ended", kStepMs));
  EXPECT_TRUE(client->isLoggedIn());
  EXPECT_EQ("bob", client->currentUsername());
  EXPECT_EQ("C-BOB", client->accessUserToken());
  EXPECT_EQ(std::vector<int>{}, expiredCodes());
  std::vector<std::string> requests;
  for (const auto& r : rest.received()) {
    requests.push_back(r.method + " " + r.rawPath + " " + r.header("Authorization"));
  }
  EXPECT_EQ((std::vector<std::string>{"POST /org/app/token Bearer P1", "PUT /org/app/users/alice Bearer C1",
                                      "POST /org/app/token Bearer P-BOB", "PUT /org/app/users/bob Bearer C-BOB",
                                      "PUT /org/app/users/bob Bearer C-BOB"}),
            requests);
}

}  // namespace
}  // namespace qxsdk
