#include "src/qxsessionmanager.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/generated/messagebody.pb.h"
#include "protocol/generated/msync.pb.h"
#include "protocol/namelookup.h"
#include "src/only_push/chatclient.h"
#include "src/only_push/qxdatabase.h"
#include "src/qxconfigmanager.h"
#include "src/qxconstants.h"
#include "src/qxdatareport.h"
#include "src/qxdnsmanager.h"
#include "src/qxnetcallback.h"
#include "src/utils/qxcryptoadapter.h"
#include "src/utils/qxkeystore.h"
#include "src/utils/qxutils.h"
#include "testing/engine/dns_responder.h"
#include "testing/engine/responder_lookup.h"
#include "testing/fake_ap_client_manager.h"
#include "testing/loopback_peer.h"
#include "testing/manual_clock.h"
#include "testing/msync_test_server.h"
#include "testing/provision_key_hook.h"
#include "testing/qxsessionmanager_peer.h"
#include "testing/rest_test_server.h"
#include "testing/tcp_resolver_peer.h"
#include "tests/core/qxrest_test_support.h"

namespace quorvix {
namespace {

using namespace std::chrono_literals;
using quorvix::test::MSyncTestServer;
using quorvix::test::ProvisionReply;
using quorvix::test::ReceivedFrame;
using quorvix::testing::RestTestServer;

// Linux keeps 15 bytes of a thread name.
const std::string kCallbackThreadName = std::string("CallbackTaskQueue").substr(0, 15);

std::string threadName() {
  char name[32] = {0};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

struct Event {
  std::string kind;  // connect, disconnect, pong, token
  int code = 0;
  std::string text;
  std::string thread;
  int64_t at = 0;  // on the core's clock
};

// Notes every callback with the thread it arrived on.
class RecordingListener : public QXConnectionListener {
 public:
  void onConnect(const std::string& reason) override { add({"connect", 0, reason, threadName(), qxNowMs()}); }
  void onDisconnect(std::shared_ptr<QXError> error) override {
    add({"disconnect", error->mErrorCode, error->mDescription, threadName(), qxNowMs()});
  }
  void onPong() override { add({"pong", 0, "", threadName(), qxNowMs()}); }
  void onTokenNotification(std::shared_ptr<QXError> error) override {
    add({"token", error->mErrorCode, error->mDescription, threadName(), qxNowMs()});
  }

  // Waits (bounded) until `count` events of the kind have arrived.
  bool waitFor(const std::string& kind, size_t count = 1, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return countLocked(kind) >= count; });
  }
  size_t count(const std::string& kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    return countLocked(kind);
  }
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<Event> of(const std::string& kind) {
    std::vector<Event> out;
    for (const Event& e : events()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

 private:
  void add(Event e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  size_t countLocked(const std::string& kind) const {
    size_t n = 0;
    for (const Event& e : events_) n += e.kind == kind ? 1 : 0;
    return n;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

class RecordingCallbackListener : public QXConnectionCallbackListener {
 public:
  explicit RecordingCallbackListener(bool answer) : answer_(answer) {}
  bool onVerifyServerCert(const std::vector<std::string>& certificates, std::string domain) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls.push_back(domain + "/" + std::to_string(certificates.size()));
    return answer_;
  }
  std::mutex mutex_;
  std::vector<std::string> calls;

 private:
  bool answer_;
};

pb::Provision provisionOf(const ReceivedFrame& frame) {
  pb::Provision provision;
  provision.ParseFromString(frame.payload);
  return provision;
}

bool isProvision(const ReceivedFrame& f) { return f.command() == pb::MSync::PROVISION; }

// Logs the session out as it goes out of scope. Declared after a login's future, it ends a login
// that a failed check left waiting (a logout ends it at once), so the future's end never waits on
// a clock that stands still or on a server that holds its answer.
class LogoutOnExit {
 public:
  explicit LogoutOnExit(QXSessionManager& session) : session_(session) {}
  ~LogoutOnExit() { session_.logout(); }
  LogoutOnExit(const LogoutOnExit&) = delete;
  LogoutOnExit& operator=(const LogoutOnExit&) = delete;

 private:
  QXSessionManager& session_;
};
bool isUnread(const ReceivedFrame& f) { return f.command() == pb::MSync::UNREAD; }

size_t countFrames(const MSyncTestServer& server, const std::function<bool(const ReceivedFrame&)>& match) {
  size_t n = 0;
  for (const ReceivedFrame& f : server.frames()) n += match(f) ? 1 : 0;
  return n;
}

// Points the connections' name lookups at a loopback name server for one scope, and counts the
// lookups that have returned.
class LookupsThrough {
 public:
  explicit LookupsThrough(const std::string& server) : state_(std::make_shared<State>()) {
    std::shared_ptr<State> state = state_;
    protocol::NameLookup::install([server, state](const std::string& host, std::vector<std::string>* out) {
      // Waits as long as a test may hold the answer.
      const bool found = kelto::testing::LookupThroughServer(server, host, out, 60);
      std::lock_guard<std::mutex> lock(state->mutex);
      ++state->returned;
      state->changed.notify_all();
      return found;
    });
  }
  ~LookupsThrough() { protocol::NameLookup::install(nullptr); }
  LookupsThrough(const LookupsThrough&) = delete;
  LookupsThrough& operator=(const LookupsThrough&) = delete;

  bool waitReturned(size_t count, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, bound, [&] { return state_->returned >= count; });
  }

 private:
  // Shared with the lookups' helpers, which may outlive the scope.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    size_t returned = 0;
  };
  std::shared_ptr<State> state_;
};

// A private deployment: server list off, message sync and REST on loopback peers. Time
// stands still unless the test moves the clock.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rest.start());
    ASSERT_TRUE(msync.start());
    previousKeyDir = QXFileKeyStore::directory();
    QXFileKeyStore::setDirectory(dir.path() + "/keys");
    options = std::make_shared<QXChatConfigs>("", dir.path(), "org#app", 7);
    options->setDeviceUuid("uuid-1");
    testsupport::useLoopbackPeers(*options, msync.port(), rest.baseUrl());
    config = testsupport::makeConfigManager(dir.path(), options);
    reports = std::make_shared<testsupport::RecordingReportService>();
    QXDataReport::get_instance()->setConfigManage(config, reports);
    session = std::make_unique<QXSessionManager>(config);
    session->getChatClient()->setCryptoHandler(&crypto);
    session->addConnectionListener(&first);
    session->addConnectionListener(&second);
  }

  void TearDown() override {
    if (session) {
      session->logout();
      session->removeConnectionListener(&first);
      session->removeConnectionListener(&second);
      session.reset();
    }
    QXDataReport::get_instance()->setConfigManage(config, nullptr);
    QXFileKeyStore::setDirectory(previousKeyDir);
  }

  void loginWithToken(const std::string& user = "bob") {
    const size_t from = msync.frames().size();
    auto result = session->login(user, "tok", QXSessionManager::TOKEN);
    ASSERT_EQ(0, result->mErrorCode) << result->mDescription;
    ASSERT_TRUE(first.waitFor("connect"));
    // The login returns from inside the provision answer's handling; the unread query it sends
    // marks that the handling is done with the link, so a test may act on the link from here.
    ASSERT_GE(msync.waitForFrame(isUnread, 5000ms, from), 0);
  }

  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return test::eventually(done, timeout);
  }

  // Waits until the reconnect timer is armed `delay` ms from now, checks it has not fired
  // 1 ms before, then moves the clock onto its deadline.
  void expireReconnect(int64_t delay, size_t linksBefore) {
    const int64_t due = clock->nowMs() + delay;
    ASSERT_TRUE(clock->waitForDeadline(due)) << "no reconnect armed for " << delay << " ms";
    clock->advanceTo(due - 1);
    EXPECT_EQ(linksBefore, msync.linkCount());
    clock->advanceTo(due);
  }

  // A link cut `upFor(cut)` ms (30 s unless given) after the server had answered its login: the retry
  // after every cut waits a delay in [low, high], and the login is answered again. Returns the delays.
  std::vector<int64_t> cutAfterGoodSessions(size_t cuts, int64_t low, int64_t high,
                                            const std::function<int64_t(size_t)>& upFor = nullptr) {
    std::vector<int64_t> delays;
    const size_t connects = first.count("connect");
    const size_t drops = first.count("disconnect");
    for (size_t cut = 1; cut <= cuts; ++cut) {
      SCOPED_TRACE("cut " + std::to_string(cut));
      clock->advanceBy(upFor ? upFor(cut) : 30000);
      const size_t links = msync.linkCount();
      msync.injectFault(test::Fault::kClose);
      EXPECT_TRUE(first.waitFor("disconnect", drops + cut, 5000ms));
      const int64_t now = clock->nowMs();
      const int64_t due = clock->waitForDeadlineIn(now + 1, now + 200000);
      if (due < 0) {
        ADD_FAILURE() << "no retry armed";
        return delays;
      }
      delays.push_back(due - now);
      EXPECT_GE(due - now, low);
      EXPECT_LE(due - now, high);
      // The link had settled: its cut started the back-off over, so this retry is the first.
      EXPECT_EQ(0, session->reconnectAttempts());
      const size_t from = msync.frameCount();
      expireReconnect(due - now, links);
      EXPECT_TRUE(first.waitFor("connect", connects + cut, 5000ms));
      // The unread query after the answer: the client is done with the answer, the next cut may come.
      EXPECT_GE(msync.waitForFrame(isUnread, 5000ms, from), 0);
      if (::testing::Test::HasFailure()) return delays;
    }
    return delays;
  }

  // A server that answers every login and cuts the link at once: bob's retries climb to the private
  // limit, 22 links in all.
  void loginAgainstACuttingServerToThePrivateLimit(testsupport::LogCapture& log) {
    ProvisionReply cutting = ProvisionReply::ok();
    cutting.closeAfter = true;
    msync.setDefaultProvisionReply(cutting);
    ASSERT_EQ(0, session->login("bob", "tok", QXSessionManager::TOKEN)->mErrorCode);
    climbToThePrivateLimit(log, 1, 1);
  }

  // In a private deployment the link fails again and again, from `links` links and `drops` failures
  // told (the first failure among them): the retries climb the bands, each failure counted, and the
  // twenty-first retry's failure is the last.
  void climbToThePrivateLimit(testsupport::LogCapture& log, size_t links, size_t drops) {
    struct Band {
      int from, to;
      int64_t low, high;
    } bands[] = {{0, 0, 1000, 1000}, {1, 3, 5000, 9000}, {4, 8, 20000, 39000}, {9, 20, 60000, 119000}};
    for (const Band& b : bands) {
      for (int n = b.from; n <= b.to; ++n) {
        SCOPED_TRACE("failed attempt " + std::to_string(n));
        ASSERT_TRUE(first.waitFor("disconnect", drops + n, 5000ms));
        const int64_t now = clock->nowMs();
        const int64_t due = clock->waitForDeadlineIn(now + 1, now + 200000);
        ASSERT_NE(-1, due);
        EXPECT_GE(due - now, b.low);
        EXPECT_LE(due - now, b.high);
        EXPECT_EQ(n, session->reconnectAttempts());
        expireReconnect(due - now, links + n);
        ASSERT_TRUE(msync.waitForLinks(links + n + 1, 5000ms));
        if (HasFailure()) return;
      }
    }
    // Nothing is armed after the last failure, however long the clock runs.
    EXPECT_TRUE(log.waitForText(" exceed max attempt numbers, stop retry", 10000));
    ASSERT_TRUE(first.waitFor("disconnect", drops + 21, 5000ms));
    EXPECT_TRUE(waitUntil([&] { return clock->pending() == 0; }, 5000ms));
    clock->advanceBy(3600 * 1000);
    ASSERT_TRUE(QXSessionManagerPeer::drainConnectionQueue(*session));
    EXPECT_EQ(links + 21, msync.linkCount());
    EXPECT_EQ(20, session->reconnectAttempts());
    EXPECT_EQ(2, session->loginState());
  }

  // The fixture's peer and `other` answer every login and redirect it to each other at once.
  void answerAndRedirectToEachOther(MSyncTestServer& other) {
    ProvisionReply toOther = ProvisionReply::ok();
    toOther.redirectAfter = {{"127.0.0.1", other.port()}};
    ProvisionReply toFirst = ProvisionReply::ok();
    toFirst.redirectAfter = {{"127.0.0.1", msync.port()}};
    msync.setDefaultProvisionReply(toOther);
    other.setDefaultProvisionReply(toFirst);
  }

  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  test::ScopedClock scopedClock{clock};
  testsupport::TempDir dir;
  static MSyncTestServer::Options manyLinks() {
    MSyncTestServer::Options o;
    o.maxLinks = 512;
    return o;
  }

  RestTestServer rest;
  MSyncTestServer msync{manyLinks()};
  std::string previousKeyDir;
  std::shared_ptr<QXChatConfigs> options;
  std::shared_ptr<QXConfigManager> config;
  std::shared_ptr<testsupport::RecordingReportService> reports;
  QXCryptoAdapter crypto;
  // Outlives the session, so a test may hand it to the session's protocol client before logging in.
  test::ProvisionKeyHook keyHook;
  RecordingListener first;
  RecordingListener second;
  std::unique_ptr<QXSessionManager> session;
};

// ---- input checks ----

TEST_F(SessionTest, InputChecksComeBeforeAnyNetworkAndChangeNoState) {
  struct Case {
    std::string appKey, user, secret;
    QXSessionManager::LoginType type;
    int code;
  } cases[] = {
      {"#app", "bob", "pw", QXSessionManager::PASSWORD, 100},
      {"orgapp", "", "", QXSessionManager::PASSWORD, 100},
      {"org#", "", "", QXSessionManager::PASSWORD, 101},
      {"org#app", "", "", QXSessionManager::PASSWORD, 101},
      {"org#app", "bo b", "pw", QXSessionManager::PASSWORD, 101},
      {"org#app", std::string(256, 'a'), "pw", QXSessionManager::PASSWORD, 101},
      {"org#app", "bob", "", QXSessionManager::PASSWORD, 102},
      {"org#app", "bob", "", QXSessionManager::TOKEN, 104},
  };
  for (const Case& c : cases) {
    options->setAppKey(c.appKey);
    EXPECT_EQ(c.code, session->login(c.user, c.secret, c.type)->mErrorCode) << c.appKey << " " << c.user;
    EXPECT_EQ(0, session->loginState());
  }
  EXPECT_EQ(0u, clock->pending());
  EXPECT_EQ(0u, msync.linkCount());
  EXPECT_EQ(0u, rest.receivedCount());
}

// ---- token and password logins ----

TEST_F(SessionTest, TokenLoginProvisionsWithThePrefixedTokenAndTellsEveryListenerOnce) {
  loginWithToken();
  EXPECT_EQ(2, session->loginState());
  EXPECT_EQ(2, session->connectState());
  EXPECT_EQ("r1", config->deviceResource());

  std::vector<ReceivedFrame> frames = msync.frames();
  ASSERT_FALSE(frames.empty());
  ASSERT_TRUE(isProvision(frames[0]));
  EXPECT_EQ("$t$tok", frames[0].envelope.auth());
  pb::Provision provision = provisionOf(frames[0]);
  EXPECT_FALSE(provision.has_password());
  EXPECT_TRUE(provision.is_manual_login());
  EXPECT_EQ("uuid-1", provision.device_uuid());

  ASSERT_TRUE(second.waitFor("connect"));
  // The callback thread keeps order: anything told after the connect comes before this.
  session->notifyStateChange(108);
  ASSERT_TRUE(second.waitFor("token"));
  for (RecordingListener* l : {&first, &second}) {
    auto connects = l->of("connect");
    ASSERT_EQ(1u, connects.size());
    EXPECT_EQ("", connects[0].text);
    EXPECT_EQ(kCallbackThreadName, connects[0].thread);
    EXPECT_EQ(0u, l->count("disconnect"));
  }

  // A second login changes nothing and opens nothing.
  EXPECT_EQ(200, session->login("bob", "tok", QXSessionManager::TOKEN)->mErrorCode);
  EXPECT_EQ(218, session->login("alice", "tok", QXSessionManager::TOKEN)->mErrorCode);
  EXPECT_EQ(1u, msync.linkCount());
  EXPECT_EQ(2, session->loginState());
}

