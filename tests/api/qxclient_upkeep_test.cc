// Token life, connection upkeep, application life-cycle and logout of the shared client, over the
// loopback peers with the API layer's timers on the fixture's manual clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <future>

#include "api/qxclient.h"
#include "api/qxerror.h"
#include "api/qxoptions.h"
#include "api/qxpushmanager.h"
#include "platform/application.h"
#include "platform/device.h"
#include "src/qxchatclient.h"
#include "src/qxconfigmanager.h"
#include "src/qxsessionmanager.h"
#include "testing/qxsessionmanager_peer.h"
#include "testing/release_gate.h"
#include "tests/api/qxapi_test_support.h"
#include "tests/api/qxclient_test_support.h"

namespace qxsdk {
namespace {

using quorvix::test::ProvisionReply;
using quorvix::test::ReceivedFrame;
using testsupport::waitFor;
namespace pb = quorvix::pb;

const plat::Delta kStep{10000};

std::string text(const std::shared_ptr<QXError>& error) {
  return error ? std::to_string(error->code()) + " " + error->errorDescription() : "none";
}

// Holds the core's save queue from construction until release() or destruction (at most 60 s): the
// saves queued meanwhile wait behind it.
class HeldSaves {
 public:
  explicit HeldSaves(quorvix::QXConfigManager& config) { config.addBackgroundSave(gate_.waiter()); }
  void release() { gate_.release(); }

 private:
  quorvix::test::ReleaseGate gate_{std::chrono::seconds(60)};
};

// Method and path of each request the REST peer received.
std::vector<std::string> requestLines(const testsupport::RestTestServer& rest) {
  std::vector<std::string> lines;
  for (const auto& request : rest.received()) lines.push_back(request.method + " " + request.rawPath);
  return lines;
}

// A started client with a recording delegate on a queue of the test's.
class UpkeepTest : public testsupport::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    plat::Application::shared().reset();
    start();
    recorder = std::make_shared<QXClientDelegate>();
    recorder->connectionStateDidChange = [this](int state) { note("state " + std::to_string(state)); };
    recorder->tokenWillExpire = [this](int code) { note("will " + std::to_string(code)); };
    recorder->tokenDidExpire = [this](int code) { note("did " + std::to_string(code)); };
    recorder->userAccountDidLoginFromOtherDevice = [this] { note("other device"); };
    recorder->userAccountDidForcedToLogout = [this](std::shared_ptr<QXError> e) { note("forced " + text(e)); };
    recorder->userAccountDidRemoveFromServer = [this] { note("removed"); };
    recorder->userDidForbidByServer = [this] { note("forbidden"); };
    client->addDelegate(recorder, &events);
  }

  void TearDown() override {
    client->removeDelegate(recorder);
    // The removal does not wait: a call already under way ends before the fixture it writes into goes.
    events.sync([] {});
    plat::Application::shared().reset();
    ClientFixture::TearDown();
  }

  void note(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    heard.push_back(event);
  }

  std::vector<std::string> heardSoFar() {
    client->pingQueue()->sync([] {});
    events.sync([] {});
    std::lock_guard<std::mutex> lock(mutex);
    return heard;
  }

  size_t count(const std::string& event) {
    std::vector<std::string> all = heardSoFar();
    return static_cast<size_t>(std::count(all.begin(), all.end(), event));
  }

  bool waitForEvent(const std::string& event) {
    return waitFor([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return std::find(heard.begin(), heard.end(), event) != heard.end();
    });
  }

  // Moves the clock to `at` ms in steps no timer period here is shorter than, letting the
  // ping queue run what each step fired.
  void advanceTo(int64_t at) {
    while (clock.now().count() < at) {
      clock.advance(std::min(kStep, plat::Delta(at - clock.now().count())));
      client->pingQueue()->sync([] {});
    }
  }

  // A partner-token login whose exchange answers the expiry, connected when it returns.
  void loginKelto(const std::string& expiry) {
    ASSERT_NO_FATAL_FAILURE(loginAliceWithPartnerToken(expiry));
    ASSERT_TRUE(waitForEvent("state 0"));
    client->pingQueue()->sync([] {});
  }

  // The partner token's state in the user defaults: "flag expiry period".
  static std::string storedPartnerToken() {
    plat::UserDefaults& defaults = plat::UserDefaults::standard();
    return std::to_string(defaults.boolean("qxLoginWithKeltoToken")) + " " +
           std::to_string(defaults.integer("qxTokenTimestamp")) + " " +
           std::to_string(defaults.integer("qxTokenAvailablePeriod"));
  }

  size_t pings() {
    size_t n = 0;
    for (const ReceivedFrame& f : msync.frames()) n += f.command() == pb::MSync::UNREAD;
    return n;
  }

  plat::SerialQueue events{"test.events"};
  std::shared_ptr<QXClientDelegate> recorder;
  std::mutex mutex;
  std::vector<std::string> heard;
};

