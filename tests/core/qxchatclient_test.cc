/*
 * Runs QXChatClient against loopback message-sync and REST servers, from creation through login,
 * refusal, reconnect and logout to destruction. The fixture starts both servers, points the
 * options at them and swaps process-wide state that TearDown puts back. Each test calls create()
 * itself, so it can first change the options, stop a server or install a manual clock. REST
 * answers are queued before the call that fetches them, because login blocks until it has its
 * result. Work on the connection and log threads is awaited by polling, frame waits or log markers
 * rather than by fixed sleeps.
 */
#include "src/qxchatclient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "protocol/generated/msync.pb.h"
#include "protocol/generated/statisticsbody.pb.h"
#include "protocol/qxzebmanagerinterface.h"
#include "src/only_push/qxdatabase.h"
#include "src/qxconfigmanager.h"
#include "src/qxpushmanager.h"
#include "src/qxsessionmanager.h"
#include "src/utils/qxkeystore.h"
#include "src/utils/qxlog.h"
#include "testing/msync_test_server.h"
#include "testing/rest_test_server.h"
#include "testing/manual_clock.h"
#include "testing/qxsessionmanager_peer.h"
#include "tests/core/qxrest_test_support.h"

namespace quorvix {
namespace {

using namespace std::chrono_literals;
using quorvix::test::MSyncTestServer;
using quorvix::test::ProvisionReply;
using quorvix::test::ReceivedFrame;
using quorvix::testing::RestTestServer;

// The app key "org#app" is split at the "#" to form the first two path segments.
const char kTokenPath[] = "/org/app/token";
const char kTokenAnswer[] = "{\"access_token\":\"T1\",\"expires_in\":3600}";

// For states that another thread changes, such as the link going down after logout() has returned.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 3000ms) {
  return quorvix::test::eventually(done, timeout);
}

// A private deployment on loopback peers: message sync and REST, server list off.
class CoreClientTest : public ::testing::Test {
 protected:
  // The servers start first because their port and URL go into the options.
  void SetUp() override {
    ASSERT_TRUE(rest.start());
    ASSERT_TRUE(msync.start());
    // The key store directory and the acceleration manager are shared by the whole process, so the
    // values found here are kept for TearDown.
    previousKeyDir = QXFileKeyStore::directory();
    QXFileKeyStore::setDirectory(dir.path() + "/keys");
    previousZeb = getZebManager();
    options = std::make_shared<QXChatConfigs>("", dir.path(), "org#app", 7);
    options->setSdkVersion("3.9.4");
    options->setDeviceUuid("uuid-1");
    testsupport::useLoopbackPeers(*options, msync.port(), rest.baseUrl());
  }

  // The client goes first, while the servers, the temporary directory and the swapped globals it
  // may use are still there. A test that deletes the client itself must reset the pointer to null,
  // which makes this delete harmless.
  void TearDown() override {
    delete client;
    client = nullptr;
    setZebManager(previousZeb);
    QXFileKeyStore::setDirectory(previousKeyDir);
  }

  // The fixture owns the raw pointer, so a test calling this twice must delete the first client in
  // between.
  void create() { client = QXChatClient::create(options); }

  // A failed ASSERT here leaves only this helper; the calling test carries on and fails at its own
  // checks.
  void loginAlice() {
    rest.enqueue(kTokenPath, 200, kTokenAnswer);
    auto result = client->login("alice", "pw");
    ASSERT_EQ(0, result->mErrorCode) << result->mDescription;
  }