TEST_F(SessionTest, LoginReportCarriesConnectAndAuthEvents) {
  loginWithToken();
  auto hasLogin = [&] {
    for (const auto& op : reports->operations()) {
      bool conn = false, auth = false;
      for (const auto& r : op.requests) {
        conn = conn || r.name == "Msync_ConnServer";
        auth = auth || r.name == "Msync_loginAuth";
      }
      if (conn && auth) return true;
    }
    return false;
  };
  EXPECT_TRUE(waitUntil(hasLogin, 2000ms));
}

TEST_F(SessionTest, PasswordLoginSendsTheFetchedTokenNotThePassword) {
  rest.enqueue("/org/app/token", 200, "{\"access_token\":\"T1\",\"expires_in\":3600}");
  auto result = session->login("bob", "pw", QXSessionManager::PASSWORD);
  ASSERT_EQ(0, result->mErrorCode) << result->mDescription;
  auto frames = msync.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ("$t$T1", frames[0].envelope.auth());
  EXPECT_FALSE(provisionOf(frames[0]).has_password());
  EXPECT_TRUE(provisionOf(frames[0]).is_manual_login());
}

TEST_F(SessionTest, RefusedTokenEndsThePasswordLoginBeforeAnyConnect) {
  const struct {
    int status;
    std::string body;
    int code;
  } cases[] = {
      {400, "{\"error\":\"invalid_grant\"}", 202},
      {200, "{\"access_token\":\"\"}", 303},  // an empty token is none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    rest.enqueue("/org/app/token", c.status, c.body);
    auto result = session->login("bob", "pw", QXSessionManager::PASSWORD);
    EXPECT_EQ(c.code, result->mErrorCode);
    EXPECT_EQ(0, session->loginState());
    EXPECT_EQ("", config->loginInfo().mUserName);
    EXPECT_EQ("", config->loginInfo().mPassword);
    EXPECT_EQ("", config->loginInfo().mToken);
    EXPECT_EQ(0u, clock->pending());
    EXPECT_EQ(0u, msync.linkCount());
  }
}

TEST_F(SessionTest, AutoLoginWithoutTokenFallsBackToThePassword) {
  testsupport::LogCapture log;
  rest.enqueue("/org/app/token", 500, "{}");
  auto result = session->autoLogin("bob", "pw", false);
  ASSERT_EQ(0, result->mErrorCode);
  EXPECT_EQ(2, session->loginState());
  ASSERT_TRUE(msync.waitForFrames(1, 5000ms));
  auto frames = msync.frames();
  EXPECT_EQ("", frames[0].envelope.auth());
  EXPECT_EQ("pw", provisionOf(frames[0]).password());
  EXPECT_FALSE(provisionOf(frames[0]).is_manual_login());
  EXPECT_TRUE(log.waitForText("fetch token failed: downgrade"));
  EXPECT_TRUE(first.waitFor("connect"));
}

// Public deployment: the server list comes from the REST peer, which also names itself
// as the REST host and the message-sync peer as the only message-sync host.
class PublicSessionTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    options->privateConfigs()->enableDnsConfig = true;
    QXDNSManager::Settings settings = config->getDnsManager()->settings();
    settings.dnsUrl = rest.baseUrl() + "/quorvix/server.json";
    settings.dnsUrlHttps = settings.dnsUrl;
    settings.dnsIp = settings.dnsUrl;
    settings.tcpResolverAddress = "127.0.0.1";
    settings.tcpResolverPort = closedPort();
    settings.resolverIp1 = "127.0.0.1";
    settings.resolverIp2 = "127.0.0.1";
    config->getDnsManager()->setSettings(settings);
  }

  static int closedPort() {
    MSyncTestServer probe;
    probe.start();
    int port = probe.port();
    probe.stop();
    return port;
  }

  std::string serverList() const {
    return "{\"msync-im\":{\"hosts\":[{\"ip\":\"127.0.0.1\",\"port\":\"" + std::to_string(msync.port()) +
           "\",\"protocol\":\"tcp\",\"priority\":\"2\"}]},\"rest\":{\"hosts\":[{\"ip\":\"127.0.0.1\",\"port\":\"" +
           std::to_string(rest.port()) + "\",\"protocol\":\"http\",\"priority\":\"1\"}]}}";
  }
};

TEST_F(PublicSessionTest, PasswordLoginFetchesTheListThenTheTokenAndSendsTheToken) {
  rest.enqueue("/quorvix/server.json", 200, serverList());
  rest.enqueue("/org/app/token", 200, "{\"access_token\":\"T9\",\"expires_in\":3600}");
  auto result = session->login("bob", "pw", QXSessionManager::PASSWORD);
  ASSERT_EQ(0, result->mErrorCode) << result->mDescription;
  EXPECT_EQ(2, session->loginState());
  EXPECT_EQ(2, session->connectState());
  auto frames = msync.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ("$t$T9", frames[0].envelope.auth());
  EXPECT_FALSE(provisionOf(frames[0]).has_password());
  EXPECT_TRUE(provisionOf(frames[0]).is_manual_login());
  auto got = rest.received();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(0u, got[0].rawPath.find("/quorvix/server.json"));
  EXPECT_EQ("/org/app/token", got[1].rawPath);
  ASSERT_TRUE(first.waitFor("connect"));
  EXPECT_EQ(kCallbackThreadName, first.of("connect")[0].thread);
}

// The backup message-sync host is the list's priority-2 host. A list that names one is fetched
// once per password login; a list without one sends the host choice to the next host, and with a
// single host that means downloading the list again.
TEST_F(PublicSessionTest, PasswordLoginDownloadsTheListAgainOnlyWhenItNamesNoBackupHost) {
  auto imHost = [this](const char* priority) {
    return "{\"ip\":\"127.0.0.1\",\"port\":\"" + std::to_string(msync.port()) +
           "\",\"protocol\":\"tcp\",\"priority\":\"" + priority + "\"}";
  };
  auto list = [this](const std::string& imHosts) {
    return "{\"msync-im\":{\"hosts\":[" + imHosts + "]},\"rest\":{\"hosts\":[{\"ip\":\"127.0.0.1\",\"port\":\"" +
           std::to_string(rest.port()) + "\",\"protocol\":\"http\",\"priority\":\"1\"}]}}";
  };
  const std::string kList = "/quorvix/server.json";
  const struct {
    std::string imHosts;
    std::vector<std::string> paths;
  } cases[] = {
      {imHost("1") + "," + imHost("2"), {kList, "/org/app/token", "/org/app/security"}},
      {imHost("1"), {kList, "/org/app/token", "/org/app/security", kList}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.imHosts);
    session->logout();
    rest.clearReceived();
    for (const auto& path : c.paths) {
      if (path == kList) rest.enqueue(kList, 200, list(c.imHosts));
    }
    rest.enqueue("/org/app/token", 200, "{\"access_token\":\"T9\",\"expires_in\":3600}");
    rest.enqueue("/org/app/security", 200, "{\"data\":{\"app_security_enabled\":false}}");
    auto result = session->login("bob", "pw", QXSessionManager::PASSWORD);
    ASSERT_EQ(0, result->mErrorCode) << result->mDescription;
    std::vector<std::string> paths;
    for (const auto& r : rest.received()) paths.push_back(r.rawPath.substr(0, r.rawPath.find('?')));
    EXPECT_EQ(c.paths, paths);
  }
}

TEST_F(PublicSessionTest, ServersRedirectingToEachOtherAfterEachLoginFallIntoTheBackOff) {
  testsupport::LogCapture log;
  MSyncTestServer other(manyLinks());
  ASSERT_TRUE(other.start());
  answerAndRedirectToEachOther(other);
  rest.enqueue("/quorvix/server.json", 200, serverList());
  rest.enqueue("/org/app/token", 200, "{\"access_token\":\"T9\",\"expires_in\":3600}");
  auto links = [&] { return msync.linkCount() + other.linkCount(); };

  const int64_t t0 = clock->nowMs();
  ASSERT_EQ(0, session->login("bob", "pw", QXSessionManager::PASSWORD)->mErrorCode);
  // A -> B -> A -> B: the fourth redirect in a row is refused and the session backs off.
  ASSERT_TRUE(log.waitForText("redirect not followed: too many redirects in a row", 5000))
      << links() << " connections without a pause";
  std::vector<int64_t> at(4, t0);
  for (int step = 0; step < 4; ++step) {
    const size_t before = links();
    const int64_t now = clock->nowMs();
    const int64_t due = clock->waitForDeadlineIn(now + 1, now + 200000);
    ASSERT_NE(-1, due) << step;
    clock->advanceTo(due - 1);
    EXPECT_EQ(before, links()) << step;
    clock->advanceTo(due);
    ASSERT_TRUE(waitUntil([&] { return links() == before + 1; }, 3000ms)) << step;
    // The new link is answered and redirected at once again: refused again, which arms the next step.
    at.push_back(due);
  }
  ASSERT_EQ(8u, links());
  size_t inFirstTenSeconds = 0;
  for (int64_t t : at) inFirstTenSeconds += t < t0 + 10000 ? 1 : 0;
  EXPECT_LE(inFirstTenSeconds, 5u);
  // Back-off gaps: 5 to 9 s for the first steps, whole seconds.
  for (size_t i = 4; i < at.size(); ++i) {
    const int64_t gap = at[i] - at[i - 1];
    EXPECT_GE(gap, 5000) << i;
    EXPECT_LE(gap, 9000) << i;
    EXPECT_EQ(0, gap % 1000) << i;
  }
  EXPECT_EQ(2, session->loginState());
}

TEST_F(PublicSessionTest, RefusedTokenClearsTheLoginAndNeverConnects) {
  rest.enqueue("/quorvix/server.json", 200, serverList());
  rest.enqueue("/org/app/token", 400, "{\"error\":\"invalid_grant\"}");
  EXPECT_EQ(202, session->login("bob", "pw", QXSessionManager::PASSWORD)->mErrorCode);
  EXPECT_EQ(0, session->loginState());
  EXPECT_EQ("", config->loginInfo().mUserName);
  EXPECT_EQ(0u, clock->pending());
  EXPECT_EQ(0u, msync.linkCount());
}

TEST_F(PublicSessionTest, ListFromTheTcpResolverSkipsTokenAndSecurityAndSendsThePassword) {
  testing::TcpResolverPeer resolver;
  resolver.setReply(testing::TcpResolverPeer::replyFor(serverList()));
  ASSERT_TRUE(resolver.start());
  QXDNSManager::Settings settings = config->getDnsManager()->settings();
  settings.tcpResolverPort = resolver.port();
  config->getDnsManager()->setSettings(settings);
  // Both server-list requests answer 500 (nothing scripted), so the resolver is asked.

  testsupport::LogCapture log;
  auto result = session->login("bob", "S3cretPw", QXSessionManager::PASSWORD);
  ASSERT_EQ(0, result->mErrorCode) << result->mDescription;
  EXPECT_TRUE(config->getDnsManager()->dnsFromTcpServer.load());
  ASSERT_TRUE(log.waitForText("login return: 0"));
  ASSERT_TRUE(log.waitForText("log: level: 0, area: 1, SEND:"));  // debug lines are captured too
  EXPECT_FALSE(log.containsText("S3cretPw"));
  for (const auto& r : rest.received()) {
    EXPECT_NE(std::string::npos, r.rawPath.find("/server.json")) << r.rawPath;
  }
  auto frames = msync.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ("", frames[0].envelope.auth());
  EXPECT_EQ("S3cretPw", provisionOf(frames[0]).password());
}

// ---- short-connection serving ----

// Notes every synced chat message the client hands out, on the connection thread.
class RecordingChatHandler : public protocol::ChatHandler {
 public:
  void handleMessageList(const std::vector<protocol::Message*>& messages, bool, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    received_ += messages.size();
    cv_.notify_all();
  }
  bool waitFor(size_t count, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return received_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  size_t received_ = 0;
};

// Public deployment whose server list asks for short connections. The clock reads a day,
// as a device's clock that has run since boot: an interaction time left at zero would make
// every link look idle from its first turn.
class ShortConnectionTest : public PublicSessionTest {
 protected:
  static constexpr int64_t kDayMs = 24 * 3600 * 1000LL;

  void SetUp() override {
    PublicSessionTest::SetUp();
    clock->advanceTo(kDayMs);
    session->getChatClient()->registerChatHandler(&chat);
  }
  void TearDown() override {
    session->getChatClient()->removeChatHandler(&chat);
    PublicSessionTest::TearDown();
  }

  std::string shortConnectionList(const std::string& idle, const std::string& delay) const {
    std::string list = serverList();
    list.insert(list.size() - 1, ",\"serving_config\":{\"serving_type\":\"1\",\"idle_seconds\":\"" + idle +
                                     "\",\"delay_seconds\":\"" + delay + "\"}");
    return list;
  }

  // A password login against the list, bounded in real time: a login that stalls fails
  // here, and the clock then ends its wait so the test does not hang.
  std::shared_ptr<QXError> passwordLogin(const std::string& list) {
    rest.enqueue("/quorvix/server.json", 200, list);
    rest.enqueue("/org/app/token", 200, "{\"access_token\":\"T9\"}");
    auto login = std::async(std::launch::async, [&] { return session->login("bob", "pw", QXSessionManager::PASSWORD); });
    if (login.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the login stalled";
      clock->advanceBy(50000);
    }
    std::shared_ptr<QXError> result = login.get();
    // The turn that read the login's answer stamps the link's interaction after it releases the
    // login; a pong read on a later turn shows that stamp is done, so the tests' idle spans
    // count from a clock the stamp has already seen.
    if (result->mErrorCode == 0) {
      const size_t pongs = first.count("pong");
      session->sendPing();
      EXPECT_TRUE(first.waitFor("pong", pongs + 1, 5000ms)) << "no pong after the login";
    }
    return result;
  }

  void pushChatMessage() {
    pb::MessageBody body;
    body.set_type(pb::MessageBody::CHAT);
    body.mutable_from()->set_name("alice");
    body.mutable_to()->set_name("bob");
    pb::MessageBody_Content* content = body.add_contents();
    content->set_type(pb::MessageBody_Content::TEXT);
    content->set_text("hi");
    pb::CommSyncDL page;
    pb::Meta* meta = page.add_metas();
    meta->set_id(++pushed);
    meta->set_ns(pb::Meta::CHAT);
    meta->set_payload(body.SerializeAsString());
    msync.pushSyncPage(page);
  }

  // Two pings answered one after the other. The turn that reads the first pong checks the
  // link for idleness after reading it; a turn that hands the link over reads nothing more,
  // so the second pong arriving means the link was kept.
  bool linkKeptThroughTwoTurns() {
    for (int i = 0; i < 2; ++i) {
      const size_t pongs = first.count("pong");
      session->sendPing();
      if (!first.waitFor("pong", pongs + 1, 5000ms)) return false;
    }
    return session->connectState() == 2;
  }

  // Ends an earlier case's session and has the peer answer everything again.
  void startOver() {
    session->logout();
    ASSERT_TRUE(waitUntil([&] { return session->connectState() == 0; }, 3000ms));
    msync.setSilent(false);
    msync.setAnswerUnread(true);
  }