TEST_F(UpkeepTest, PartnerTokenIsWarnedAtHalfLifeAndAtEveryPingAfterThenLoggedOutAtExpiry) {
  loginKelto("3700000");
  const auto exchange = rest.received().at(0);
  EXPECT_EQ("POST", exchange.method);
  EXPECT_EQ("Bearer P1", exchange.header("Authorization"));
  EXPECT_EQ("alice", testsupport::ClientFixture::keyChain("qxUsername"));
  EXPECT_EQ("C1", testsupport::ClientFixture::keyChain("qxToken"));
  EXPECT_EQ("1 3700000 3700000", storedPartnerToken());

  advanceTo(1849999);
  EXPECT_EQ(0u, count("will 109"));
  advanceTo(1850000);
  EXPECT_EQ(1u, count("will 109"));
  // Pings at 1980 s, 2160 s, ... 3600 s warn again.
  advanceTo(3699999);
  EXPECT_EQ(11u, count("will 109"));
  EXPECT_TRUE(client->isLoggedIn());
  advanceTo(3700000);
  EXPECT_EQ(1u, count("did 108"));
  EXPECT_FALSE(client->isLoggedIn());
  EXPECT_EQ("<none>", testsupport::ClientFixture::keyChain("qxUsername"));
  EXPECT_EQ("<none>", testsupport::ClientFixture::keyChain("qxToken"));
}

TEST_F(UpkeepTest, ExchangeAnswersDecideWhatIsStoredAndWhatTheLoginReturns) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string result;
    int64_t stored;  // "qxTokenTimestamp" afterwards
  } cases[] = {
      {"expiry in the past", 200, R"({"access_token":"C1","expire_timestamp":-1000})", "none", 0},
      {"expiry as text", 200, R"({"access_token":"C1","expire_timestamp":"soon"})", "none", 0},
      {"expiry as numeric text", 200, R"({"access_token":"C1","expire_timestamp":"90000000"})", "none", 90000000},
      {"answer not JSON", 200, "token please", "303 Server unknown error", 0},
      {"empty access token", 200, R"({"access_token":"","expire_timestamp":90000000})", "303 Server unknown error",
       0},
      {"refused", 401, R"({"error":"unauthorized"})", "1 Token is illegal", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rest.enqueue(testsupport::kTokenPath, c.status, c.body);
    std::shared_ptr<QXError> error = client->loginWithUsernameKeltoToken("alice", "P1");
    EXPECT_EQ(c.result, text(error));
    EXPECT_EQ(c.result == "none", client->isLoggedIn());
    EXPECT_EQ(c.stored, plat::UserDefaults::standard().integer("qxTokenTimestamp"));
    client->logout(false);
  }
  // An expiry so far in the past that its distance from a clock past the epoch does not fit: long expired.
  clock.advance(plat::Delta(1000));
  rest.enqueue(testsupport::kTokenPath, 200, R"({"access_token":"C1","expire_timestamp":-9223372036854775808})");
  EXPECT_EQ("none", text(client->loginWithUsernameKeltoToken("alice", "P1")));
  EXPECT_EQ(0, plat::UserDefaults::standard().integer("qxTokenTimestamp"));
  client->logout(false);
  EXPECT_EQ(0u, count("will 109"));
}

TEST_F(UpkeepTest, AnExpiryTooFarToCountInNanosecondsStillStartsTheTimerAndLogsTheLargestCount) {
  loginKelto("9223372036854775807");
  EXPECT_EQ(INT64_MAX, plat::UserDefaults::standard().integer("qxTokenTimestamp"));
  EXPECT_TRUE(log.waitForText("start check token availability, time interval =  9223372036854775807"));
  EXPECT_EQ(0u, count("will 109"));
}

TEST_F(UpkeepTest, RenewalChecksItsStateFirstAndAFreshTokenRestartsTheCountDown) {
  EXPECT_EQ("201 User has not loggin.", text(client->renewToken("P2")));
  loginAlice();
  EXPECT_EQ("104 Currently not logged in KeltoToken.", text(client->renewToken("P2")));
  client->logout(false);
  loginKelto("3600000");
  rest.clearReceived();
  EXPECT_EQ("104 New KeltoToken is invalid.", text(client->renewToken("")));
  EXPECT_EQ(0u, rest.receivedCount());
  advanceTo(1000000);
  rest.enqueue(testsupport::kTokenPath, 200, R"({"access_token":"C2","expire_timestamp":8200000})");
  EXPECT_EQ("none", text(client->renewToken("P2")));
  EXPECT_EQ("C2", client->accessUserToken());
  EXPECT_EQ(7200000, plat::UserDefaults::standard().integer("qxTokenAvailablePeriod"));
  // The renewed token warns at 4 600 s; the old one would have at 1 800 s.
  advanceTo(4599999);
  EXPECT_EQ(0u, count("will 109"));
  advanceTo(4600000);
  EXPECT_EQ(1u, count("will 109"));
}

TEST_F(UpkeepTest, A401SayingTheTokenExpiredEndsOnlyAPartnerTokenLogin) {
  struct Case {
    const char* name;
    bool kelto;
    std::string body;
    bool endsLogin;
    std::string logged;  // the description line, "" for none
  } cases[] = {
      {"expired", true, R"({"error_description":"token has expired"})", true, "token has expired"},
      {"ms ago", true, R"({"error_description":"expired 5 milliseconds ago"})", true, "expired 5 milliseconds ago"},
      {"other reason", true, R"({"error_description":"bad signature"})", false, "bad signature"},
      {"not JSON", true, "denied", false, ""},
      {"password login", false, R"({"error_description":"token has expired"})", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kelto) {
      loginKelto("90000000");
    } else {
      loginAlice();
    }
    const size_t seen = quorvix::testsupport::settledLines(log, "notifyTokenExpired-errorDescription ").size();
    rest.enqueue(testsupport::kAliceEntity, 401, c.body);
    std::shared_ptr<QXError> error;
    client->getPushOptionsFromServerWithError(&error);
    std::vector<std::string> lines = quorvix::testsupport::settledLines(log, "notifyTokenExpired-errorDescription ");
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(seen));
    EXPECT_EQ(c.logged.empty() ? std::vector<std::string>{}
                               : std::vector<std::string>{"notifyTokenExpired-errorDescription " + c.logged},
              lines);
    EXPECT_EQ(c.endsLogin ? 1u : 0u, count("did 401"));
    EXPECT_EQ(!c.endsLogin, client->isLoggedIn());
    client->logout(false);
    std::lock_guard<std::mutex> lock(mutex);
    heard.clear();
  }
}