  // Declared first and so destroyed last, after the log capture and both servers.
  testsupport::TempDir dir;
  testsupport::LogCapture log;
  RestTestServer rest;
  MSyncTestServer msync;
  std::string previousKeyDir;
  std::shared_ptr<QXZebManagerInterface> previousZeb;
  std::shared_ptr<QXChatConfigs> options;
  QXChatClient* client = nullptr;
};

TEST_F(CoreClientTest, CreateWritesTheStartLinesAndBuildsOnlyTheCoreManagers) {
  // Lines of earlier tests still on their way arrive before this marker.
  QXLog::getInstance(0).getLogStream() << "client test marker";
  ASSERT_TRUE(log.waitForText("client test marker"));
  create();
  EXPECT_EQ(previousZeb, getZebManager());  // no acceleration manager without enableZeb
  const std::string logFile = dir.path() + "/quorvixLog/quorvix.log";
  auto fileHas = [&](const std::string& text) {
    return testsupport::readFile(logFile).find(text) != std::string::npos;
  };
  // The log file is filled in the background, hence the wait. The next check does not wait, so it
  // relies on the init() banner being in the file by the time this line is.
  EXPECT_TRUE(waitUntil([&] { return fileHas("[QXChatClientImpl] init with sdkVersion:3.9.4"); }));
  EXPECT_TRUE(fileHas("=============QXChatClientImpl::init()=================="));

  EXPECT_NE(nullptr, client->getChatManager());
  EXPECT_NE(nullptr, client->getPushManager());
  EXPECT_NE(nullptr, client->getSessionManager());
  EXPECT_NE(nullptr, client->getDatabase());
  EXPECT_EQ(options, client->getChatConfigs());
  // The core build answers null for these managers, so code using them has to check first.
  EXPECT_EQ(nullptr, client->getGroupManager());
  EXPECT_EQ(nullptr, client->getThreadManager());
  EXPECT_EQ(nullptr, client->getChatroomManager());
  EXPECT_EQ(nullptr, client->getContactManager());
  EXPECT_EQ(nullptr, client->getReactionManager());
  EXPECT_EQ(nullptr, client->getPresenceManager());
  EXPECT_EQ(nullptr, client->getUserInfoManager());
  EXPECT_EQ(nullptr, client->getTranslateManager());
  EXPECT_TRUE(client->isLogout());
  EXPECT_FALSE(client->isConnected());
}

TEST_F(CoreClientTest, EnableZebWithoutTheEngineBridgesLeavesTheSlotAlone) {
  // The core alone has no acceleration manager to make; the bridges' layer brings one.
  options->enableZeb = true;
  create();
  EXPECT_EQ(previousZeb, getZebManager());
}

TEST_F(CoreClientTest, PasswordLoginNormalisesTheNameFetchesTheTokenThenProvisions) {
  create();
  rest.enqueue(kTokenPath, 200, kTokenAnswer);
  // Blanks are trimmed and letters lowered, so "  Alice " logs in as "alice".
  auto result = client->login("  Alice ", "pw");
  ASSERT_EQ(0, result->mErrorCode) << result->mDescription;
  EXPECT_TRUE(client->isLoggedIn());
  EXPECT_TRUE(client->isConnected());
  EXPECT_EQ("alice", client->getLoginInfo().mUserName);

  auto got = rest.received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ("POST", got[0].method);
  EXPECT_EQ(kTokenPath, got[0].rawPath);
  // The token request already carries the normalised name: quoted "alice" is present and "Alice"
  // is nowhere in the body.
  EXPECT_NE(std::string::npos, got[0].body.find("\"alice\""));
  EXPECT_EQ(std::string::npos, got[0].body.find("Alice"));
  auto frames = msync.frames();
  ASSERT_FALSE(frames.empty());
  // Provisioning is the first frame on the link, and its auth field is "$t$" followed by the token
  // from the REST answer, here T1.
  EXPECT_EQ(pb::MSync::PROVISION, frames[0].command());
  EXPECT_EQ("$t$T1", frames[0].envelope.auth());

  ASSERT_TRUE(log.waitForText("[chat login time]"));
  // The fields are two, two and three characters wide and may be padded with blanks, so " 0:
  // 1:234" matches. The anchor also requires the time to end the line.
  const std::regex timing(R"(\[chat login time\][ 0-9]{2}:[ 0-9]{2}:[ 0-9]{3}$)");
  bool matched = false;
  for (const auto& l : log.lines()) matched = matched || std::regex_search(l, timing);
  EXPECT_TRUE(matched);
}

TEST_F(CoreClientTest, TokenLoginSendsTheTokenWithoutAnyTokenRequest) {
  create();
  auto result = client->loginWithToken("bob", "tok");
  ASSERT_EQ(0, result->mErrorCode) << result->mDescription;
  auto frames = msync.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ("$t$tok", frames[0].envelope.auth());
  // Other REST requests are allowed here, so the path is checked rather than the number of
  // requests.
  for (const auto& r : rest.received()) EXPECT_NE(kTokenPath, r.rawPath);
}

TEST_F(CoreClientTest, SecondLoginIsRefusedBySameOrOtherUser) {
  create();
  loginAlice();
  struct Case {
    std::string user;
    int code;
    std::string text;
  };
  // Names are normalised before they are compared, so "ALICE" and " alice" with a tab count as the
  // user already logged in and get 200; a different name gets 218.
  for (const Case& c : {Case{"ALICE", 200, "Same User is already login"}, Case{" alice\t", 200, "Same User is already login"},
                        Case{"bob", 218, "Another User is already login"}}) {
    auto result = client->login(c.user, "pw");
    EXPECT_EQ(c.code, result->mErrorCode) << c.user;
    EXPECT_EQ(c.text, result->mDescription) << c.user;
  }
  // The search text has to match the client's log line letter for letter, spelling included.
  EXPECT_TRUE(log.waitForText("user alerady login: alice"));
  auto again = client->autoLogin("Alice", "pw", false);
  EXPECT_EQ(200, again->mErrorCode);
  EXPECT_EQ(218, client->autoLogin("bob", "pw", false)->mErrorCode);
  // Both refusals return before anything is posted to the connection queue.
  size_t provisionFrames = 0;
  for (const auto& f : msync.frames()) provisionFrames += f.command() == pb::MSync::PROVISION ? 1 : 0;
  EXPECT_EQ(1u, provisionFrames);
}

TEST_F(CoreClientTest, AutoLoginWithAStateButNoStoredNameIsRefused) {
  create();
  loginAlice();
  // The login state stays while the stored name is wiped. With no name to match, even alice is
  // taken for another user and gets 218 instead of 200.
  client->getConfigManager()->clearLoginInfo();
  EXPECT_EQ(218, client->autoLogin("alice", "pw", false)->mErrorCode);
}

TEST_F(CoreClientTest, FailedSessionLoginReturnsItsErrorAndLeavesTheClientLoggedOut) {
  create();
  // The reply is queued before the login because loginWithToken() returns only after provisioning
  // has been answered. UNAUTHORIZED comes back as error 202.
  msync.addProvisionReply(ProvisionReply::withCode(pb::Status::UNAUTHORIZED));
  auto result = client->loginWithToken("alice", "tok");
  EXPECT_EQ(202, result->mErrorCode) << result->mDescription;
  EXPECT_TRUE(client->isLogout());
  EXPECT_FALSE(log.containsText("[chat login time]"));
}

TEST_F(CoreClientTest, WrongPasswordGives202AndNoLink) {
  create();
  // An invalid_grant answer becomes 202, and the link count of 0 below shows that login stops at
  // the token step without dialling message sync.
  rest.enqueue(kTokenPath, 400, "{\"error\":\"invalid_grant\"}");
  auto result = client->login("alice", "wrong");
  EXPECT_EQ(202, result->mErrorCode) << result->mDescription;
  EXPECT_TRUE(client->isLogout());
  EXPECT_EQ(0u, msync.linkCount());
  // The refused login leaves nothing behind: the next one goes through.
  loginAlice();
}

TEST_F(CoreClientTest, UnreachableServerGives300) {
  // The options already hold the port from SetUp, so the dial meets a port where nobody listens.
  // Logging in with a token keeps the REST server out of the result.
  msync.stop();
  create();
  auto result = client->loginWithToken("alice", "tok");
  EXPECT_EQ(300, result->mErrorCode) << result->mDescription;
  EXPECT_TRUE(client->isLogout());
}

TEST_F(CoreClientTest, LogoutSavesTheConfigurationAndOnlyThenTheAppKeyMayChange) {
  create();
  loginAlice();
  // While a user is logged in the change is refused with 200 and the key in the shared options
  // stays as it was.
  auto refused = client->changeAppkey("org#other");
  EXPECT_EQ(200, refused->mErrorCode);
  EXPECT_EQ("org#app", options->appKey());

  const std::string configFile = dir.path() + "/config.json";
  // Removing the file first proves that logout() wrote it. It is checked without waiting, so it
  // must be saved before logout() returns.
  QXPathUtil::removeFile(configFile);
  client->logout();
  EXPECT_TRUE(client->isLogout());
  EXPECT_TRUE(QXPathUtil::isFileExist(configFile));
  // The link itself closes on the connection thread.
  EXPECT_TRUE(waitUntil([&] { return !client->isConnected(); }));

  auto changed = client->changeAppkey("org#other");
  EXPECT_EQ(0, changed->mErrorCode);
  EXPECT_EQ("org#other", options->appKey());
  std::string dnsTime;
  // Changing the key also resets the stored DNS time to -1.
  ASSERT_TRUE(client->getConfigManager()->getConfig(std::string("dns_time"), dnsTime));
  EXPECT_EQ("-1", dnsTime);

  // A key without "#" is not checked here; REST URLs built from it must not crash.
  EXPECT_EQ(0, client->changeAppkey("nohash")->mErrorCode);
  EXPECT_EQ("nohash", options->appKey());
  (void)client->getConfigManager()->restBaseUrl(true, false);
}

TEST_F(CoreClientTest, PresenceIsSentOnlyWhenConnectedWithTheLoginDuration) {
  // The clock is installed before create(), so the client runs on manual time from its start.
  auto clock = std::make_shared<quorvix::test::ManualClock>();
  quorvix::test::ScopedClock scoped(clock);
  create();
  // setPresence() returns nothing, so the untouched link count is the evidence that no link was
  // dialled for it.
  client->setPresence("here");
  EXPECT_EQ(0u, msync.linkCount());

  // The provision request is held while 1,234 ms pass on the core clock, then answered.
  msync.setSilent(true);
  rest.enqueue(kTokenPath, 200, kTokenAnswer);
  std::shared_ptr<QXError> result;
  // login() blocks until provisioning is answered, so it needs a thread of its own while the test
  // holds the answer back.
  std::thread login([&] { result = client->login("alice", "pw"); });
  // The outcome is kept in a variable and asserted after the join. An ASSERT returning from here
  // would destroy a joinable std::thread, which ends the whole process.
  const bool provisioned = msync.waitForFrames(1, 10s);
  if (provisioned) {
    EXPECT_EQ(pb::MSync::PROVISION, msync.frames()[0].command());
    clock->advanceBy(1234);
  }
  msync.setSilent(false);
  msync.pushProvision(ProvisionReply::ok());
  login.join();
  ASSERT_TRUE(provisioned);
  ASSERT_EQ(0, result->mErrorCode) << result->mDescription;

  client->setPresence("here");
  // Picks out the presence frame among other traffic: a SYNC frame whose payload parses and whose
  // meta is in the STATISTIC namespace.
  auto isStatistic = [](const ReceivedFrame& f) {
    if (f.command() != pb::MSync::SYNC) return false;
    pb::CommSyncUL up;
    return up.ParseFromString(f.payload) && up.has_meta() && up.meta().ns() == pb::Meta::STATISTIC;
  };
  const int index = msync.waitForFrame(isStatistic, 3000ms);
  // A negative index means that no matching frame came in time.
  ASSERT_GE(index, 0);
  pb::CommSyncUL up;
  ASSERT_TRUE(up.ParseFromString(msync.frames()[index].payload));
  pb::StatisticsBody body;
  ASSERT_TRUE(body.ParseFromString(up.meta().payload()));
  EXPECT_EQ("here", body.location());
  // The clock moved only while provisioning was held, so both durations are exactly the 1234 ms
  // and real time does not enter into them.
  EXPECT_EQ(1234u, body.chat_time());
  EXPECT_EQ(1234u, body.im_time());
}

// The push settings' answer leaves the peer as the message-sync link is cut; the logout that follows comes at
// each step of the reconnect the cut arms, and ends the session there: it returns, nothing of the login
// dials or provisions after it, and the link it left is down.
TEST_F(CoreClientTest, ALogoutAfterACutThatMetTheSettingsAnswerEndsTheSessionAtEachStepOfTheReconnect) {
  // The first four moments cut the link before logout() is called and differ in how far the
  // reconnect has come. In the last one the cut arrives while logout() is already waiting.
  enum class Moment {
    kBeforeTheReconnectIsDue,
    kWhileItsDialIsHeld,
    kWhileItsLoginIsUnanswered,
    kOnceItsLinkIsUp,
    kCutWhileTheLogoutWaitsForTheLoginMutex,
  };
  const char kEntity[] = "/org/app/users/alice";
  const char kEntityAnswer[] = "{\"entities\":[{\"notification_display_style\":1}]}";
  for (Moment moment : {Moment::kBeforeTheReconnectIsDue, Moment::kWhileItsDialIsHeld,
                        Moment::kWhileItsLoginIsUnanswered, Moment::kOnceItsLinkIsUp,
                        Moment::kCutWhileTheLogoutWaitsForTheLoginMutex}) {
    SCOPED_TRACE(static_cast<int>(moment));
    auto clock = std::make_shared<quorvix::test::ManualClock>();
    quorvix::test::ScopedClock scoped(clock);
    create();
    loginAlice();
    QXSessionManager* session = client->getSessionManager();
    const size_t linksBefore = msync.linkCount();

    rest.clearReceived();
    // The answer is held until releaseHeld(), which lets the test place the cut right before it.
    rest.enqueue(kEntity, {200, kEntityAnswer, RestTestServer::kUntilReleased});
    std::future<int> read = std::async(std::launch::async, [&] {
      QXError error(0, "");
      // A result of 0 needs both a settings object and a clear error code; a missing object gives
      // -1.
      return client->getPushManager()->getUserConfigsFromServer(error) ? error.mErrorCode : -1;
    });
    // The request must have reached the server before the cut, otherwise there would be no answer
    // in flight for the cut to meet.
    ASSERT_TRUE(waitUntil([&] {
      for (const auto& r : rest.received()) {
        if (r.rawPath == kEntity) return true;
      }
      return false;
    }, 10000ms));
    const bool cutInLogout = moment == Moment::kCutWhileTheLogoutWaitsForTheLoginMutex;
    // Cut first, release second: the settings answer then leaves while the link is closing.
    if (!cutInLogout) msync.injectFault(test::Fault::kClose);
    rest.releaseHeld();
    ASSERT_EQ(std::future_status::ready, read.wait_for(10s));
    EXPECT_EQ(0, read.get());
    if (!cutInLogout) {
      ASSERT_TRUE(waitUntil([&] { return !client->isConnected(); }, 10000ms));
      // The first failure of a private deployment is retried after 1 s on the core clock.
      ASSERT_TRUE(clock->waitForDeadline(clock->nowMs() + 1000));
    }

    // Taken before the clock moves, so one frame more than this is the reconnect's own login
    // request.
    const size_t framesBefore = msync.frameCount();
    switch (moment) {
      case Moment::kBeforeTheReconnectIsDue:
      case Moment::kCutWhileTheLogoutWaitsForTheLoginMutex:
        break;
      case Moment::kWhileItsDialIsHeld:
        // Dials are held before the clock reaches the deadline; the other way round the reconnect
        // could connect before the hold took effect. A connect state of 1 shows the dial under
        // way.
        ASSERT_TRUE(msync.holdDials());
        clock->advanceBy(1000);
        ASSERT_TRUE(waitUntil([&] { return session->connectState() == 1; }, 10000ms));
        break;
      case Moment::kWhileItsLoginIsUnanswered:
        // Silence comes before the clock moves so that the provisioning request arrives but gets
        // no answer.
        msync.setSilent(true);
        clock->advanceBy(1000);
        ASSERT_TRUE(msync.waitForFrames(framesBefore + 1, 10s));
        break;
      case Moment::kOnceItsLinkIsUp:
        clock->advanceBy(1000);
        ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }, 10000ms));
        break;
    }
    // Counted after the chosen step, so a provisioning frame the reconnect sent before the logout
    // is not held against it.
    const size_t framesAtLogout = msync.frameCount();
    // Left unlocked in the first four rounds. In the last round this thread holds it, so the
    // logout thread has to stop at it.
    std::unique_lock<std::recursive_mutex> loginMutex(QXSessionManagerPeer::loginMutex(*session), std::defer_lock);
    if (cutInLogout) loginMutex.lock();
    std::future<void> logout = std::async(std::launch::async, [&] { client->logout(); });
    // The order matters: the logout must be pending before the cut, and the reconnect armed before
    // the mutex is released, or the round would repeat an earlier case.
    if (cutInLogout) {
      // The cut is handled and its reconnect armed while the logout waits for the login mutex.
      ASSERT_TRUE(waitUntil([&] { return QXSessionManagerPeer::logoutPending(*session); }, 10000ms));
      msync.injectFault(test::Fault::kClose);
      ASSERT_TRUE(waitUntil([&] { return !client->isConnected(); }, 10000ms));
      ASSERT_TRUE(clock->waitForDeadline(clock->nowMs() + 1000));
      loginMutex.unlock();
    }
    // Dials are still held or the server still silent in some rounds, so logout() has to return
    // without waiting for either to be lifted.
    ASSERT_EQ(std::future_status::ready, logout.wait_for(10s));
    EXPECT_TRUE(client->isLogout());
    msync.releaseDials();
    msync.setSilent(false);
    // Whatever was armed or held is due long before this.
    clock->advanceBy(600000);
    // Tasks that the clock jump made due run on the connection queue; draining it lets them finish
    // before the state is checked.
    ASSERT_TRUE(QXSessionManagerPeer::drainConnectionQueue(*session));
    EXPECT_FALSE(client->isConnected());
    EXPECT_EQ(0, session->connectState());
    size_t provisionsAfter = 0;
    const std::vector<ReceivedFrame> frames = msync.frames();
    // Adding the comparison counts 1 for each provisioning frame and 0 for others.
    for (size_t i = framesAtLogout; i < frames.size(); ++i) provisionsAfter += frames[i].command() == pb::MSync::PROVISION;
    EXPECT_EQ(0u, provisionsAfter);
    // The count includes closed links, so the reconnect may have added one and the logout must not
    // lead to another.
    EXPECT_LE(msync.linkCount(), linksBefore + 1);
    // Deleted within the round, while this round's clock is still installed and before the next
    // create() overwrites the pointer.
    delete client;
    client = nullptr;
    msync.setSilent(false);
  }
}