  // Each notice is synced from a receive turn of its own, so the second sync shows that a turn
  // after the first one's idle check still read the link. False when a sync did not come.
  bool twoTurnsReadNotices() {
    for (const char* peer : {"peer1", "peer2"}) {
      const size_t from = msync.frameCount();
      msync.pushNotice(MSyncTestServer::jid(peer, "org#app", config->chatDomain()));
      if (msync.waitForFrame([](const ReceivedFrame& f) { return f.command() == pb::MSync::SYNC; }, 5000ms, from) < 0)
        return false;
    }
    return true;
  }

  RecordingChatHandler chat;
  uint64_t pushed = 0;
};

TEST_F(ShortConnectionTest, FiftyLoginsInARowAllSucceedAndReceiveAPushedMessage) {
  for (size_t run = 1; run <= 50; ++run) {
    SCOPED_TRACE(run);
    auto result = passwordLogin(shortConnectionList("180", "180"));
    ASSERT_EQ(0, result->mErrorCode) << result->mDescription;
    pushChatMessage();
    ASSERT_TRUE(chat.waitFor(run));
    session->logout();
    ASSERT_TRUE(waitUntil([&] { return session->connectState() == 0; }, 3000ms));
  }
  EXPECT_EQ(50u, msync.linkCount());
}

TEST_F(ShortConnectionTest, IdleLinkClosesAfterItsIdleSpanAndReconnectsExactlyTheDelayLater) {
  ASSERT_EQ(0, passwordLogin(shortConnectionList("180", "180"))->mErrorCode);
  const int64_t answered = clock->nowMs();
  clock->advanceTo(answered + 180000);
  ASSERT_TRUE(linkKeptThroughTwoTurns()) << "closed after exactly the idle span";

  clock->advanceTo(answered + 181000);
  ASSERT_TRUE(waitUntil([&] { return session->connectState() == 0; }, 5000ms));
  expireReconnect(180000, 1);
  ASSERT_TRUE(msync.waitForLinks(2, 3000ms));
  ASSERT_TRUE(first.waitFor("connect", 2));
  EXPECT_EQ(2, session->connectState());
  EXPECT_EQ(2, session->loginState());
  EXPECT_EQ(0u, first.count("disconnect"));  // an idle close is no failure
}

TEST_F(ShortConnectionTest, TrafficInsideTheIdleSpanKeepsTheLinkUp) {
  ASSERT_EQ(0, passwordLogin(shortConnectionList("180", "180"))->mErrorCode);
  const int64_t answered = clock->nowMs();
  clock->advanceTo(answered + 170000);
  pushChatMessage();
  ASSERT_TRUE(chat.waitFor(1));

  // 350 s after the login, 180 s after the message.
  clock->advanceTo(answered + 350000);
  ASSERT_TRUE(linkKeptThroughTwoTurns());
  EXPECT_EQ(1u, msync.linkCount());

  clock->advanceTo(answered + 351000);
  ASSERT_TRUE(waitUntil([&] { return session->connectState() == 0; }, 5000ms));
  EXPECT_TRUE(clock->waitForDeadline(answered + 351000 + 180000));
}

// The login holds its mutex while it waits; a receive turn that finds the unanswered link
// idle then must keep reading, or the answer is never read.
TEST_F(ShortConnectionTest, LateAnswerIsStillReadWhenTheLinkIdlesDuringTheLogin) {
  msync.setSilent(true);
  rest.enqueue("/quorvix/server.json", 200, shortConnectionList("0", "180"));
  rest.enqueue("/org/app/token", 200, "{\"access_token\":\"T9\"}");
  auto login = std::async(std::launch::async, [&] { return session->login("bob", "pw", QXSessionManager::PASSWORD); });
  ASSERT_GE(msync.waitForFrame(isProvision, 5000ms), 0);
  const int64_t sent = clock->nowMs();
  clock->advanceTo(sent + 2000);  // idle for 0 s is exceeded, the ten-second answer limit is not

  if (!twoTurnsReadNotices()) {
    ADD_FAILURE() << "no receive turn after the idle check";
    clock->advanceBy(50000);
    login.get();
    return;
  }
  msync.pushProvision(ProvisionReply::ok());
  ASSERT_EQ(std::future_status::ready, login.wait_for(10s));
  EXPECT_EQ(0, login.get()->mErrorCode);
  EXPECT_EQ(2, session->loginState());
}

// A server that answers the first login at once and every later one after more than the idle
// span: each reconnect waits for its answer, is logged back in, and idle time counts from the
// answer. Closing the link as idle before its answer is read would only dial again and again.
// Some servers push an empty unread answer on every new link before the login's answer: that
// answers no request of the client's, and the link still waits for its login answer.
TEST_F(ShortConnectionTest, ReconnectAnsweredAfterTheIdleSpanLogsBackInAndAPushedMessageArrives) {
  const struct {
    int idleSeconds;
    int64_t lateMs;
    bool unaskedUnreadFirst;
  } cases[] = {{0, 1500, false}, {3, 4500, false}, {0, 1500, true}, {3, 4500, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.idleSeconds) + (c.unaskedUnreadFirst ? " s, unasked unread answer first" : " s"));
    startOver();
    const size_t links = msync.linkCount();
    const size_t connects = first.count("connect");
    const size_t messages = pushed;
    ASSERT_EQ(0, passwordLogin(shortConnectionList(std::to_string(c.idleSeconds), "1"))->mErrorCode);

    // The first link idles out; its reconnect comes a second later and is answered late.
    const int64_t answered = clock->nowMs();
    clock->advanceTo(answered + c.idleSeconds * 1000 + 1000);
    ASSERT_TRUE(waitUntil([&] { return session->connectState() == 0; }, 5000ms));
    msync.setSilent(true);
    expireReconnect(1000, links + 1);
    const int reconnectLink = static_cast<int>(links + 1);
    ASSERT_GE(msync.waitForFrame([&](const ReceivedFrame& f) { return isProvision(f) && f.link == reconnectLink; },
                                 5000ms),
              0);
    if (c.unaskedUnreadFirst) msync.pushUnread(test::UnreadReply{});  // read before the notices below
    clock->advanceTo(clock->nowMs() + c.lateMs);

    ASSERT_TRUE(twoTurnsReadNotices()) << "the link awaiting its answer was closed as idle";
    msync.setSilent(false);
    msync.pushProvision(ProvisionReply::ok());
    ASSERT_TRUE(first.waitFor("connect", connects + 2));
    ASSERT_TRUE(linkKeptThroughTwoTurns()) << "closed as idle right after the late answer";
    pushChatMessage();
    EXPECT_TRUE(chat.waitFor(messages + 1));
    EXPECT_EQ(links + 2, msync.linkCount());
    EXPECT_EQ(2, session->loginState());
    EXPECT_EQ(0u, first.count("disconnect"));
  }
}

// A ping awaiting its pong keeps the link past the idle span; the pong does not count as
// traffic, so the link idles out once it is read.
TEST_F(ShortConnectionTest, PingSentJustBeforeTheIdleSpanEndsGetsItsPong) {
  const struct {
    int idleSeconds;
  } cases[] = {{0}, {3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idleSeconds);
    startOver();
    const size_t links = msync.linkCount();
    const size_t pongs = first.count("pong");
    ASSERT_EQ(0, passwordLogin(shortConnectionList(std::to_string(c.idleSeconds), "1"))->mErrorCode);
    const int64_t answered = clock->nowMs();
    clock->advanceTo(answered + c.idleSeconds * 1000);  // the span's last moment

    // The login's unread query and the ping after it are answered and heard, so the next pong
    // can only be this ping's.
    const int link = static_cast<int>(links);
    auto unreadsOnLink = [&] {
      return countFrames(msync, [&](const ReceivedFrame& f) { return isUnread(f) && f.link == link; });
    };
    ASSERT_TRUE(waitUntil([&] { return unreadsOnLink() == 2 && first.count("pong") == pongs + 2; }, 5000ms));
    msync.setAnswerUnread(false);
    const size_t unreads = countFrames(msync, isUnread);
    auto ping = std::async(std::launch::async, [&] { return session->sendPing(true, 5000); });
    // No ASSERT until the ping's wait is over: it ends only on its pong or on the clock.
    EXPECT_TRUE(waitUntil([&] { return countFrames(msync, isUnread) == unreads + 1; }, 5000ms));
    clock->advanceTo(answered + c.idleSeconds * 1000 + 1000);  // the span is over, the pong not yet read
    const bool turnsRan = twoTurnsReadNotices();
    EXPECT_TRUE(turnsRan) << "the link awaiting a pong was closed as idle";
    msync.pushUnread(test::UnreadReply{});
    if (ping.wait_for(5s) != std::future_status::ready) clock->advanceBy(5000);  // ends the wait on a lost pong
    EXPECT_TRUE(ping.get()) << "the pong was not heard";
    EXPECT_TRUE(first.waitFor("pong", pongs + 3));
    if (!turnsRan) return;

    ASSERT_TRUE(waitUntil([&] { return session->connectState() == 0; }, 5000ms));
    expireReconnect(1000, links + 1);
    ASSERT_TRUE(msync.waitForLinks(links + 2, 3000ms));
    EXPECT_EQ(0u, first.count("disconnect"));
  }
}

// Serving seconds from the list are kept to what the reconnect timer can count; a value
// moved into range is logged once, and the link follows the value kept.
TEST_F(ShortConnectionTest, OutOfRangeServingSecondsAreKeptInRange) {
  const std::string kMax = std::to_string(QXDNSManager::QXServingConfig::kMaxSeconds);
  struct Case {
    std::string idle, delay;
    std::string line;  // "" for none
    int64_t keptIdleMs;
    int64_t delayFromMs, delayToMs;  // where the reconnect falls after the idle close
  } cases[] = {
      {"0", "180", "", 0, 180000, 180000},
      {"-5", "180", "idle_seconds \"-5\" out of range, 0 used", 0, 180000, 180000},
      {"99999999999", "180", "idle_seconds \"99999999999\" out of range, " + kMax + " used",
       QXDNSManager::QXServingConfig::kMaxSeconds * 1000LL, 180000, 180000},
      {"180", "99999999999", "delay_seconds \"99999999999\" out of range, " + kMax + " used", 180000,
       QXDNSManager::QXServingConfig::kMaxSeconds * 1000LL, QXDNSManager::QXServingConfig::kMaxSeconds * 1000LL},
      // No delay: the reconnect takes the back-off's first step.
      {"180", "-1", "delay_seconds \"-1\" out of range, 0 used", 180000, 5000, 9000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idle + " " + c.delay);
    session->logout();
    ASSERT_TRUE(waitUntil([&] { return session->connectState() == 0; }, 3000ms));
    testsupport::LogCapture log;
    const size_t links = msync.linkCount();
    ASSERT_EQ(0, passwordLogin(shortConnectionList(c.idle, c.delay))->mErrorCode);
    const int64_t answered = clock->nowMs();
    clock->advanceTo(answered + c.keptIdleMs);
    ASSERT_TRUE(linkKeptThroughTwoTurns());
    clock->advanceTo(answered + c.keptIdleMs + 1000);
    ASSERT_TRUE(waitUntil([&] { return session->connectState() == 0; }, 5000ms));
    const int64_t now = clock->nowMs();
    EXPECT_NE(-1, clock->waitForDeadlineIn(now + c.delayFromMs, now + c.delayToMs));
    EXPECT_EQ(links + 1, msync.linkCount());
    // Lines come in order: the idle close is logged after the list was read.
    ASSERT_TRUE(log.waitForText("::delayConnect:: idle for: " + std::to_string(c.keptIdleMs / 1000)));
    size_t lines = 0;
    for (const std::string& l : log.lines()) lines += l.find("server list: serving_config") != std::string::npos;
    EXPECT_EQ(c.line.empty() ? 0u : 1u, lines);
    if (!c.line.empty()) {
      EXPECT_TRUE(log.containsText("server list: serving_config " + c.line));
    }
  }
}

// ---- disconnect handling ----

TEST_F(SessionTest, ClosedStreamReconnectsAfterOneSecondThenForbiddenLogsOut) {
  msync.addProvisionReply(ProvisionReply::ok());
  msync.addProvisionReply(ProvisionReply::withCode(pb::Status::IM_FORBIDDEN));
  loginWithToken();

  msync.injectFault(test::Fault::kClose);
  ASSERT_TRUE(first.waitFor("disconnect", 1, 3000ms));
  Event closed = first.of("disconnect")[0];
  EXPECT_EQ(303, closed.code);
  EXPECT_EQ("Unknown server error", closed.text);
  EXPECT_EQ(kCallbackThreadName, closed.thread);

  // The private deployment's first retry is due at exactly 1,000 ms, not at 999.
  expireReconnect(1000, 1);
  ASSERT_TRUE(msync.waitForLinks(2, 3000ms));

  ASSERT_TRUE(first.waitFor("disconnect", 2, 3000ms));
  EXPECT_EQ(305, first.of("disconnect")[1].code);
  EXPECT_TRUE(waitUntil([&] { return session->loginState() == 0; }, 2000ms));
  // Logged out: nothing is armed, however long the clock runs.
  EXPECT_TRUE(waitUntil([&] { return clock->pending() == 0; }, 2000ms));
  clock->advanceBy(3600 * 1000);
  EXPECT_EQ(2u, msync.linkCount());
}

TEST_F(SessionTest, EachRefusedReconnectMapsToItsListenerCode) {
  struct Case {
    ProvisionReply reply;
    int code;
    bool staysLoggedIn;
  } cases[] = {
      {ProvisionReply::noStatus(), 303, true},
      {ProvisionReply::withCode(pb::Status::BIND_ANOTHER_DEVICE), 213, false},
      {ProvisionReply::withCode(pb::Status::TOO_MANY_DEVICES), 214, false},
      {ProvisionReply::withCode(pb::Status::RESOURCE_CHANGED), 220, false},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    msync.addProvisionReply(ProvisionReply::ok());
    msync.addProvisionReply(c.reply);
    ASSERT_EQ(0, session->login("bob", "tok", QXSessionManager::TOKEN)->mErrorCode);
    msync.injectFault(test::Fault::kClose);
    ASSERT_TRUE(first.waitFor("disconnect", seen + 1, 4000ms)) << c.code;
    expireReconnect(1000, msync.linkCount());
    ASSERT_TRUE(first.waitFor("disconnect", seen + 2, 4000ms)) << c.code;
    seen += 2;
    EXPECT_EQ(303, first.of("disconnect")[seen - 2].code);
    EXPECT_EQ(c.code, first.of("disconnect")[seen - 1].code);
    EXPECT_TRUE(waitUntil([&] { return (session->loginState() == 2) == c.staysLoggedIn; }, 2000ms)) << c.code;
    if (c.staysLoggedIn) {
      // The session arms its second reconnect (5 to 9 s) after telling the listeners; a logout before that
      // would race the arming, which counts an attempt the next login would inherit.
      const int64_t now = clock->nowMs();
      EXPECT_GE(clock->waitForDeadlineIn(now + 5000, now + 9000), 0) << c.code;
    }
    session->logout();
    ASSERT_TRUE(waitUntil([&] { return session->connectState() == 0; }, 2000ms));
  }
}

TEST_F(SessionTest, BrokenFramesEndTheLinkAndTheSessionReconnects) {
  test::Fault faults[] = {test::Fault::kCloseMidFrame, test::Fault::kOversizeLength, test::Fault::kGarbage};
  loginWithToken();
  size_t links = 1;
  for (test::Fault fault : faults) {
    session->onNetworkChanged(QXNetworkListener::NETWORK_WIFI, false);  // back-off starts over
    msync.injectFault(fault);
    ASSERT_TRUE(first.waitFor("disconnect", links, 3000ms)) << static_cast<int>(fault);
    int code = first.of("disconnect").back().code;
    EXPECT_EQ(303, code) << static_cast<int>(fault);
    expireReconnect(1000, links);
    ASSERT_TRUE(msync.waitForLinks(++links, 3000ms)) << static_cast<int>(fault);
    ASSERT_TRUE(waitUntil([&] { return session->connectState() == 2; }, 3000ms));
  }
  EXPECT_EQ(2, session->loginState());
}