TEST_F(UpkeepTest, PingsGoOutEvery180SecondsWhileConnectedEachWithTheTokenCheck) {
  loginKelto("900000000");
  const size_t before = pings();
  advanceTo(179999);
  EXPECT_EQ(before, pings());
  advanceTo(180000);
  ASSERT_GE(msync.waitForFrame([](const ReceivedFrame& f) { return f.command() == pb::MSync::UNREAD; },
                               std::chrono::seconds(5), msync.frameCount() - 1),
            0);
  advanceTo(360000);
  ASSERT_TRUE(waitFor([&] { return pings() == before + 2; }));
  EXPECT_EQ(2u, quorvix::testsupport::settledLines(log, "checkTokenAvailability, delay=").size());
  msync.stop();
  ASSERT_TRUE(waitForEvent("state 1"));
  advanceTo(1080000);
  EXPECT_EQ((std::vector<std::string>{"checkTokenAvailability, delay= 899820000",
                                      "checkTokenAvailability, delay= 899640000"}),
            quorvix::testsupport::settledLines(log, "checkTokenAvailability, delay="));
}

TEST_F(UpkeepTest, ReachabilityChangesReachTheCoreAsItsNetworkTypes) {
  plat::Telephony::setRadioAccessTechnology(plat::kRadioAccessLTE);
  network->setFlags(plat::kReachabilityReachable | plat::kReachabilityIsWWAN);
  ASSERT_TRUE(log.waitForText("onNetworkChanged(): 3"));
  network->setFlags(0);
  ASSERT_TRUE(log.waitForText("onNetworkChanged(): 0"));
  plat::Telephony::setRadioAccessTechnology("");
  std::vector<std::string> lines = quorvix::testsupport::settledLines(log, "onNetworkChanged(): ");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ((std::vector<std::string>{"onNetworkChanged(): 3", "onNetworkChanged(): 0"}),
            std::vector<std::string>(lines.end() - 2, lines.end()));
}

TEST_F(UpkeepTest, BackgroundTimeKeepsTheLinkAndItsExpiryIsRepairedOnReturn) {
  loginAlice();
  ASSERT_TRUE(waitForEvent("state 0"));
  plat::Application& app = plat::Application::shared();
  client->applicationDidEnterBackground();
  client->applicationDidEnterBackground();
  EXPECT_EQ(1u, app.backgroundTasksBegun());
  client->applicationWillEnterForeground();
  EXPECT_EQ(0u, app.backgroundTaskCount());
  advanceTo(clock.now().count() + 2000);
  EXPECT_EQ(1u, msync.linkCount());

  client->applicationDidEnterBackground();
  EXPECT_EQ(2u, app.backgroundTasksBegun());
  app.expireBackgroundTasks();
  EXPECT_EQ(0u, app.backgroundTaskCount());
  ASSERT_TRUE(waitFor([&] { return !client->isConnected(); }));
  client->applicationWillEnterForeground();
  clock.advance(plat::Delta(999));
  EXPECT_EQ(1u, msync.linkCount());
  clock.advance(plat::Delta(1));
  EXPECT_TRUE(msync.waitForLinks(2, std::chrono::seconds(10)));
  EXPECT_TRUE(waitFor([&] { return client->isConnected(); }));
}

// A remote notification that saw the link down asks for a reconnect; when the link comes up before
// that reconnect runs, the reconnect leaves it alone instead of tearing it down and dialling again.
TEST_F(UpkeepTest, ARemoteNotificationsReconnectLeavesALinkThatCameUpBeforeItRan) {
  loginAlice();
  ASSERT_TRUE(waitForEvent("state 0"));
  quorvix::QXSessionManager& session = *client->chatClient()->getSessionManager();
  msync.setSilent(true);  // the next link stays connecting until the test answers it
  client->chatClient()->reconnect();
  ASSERT_TRUE(msync.waitForLinks(2, std::chrono::seconds(10)));
  ASSERT_TRUE(waitFor([&] { return session.connectState() == 1; }));
  auto lines = [&](const std::string& text) {
    size_t n = 0;
    for (const std::string& line : log.lines()) n += line.find(text) != std::string::npos;
    return n;
  };
  quorvix::QXLog::getInstance(0).drain(std::chrono::seconds(5));
  const size_t asked = lines("QXSessionManager::reconnect()");
  // The notification's reconnect sees the link down, then waits at its checks while the link comes
  // up. The login mutex is held on a thread of its own: this one calls into the client, whose lock
  // comes before the login mutex.
  quorvix::test::ReleaseGate release;
  auto holder = std::async(std::launch::async, [&] {
    std::lock_guard<std::recursive_mutex> hold(quorvix::QXSessionManagerPeer::loginMutex(session));
    release.wait();
  });
  ASSERT_TRUE(release.reached());
  client->applicationDidReceiveRemoteNotification(plat::Value());
  const bool asking = waitFor([&] { return lines("QXSessionManager::reconnect()") == asked + 1; });
  if (asking) msync.pushProvision(ProvisionReply::ok());
  const bool up = asking && waitFor([&] { return session.connectState() == 2; });
  release.release();
  holder.get();
  ASSERT_TRUE(asking);
  ASSERT_TRUE(up);
  // Done once it has looked at the link, or once it has dialled again.
  ASSERT_TRUE(waitFor([&] { return lines("reconnect: the link is up") > 0 || msync.linkCount() > 2; }));
  ASSERT_TRUE(quorvix::QXSessionManagerPeer::drainConnectionQueue(session));
  EXPECT_EQ(2u, msync.linkCount());
  EXPECT_TRUE(client->isConnected());
}