TEST_F(CoreClientTest, FacadeChecksComeBeforeAnyRequest) {
  create();
  std::string token = "untouched";
  // Logged out, the call fails with 201 and leaves the caller's string alone.
  auto notLoggedIn = client->getUserToken(token, false);
  EXPECT_EQ(201, notLoggedIn->mErrorCode);
  EXPECT_EQ("User is not login", notLoggedIn->mDescription);
  EXPECT_EQ("untouched", token);

  QXError error;
  // An empty user name gives 101 and an empty password 102, for listing and for kicking devices
  // alike. The request count of 0 afterwards shows that these are decided locally.
  EXPECT_TRUE(client->getLoggedInDevicesFromServer("", "p", error).empty());
  EXPECT_EQ(101, error.mErrorCode);
  EXPECT_TRUE(client->getLoggedInDevicesFromServer("u", "", error).empty());
  EXPECT_EQ(102, error.mErrorCode);
  client->kickAllDevices("", "p", error);
  EXPECT_EQ(101, error.mErrorCode);
  client->kickDevice("u", "", "res", error);
  EXPECT_EQ(102, error.mErrorCode);
  EXPECT_EQ(0u, rest.receivedCount());

  // The output string is written only on success: "kept" survives the 202, then T1 replaces it.
  // Neither call needs a logged-in user.
  rest.enqueue(kTokenPath, 400, "{\"error\":\"invalid_grant\"}");
  std::string fetched = "kept";
  EXPECT_EQ(202, client->getUserTokenFromServer("u", "wrong", fetched)->mErrorCode);
  EXPECT_EQ("kept", fetched);
  rest.enqueue(kTokenPath, 200, kTokenAnswer);
  EXPECT_EQ(0, client->getUserTokenFromServer("u", "pw", fetched)->mErrorCode);
  EXPECT_EQ("T1", fetched);
}