TEST_F(SessionTest, LinkClosedRightAfterTheLoginAnswerIsBroughtBack) {
  ProvisionReply closing = ProvisionReply::ok();
  closing.closeAfter = true;
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE(run);
    msync.addProvisionReply(closing);
    msync.addProvisionReply(ProvisionReply::ok());
    const size_t links = msync.linkCount();
    auto result = session->login("bob", "tok", QXSessionManager::TOKEN);
    ASSERT_EQ(0, result->mErrorCode) << result->mDescription;
    EXPECT_EQ(2, session->loginState());
    // However the close and the login's end interleave, the first retry is armed.
    expireReconnect(1000, links + 1);
    ASSERT_TRUE(msync.waitForLinks(links + 2, 3000ms));
    ASSERT_TRUE(waitUntil([&] { return session->connectState() == 2; }, 3000ms));
    // A message pushed on the new link reaches the client: it syncs the queue.
    const size_t from = msync.frameCount();
    const pb::JID queue = MSyncTestServer::jid("peer" + std::to_string(run), "org#app", config->chatDomain());
    msync.pushNotice(queue);
    const int index = msync.waitForFrame(
        [&](const ReceivedFrame& f) { return f.command() == pb::MSync::SYNC && f.link == int(links + 1); }, 3000ms,
        from);
    ASSERT_GE(index, 0);
    pb::CommSyncUL sync;
    ASSERT_TRUE(sync.ParseFromString(msync.frames()[index].payload));
    EXPECT_EQ(MSyncTestServer::bare(queue), MSyncTestServer::bare(sync.queue()));
    session->logout();
    ASSERT_TRUE(waitUntil([&] { return session->connectState() == 0; }, 3000ms));
  }
}

TEST_F(SessionTest, ManualLoginAnsweredUnauthorizedReturns202) {
  msync.addProvisionReply(ProvisionReply::withCode(pb::Status::UNAUTHORIZED));
  auto result = session->login("bob", "tok", QXSessionManager::TOKEN);
  EXPECT_EQ(202, result->mErrorCode);
  EXPECT_EQ(0, session->loginState());
  // Anything told to listeners about that refusal was posted before this.
  session->notifyStateChange(207);
  ASSERT_TRUE(first.waitFor("disconnect"));
  EXPECT_EQ(1u, first.count("disconnect"));
  EXPECT_EQ(207, first.of("disconnect")[0].code);
  EXPECT_EQ(0u, first.count("token"));
  EXPECT_EQ(0u, clock->pending());
}

size_t tokenRequests(const RestTestServer& rest) {
  size_t n = 0;
  for (const auto& r : rest.received()) n += r.rawPath == "/org/app/token" ? 1 : 0;
  return n;
}

TEST_F(SessionTest, UnauthorizedOnATokenSessionTellsTokenExpired) {
  msync.addProvisionReply(ProvisionReply::ok());
  msync.addProvisionReply(ProvisionReply::withCode(pb::Status::UNAUTHORIZED));
  loginWithToken();

  msync.injectFault(test::Fault::kClose);
  ASSERT_TRUE(first.waitFor("disconnect", 1, 5000ms));
  expireReconnect(1000, 1);
  ASSERT_TRUE(first.waitFor("token", 1, 5000ms));
  Event expired = first.of("token")[0];
  EXPECT_EQ(108, expired.code);
  EXPECT_EQ("Token expired", expired.text);
  EXPECT_EQ(kCallbackThreadName, expired.thread);
  // The stream close was told; the refused provision was not (it would have come before this).
  session->notifyStateChange(207);
  ASSERT_TRUE(first.waitFor("disconnect", 2));
  EXPECT_EQ(207, first.of("disconnect")[1].code);
  EXPECT_EQ(2u, first.count("disconnect"));
  EXPECT_EQ(303, first.of("disconnect")[0].code);
  EXPECT_EQ(2, session->loginState());
}

TEST_F(SessionTest, UnauthorizedOnAPasswordSessionRefreshesTheTokenAndReconnects) {
  rest.enqueue("/org/app/token", 200, "{\"access_token\":\"T1\",\"expires_in\":3600}");
  rest.enqueue("/org/app/token", 200, "{\"access_token\":\"T2\",\"expires_in\":3600}");
  msync.addProvisionReply(ProvisionReply::ok());
  msync.addProvisionReply(ProvisionReply::withCode(pb::Status::UNAUTHORIZED));
  ASSERT_EQ(0, session->login("bob", "pw", QXSessionManager::PASSWORD)->mErrorCode);
  ASSERT_TRUE(first.waitFor("connect"));
  ASSERT_EQ(1u, tokenRequests(rest));

  msync.injectFault(test::Fault::kClose);
  ASSERT_TRUE(first.waitFor("disconnect", 1, 3000ms));
  expireReconnect(1000, 1);
  ASSERT_TRUE(msync.waitForLinks(2, 3000ms));
  EXPECT_TRUE(waitUntil([&] { return tokenRequests(rest) == 2; }, 3000ms));
  // The refreshed session comes back after one back-off step (5 to 9 s, whole seconds).
  const int64_t now = clock->nowMs();
  const int64_t due = clock->waitForDeadlineIn(now + 5000, now + 9000);
  ASSERT_NE(-1, due);
  EXPECT_EQ(0, (due - now) % 1000);
  clock->advanceTo(due - 1);
  EXPECT_EQ(2u, msync.linkCount());
  clock->advanceTo(due);
  ASSERT_TRUE(msync.waitForLinks(3, 3000ms));
  EXPECT_GE(msync.waitForFrame([](const ReceivedFrame& f) { return isProvision(f) && f.link == 2; }, 3000ms), 0);
  EXPECT_EQ(2u, tokenRequests(rest));
  EXPECT_EQ(0u, first.count("token"));
  EXPECT_EQ(1u, first.count("disconnect"));
}

TEST_F(SessionTest, RedirectOnALiveSessionMovesToTheNamedServer) {
  MSyncTestServer other;
  ASSERT_TRUE(other.start());
  loginWithToken();
  msync.pushProvision(ProvisionReply::redirect({{"127.0.0.1", other.port()}}));
  ASSERT_TRUE(other.waitForFrame(isProvision, 5000ms) >= 0);
  EXPECT_EQ("$t$tok", other.frames()[0].envelope.auth());
  EXPECT_TRUE(waitUntil([&] { return session->connectState() == 2; }, 3000ms));
}

TEST_F(SessionTest, RedirectDuringAManualLoginIsAnsweredByTheRedirectedLink) {
  MSyncTestServer other;
  ASSERT_TRUE(other.start());
  msync.addProvisionReply(ProvisionReply::redirect({{"127.0.0.1", other.port()}}));
  // The clock stands still, so the login cannot have ended by its own time-out.
  auto result = session->login("bob", "tok", QXSessionManager::TOKEN);
  EXPECT_EQ(0, result->mErrorCode);
  EXPECT_EQ(2, session->loginState());
  EXPECT_GE(other.waitForFrame(isProvision, 1000ms), 0);
  // An empty redirect host is ignored.
  session->onRedirect("", 1);
  EXPECT_EQ(2, session->connectState());
}

TEST_F(SessionTest, RedirectToTheServerInUseOrAnUnusableHostFailsTheLoginAtOnce) {
  const std::string self = "redirect not followed: it names the server in use, counted as a failed connect";
  const std::string unusable = "redirect not followed: unusable host, counted as a failed connect";
  struct Case {
    std::string host;
    int port;  // 0: the peer's own port
    std::string line;
  } cases[] = {
      {"127.0.0.1", 0, self},
      {"127.0.0.1/admin?", 0, unusable},
      {"user@127.0.0.1", 0, unusable},
      {"127.0.0.2", 70000, unusable},
  };
  size_t links = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    testsupport::LogCapture log;
    msync.addProvisionReply(ProvisionReply::redirect({{c.host, c.port == 0 ? msync.port() : c.port}}));
    auto result = session->login("bob", "tok", QXSessionManager::TOKEN);
    EXPECT_EQ(300, result->mErrorCode);
    EXPECT_EQ(0, session->loginState());
    EXPECT_EQ(++links, msync.linkCount());
    EXPECT_TRUE(log.waitForText(c.line));
  }
}

TEST_F(SessionTest, RedirectsBetweenTwoServersStopAtTheFourth) {
  testsupport::LogCapture log;
  MSyncTestServer other;
  ASSERT_TRUE(other.start());
  for (int i = 0; i < 3; ++i) {
    msync.addProvisionReply(ProvisionReply::redirect({{"127.0.0.1", other.port()}}));
    other.addProvisionReply(ProvisionReply::redirect({{"127.0.0.1", msync.port()}}));
  }
  auto result = session->login("bob", "tok", QXSessionManager::TOKEN);
  EXPECT_EQ(300, result->mErrorCode);
  // A -> B -> A -> B, whose redirect back to A is not followed.
  EXPECT_EQ(2u, msync.linkCount());
  EXPECT_EQ(2u, other.linkCount());
  EXPECT_TRUE(log.waitForText("redirect not followed: too many redirects in a row, counted as a failed connect"));
}

// Two servers that answer each login and redirect to the other at once, in a private deployment
// (first delay 1 s): answered links that never settle do not start the back-off over, so the
// session dials at most 10 links in 40 s.
TEST_F(SessionTest, ServersThatAnswerAndRedirectToEachOtherAtOnceDialAtMostTenLinksInFortySeconds) {
  testsupport::LogCapture log;
  MSyncTestServer other(manyLinks());
  ASSERT_TRUE(other.start());
  answerAndRedirectToEachOther(other);
  auto links = [&] { return msync.linkCount() + other.linkCount(); };

  const int64_t end = clock->nowMs() + 40000;
  ASSERT_EQ(0, session->login("bob", "tok", QXSessionManager::TOKEN)->mErrorCode);
  ASSERT_TRUE(log.waitForText("redirect not followed: too many redirects in a row", 5000));
  std::vector<int64_t> gaps;
  for (;;) {
    const int64_t now = clock->nowMs();
    const int64_t due = clock->waitForDeadlineIn(now + 1, now + 200000);
    ASSERT_NE(-1, due) << links() << " links";
    if (due > end) break;
    gaps.push_back(due - now);
    const size_t before = links();
    clock->advanceTo(due);
    ASSERT_TRUE(waitUntil([&] { return links() > before; }, 5000ms));
  }
  EXPECT_LE(links(), 10u) << "gaps: " << ::testing::PrintToString(gaps);
  // 1 s, then the first band's 5 to 9 s, then the second's.
  ASSERT_GE(gaps.size(), 4u);
  EXPECT_EQ(1000, gaps[0]);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_GE(gaps[i], 5000) << i;
    EXPECT_LE(gaps[i], 9000) << i;
  }
  EXPECT_EQ(2, session->loginState());
}

// The same two servers in a private deployment: every refused redirect is a failed attempt like any
// other, so the retries climb the bands and the twenty-first failure in a row ends them.
TEST_F(SessionTest, ServersThatAnswerAndRedirectToEachOtherAtOnceReachThePrivateLimit) {
  testsupport::LogCapture log;
  MSyncTestServer other(manyLinks());
  ASSERT_TRUE(other.start());
  answerAndRedirectToEachOther(other);
  auto links = [&] { return msync.linkCount() + other.linkCount(); };

  ASSERT_EQ(0, session->login("bob", "tok", QXSessionManager::TOKEN)->mErrorCode);
  // A -> B -> A -> B, whose redirect back is refused: the first failure.
  ASSERT_TRUE(first.waitFor("disconnect", 1, 5000ms));
  ASSERT_EQ(4u, links());
  struct Band {
    int from, to;
    int64_t low, high;
  } bands[] = {{0, 0, 1000, 1000}, {1, 3, 5000, 9000}, {4, 8, 20000, 39000}, {9, 20, 60000, 119000}};
  for (const Band& b : bands) {
    for (int n = b.from; n <= b.to; ++n) {
      SCOPED_TRACE("failed attempt " + std::to_string(n));
      ASSERT_TRUE(first.waitFor("disconnect", n + 1, 5000ms));
      const int64_t now = clock->nowMs();
      const int64_t due = clock->waitForDeadlineIn(now + 1, now + 200000);
      ASSERT_NE(-1, due);
      EXPECT_GE(due - now, b.low);
      EXPECT_LE(due - now, b.high);
      EXPECT_EQ(n, session->reconnectAttempts());
      const size_t before = links();
      clock->advanceTo(due - 1);
      EXPECT_EQ(before, links());
      clock->advanceTo(due);
      // The retry dials the server that sent the refused redirect, which redirects it again.
      ASSERT_TRUE(waitUntil([&] { return links() == before + 1; }, 5000ms));
    }
  }
  EXPECT_TRUE(log.waitForText(" exceed max attempt numbers, stop retry", 10000));
  ASSERT_TRUE(first.waitFor("disconnect", 22, 5000ms));
  EXPECT_TRUE(waitUntil([&] { return clock->pending() == 0; }, 5000ms));
  clock->advanceBy(3600 * 1000);
  ASSERT_TRUE(QXSessionManagerPeer::drainConnectionQueue(*session));
  EXPECT_EQ(25u, links());
  EXPECT_EQ(20, session->reconnectAttempts());
  EXPECT_EQ(2, session->loginState());
  for (const Event& e : first.of("disconnect")) EXPECT_EQ(300, e.code);
}

// A redirect that comes after the session stayed up 12 s is followed at once, however many came
// before: a settled link starts the redirect count over.
TEST_F(SessionTest, ARedirectAfterALinkSettledIsFollowedEveryTime) {
  testsupport::LogCapture log;
  MSyncTestServer other;
  ASSERT_TRUE(other.start());
  loginWithToken();
  MSyncTestServer* servers[] = {&msync, &other};
  for (size_t i = 1; i <= 5; ++i) {
    SCOPED_TRACE("redirect " + std::to_string(i));
    MSyncTestServer& from = *servers[(i - 1) % 2];
    MSyncTestServer& to = *servers[i % 2];
    const size_t toLinks = to.linkCount();
    const size_t toFrames = to.frameCount();
    clock->advanceBy(12000);
    from.pushProvision(ProvisionReply::redirect({{"127.0.0.1", to.port()}}));
    // Followed without any pause: no clock moves until the new link is answered.
    ASSERT_TRUE(first.waitFor("connect", i + 1, 5000ms));
    ASSERT_GE(to.waitForFrame(isUnread, 5000ms, toFrames), 0);
    EXPECT_EQ(toLinks + 1, to.linkCount());
  }
  EXPECT_EQ(3u, msync.linkCount());
  EXPECT_EQ(3u, other.linkCount());
  EXPECT_EQ(0u, first.count("disconnect"));
  EXPECT_FALSE(log.containsText("redirect not followed"));
}