// A remote push that arrives while the client is offline with no back-off in force (the background
// time ran out and cut the link) reconnects at once, before the clock moves.
TEST_F(UpkeepTest, ARemotePushWhileOfflineWithNoBackOffInForceReconnectsAtOnce) {
  loginAlice();
  ASSERT_TRUE(waitForEvent("state 0"));
  client->applicationDidEnterBackground();
  plat::Application::shared().expireBackgroundTasks();
  ASSERT_TRUE(waitFor([&] { return !client->isConnected(); }));
  quorvix::QXSessionManager& session = *client->chatClient()->getSessionManager();
  ASSERT_TRUE(quorvix::QXSessionManagerPeer::drainConnectionQueue(session));
  EXPECT_EQ(0u, clock.pending());
  const int64_t at = clock.nowMs();

  client->applicationDidReceiveRemoteNotification(plat::Value(plat::Value::Dictionary{{"QPush", plat::Value("p")}}));
  ASSERT_TRUE(msync.waitForLinks(2, std::chrono::seconds(10)));
  ASSERT_TRUE(waitFor([&] { return client->isConnected(); }));
  EXPECT_EQ(at, clock.nowMs());
  EXPECT_EQ(2u, msync.linkCount());
}

// A remote push that arrives just after the network went, while the client is offline: the link is
// left to the network's return, so the delegate hears "disconnected" and nothing more until the
// network is back, and then "connected" once.
TEST_F(UpkeepTest, ARemotePushWhileTheNetworkIsLostDialsNothingUntilTheNetworkReturns) {
  loginAlice();
  ASSERT_TRUE(waitForEvent("state 0"));
  quorvix::QXSessionManager& session = *client->chatClient()->getSessionManager();
  network->setFlags(0);
  ASSERT_TRUE(waitForEvent("state 1"));
  client->applicationDidReceiveRemoteNotification(plat::Value(plat::Value::Dictionary{{"QPush", plat::Value("p")}}));
  ASSERT_TRUE(waitFor([&] { return log.containsText("reconnect: no network, left to its return"); }));
  ASSERT_TRUE(quorvix::QXSessionManagerPeer::drainConnectionQueue(session));
  EXPECT_EQ(1u, msync.linkCount());
  EXPECT_FALSE(client->isConnected());

  network->setFlags(plat::kReachabilityReachable);
  ASSERT_TRUE(waitFor([&] { return count("state 0") == 2; }));
  ASSERT_TRUE(quorvix::QXSessionManagerPeer::drainConnectionQueue(session));
  ASSERT_TRUE(quorvix::QXSessionManagerPeer::drainCallbackThread(session));
  EXPECT_EQ((std::vector<std::string>{"state 0", "state 1", "state 0"}), heardSoFar());
  EXPECT_EQ(2u, msync.linkCount());
}

// A private deployment's session cut 20 to 40 s after each answered login, for an hour, through the
// API with its clock: each cut is retried after the first delay (1 s) and the session never gives up.
TEST_F(UpkeepTest, ALongSessionCutEveryTwentyToFortySecondsIsRetriedAfterTheFirstDelayAndNeverGivenUp) {
  loginAlice();
  ASSERT_TRUE(waitForEvent("state 0"));
  size_t cuts = 0;
  for (int64_t total = 0; total < 3600 * 1000; ++cuts) {
    SCOPED_TRACE("cut " + std::to_string(cuts + 1));
    const int64_t upFor = 20000 + static_cast<int64_t>(cuts % 5) * 5000;
    total += upFor + 1000;
    advanceTo(clock.nowMs() + upFor);
    const size_t links = msync.linkCount();
    const size_t from = msync.frameCount();
    msync.injectFault(quorvix::test::Fault::kClose);
    ASSERT_TRUE(waitFor([&] { return !client->isConnected(); }));
    const int64_t cutAt = clock.nowMs();
    ASSERT_TRUE(clock.waitForDeadline(cutAt + 1000)) << "no retry armed after 1 s";
    clock.advanceTo(cutAt + 999);
    EXPECT_EQ(links, msync.linkCount());
    clock.advanceTo(cutAt + 1000);
    ASSERT_TRUE(msync.waitForLinks(links + 1, std::chrono::seconds(10)));
    ASSERT_TRUE(waitFor([&] { return client->isConnected(); }));
    // The unread query after the answer: the client is done with the answer, the next cut may come.
    ASSERT_GE(msync.waitForFrame([](const ReceivedFrame& f) { return f.command() == pb::MSync::UNREAD; },
                                 std::chrono::seconds(5), from),
              0);
  }
  EXPECT_GT(cuts, 100u);
  EXPECT_EQ(cuts + 1, msync.linkCount());
  EXPECT_FALSE(log.containsText(" exceed max attempt numbers, stop retry"));
  EXPECT_TRUE(client->isLoggedIn());
}