TEST_F(CoreClientTest, LogBundleReplacesAnOldOne) {
  create();
  const std::string logDir = dir.path() + "/quorvixLog";
  // The log file is written in the background and has to exist before it can be bundled.
  ASSERT_TRUE(waitUntil([&] { return QXPathUtil::isFileExist(logDir + "/quorvix.log"); }));
  testsupport::writeFile(logDir + "/log.gz", "old bundle");
  // Starting from 1 shows that a successful call clears the error itself.
  QXError error(1);
  const std::string path = client->getLogFilesPath(error);
  EXPECT_EQ(0, error.mErrorCode);
  EXPECT_EQ(logDir + "/log.gz", path);
  const std::string bundle = testsupport::readFile(path);
  // The size is asserted before the first two bytes are read. They are the gzip signature, which
  // the planted "old bundle" text does not have.
  ASSERT_GE(bundle.size(), 2u);
  EXPECT_EQ('\x1f', bundle[0]);
  EXPECT_EQ('\x8b', bundle[1]);
}

TEST_F(CoreClientTest, DestroyingALoggedInClientLogsOutFirst) {
  create();
  loginAlice();
  delete client;
  client = nullptr;
  EXPECT_TRUE(log.waitForText("begin logout .."));
  const auto lines = log.lines();
  // lines.size() stands for "not found", and the loop keeps the first match of each text. The
  // destructor's line has to come before the logout it triggers.
  size_t logout = lines.size(), destructor = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (logout == lines.size() && lines[i].find("begin logout ..") != std::string::npos) logout = i;
    if (destructor == lines.size() && lines[i].find("QXChatClientImpl destructor") != std::string::npos) destructor = i;
  }
  ASSERT_LT(destructor, lines.size());
  EXPECT_LT(destructor, logout);
}

// A client that never logged in has no session to end, so its destructor must not take the logout
// path seen in the previous test.
TEST_F(CoreClientTest, DestroyingALoggedOutClientRunsNoLogout) {
  create();
  delete client;
  client = nullptr;
  ASSERT_TRUE(log.waitForText("QXChatClientImpl destructor"));
  // The log keeps order: a logout line would come before this one.
  QXLog::getInstance(0).getErrorLogStream() << "destroyed-marker";
  ASSERT_TRUE(log.waitForText("destroyed-marker"));
  EXPECT_FALSE(log.containsText("begin logout .."));
}

}  // namespace
}  // namespace quorvix