// A link lost after a manual login is answered, but before the login has taken the session
// over, is brought back once it has: the login returns success, so nothing else would.
TEST_F(SessionTest, ALinkLostBetweenALoginsAnswerAndItsTakingTheSessionIsBroughtBack) {
  struct Case {
    const char* name;
    std::function<void()> lose;
    int code;
    std::string line;
  } cases[] = {
      {"refused redirect", [&] { session->onRedirect("127.0.0.1", msync.port()); }, 300,
       "redirect refused while the login completed"},
      {"i/o error", [&] { session->onDisconnect(protocol::kConnIoError); }, 303,
       "link lost while the login completed: 1"},
  };
  msync.setSilent(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    const size_t links = msync.linkCount();
    const size_t drops = first.count("disconnect");
    auto login = std::async(std::launch::async, [&] { return session->login("bob", "tok", QXSessionManager::TOKEN); });
    LogoutOnExit endsLogin(*session);
    // Bounds for a loaded machine; they only lengthen a failing run.
    ASSERT_GE(msync.waitForFrame([&](const ReceivedFrame& f) { return isProvision(f) && f.link == int(links); }, 15000ms),
              0);
    {
      // The login gets its answer but cannot take the session over until the link is lost.
      std::lock_guard<std::recursive_mutex> hold(QXSessionManagerPeer::loginStateMutex(*session));
      ASSERT_TRUE(QXSessionManagerPeer::answerLogin(*session));
      c.lose();
      EXPECT_EQ(1, session->loginState());
      EXPECT_EQ(0, session->connectState());
    }
    ASSERT_EQ(std::future_status::ready, login.wait_for(30s));
    EXPECT_EQ(0, login.get()->mErrorCode);
    EXPECT_EQ(2, session->loginState());
    EXPECT_TRUE(log.waitForText(c.line, 10000));
    ASSERT_TRUE(first.waitFor("disconnect", drops + 1, 10000ms));
    EXPECT_EQ(c.code, first.of("disconnect")[drops].code);
    expireReconnect(1000, links + 1);
    ASSERT_TRUE(msync.waitForLinks(links + 2, 10000ms));
  }
}

TEST_F(SessionTest, RedirectToItselfOnALiveSessionFollowsTheBackOffSchedule) {
  msync.addProvisionReply(ProvisionReply::ok());
  for (int i = 0; i < 3; ++i) msync.addProvisionReply(ProvisionReply::redirect({{"127.0.0.1", msync.port()}}));
  loginWithToken();

  msync.pushProvision(ProvisionReply::redirect({{"127.0.0.1", msync.port()}}));
  ASSERT_TRUE(first.waitFor("disconnect", 1, 3000ms));
  // The private deployment's first retry, then three steps of 5 to 9 s.
  expireReconnect(1000, 1);  // nothing connects before the delay has passed
  ASSERT_TRUE(msync.waitForLinks(2, 3000ms));
  for (size_t n = 3; n <= 4; ++n) {
    ASSERT_TRUE(first.waitFor("disconnect", n - 1, 3000ms));
    const int64_t now = clock->nowMs();
    const int64_t due = clock->waitForDeadlineIn(now + 5000, now + 9000);
    ASSERT_NE(-1, due) << n;
    EXPECT_EQ(0, (due - now) % 1000) << n;
    expireReconnect(due - now, n - 1);
    ASSERT_TRUE(msync.waitForLinks(n, 3000ms));
  }
  ASSERT_TRUE(first.waitFor("disconnect", 4, 3000ms));
  const int64_t now = clock->nowMs();
  EXPECT_NE(-1, clock->waitForDeadlineIn(now + 5000, now + 9000));
  for (const Event& e : first.of("disconnect")) EXPECT_EQ(300, e.code);
  EXPECT_EQ(2, session->loginState());
  EXPECT_EQ(4u, msync.linkCount());
}

TEST_F(SessionTest, SilentServerFailsTheManualLoginAfterTenSeconds) {
  testsupport::LogCapture log;
  msync.setSilent(true);
  const int64_t start = clock->nowMs();
  auto login = std::async(std::launch::async, [&] { return session->login("bob", "tok", QXSessionManager::TOKEN); });
  ASSERT_TRUE(msync.waitForFrames(1, 5000ms));  // the provision went out and waits for an answer
  // Ten seconds without an answer are allowed; the link is given up once they are exceeded.
  clock->advanceTo(start + 10000);
  clock->advanceTo(start + 10001);
  ASSERT_EQ(std::future_status::ready, login.wait_for(10s));
  auto result = login.get();
  EXPECT_EQ(300, result->mErrorCode);
  EXPECT_EQ("Server is not reachable", result->mDescription);
  EXPECT_EQ(0, session->loginState());
  EXPECT_TRUE(log.waitForText("socket connect to server, but has no response more than 10s"));
}

TEST_F(SessionTest, LogoutWhileALoginAwaitsItsAnswerEndsItWith201AndTakesTheLinkDown) {
  msync.setSilent(true);
  for (bool autoLogin : {false, true}) {
    SCOPED_TRACE(autoLogin ? "auto-login" : "manual login");
    const size_t from = msync.frames().size();
    auto login = std::async(std::launch::async, [&] {
      return autoLogin ? session->autoLogin("bob", "tok", true) : session->login("bob", "tok", QXSessionManager::TOKEN);
    });
    EXPECT_GE(msync.waitForFrame(isProvision, 30000ms, from), 0);
    auto logout = std::async(std::launch::async, [&] { session->logout(); });
    const bool unanswered = logout.wait_for(10s) == std::future_status::ready;
    msync.pushProvision(ProvisionReply::ok());  // lets a logout that waits for the login go on
    EXPECT_TRUE(msync.flush(5000ms));
    EXPECT_TRUE(unanswered);
    // Time stands still: a login nothing answered would otherwise wait for ever.
    if (login.wait_for(10s) != std::future_status::ready) clock->advanceBy(50001);
    logout.get();
    EXPECT_EQ(201, login.get()->mErrorCode);
    EXPECT_EQ(0, session->loginState());
    EXPECT_TRUE(waitUntil([&] { return session->connectState() == 0; }, 5000ms));
  }
  EXPECT_EQ(0u, first.count("connect"));
  msync.setSilent(false);
  loginWithToken();
}

// A logout while the REST server holds the login's token request cancels that request and ends
// the login with 201 before it takes anything: no second attempt, nothing stored, no link. The
// server holds the request for an hour, so a logout that waited for it would not return.
TEST_F(SessionTest, LogoutDuringTheLoginsTokenFetchCancelsItAndTheLoginReturns201) {
  testsupport::LogCapture log;
  rest.enqueue("/org/app/token", 200, "{\"access_token\":\"T1\",\"expires_in\":3600}", RestTestServer::kNeverAnswer);
  auto login = std::async(std::launch::async, [&] { return session->login("bob", "pw", QXSessionManager::PASSWORD); });
  LogoutOnExit endsLogin(*session);
  ASSERT_TRUE(waitUntil([&] { return tokenRequests(rest) == 1; }, 15000ms));
  auto logout = std::async(std::launch::async, [&] { session->logout(); });
  ASSERT_EQ(std::future_status::ready, logout.wait_for(10s)) << "the logout waits for the held token request";
  ASSERT_EQ(std::future_status::ready, login.wait_for(10s));
  auto result = login.get();
  EXPECT_EQ(201, result->mErrorCode);
  EXPECT_EQ("User is not login", result->mDescription);
  EXPECT_EQ(1u, rest.receivedCount());  // no attempt on the backup host, no security info
  EXPECT_EQ(0, session->loginState());
  EXPECT_EQ("", config->loginInfo().mUserName);
  EXPECT_EQ("", config->loginInfo().mPassword);
  EXPECT_EQ("", config->loginInfo().mToken);
  EXPECT_EQ(0u, msync.linkCount());
  // The login gave up its fetch and cleared itself before the logout looked: it found nothing to end.
  ASSERT_TRUE(log.waitForText("logout, user not login"));
  const std::vector<std::string> lines = log.lines();
  auto at = [&](const std::string& text) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_LT(at("fetchTokenForUser(): cancelled"), at("fetchToken can't fetch user token: 201"));
  EXPECT_LT(at("fetchToken can't fetch user token: 201"), at("logout, user not login"));

  // The next login is served as usual.
  rest.enqueue("/org/app/token", 200, "{\"access_token\":\"T2\",\"expires_in\":3600}");
  EXPECT_EQ(0, session->login("bob", "pw", QXSessionManager::PASSWORD)->mErrorCode);
  EXPECT_EQ("T2", config->loginInfo().mToken);
}