// A session through outages of every kind (the link closed, reset, or lost with the network) with
// failed attempts of every kind in them (closed, reset, unanswered), the network lost in the middle of
// one, a logout and the next login, and a server ending the login: the delegate hears one
// "disconnected" per outage and one "connected" per link that ends one, in order, and the next
// login's link anew.
TEST_F(UpkeepTest, EachOutageIsHeardOnceHoweverManyAttemptsFailInIt) {
  using quorvix::QXSessionManagerPeer;
  using quorvix::test::Fault;
  loginAlice();
  ASSERT_TRUE(waitForEvent("state 0"));
  quorvix::QXSessionManager& session = *client->chatClient()->getSessionManager();
  size_t links = 1;
  // The retry armed after a failure, due within [low, high] ms from now, dials.
  auto retry = [&](int64_t low, int64_t high) {
    const int64_t now = clock.nowMs();
    const int64_t due = clock.waitForDeadlineIn(now + low, now + high);
    ASSERT_GE(due, 0) << "no retry armed";
    clock.advanceTo(due);
    ASSERT_TRUE(msync.waitForLinks(++links, std::chrono::seconds(10)));
  };
  enum class Attempt { kClosed, kReset, kUnanswered };
  // The link the retry dialled fails once its login request is in: closed or reset by the peer, or
  // left unanswered until the session gives it up 10 s on. (Ended before, it would be a failed dial,
  // which the session follows with one to the backup server.)
  auto fail = [&](Attempt how) {
    const int link = static_cast<int>(links) - 1;
    ASSERT_GE(msync.waitForFrame([link](const ReceivedFrame& f) { return f.link == link; }, std::chrono::seconds(10)),
              0);
    if (how == Attempt::kUnanswered) {
      clock.advanceBy(10001);
    } else {
      msync.injectFault(how == Attempt::kClosed ? Fault::kClose : Fault::kReset);
    }
  };
  // The link is up and has settled, so that its cut starts the back-off over.
  auto settled = [&] {
    ASSERT_TRUE(waitFor([&] { return client->isConnected(); }));
    advanceTo(clock.nowMs() + 30000);
  };
  // The network report has reached the core (it logs this once it has taken the link down or found
  // it down) and what the core told of it has reached the delegates.
  auto networkLost = [&](size_t reports) {
    ASSERT_TRUE(waitFor([&] {
      size_t n = 0;
      for (const std::string& line : log.lines()) n += line.find("network broken, try to cancel") != std::string::npos;
      return n == reports;
    }));
    ASSERT_TRUE(QXSessionManagerPeer::drainConnectionQueue(session));
    ASSERT_TRUE(QXSessionManagerPeer::drainCallbackThread(session));
  };

  struct Outage {
    const char* name;
    Fault cut;
    std::vector<Attempt> attempts;
  } outages[] = {
      {"closed", Fault::kClose, {Attempt::kReset, Attempt::kUnanswered, Attempt::kClosed}},
      {"reset", Fault::kReset, {Attempt::kUnanswered, Attempt::kClosed, Attempt::kReset}},
  };
  for (const Outage& o : outages) {
    SCOPED_TRACE(o.name);
    settled();
    msync.setSilent(true);
    msync.injectFault(o.cut);
    retry(1000, 1000);
    for (size_t i = 0; i < o.attempts.size(); ++i) {
      fail(o.attempts[i]);
      if (i + 1 == o.attempts.size()) msync.setSilent(false);
      retry(5000, 9000);
    }
  }

  // The network goes while connected and comes back.
  settled();
  network->setFlags(0);
  networkLost(1);
  network->setFlags(plat::kReachabilityReachable);
  ASSERT_TRUE(msync.waitForLinks(++links, std::chrono::seconds(10)));

  // The network goes in an outage, after a failed attempt, and its return brings the link back.
  settled();
  msync.setSilent(true);
  msync.injectFault(Fault::kClose);
  retry(1000, 1000);
  fail(Attempt::kReset);
  ASSERT_GE(clock.waitForDeadlineIn(clock.nowMs() + 5000, clock.nowMs() + 9000), 0);
  network->setFlags(0);
  networkLost(2);
  msync.setSilent(false);
  network->setFlags(plat::kReachabilityReachable);
  ASSERT_TRUE(msync.waitForLinks(++links, std::chrono::seconds(10)));
  ASSERT_TRUE(waitFor([&] { return client->isConnected(); }));

  // A logout and the next login; the server ends that login, and the login after it.
  client->logout(false);
  loginAlice();
  ASSERT_TRUE(waitFor([&] { return count("state 0") == 6; }));
  msync.pushProvision(ProvisionReply::withCode(pb::Status::RESOURCE_CHANGED));
  ASSERT_TRUE(waitForEvent("other device"));
  loginAlice();
  ASSERT_TRUE(waitFor([&] { return count("state 0") == 7; }));

  ASSERT_TRUE(QXSessionManagerPeer::drainConnectionQueue(session));
  ASSERT_TRUE(QXSessionManagerPeer::drainCallbackThread(session));
  EXPECT_EQ((std::vector<std::string>{"state 0", "state 1", "state 0", "state 1", "state 0", "state 1", "state 0",
                                      "state 1", "state 0", "state 0", "other device", "state 0"}),
            heardSoFar());
  EXPECT_EQ(links + 2, msync.linkCount());
}