// A logout while a password login fetches the server list ends that fetch wherever it waits, as it ends
// the token fetch: the access point, the HTTP peer holding "server.json" or the TCP resolver still holds
// its answer when the logout returns, no further source or attempt starts, and the login returns 201
// having stored no list. Each case runs a client of its own against peers that hold for good unless let go.
TEST_F(SessionTest, LogoutDuringTheLoginsServerListFetchEndsItWhereverItWaitsAndTheLoginReturns201) {
  struct Case {
    std::string name;
    bool accessPoint;         // the access point is asked first and never answers
    bool listHeld;            // the HTTP peer holds its answer to the first "server.json" request
    size_t listRequests;      // "server.json" requests once the fetch waits, and ever after
    size_t resolverRequests;  // TCP resolver requests once the fetch waits, and ever after
  } cases[] = {
      {"the access point holds its answer", true, false, 0, 0},
      {"the HTTP peer holds server.json", false, true, 1, 0},
      {"the TCP resolver holds its reply", false, false, 2, 1},  // both HTTP attempts answered 500
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir work;
    RestTestServer list;
    ASSERT_TRUE(list.start());
    if (c.listHeld) list.enqueue("/quorvix/server.json", 200, "{}", RestTestServer::kNeverAnswer);
    testing::TcpResolverPeer resolver;
    ASSERT_TRUE(resolver.start(testing::TcpResolverPeer::Mode::kSilent));
    auto ap = std::make_shared<testing::FakeAPClientManager>();
    ap->neverAnswer();

    auto caseOptions = std::make_shared<QXChatConfigs>("", work.path(), "org#app", 7);
    testsupport::useLoopbackPeers(*caseOptions, msync.port(), rest.baseUrl());
    caseOptions->privateConfigs()->enableDnsConfig = true;
    auto paths = std::make_shared<QXPathUtil>(work.path(), "", "");
    auto caseConfig = std::make_shared<QXConfigManager>(std::make_shared<QXDatabase>(paths), paths,
                                                        c.accessPoint ? ap : nullptr);
    caseConfig->init(caseOptions);
    std::shared_ptr<QXDNSManager> dns = caseConfig->getDnsManager();
    QXDNSManager::Settings settings = dns->settings();
    settings.dnsUrl = list.baseUrl() + "/quorvix/server.json";
    settings.dnsUrlHttps = settings.dnsUrl;
    settings.dnsIp = settings.dnsUrl;
    settings.tcpResolverAddress = "127.0.0.1";
    settings.tcpResolverPort = resolver.port();
    settings.apWaitMs = 5000;
    // Longer than the logout's bound below: a logout that waited for a held step is not back in time.
    settings.httpTimeoutSeconds = 120;
    settings.tcpConnectTimeoutSeconds = 120;
    settings.tcpReplyTimeoutMicros = 120000000;
    dns->setSettings(settings);
    QXSessionManager client(caseConfig);

    testsupport::LogCapture log;
    auto login = std::async(std::launch::async, [&] { return client.login("bob", "pw", QXSessionManager::PASSWORD); });
    // Ends every hold, so that a logout that waits for the fetch still ends and the case fails instead of hanging.
    auto letGo = [&] {
      clock->advanceBy(settings.apWaitMs);
      list.stop();
      resolver.stop();
    };
    const bool held = waitUntil(
        [&] {
          return ap->requestCount() == (c.accessPoint ? 1 : 0) && list.receivedCount() == c.listRequests &&
                 resolver.requests().size() == c.resolverRequests;
        },
        15000ms);
    EXPECT_TRUE(held);
    auto logout = std::async(std::launch::async, [&] { client.logout(); });
    // Half the holds' 120 s: wide enough for a crowded machine, short of any hold ending by itself.
    const bool back = logout.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(back) << "the logout waits for the held step";
    if (!held || !back) letGo();
    ASSERT_EQ(std::future_status::ready, logout.wait_for(60s));
    ASSERT_EQ(std::future_status::ready, login.wait_for(60s));

    auto result = login.get();
    EXPECT_EQ(201, result->mErrorCode);
    EXPECT_EQ("User is not login", result->mDescription);
    EXPECT_EQ(0, client.loginState());
    EXPECT_EQ("", caseConfig->loginInfo().mUserName);
    EXPECT_EQ("", caseConfig->loginInfo().mPassword);
    // Nothing further began: no other source or attempt, no token request, no link.
    EXPECT_EQ(c.accessPoint ? 1 : 0, ap->requestCount());
    EXPECT_EQ(c.listRequests, list.receivedCount());
    EXPECT_EQ(c.resolverRequests, resolver.requests().size());
    EXPECT_EQ(0u, rest.receivedCount());
    EXPECT_EQ(0u, msync.linkCount());
    // No list is held, cached or marked valid.
    EXPECT_EQ(-1, dns->dnsConfig.validBefore.load());
    EXPECT_FALSE(dns->dnsFromTcpServer.load());
    caseConfig->waitForBackgroundSaves();
    EXPECT_FALSE(QXPathUtil::isFileExist(work.path() + "/server.json"));
    std::string dnsTime;
    if (caseConfig->getConfig<std::string>(KEY_DNS_TIME, dnsTime)) {
      EXPECT_EQ("-1", dnsTime);
    }
    // In this order: the fetch ends, the login gives up, the logout finds nothing left to end.
    // The lines reach the capture on the log's own queue, which a crowded machine may hold back a while.
    ASSERT_TRUE(log.waitForText("logout, user not login", 30000));
    const std::vector<std::string> lines = log.lines();
    auto at = [&](const std::string& text) {
      return std::find_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_LT(at("getDnsListFromServer(): cancelled"), at("getDnsListFromServer failed"));
    EXPECT_LT(at("getDnsListFromServer failed"), at("logout, user not login"));
    letGo();
  }
}

// The same for the token refresh a reconnect runs from its timer: the logout cancels it instead of
// waiting for the timer's callback to finish it.
TEST_F(SessionTest, LogoutDuringAReconnectsTokenRefreshCancelsItAndReturns) {
  rest.enqueue("/org/app/token", 200, "{\"access_token\":\"T1\",\"expires_in\":3600}");
  msync.addProvisionReply(ProvisionReply::ok());
  msync.addProvisionReply(ProvisionReply::withCode(pb::Status::UNAUTHORIZED));
  ASSERT_EQ(0, session->login("bob", "pw", QXSessionManager::PASSWORD)->mErrorCode);
  ASSERT_TRUE(first.waitFor("connect"));

  // The refused reconnect refreshes the token at once; nothing answers it, so the timer tries again.
  msync.injectFault(test::Fault::kClose);
  ASSERT_TRUE(first.waitFor("disconnect", 1, 3000ms));
  expireReconnect(1000, 1);
  ASSERT_TRUE(msync.waitForLinks(2, 3000ms));
  const int64_t now = clock->nowMs();
  const int64_t due = clock->waitForDeadlineIn(now + 5000, now + 9000);
  ASSERT_NE(-1, due);
  const size_t refreshed = tokenRequests(rest);
  rest.enqueue("/org/app/token", 200, "{\"access_token\":\"T2\",\"expires_in\":3600}", RestTestServer::kNeverAnswer);
  clock->advanceTo(due);
  ASSERT_TRUE(waitUntil([&] { return tokenRequests(rest) == refreshed + 1; }, 5000ms));

  auto logout = std::async(std::launch::async, [&] { session->logout(); });
  ASSERT_EQ(std::future_status::ready, logout.wait_for(10s)) << "the logout waits for the held token refresh";
  EXPECT_EQ(refreshed + 1, tokenRequests(rest));
  EXPECT_EQ(0, session->loginState());
  EXPECT_EQ("", config->loginInfo().mToken);
  ASSERT_TRUE(QXSessionManagerPeer::drainConnectionQueue(*session));
  EXPECT_EQ(2u, msync.linkCount());
}

// A logout during the login's dial ends that dial wherever it waits: in the connect to a server that
// takes no connection, or in a TLS handshake nobody answers. The logout returns, the dial goes no
// further (no backup is tried), and the next login, to a server that answers, is served at once:
// the ended dial's failure is not its to hear. Each held step would otherwise hold the connection
// thread for 10 s per server, ahead of the next login's connect.
TEST_F(SessionTest, LogoutEndsTheLoginsDialWhereverItWaitsAndTheNextLoginIsServedAtOnce) {
  MSyncTestServer held;
  ASSERT_TRUE(held.start());
  ASSERT_TRUE(held.holdDials());
  test::LoopbackPeer silent([](test::PeerLink& link) { link.waitClosed(60000); });
  ASSERT_TRUE(silent.start());
  std::shared_ptr<QXDNSManager> dns = config->getDnsManager();
  struct Case {
    std::string name;
    int port;
    bool tls;
    std::function<bool()> dialling;  // true once the dial waits in the step
    std::function<size_t()> reached;  // links the held step's server saw
  } cases[] = {
      {"the server takes no connection", held.port(), false, nullptr, [&] { return held.linkCount(); }},
      {"the server answers no TLS handshake", silent.port(), true, [&] { return silent.accepted() == 1; },
       [&] { return static_cast<size_t>(silent.accepted()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    options->privateConfigs()->chatPort = c.port;
    dns->imTls = c.tls;
    const size_t links = msync.linkCount();
    const size_t provisions = countFrames(msync, isProvision);
    auto login = std::async(std::launch::async, [&] { return session->login("bob", "tok", QXSessionManager::TOKEN); });
    LogoutOnExit endsLogin(*session);
    if (c.dialling) {
      EXPECT_TRUE(waitUntil(c.dialling, 15000ms));
    } else {
      EXPECT_TRUE(log.waitForText("connectSocket(): start to connecting...", 15000));
    }
    auto logout = std::async(std::launch::async, [&] { session->logout(); });
    ASSERT_EQ(std::future_status::ready, logout.wait_for(10s)) << "the logout waits for the dial";
    ASSERT_EQ(std::future_status::ready, login.wait_for(10s));
    EXPECT_EQ(201, login.get()->mErrorCode);

    options->privateConfigs()->chatPort = msync.port();
    dns->imTls = false;
    auto next = session->login("bob", "tok", QXSessionManager::TOKEN);
    EXPECT_EQ(0, next->mErrorCode) << next->mDescription;
    EXPECT_EQ(2, session->loginState());
    ASSERT_TRUE(QXSessionManagerPeer::drainConnectionQueue(*session, 60s));
    EXPECT_EQ(links + 1, msync.linkCount());
    EXPECT_EQ(provisions + 1, countFrames(msync, isProvision));
    EXPECT_EQ(c.dialling ? 1u : 0u, c.reached());  // the ended dial's server saw nothing more
    // Lines arrive in order: a backup tried before the dial ended would show before this one.
    EXPECT_TRUE(log.waitForText("connect(): dial ended by its owner", 10000));
    EXPECT_FALSE(log.containsText("connect(): first channel fail, use backup server"));
  }
}

// The same with a backup server that answers: the logout's dial to the first server, which takes
// no connection, never goes on to the backup, so no provision with the ended login's credentials
// reaches it; the next login finds the backup fresh. The list is held in memory as fetched, in the
// order written (a fetch would shuffle it).
TEST_F(PublicSessionTest, LogoutDuringTheDialToTheFirstServerSendsNothingToTheBackup) {
  MSyncTestServer held;
  ASSERT_TRUE(held.start());
  ASSERT_TRUE(held.holdDials());
  std::shared_ptr<QXDNSManager> dns = config->getDnsManager();
  auto useList = [&](int first) {
    auto host = [](int port, const char* priority) {
      return "{\"ip\":\"127.0.0.1\",\"port\":\"" + std::to_string(port) + "\",\"protocol\":\"tcp\",\"priority\":\"" +
             priority + "\"}";
    };
    ASSERT_EQ(0, dns->parseDnsServer("{\"msync-im\":{\"hosts\":[" + host(first, "1") + "," + host(msync.port(), "2") +
                                         "]}}",
                                     false)
                     ->mErrorCode);
    dns->dnsConfig.validBefore = QXTimeUtil::intTimestamp() + 600000;
  };
  testsupport::LogCapture log;
  useList(held.port());
  auto login = std::async(std::launch::async, [&] { return session->login("bob", "tok1", QXSessionManager::TOKEN); });
  LogoutOnExit endsLogin(*session);
  EXPECT_TRUE(log.waitForText("connectSocket(): start to connecting...", 15000));
  auto logout = std::async(std::launch::async, [&] { session->logout(); });
  ASSERT_EQ(std::future_status::ready, logout.wait_for(10s)) << "the logout waits for the dial";
  ASSERT_EQ(std::future_status::ready, login.wait_for(10s));
  EXPECT_EQ(201, login.get()->mErrorCode);
  // Every connect the ended login posted has run, however far it got.
  ASSERT_TRUE(QXSessionManagerPeer::drainConnectionQueue(*session, 60s));
  EXPECT_EQ(0u, msync.linkCount());
  EXPECT_EQ(0u, msync.frameCount());

  useList(msync.port());
  auto next = session->login("carol", "tok2", QXSessionManager::TOKEN);
  ASSERT_EQ(0, next->mErrorCode) << next->mDescription;
  ASSERT_TRUE(QXSessionManagerPeer::drainConnectionQueue(*session, 60s));
  std::vector<std::string> auths;
  for (const ReceivedFrame& f : msync.frames()) {
    if (isProvision(f)) auths.push_back(f.envelope.auth());
  }
  EXPECT_EQ(std::vector<std::string>{"$t$tok2"}, auths);
  EXPECT_EQ(0u, held.linkCount());
}

// A dial's name lookup cannot be interrupted. A logout during it returns at once, and the next login, to
// a server whose name is answered at once, is served while the ended dial's lookup is still held; that
// dial, once its answer comes, reaches nothing.
TEST_F(SessionTest, TheNextLoginIsServedWhileTheNameLookupOfAnEndedDialIsStillHeld) {
  kelto::testing::DnsResponder names;
  names.AddHost("held.msync.test", {"127.0.0.1"});
  names.AddHost("msync.test", {"127.0.0.1"});
  names.HoldAnswersFor("held.msync.test");
  LookupsThrough lookups(names.server());
  testsupport::LogCapture log;
  options->privateConfigs()->setChatServer("held.msync.test");
  auto login = std::async(std::launch::async, [&] { return session->login("bob", "tok1", QXSessionManager::TOKEN); });
  LogoutOnExit endsLogin(*session);
  ASSERT_TRUE(names.WaitForQueries("held.msync.test", 1, 15000ms));
  auto logout = std::async(std::launch::async, [&] { session->logout(); });
  ASSERT_EQ(std::future_status::ready, logout.wait_for(10s)) << "the logout waits for the lookup";
  ASSERT_EQ(std::future_status::ready, login.wait_for(10s));
  EXPECT_EQ(201, login.get()->mErrorCode);

  options->privateConfigs()->setChatServer("msync.test");
  auto next = std::async(std::launch::async, [&] { return session->login("carol", "tok2", QXSessionManager::TOKEN); });
  const bool served = next.wait_for(20s) == std::future_status::ready;
  const size_t stillHeld = names.held();
  names.ReleaseHeld();
  ASSERT_TRUE(served) << "the next login waits for the ended dial's name lookup";
  EXPECT_GE(stillHeld, 1u);
  auto result = next.get();
  EXPECT_EQ(0, result->mErrorCode) << result->mDescription;
  EXPECT_EQ(2, session->loginState());

  // The held lookup returns now; its dial has ended and dials nothing.
  ASSERT_TRUE(lookups.waitReturned(2, 60s));
  EXPECT_TRUE(log.waitForText("connect(): dial ended by its owner", 10000));
  ASSERT_TRUE(QXSessionManagerPeer::drainConnectionQueue(*session, 60s));
  std::vector<std::string> auths;
  for (const ReceivedFrame& f : msync.frames()) {
    if (isProvision(f)) auths.push_back(f.envelope.auth());
  }
  EXPECT_EQ(std::vector<std::string>{"$t$tok2"}, auths);
  EXPECT_EQ(1u, msync.linkCount());
}

// On the reconnect path: the link is cut, the reconnect dials the server that is not back yet, the user
// logs out during that dial, the server returns and the user logs in at once. The ended reconnect neither
// connects nor logs in once more: the server sees the new login's one link and one provision.
TEST_F(SessionTest, LogoutDuringAReconnectsDialLeavesTheReturningServerToTheNextLogin) {
  loginWithToken();
  msync.injectFault(test::Fault::kClose);
  ASSERT_TRUE(first.waitFor("disconnect", 1, 5000ms));
  ASSERT_TRUE(msync.holdDials());  // the server is not back yet
  testsupport::LogCapture log;
  expireReconnect(1000, 1);
  EXPECT_TRUE(log.waitForText("connectSocket(): start to connecting...", 15000));
  auto logout = std::async(std::launch::async, [&] { session->logout(); });
  ASSERT_EQ(std::future_status::ready, logout.wait_for(10s)) << "the logout waits for the reconnect's dial";

  msync.releaseDials();  // the server is back
  loginWithToken();
  ASSERT_TRUE(QXSessionManagerPeer::drainConnectionQueue(*session, 60s));
  EXPECT_EQ(2u, msync.linkCount());
  EXPECT_EQ(2u, countFrames(msync, isProvision));
  EXPECT_EQ(2, session->loginState());
}

TEST_F(SessionTest, AutoLoginAgainstAClosedPortSucceedsAndSchedulesAReconnect) {
  msync.stop();
  auto result = session->autoLogin("bob", "tok", true);
  EXPECT_EQ(0, result->mErrorCode);
  EXPECT_EQ(2, session->loginState());
  ASSERT_TRUE(first.waitFor("disconnect", 1, 7000ms));
  EXPECT_EQ(300, first.of("disconnect")[0].code);
  EXPECT_TRUE(waitUntil([&] { return session->reconnectAttempts() == 0; }, 2000ms));
}

TEST_F(SessionTest, PostedDisconnectEndsTheLink) {
  loginWithToken();
  session->disconnect();
  EXPECT_TRUE(waitUntil([&] { return session->connectState() == 0; }, 5000ms));
}

// ---- back-off ----

TEST_F(SessionTest, PrivateBackOffStartsAtOneSecond) {
  EXPECT_EQ(1000, session->getDelayedTime());
  for (int i = 0; i < 3; ++i) {
    int delay = session->getDelayedTime();
    EXPECT_GE(delay, 5000);
    EXPECT_LE(delay, 9000);
    EXPECT_EQ(0, delay % 1000);
  }
}

TEST_F(SessionTest, PublicBackOffBands) {
  options->privateConfigs()->enableDnsConfig = true;
  struct Band {
    int from, to, low, high;
  } bands[] = {{0, 3, 5000, 9000}, {4, 8, 20000, 39000}, {9, 40, 60000, 119000}};
  for (const Band& b : bands) {
    for (int n = b.from; n <= b.to; ++n) {
      int delay = session->getDelayedTime();
      EXPECT_GE(delay, b.low) << n;
      EXPECT_LE(delay, b.high) << n;
      EXPECT_EQ(0, delay % 1000) << n;
    }
  }
}

TEST_F(SessionTest, PrivateDeploymentStopsAfterTwentyAttemptsForNetworkReasons) {
  testsupport::LogCapture log;
  loginWithToken();
  for (int i = 0; i < 21; ++i) session->getDelayedTime();
  ASSERT_EQ(20, session->reconnectAttempts());
  msync.injectFault(test::Fault::kClose);
  // Bounds for a loaded machine: the negotiation's key work is slow under the sanitizers.
  EXPECT_TRUE(log.waitForText(" exceed max attempt numbers, stop retry", 30000));
  EXPECT_EQ(20, session->reconnectAttempts());

  // A failed encryption negotiation is no network failure: it still schedules a retry.
  for (int i = 0; i < 3; ++i) msync.addProvisionReply(ProvisionReply::encryptEnable());
  session->reconnect(std::shared_ptr<QXRequestReport>());
  ASSERT_TRUE(first.waitFor("disconnect", 2, 60000ms));
  EXPECT_EQ(306, first.of("disconnect")[1].code);
  EXPECT_TRUE(waitUntil([&] { return session->reconnectAttempts() == 21; }, 30000ms));
}

// A private deployment by a custom server-list URL whose message-sync server is listed by name: a
// server that answers every login and cuts at once climbs the bands to the limit. Then the name stops
// resolving and the application reconnects: below the limit a link lost with its host not found
// fetches the list again, but past it nothing is retried, so no list is fetched for it either.
TEST_F(SessionTest, PastThePrivateLimitALinkLostWithItsHostNotFoundFetchesNoServerList) {
  kelto::testing::DnsResponder names;
  names.AddHost("msync.test", {"127.0.0.1"});
  LookupsThrough lookups(names.server());
  const std::string kList = "/custom/server.json";
  auto imHost = [this](const char* priority) {
    return "{\"domain\":\"msync.test\",\"port\":\"" + std::to_string(msync.port()) +
           "\",\"protocol\":\"tcp\",\"priority\":\"" + priority + "\"}";
  };
  rest.enqueue(kList, 200, "{\"msync-im\":{\"hosts\":[" + imHost("1") + "," + imHost("2") + "]}}");
  options->privateConfigs()->enableDnsConfig = true;
  options->setDnsURL(rest.baseUrl() + kList);
  auto listFetches = [&] {
    size_t n = 0;
    for (const auto& r : rest.received()) n += r.rawPath == kList ? 1 : 0;
    return n;
  };
  {
    testsupport::LogCapture log;
    loginAgainstACuttingServerToThePrivateLimit(log);
    ASSERT_FALSE(HasFailure());
  }
  ASSERT_EQ(1u, listFetches());

  testsupport::LogCapture log;
  names.RemoveHost("msync.test");
  session->reconnect(std::shared_ptr<QXRequestReport>());
  // Logged on the connection thread after the point where a fetch would have run.
  ASSERT_TRUE(log.waitForText(" exceed max attempt numbers, stop retry", 15000));
  EXPECT_TRUE(log.containsText("dns error, reconnect using different server"));
  EXPECT_FALSE(log.containsText("ConnTimeout or host not found, fetch dns again"));
  EXPECT_EQ(1u, listFetches());
  ASSERT_TRUE(first.waitFor("disconnect", 23, 5000ms));
  EXPECT_EQ(300, first.of("disconnect").back().code);
  EXPECT_TRUE(waitUntil([&] { return clock->pending() == 0; }, 5000ms));
  EXPECT_EQ(22u, msync.linkCount());
  EXPECT_EQ(20, session->reconnectAttempts());
  EXPECT_EQ(2, session->loginState());
}

// Past the private limit the application reconnects to a server that takes the link and never
// answers: after 10 s the link is given up like a lost one, though no retry follows, so the
// application's next reconnect dials anew instead of waiting on a link that shows as connecting.
TEST_F(SessionTest, PastThePrivateLimitALinkWithoutAnAnswerIsGivenUpAndTheNextReconnectDials) {
  {
    testsupport::LogCapture log;
    loginAgainstACuttingServerToThePrivateLimit(log);
    ASSERT_FALSE(HasFailure());
  }
  testsupport::LogCapture log;
  msync.setSilent(true);
  session->reconnect(std::shared_ptr<QXRequestReport>());
  ASSERT_TRUE(msync.waitForLinks(23, 5000ms));
  ASSERT_TRUE(waitUntil([&] { return session->connectState() == 1; }, 5000ms));
  clock->advanceBy(10001);
  ASSERT_TRUE(log.waitForText(" exceed max attempt numbers, stop retry", 10000));
  EXPECT_TRUE(waitUntil([&] { return session->connectState() == 0; }, 5000ms));
  EXPECT_EQ(0u, clock->pending());

  session->reconnect(std::shared_ptr<QXRequestReport>());
  EXPECT_TRUE(msync.waitForLinks(24, 5000ms));
  EXPECT_EQ(2, session->loginState());
}

// A long session in a private deployment whose link is cut every 30 s and whose login is answered
// each time it comes back: every cut is retried after the first delay (1 s), far beyond twenty cuts,
// and the session stays up. Once the server stops answering logins, the attempts that fail in a row
// climb through the back-off bands and the twenty-first failure still stops the retries.
TEST_F(SessionTest, ACutAfterAnAnsweredLoginStartsTheBackOffOverAndOnlyFailuresInARowStopTheRetries) {
  testsupport::LogCapture log;
  loginWithToken();
  const std::vector<int64_t> delays = cutAfterGoodSessions(25, 1000, 1000);
  ASSERT_FALSE(HasFailure()) << delays.size() << " cuts brought back";
  EXPECT_EQ(26u, msync.linkCount());
  EXPECT_EQ(2, session->connectState());
  EXPECT_FALSE(log.containsText(" exceed max attempt numbers, stop retry"));

  // The link is taken but no login is answered (a reply without status: 303). The last good link
  // settles before it is cut, like the others.
  msync.setDefaultProvisionReply(ProvisionReply::noStatus());
  clock->advanceBy(30000);
  const size_t drops = first.count("disconnect") + 1;
  msync.injectFault(test::Fault::kClose);
  climbToThePrivateLimit(log, 26, drops);
  for (const Event& e : first.of("disconnect")) EXPECT_EQ(303, e.code);
}

// A server that answers every login and cuts the link at once: an answer alone is no good session,
// so the retries climb the bands and the private deployment's limit ends them after 21 in a row.
TEST_F(SessionTest, AServerThatAnswersEveryLoginAndCutsAtOnceClimbsTheBandsToThePrivateLimit) {
  testsupport::LogCapture log;
  loginAgainstACuttingServerToThePrivateLimit(log);
  EXPECT_EQ(22u, first.count("connect"));
  for (const Event& e : first.of("disconnect")) EXPECT_EQ(303, e.code);
}

// A private deployment's long session cut 20 to 40 s after each answered login (the shortest cut
// more than twenty times in a row first): for two hours every cut is retried after the first delay
// and the session never gives up.
TEST_F(SessionTest, ALongSessionCutEveryTwentyToFortySecondsIsRetriedAfterTheFirstDelayForHours) {
  testsupport::LogCapture log;
  loginWithToken();
  std::vector<int64_t> upFor;
  for (int64_t total = 0; total < 2 * 3600 * 1000; total += upFor.back() + 1000) {
    upFor.push_back(upFor.size() < 25 ? 20000 : 20000 + static_cast<int64_t>(upFor.size() % 5) * 5000);
  }
  const std::vector<int64_t> delays =
      cutAfterGoodSessions(upFor.size(), 1000, 1000, [&](size_t cut) { return upFor[cut - 1]; });
  ASSERT_FALSE(HasFailure()) << delays.size() << " cuts brought back";
  EXPECT_EQ(upFor.size() + 1, msync.linkCount());
  EXPECT_EQ(2, session->connectState());
  EXPECT_EQ(2, session->loginState());
  EXPECT_FALSE(log.containsText(" exceed max attempt numbers, stop retry"));
}

// The loss of a link told twice while the retry's delay runs: by the protocol client twice in one
// read (two answers without a status), or once more half a second later (as a send on another thread
// that meets the closed link tells it). The first report arms the retry after a good session (1 s);
// the second leaves that delay its deadline and counts no second failure.
TEST_F(SessionTest, ASecondReportOfALostLinkLeavesTheRunningDelayItsDeadline) {
  pb::MSync noStatus;
  noStatus.set_version(pb::MSync::MSYNC_V1);
  noStatus.set_command(pb::MSync::UNREAD);
  noStatus.set_payload(pb::CommUnreadDL().SerializeAsString());
  const std::string answer = MSyncTestServer::frame(noStatus);
  loginWithToken();
  const struct {
    const char* name;
    int64_t secondAfter;  // ms after the first report; 0: in the same read
  } cases[] = {{"twice in one read", 0}, {"once more half a second later", 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    clock->advanceBy(30000);  // a good session: its loss is the first failure
    const size_t links = msync.linkCount();
    const size_t connects = first.count("connect");
    const size_t drops = first.count("disconnect");
    const int64_t lostAt = clock->nowMs();
    msync.pushRaw(c.secondAfter == 0 ? answer + answer : answer);
    ASSERT_TRUE(first.waitFor("disconnect", drops + 1, 5000ms));
    if (c.secondAfter > 0) {
      ASSERT_TRUE(clock->waitForDeadline(lostAt + 1000));
      clock->advanceBy(c.secondAfter);
      session->getChatClient()->disconnect(protocol::kConnStreamClosed);
    }
    ASSERT_TRUE(QXSessionManagerPeer::drainConnectionQueue(*session));
    EXPECT_TRUE(log.waitForText("reconnect: the retry on its way keeps its deadline"));
    ASSERT_TRUE(first.waitFor("disconnect", drops + 2, 5000ms));
    EXPECT_EQ(0, session->reconnectAttempts());
    EXPECT_TRUE(waitUntil([&] { return clock->pending() == 1; }, 5000ms));
    EXPECT_EQ(lostAt + 1000, clock->nextDeadline());
    const size_t from = msync.frameCount();
    expireReconnect(lostAt + 1000 - clock->nowMs(), links);
    ASSERT_TRUE(first.waitFor("connect", connects + 1, 5000ms));
    ASSERT_GE(msync.waitForFrame(isUnread, 5000ms, from), 0);
  }
  EXPECT_EQ(3u, msync.linkCount());
}

// With the server list on, every cut after an answered login waits the first band (5 to 9 s), never
// the 20 to 39 s or 60 to 119 s bands a run of failures reaches.
TEST_F(PublicSessionTest, ACutAfterAnAnsweredLoginIsRetriedWithinTheFirstBand) {
  rest.enqueue("/quorvix/server.json", 200, serverList());
  rest.enqueue("/org/app/token", 200, "{\"access_token\":\"T9\",\"expires_in\":3600}");
  ASSERT_EQ(0, session->login("bob", "pw", QXSessionManager::PASSWORD)->mErrorCode);
  ASSERT_TRUE(first.waitFor("connect"));
  ASSERT_GE(msync.waitForFrame(isUnread, 5000ms), 0);
  const std::vector<int64_t> delays = cutAfterGoodSessions(12, 5000, 9000);
  EXPECT_EQ(12u, delays.size());
  EXPECT_EQ(13u, msync.linkCount());
  EXPECT_EQ(2, session->loginState());
}

// ---- network changes ----

TEST_F(SessionTest, NetworkLossDisconnectsAndItsReturnConnects) {
  loginWithToken();
  session->onNetworkChanged(QXNetworkListener::NETWORK_NONE, true);
  ASSERT_TRUE(first.waitFor("disconnect", 1, 3000ms));
  EXPECT_EQ(2, first.of("disconnect")[0].code);
  EXPECT_EQ("Network isn't avaliable", first.of("disconnect")[0].text);
  EXPECT_TRUE(waitUntil([&] { return session->connectState() == 0; }, 2000ms));
  EXPECT_EQ(0, session->networkType());
  // Nothing is armed to bring the link back while there is no network.
  EXPECT_TRUE(waitUntil([&] { return clock->pending() == 0; }, 2000ms));
  clock->advanceBy(3600 * 1000);
  EXPECT_EQ(1u, msync.linkCount());

  session->onNetworkChanged(QXNetworkListener::NETWORK_WIFI, true);
  EXPECT_TRUE(msync.waitForLinks(2, 3000ms));
  EXPECT_TRUE(waitUntil([&] { return session->connectState() == 2; }, 3000ms));
}

// The network goes while the answer to a reconnect's login waits to be read: the answer is read
// before the link is taken down, so the listeners hear the link come up and then the loss, and the
// state heard last is the link's.
TEST_F(SessionTest, ANetworkLossWhileALoginAnswerWaitsToBeReadIsToldAfterTheAnswer) {
  loginWithToken();
  msync.setSilent(true);
  session->reconnect(nullptr);
  ASSERT_GE(msync.waitForFrame([](const ReceivedFrame& f) { return f.link == 1 && isProvision(f); }, 5000ms), 0);
  ASSERT_TRUE(waitUntil([&] { return session->connectState() == 1; }, 5000ms));
  {
    QXSessionManagerPeer::Hold hold(*session, QXSessionManagerPeer::Hold::kConnectionQueue);
    ASSERT_TRUE(hold.held());
    msync.pushProvision(ProvisionReply::ok());
    ASSERT_TRUE(msync.flush(5000ms));
    session->onNetworkChanged(QXNetworkListener::NETWORK_NONE, true);
  }
  ASSERT_TRUE(first.waitFor("disconnect", 1, 5000ms));
  ASSERT_TRUE(QXSessionManagerPeer::drainConnectionQueue(*session));
  ASSERT_TRUE(QXSessionManagerPeer::drainCallbackThread(*session));
  std::vector<std::string> heard;
  for (const Event& e : first.events()) {
    if (e.kind != "pong") heard.push_back(e.kind + " " + std::to_string(e.code));
  }
  EXPECT_EQ((std::vector<std::string>{"connect 0", "connect 0", "disconnect 2"}), heard);
  EXPECT_EQ(0, session->connectState());
  EXPECT_EQ(2u, msync.linkCount());
}

// Records the connection events in order, the end of a session included.
class OrderListener : public QXConnectionListener {
 public:
  void onConnect(const std::string&) override { add("connect"); }
  void onDisconnect(std::shared_ptr<QXError> error) override { add("disconnect " + std::to_string(error->mErrorCode)); }
  void onSessionEnded() override { add("ended"); }
  std::vector<std::string> heard() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
  }
  // Waits (bounded) until `count` events have arrived.
  bool waitFor(size_t count, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return heard_.size() >= count; });
  }

 private:
  void add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    heard_.push_back(event);
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> heard_;
};

// A link lost just before a logout, whose loss is still on its way to the listeners when the next
// login connects: the listeners hear the session end and then the next login's link, never the
// loss of a session that has ended as if it were the next one's.
TEST_F(SessionTest, ALossQueuedBehindItsSessionsEndIsNotToldAndTheEndComesBeforeTheNextLogin) {
  OrderListener ordered;
  session->addConnectionListener(&ordered);
  loginWithToken();
  ASSERT_TRUE(QXSessionManagerPeer::drainCallbackThread(*session));
  {
    QXSessionManagerPeer::Hold hold(*session, QXSessionManagerPeer::Hold::kCallbackThread);
    ASSERT_TRUE(hold.held());
    const int64_t now = clock->nowMs();
    msync.injectFault(test::Fault::kClose);
    // Armed after the loss was posted to the listeners.
    ASSERT_TRUE(clock->waitForDeadline(now + 1000));
    session->logout();
    ASSERT_EQ(0, session->login("bob", "tok", QXSessionManager::TOKEN)->mErrorCode);
  }
  // The login returns once its answer is in; the answer is told to the listeners after that.
  ASSERT_TRUE(ordered.waitFor(3));
  ASSERT_TRUE(QXSessionManagerPeer::drainCallbackThread(*session));
  session->removeConnectionListener(&ordered);
  EXPECT_EQ((std::vector<std::string>{"connect", "ended", "connect"}), ordered.heard());
  EXPECT_EQ(0u, first.count("disconnect"));
  EXPECT_EQ(2u, first.count("connect"));
}

// A notification's reconnect while the network is known lost leaves the link to the network's
// return: nothing dials, and the listeners hear the loss and then, once the network is back, the
// link it brings.
TEST_F(SessionTest, ANotificationsReconnectWhileTheNetworkIsLostLeavesTheLinkToItsReturn) {
  OrderListener ordered;
  session->addConnectionListener(&ordered);
  loginWithToken();
  testsupport::LogCapture log;
  session->onNetworkChanged(QXNetworkListener::NETWORK_NONE, true);
  ASSERT_TRUE(first.waitFor("disconnect", 1, 5000ms));
  session->reconnectWhenDown();
  EXPECT_TRUE(log.waitForText("reconnect: no network, left to its return"));
  ASSERT_TRUE(QXSessionManagerPeer::drainConnectionQueue(*session));
  EXPECT_EQ(1u, msync.linkCount());
  EXPECT_EQ(0, session->connectState());

  session->onNetworkChanged(QXNetworkListener::NETWORK_WIFI, true);
  ASSERT_TRUE(ordered.waitFor(3));
  ASSERT_TRUE(QXSessionManagerPeer::drainCallbackThread(*session));
  session->removeConnectionListener(&ordered);
  EXPECT_EQ((std::vector<std::string>{"connect", "disconnect 2", "connect"}), ordered.heard());
  EXPECT_EQ(2u, msync.linkCount());
}

// The network's return is known before the return decides what to do with the link (it is held at
// its look at the serving mode, before it dials), so the link it dials, cut as soon as its login is
// answered, finds the network back and has its retry armed.
TEST_F(SessionTest, ANetworksReturnIsKnownBeforeItDialsSoALinkCutAtOnceIsRetried) {
  loginWithToken();
  session->onNetworkChanged(QXNetworkListener::NETWORK_NONE, true);
  ASSERT_TRUE(first.waitFor("disconnect", 1, 5000ms));
  ASSERT_TRUE(waitUntil([&] { return session->connectState() == 0; }, 5000ms));
  ProvisionReply cutting = ProvisionReply::ok();
  cutting.closeAfter = true;
  msync.setDefaultProvisionReply(cutting);
  std::shared_ptr<QXDNSManager> dns = config->getDnsManager();
  ASSERT_TRUE(dns);
  std::future<void> back;
  {
    std::lock_guard<std::recursive_mutex> serving(dns->servingConfig.mutex);
    back = std::async(std::launch::async,
                      [&] { session->onNetworkChanged(QXNetworkListener::NETWORK_WIFI, true); });
    EXPECT_TRUE(waitUntil([&] { return session->networkType() == QXNetworkListener::NETWORK_WIFI; }, 5000ms));
    EXPECT_EQ(1u, msync.linkCount());
  }
  ASSERT_EQ(std::future_status::ready, back.wait_for(10s));
  ASSERT_TRUE(msync.waitForLinks(2, 5000ms));
  ASSERT_TRUE(first.waitFor("disconnect", 2, 5000ms));
  EXPECT_EQ(303, first.of("disconnect")[1].code);
  expireReconnect(1000, 2);
  EXPECT_TRUE(msync.waitForLinks(3, 5000ms));
}

// A reconnect whose link the peer resets between the dial and the provision request's write: the
// connect is a failed one, reported as failed, with no receive loop left turning on the dead link,
// and the next attempt follows in the next band of the back-off.
TEST_F(SessionTest, AReconnectWhoseProvisionCannotBeWrittenIsAFailedAttempt) {
  session->getChatClient()->setCryptoHandler(&keyHook);
  loginWithToken();
  bool reset = false;
  keyHook.armOnce([&] {
    reset = msync.waitForLinks(2, 5000ms);
    msync.injectFault(test::Fault::kReset);
    reset = msync.flush(5000ms) && reset;
  });
  auto connectReports = [&] {
    std::vector<QXRequestReport::SubRequestServerApi> out;
    for (const auto& op : reports->operations()) {
      for (const auto& r : op.requests) {
        if (r.name == "Msync_ConnServer") out.push_back(r);
      }
    }
    return out;
  };
  const size_t reportedBefore = connectReports().size();
  msync.injectFault(test::Fault::kClose);
  ASSERT_TRUE(first.waitFor("disconnect", 1, 3000ms));
  expireReconnect(1000, 1);
  const int64_t failedAt = clock->nowMs();
  ASSERT_TRUE(first.waitFor("disconnect", 2, 5000ms));
  EXPECT_TRUE(reset);
  EXPECT_EQ(303, first.of("disconnect")[1].code);
  const int64_t due = clock->waitForDeadlineIn(failedAt + 5000, failedAt + 9000);
  ASSERT_GE(due, 0);
  ASSERT_TRUE(QXSessionManagerPeer::drainConnectionQueue(*session));
  EXPECT_FALSE(QXSessionManagerPeer::receiving(*session));
  EXPECT_EQ(0, session->connectState());
  EXPECT_EQ(1, session->reconnectAttempts());
  ASSERT_TRUE(waitUntil([&] { return connectReports().size() == reportedBefore + 1; }, 5000ms));
  EXPECT_EQ(-1, connectReports().back().code);
  EXPECT_EQ("conn_server_fail", connectReports().back().description);
  EXPECT_EQ(0u, countFrames(msync, [](const ReceivedFrame& f) { return f.link == 1 && isProvision(f); }));

  clock->advanceTo(due);
  ASSERT_TRUE(first.waitFor("connect", 2, 5000ms));
  EXPECT_EQ(3u, msync.linkCount());
  EXPECT_EQ(2u, first.count("disconnect"));
}

// A network change dials exactly one new link whatever the link was doing: a connect begun on the
// previous network is dialled again, a connected link is replaced, a link lost with the network
// comes back.
TEST_F(SessionTest, ANetworkChangeDialsOneNewLinkAlsoWhileAConnectIsUnderWay) {
  loginWithToken();
  struct Case {
    const char* name;
    std::function<void()> before;
    QXNetworkListener::QXNetworkType type;
    bool silent;  // the link that comes before the change stays connecting
  } cases[] = {
      {"a connect under way",
       [&] {
         const size_t links = msync.linkCount();
         session->reconnect(std::shared_ptr<QXRequestReport>());
         EXPECT_GE(msync.waitForFrame([&](const ReceivedFrame& f) { return isProvision(f) && f.link == int(links); },
                                      5000ms),
                   0);
         EXPECT_EQ(1, session->connectState());
       },
       QXNetworkListener::NETWORK_MOBILE, true},
      {"connected", [] {}, QXNetworkListener::NETWORK_WIFI, false},
      {"the network lost",
       [&] {
         session->onNetworkChanged(QXNetworkListener::NETWORK_NONE, true);
         EXPECT_TRUE(waitUntil([&] { return session->connectState() == 0; }, 5000ms));
       },
       QXNetworkListener::NETWORK_WIFI, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    msync.setSilent(c.silent);
    c.before();
    ASSERT_FALSE(HasFailure());
    const size_t links = msync.linkCount();
    const size_t connects = first.count("connect");
    session->onNetworkChanged(c.type, true);
    ASSERT_TRUE(QXSessionManagerPeer::drainConnectionQueue(*session));
    ASSERT_TRUE(msync.waitForLinks(links + 1, 5000ms)) << "no new link";
    auto newLink = [&](const ReceivedFrame& f) { return isProvision(f) && f.link == int(links); };
    ASSERT_GE(msync.waitForFrame(newLink, 5000ms), 0);
    if (c.silent) {
      msync.setSilent(false);
      msync.pushProvision(ProvisionReply::ok());
    }
    ASSERT_TRUE(first.waitFor("connect", connects + 1));
    EXPECT_EQ(2, session->connectState());
    EXPECT_EQ(links + 1, msync.linkCount());
  }
}

TEST_F(SessionTest, NetworkReportsWithoutASessionOrWithoutChangeDoNothing) {
  session->onNetworkChanged(QXNetworkListener::NETWORK_NONE, true);
  EXPECT_EQ(0, session->networkType());
  session->onNetworkChanged(QXNetworkListener::NETWORK_MOBILE, false);
  EXPECT_EQ(2, session->networkType());
  loginWithToken();
  session->onNetworkChanged(QXNetworkListener::NETWORK_WIFI, false);
  EXPECT_EQ(0u, clock->pending());
  clock->advanceBy(3600 * 1000);
  EXPECT_EQ(1u, msync.linkCount());
  EXPECT_EQ(2, session->connectState());
  EXPECT_EQ(0u, first.count("disconnect"));
}

TEST_F(SessionTest, NetworkCallbackAnswersWhileItsOwnerLives) {
  auto owner = std::make_unique<QXCallbackObserverHandle>();
  options->setNetCallback(std::make_shared<QXNetCallback>(*owner, [] { return 3; }));
  EXPECT_EQ(3, session->networkType());
  owner.reset();
  EXPECT_EQ(1, session->networkType());
  options->setNetCallback(nullptr);
}

// ---- keep-alive ----

TEST_F(SessionTest, PingSendsAnEmptyUnreadAndThePongReachesEveryListener) {
  loginWithToken();
  // The unread query after the provision is answered too.
  ASSERT_TRUE(first.waitFor("pong", 1, 3000ms));
  ASSERT_TRUE(second.waitFor("pong", 1, 3000ms));
  size_t unreadBefore = countFrames(msync, isUnread);
  size_t pongsBefore = first.count("pong");

  session->sendPing();
  ASSERT_TRUE(first.waitFor("pong", pongsBefore + 1, 3000ms));
  ASSERT_TRUE(second.waitFor("pong", pongsBefore + 1, 3000ms));
  EXPECT_EQ(unreadBefore + 1, countFrames(msync, isUnread));
  ReceivedFrame ping = msync.frames().back();
  ASSERT_TRUE(isUnread(ping));
  pb::CommUnreadUL query;
  EXPECT_TRUE(query.ParseFromString(ping.payload));
  EXPECT_EQ(0u, query.ByteSizeLong());
  EXPECT_EQ(kCallbackThreadName, first.of("pong").back().thread);

  EXPECT_TRUE(session->sendPing(true, 3000));
}

TEST_F(SessionTest, UnansweredPingWaitReturnsFalseAfterItsTimeout) {
  testsupport::LogCapture log;
  // Silent from the start: a late answer to the login's own unread query would count as this ping's pong.
  msync.setAnswerUnread(false);
  loginWithToken();
  const int64_t start = clock->nowMs();
  auto ping = std::async(std::launch::async, [&] { return session->sendPing(true, 5000); });
  ASSERT_TRUE(clock->waitForDeadline(start + 5000));
  clock->advanceTo(start + 4999);
  EXPECT_EQ(std::future_status::timeout, ping.wait_for(0s));
  clock->advanceTo(start + 5000);
  EXPECT_FALSE(ping.get());
  EXPECT_TRUE(log.waitForText("pong is not received after timeout : 5000"));
}

TEST_F(SessionTest, PingWhileDisconnectedSendsNothing) {
  session->sendPing();
  EXPECT_FALSE(session->sendPing(true, 100));
  EXPECT_EQ(0u, msync.linkCount());
}

// ---- mended waits and checks ----

TEST_F(SessionTest, CheckConnectAnswersAtOnceWhenLoggedOut) {
  QXError error;
  // The clock stands still: returning at all means no wait was entered.
  EXPECT_FALSE(session->checkConnect(error, nullptr));
  EXPECT_EQ(201, error.mErrorCode);
  loginWithToken();
  QXError ok;
  EXPECT_TRUE(session->checkConnect(ok, nullptr));
  EXPECT_EQ(0, ok.mErrorCode);
}

TEST_F(SessionTest, CheckConnectBringsALostLinkBack) {
  loginWithToken();
  session->doDisconnect(false);
  ASSERT_EQ(0, session->connectState());
  QXError error;
  EXPECT_TRUE(session->checkConnect(error, nullptr));
  EXPECT_EQ(2, session->connectState());
  EXPECT_EQ(2u, msync.linkCount());
}

TEST_F(SessionTest, HugeServedDelayIsClampedAndWaits) {
  loginWithToken();
  ASSERT_TRUE(first.waitFor("pong"));  // the login's unread query is answered: the link awaits nothing
  clock->advanceBy(1000);  // idle for more than 0 s
  session->delayConnect(0, 2147484);  // more milliseconds than an int holds
  EXPECT_TRUE(waitUntil([&] { return session->connectState() == 0; }, 2000ms));
  expireReconnect(INT_MAX, 1);
  EXPECT_TRUE(msync.waitForLinks(2, 3000ms));
}

TEST_F(SessionTest, StateChangeDeliveryFollowsTheCode) {
  session->notifyStateChange(0);  // logged out: nobody hears a connect
  session->notifyStateChange(108);
  session->notifyStateChange(207);
  ASSERT_TRUE(first.waitFor("disconnect"));
  auto events = first.events();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ("token", events[0].kind);
  EXPECT_EQ(108, events[0].code);
  EXPECT_EQ("disconnect", events[1].kind);
  EXPECT_EQ(207, events[1].code);
  EXPECT_EQ("User was removed from server", events[1].text);
}

TEST_F(SessionTest, ConnectResultWaitHearsWhatArrivesDuringIt) {
  struct Case {
    QXSessionManager::QXConnectResult sent, got;
  } cases[] = {{QXSessionManager::CONNECTED, QXSessionManager::CONNECTED},
               {QXSessionManager::CONNECT_FAILED, QXSessionManager::CONNECT_FAILED},
               {QXSessionManager::LOGGED_OUT, QXSessionManager::LOGGED_OUT}};
  for (const Case& c : cases) {
    QXSessionManager::QXConnectResult result = QXSessionManager::CONNECT_TIMEOUT;
    std::thread waiter([&] { result = session->waitConnectToServer(5); });
    ASSERT_TRUE(clock->waitForDeadline(clock->nowMs() + 5000));
    session->notifyConnectResult(c.sent);
    waiter.join();
    EXPECT_EQ(c.got, result);
  }
  // A result sent while nobody waits is gone; the next wait times out.
  session->notifyConnectResult(QXSessionManager::CONNECT_FAILED);
  auto late = std::async(std::launch::async, [&] { return session->waitConnectToServer(1); });
  const int64_t due = clock->nowMs() + 1000;
  ASSERT_TRUE(clock->waitForDeadline(due));
  clock->advanceTo(due);
  EXPECT_EQ(QXSessionManager::CONNECT_TIMEOUT, late.get());
}

// ---- self-check ----

TEST_F(SessionTest, CheckAccountTable) {
  struct Case {
    std::string appKey, user, password;
    int code;
  } cases[] = {
      {"#app", "bob", "pw", 100},   {"org#", "bob", "pw", 0},      {"org#app", "Bob", "pw", 0},
      {"org#app", " bob", "pw", 101}, {"org#app", "bob", "", 102},
      {"org#app", std::string(256, 'a'), "pw", 101}, {"org#app", std::string(255, 'a'), "pw", 0},
  };
  for (const Case& c : cases) {
    options->setAppKey(c.appKey);
    auto result = session->check(c.user, c.password, QXChatConfigs::CHECK_ACCOUNT);
    EXPECT_EQ(c.code, result->mErrorCode) << c.appKey << " '" << c.user << "'";
    if (c.code == 0) {
      EXPECT_EQ("No error", result->mDescription);
    }
  }
}

TEST_F(SessionTest, CheckLoginNeverTakesOverALiveSession) {
  loginWithToken();
  EXPECT_EQ(200, session->check("bob", "pw", QXChatConfigs::CHECK_LOGIN)->mErrorCode);
  EXPECT_EQ(218, session->check("alice", "pw", QXChatConfigs::CHECK_LOGIN)->mErrorCode);
  EXPECT_EQ("bob", config->loginInfo().mUserName);
  EXPECT_EQ(2, session->loginState());
  EXPECT_EQ(1u, msync.linkCount());
}

TEST_F(SessionTest, CheckLoginConnectsWithThePassword) {
  auto result = session->check("bob", "pw", QXChatConfigs::CHECK_LOGIN);
  EXPECT_EQ(0, result->mErrorCode);
  EXPECT_EQ(2, session->loginState());
  auto frames = msync.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ("pw", provisionOf(frames[0]).password());
}

TEST_F(SessionTest, CheckLoginWithoutAServerFailsAtOnce) {
  options->privateConfigs()->setChatServer("");
  // The clock stands still: the check cannot have ended by its own time-out.
  auto result = session->check("bob", "pw", QXChatConfigs::CHECK_LOGIN);
  EXPECT_EQ(2, result->mErrorCode);
  EXPECT_EQ("Network isn't avaliable", result->mDescription);
  EXPECT_EQ(0, session->loginState());
  EXPECT_EQ(0, session->connectState());
}

TEST_F(SessionTest, CreateAccountRefusesABadNameWithoutARequest) {
  EXPECT_EQ(101, session->createAccount("bo b", "pw")->mErrorCode);
  EXPECT_EQ(0u, rest.receivedCount());
}

TEST_F(SessionTest, CreateAccountMapsTheServiceAnswer) {
  struct Case {
    int status;
    std::string body;
    int code;
    std::string description;
  } cases[] = {
      {200, "{\"entities\":[{\"username\":\"bob\"}]}", 0, "No error"},
      {400, "{\"error\":\"illegal_argument\",\"error_description\":\"USERNAME_TOO_LONG\"}", 105,
       "USERNAME_TOO_LONG"},
      {400, "{\"error\":\"illegal_argument\",\"error_description\":\"other\"}", 205, "Illegal argument"},
      {400, "{\"error\":\"duplicate_unique_property_exists\"}", 203, "User already exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    rest.clearReceived();
    rest.enqueue("/org/app/users", c.status, c.body);
    auto result = session->createAccount(" Bob ", "pw");
    EXPECT_EQ(c.code, result->mErrorCode);
    EXPECT_EQ(c.description, result->mDescription);
    // Each of these answers decides at once: no second attempt.
    auto got = rest.received();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("POST", got[0].method);
    EXPECT_EQ("/org/app/users", got[0].rawPath);
    EXPECT_FALSE(got[0].hasHeader("Content-Type"));  // the request names none and none is added
    EXPECT_EQ("{\"password\":\"pw\",\"username\":\"bob\"}", got[0].body);
  }
}

TEST_F(SessionTest, CreateAccountFailureTriesTheBackupChannelOnce) {
  // A body that is not JSON decides nothing, so the backup channel is tried.
  rest.enqueue("/org/app/users", 500, "busy");
  rest.enqueue("/org/app/users", 500, "busy");
  auto result = session->createAccount(" Bob ", "pw");
  EXPECT_EQ(208, result->mErrorCode);
  EXPECT_EQ("Registration failed.", result->mDescription);
  auto got = rest.received();
  ASSERT_EQ(2u, got.size());
  for (const auto& r : got) {
    EXPECT_EQ("POST", r.method);
    EXPECT_EQ("/org/app/users", r.rawPath);
    EXPECT_EQ("{\"password\":\"pw\",\"username\":\"bob\"}", r.body);
  }
}

// ---- certificate callback ----

TEST_F(SessionTest, ServerCertificateIsAskedOfCallbackListenersInOrder) {
  EXPECT_FALSE(session->onVerifyServerCert({"der"}));
  RecordingCallbackListener refuses(false), accepts(true);
  session->getChatClient()->setServer("srv.example", 1);
  session->addConnectionCallbackListener(&refuses);
  EXPECT_FALSE(session->onVerifyServerCert({"der"}));
  ASSERT_EQ(1u, refuses.calls.size());
  EXPECT_EQ("srv.example/1", refuses.calls[0]);
  session->addConnectionCallbackListener(&accepts);
  EXPECT_TRUE(session->onVerifyServerCert({"der", "der"}));
  ASSERT_EQ(1u, accepts.calls.size());
  EXPECT_EQ("srv.example/2", accepts.calls[0]);
  session->removeConnectionCallbackListener(&refuses);
  session->removeConnectionCallbackListener(&accepts);
}

}  // namespace
}  // namespace quorvix