// A logout while the REST server holds the login's token request returns while the server still holds
// it, and the login ends failed with nothing kept.
TEST_F(UpkeepTest, LogoutDuringALoginsTokenFetchReturnsWhileTheServerHoldsTheRequest) {
  rest.enqueue(testsupport::kTokenPath, 200, testsupport::kTokenAnswer,
               testsupport::RestTestServer::kNeverAnswer);
  auto login = std::async(std::launch::async, [&] { return client->loginWithUsername("alice", "pw"); });
  ASSERT_TRUE(waitFor([&] { return rest.receivedCount() == 1; }, std::chrono::seconds(15)));
  auto logout = std::async(std::launch::async, [&] { return client->logout(false); });
  ASSERT_EQ(std::future_status::ready, logout.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ("none", text(logout.get()));
  ASSERT_EQ(std::future_status::ready, login.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ("201 User is not login", text(login.get()));
  EXPECT_FALSE(client->isLoggedIn());
  EXPECT_EQ("<none>", keyChain("qxUsername"));
  EXPECT_EQ("<none>", keyChain("qxPassword"));
  EXPECT_EQ(1u, rest.receivedCount());
  EXPECT_EQ(0u, msync.linkCount());
}

// A login's token is fetched and its save queued while the save queue is held; the login then ends
// (the user logs out while it waits for its provision answer, or the server refuses it and the user
// logs out after): the logout returns without waiting for the held queue, and nothing of the token is
// stored, neither then nor after the queue has run.
TEST_F(UpkeepTest, ATokenSavedJustBeforeALogoutIsNotLeftStoredAfterTheLogoutReturns) {
  struct Case {
    const char* name;
    bool refused;  // the server refuses the login, else it never answers it
    std::string result;
  } cases[] = {
      {"logout while the login awaits its answer", false, "201 User is not login"},
      {"logout after the server refused the login", true, "202 Username or password is wrong"},
  };
  std::shared_ptr<quorvix::QXConfigManager> config = client->chatClient()->getConfigManager();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldSaves saves(*config);
    rest.clearReceived();
    msync.setSilent(!c.refused);
    if (c.refused) msync.addProvisionReply(ProvisionReply::withCode(pb::Status::UNAUTHORIZED));
    rest.enqueue(testsupport::kTokenPath, 200, testsupport::kTokenAnswer);
    const size_t links = msync.linkCount();
    auto login = std::async(std::launch::async, [&] { return client->loginWithUsername("alice", "pw"); });
    std::future<std::shared_ptr<QXError>> logout;
    if (c.refused) {
      ASSERT_EQ(std::future_status::ready, login.wait_for(std::chrono::seconds(30)));
      logout = std::async(std::launch::async, [&] { return client->logout(false); });
    } else {
      // The link is dialled after the token was fetched and its save queued.
      ASSERT_TRUE(msync.waitForLinks(links + 1, std::chrono::seconds(30)));
      logout = std::async(std::launch::async, [&] { return client->logout(false); });
      ASSERT_EQ(std::future_status::ready, login.wait_for(std::chrono::seconds(30)));
    }
    EXPECT_EQ(c.result, text(login.get()));
    // Looked at while the save queue is still held.
    const bool returned = logout.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    const std::string token = keyChain("qxPushToken");
    const std::string time = keyChain("qxPushTokenTimestamp");
    saves.release();
    ASSERT_TRUE(returned) << "the logout waits for the save queue";
    EXPECT_EQ("none", text(logout.get()));
    EXPECT_EQ("<none>", token);
    EXPECT_EQ("<none>", time);
    config->waitForBackgroundSaves();
    EXPECT_EQ("<none>", keyChain("qxPushToken"));
    EXPECT_EQ("<none>", keyChain("qxPushTokenTimestamp"));
    std::vector<std::string> paths;
    for (const auto& request : rest.received()) paths.push_back(request.rawPath);
    EXPECT_EQ((std::vector<std::string>{"/org/app/token", "/org/app/security"}), paths);
  }
}

// A call of the logged-in user's fetches a token (a push-settings read refused 401, or a partner-token
// renewal) and the server holds that answer while the login ends: the user logs out, or the server says
// the account is used on another device. Once the ending has returned no token is kept or stored, none
// is after the answer came and the save queue ran, and the call sends nothing more.
TEST_F(UpkeepTest, ATokenFetchedAcrossTheEndOfItsLoginIsNeitherKeptNorStored) {
  struct Case {
    const char* name;
    bool renewal;   // a partner-token login renewing its token, else a password login reading its settings
    bool byServer;  // the server ends the login, else the user logs out
    std::string result;
    std::vector<std::string> requests;  // from the call on
  } cases[] = {
      {"settings, logout", false, false, "303 Server unknown error",
       {"GET /org/app/users/alice", "POST /org/app/token"}},
      {"settings, other device", false, true, "303 Server unknown error",
       {"GET /org/app/users/alice", "POST /org/app/token"}},
      {"renewal, logout", true, false, "201 User has not loggin.", {"POST /org/app/token"}},
      {"renewal, other device", true, true, "201 User has not loggin.", {"POST /org/app/token"}},
  };
  std::shared_ptr<quorvix::QXConfigManager> config = client->chatClient()->getConfigManager();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mutex);
      heard.clear();
    }
    if (c.renewal) {
      loginKelto("90000000");
    } else {
      loginAlice();
      ASSERT_TRUE(waitForEvent("state 0"));
    }
    config->waitForBackgroundSaves();
    EXPECT_NE("<none>", keyChain("qxPushToken"));
    rest.clearReceived();
    std::future<std::string> call;
    if (c.renewal) {
      rest.enqueue(testsupport::kTokenPath, {200, R"({"access_token":"C2","expire_timestamp":90000000})",
                                             testsupport::RestTestServer::kUntilReleased});
      call = std::async(std::launch::async, [&] { return text(client->renewToken("P2")); });
    } else {
      rest.enqueue(testsupport::kAliceEntity, 401, "{}");
      rest.enqueue(testsupport::kTokenPath, {200, R"({"access_token":"T2","expires_in":3600})",
                                             testsupport::RestTestServer::kUntilReleased});
      call = std::async(std::launch::async, [&] {
        std::shared_ptr<QXError> error;
        client->getPushOptionsFromServerWithError(&error);
        return text(error);
      });
    }
    ASSERT_TRUE(waitFor([&] { return rest.receivedCount() == c.requests.size(); }));
    if (c.byServer) {
      msync.pushProvision(ProvisionReply::withCode(pb::Status::RESOURCE_CHANGED));
      ASSERT_TRUE(waitForEvent("other device"));
      client->pingQueue()->sync([] {});
    } else {
      EXPECT_EQ("none", text(client->logout(false)));
    }
    auto expectNothingOfTheLogin = [&] {
      EXPECT_EQ("<none>", keyChain("qxPushToken"));
      EXPECT_EQ("<none>", keyChain("qxPushTokenTimestamp"));
      EXPECT_EQ("", client->accessUserToken());
    };
    expectNothingOfTheLogin();
    rest.releaseHeld();
    ASSERT_EQ(std::future_status::ready, call.wait_for(std::chrono::seconds(30)));
    EXPECT_EQ(c.result, call.get());
    config->waitForBackgroundSaves();
    expectNothingOfTheLogin();
    EXPECT_EQ(c.requests, requestLines(rest));
    client->logout(false);
  }
}

TEST_F(UpkeepTest, LogoutWithARefusedUnbindingKeepsTheLoginAndWithoutUnbindingClearsIt) {
  client->options()->setIsAutoLogin(true);
  loginAlice();
  quorvix::QXKeyChainUtil::shareKeyChain().setObject("push-token", "qxPushToken");
  // What an earlier version kept with the saved login.
  quorvix::QXKeyChainUtil::shareKeyChain().setObject("old-tag", "qxLoginTag");
  rest.enqueue(testsupport::kAliceEntity, 500, "{}");
  std::shared_ptr<QXError> refused = client->logout(true);
  ASSERT_NE(nullptr, refused);
  EXPECT_TRUE(client->isLoggedIn());
  EXPECT_EQ("alice", testsupport::ClientFixture::keyChain("qxUsername"));
  EXPECT_EQ(nullptr, client->logout(false));
  EXPECT_FALSE(client->isLoggedIn());
  EXPECT_EQ("", client->currentUsername());
  EXPECT_FALSE(client->options()->isAutoLogin());
  for (const char* key : {"qxUsername", "qxPassword", "qxToken", "qxPushToken", "qxLoginTag"}) {
    EXPECT_EQ("<none>", testsupport::ClientFixture::keyChain(key)) << key;
  }
}

// The server ends alice's login with a provision status, or refuses her session's token refresh before a
// reconnect: whatever code the core ends her login with, the application finds her logged out once the
// delegate hears of it, and the next user's login and her own go through. A refresh answered 401 is
// retried later: her login stands, and the next logins are refused.
TEST_F(UpkeepTest, AServerEndOfALoginWithAnyCodeEndsItForTheApplicationAndTheNextLoginsRun) {
  struct Case {
    const char* name;
    int status;   // the provision status pushed on the live link
    int refresh;  // with UNAUTHORIZED: the HTTP answer to the token refresh before the reconnect
    const char* heard;  // the delegate's last call of alice's login
    bool ends;
  } cases[] = {
      {"BIND_ANOTHER_DEVICE", pb::Status::BIND_ANOTHER_DEVICE, 0, "state 1", true},
      {"IM_FORBIDDEN", pb::Status::IM_FORBIDDEN, 0, "forbidden", true},
      {"TOO_MANY_DEVICES", pb::Status::TOO_MANY_DEVICES, 0, "forced 214 User login on too many devices", true},
      {"RESOURCE_CHANGED", pb::Status::RESOURCE_CHANGED, 0, "other device", true},
      {"refresh answered 400", pb::Status::UNAUTHORIZED, 400, "forced 202 Username or password is wrong", true},
      {"refresh answered 404", pb::Status::UNAUTHORIZED, 404, "state 1", true},
      {"refresh answered 401", pb::Status::UNAUTHORIZED, 401, "state 0", false},
  };
  for (const Case& c : cases) {
    for (const char* next : {"bob", "alice"}) {
      SCOPED_TRACE(std::string(c.name) + ", then " + next);
      {
        std::lock_guard<std::mutex> lock(mutex);
        heard.clear();
      }
      rest.dropQueued(testsupport::kTokenPath);
      loginAlice();
      ASSERT_TRUE(waitForEvent("state 0"));
      // The refresh runs as the refusal is handled, before the reconnect is armed.
      if (c.refresh != 0) rest.enqueue(testsupport::kTokenPath, c.refresh, "{}");
      msync.pushProvision(ProvisionReply::withCode(c.status));
      if (c.ends) {
        ASSERT_TRUE(waitForEvent(c.heard));
      } else {
        ASSERT_TRUE(log.waitForText("Fetch token failed, will retry later: 300", 10000));
      }
      std::vector<std::string> all = heardSoFar();
      EXPECT_EQ(c.heard, all.back());
      EXPECT_EQ(!c.ends, client->isLoggedIn());
      EXPECT_EQ(c.ends ? "" : "alice", client->currentUsername());
      EXPECT_EQ(c.ends ? "<none>" : "alice", testsupport::ClientFixture::keyChain("qxUsername"));
      rest.enqueue(testsupport::kTokenPath, 200, R"({"access_token":"T-NEXT","expires_in":3600})");
      const std::string expected = c.ends                      ? "none"
                                   : std::string(next) == "bob" ? "218 Another User is already login"
                                                                : "200 Same User is already login";
      EXPECT_EQ(expected, text(client->loginWithUsername(next, "pw")));
      EXPECT_EQ(c.ends ? next : "alice", client->currentUsername());
      EXPECT_TRUE(client->isLoggedIn());
      if (c.ends) {
        EXPECT_TRUE(waitFor([&] { return client->isConnected(); }));
      }
      EXPECT_EQ("none", text(client->logout(false)));
    }
  }
}

// Bob's partner-token login waits for its exchange's answer while alice logs in with a password; the
// answer comes once alice's login lives, and bob's login is refused: nothing of it is written. Alice's
// login keeps no partner token: nothing warns her at bob's token's half-life or ends her login at its
// expiry, and she stays logged in.
TEST_F(UpkeepTest, APartnerTokenLoginRefusedAfterItsExchangeWritesNothing) {
  rest.enqueue(testsupport::kTokenPath, {200, R"({"access_token":"C-BOB","expire_timestamp":3600000})",
                                         testsupport::RestTestServer::kUntilReleased});
  testsupport::CallElsewhere bob([&] { return client->loginWithUsernameKeltoToken("bob", "P-BOB"); });
  ASSERT_TRUE(waitFor([&] { return rest.receivedCount() == 1; }));
  loginAlice();
  ASSERT_TRUE(waitForEvent("state 0"));
  rest.releaseHeld();
  EXPECT_EQ("218 Another User is already login", bob.result());
  EXPECT_EQ("0 0 0", storedPartnerToken());
  advanceTo(3700000);
  EXPECT_EQ(0u, count("will 109"));
  EXPECT_EQ(0u, count("did 108"));
  EXPECT_TRUE(client->isLoggedIn());
  EXPECT_EQ("alice", client->currentUsername());
  EXPECT_EQ("pw", testsupport::ClientFixture::keyChain("qxPassword"));
}

TEST_F(UpkeepTest, ServerSideLoginElsewhereLeavesTheClientLoggedOut) {
  client->options()->setIsAutoLogin(true);
  loginAlice();
  ASSERT_TRUE(waitForEvent("state 0"));
  msync.pushProvision(ProvisionReply::withCode(pb::Status::RESOURCE_CHANGED));
  ASSERT_TRUE(waitForEvent("other device"));
  client->pingQueue()->sync([] {});
  EXPECT_FALSE(client->isLoggedIn());
  EXPECT_FALSE(client->options()->isAutoLogin());
  EXPECT_EQ("<none>", testsupport::ClientFixture::keyChain("qxUsername"));
  EXPECT_EQ("<none>", testsupport::ClientFixture::keyChain("qxPassword"));
}


class BeforeStartUpTest : public testsupport::ClientFixture {};

TEST_F(BeforeStartUpTest, LogCallsAndLogoutAnswerTheirCodesBeforeStartUpOrLogin) {
  std::shared_ptr<QXError> error;
  EXPECT_EQ("", client->getLogFilesPath(&error));
  EXPECT_EQ("1 SDK general error", text(error));
  EXPECT_EQ("1 SDK has not initialize.", text(client->logout(false)));
  EXPECT_EQ("1 SDK has not initialize.", text(client->loginWithUsernameKeltoToken("alice", "P1")));
  EXPECT_EQ("100 App key is invalid", text(client->changeAppkey("nohash")));
  start();
  EXPECT_EQ("201 Not login", text(client->uploadLogToServer()));
  EXPECT_EQ("101 User name is illegal.", text(client->loginWithUsernameKeltoToken("  ", "P1")));
  EXPECT_EQ("104 KeltoToken is illegal.", text(client->loginWithUsernameKeltoToken("alice", "")));
  EXPECT_EQ(0u, rest.receivedCount());
  const std::string path = client->getLogFilesPath(&error);
  EXPECT_EQ("none", text(error));
  EXPECT_FALSE(path.empty());
  EXPECT_EQ(nullptr, client->changeAppkey("org#other"));
  EXPECT_EQ("org#other", client->options()->appkey());
}

}  // namespace
}  // namespace qxsdk
