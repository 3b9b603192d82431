/*
 * Drives a real QXAPClientManager against loopback peers and checks what it sends, logs and tells
 * its listeners. LoopbackDeployment points the engine settings at an access point and a reporting
 * edge in this process, so it has to exist before a manager is initialised and outlive it. A test
 * scripts the access point, starts a manager, then blocks on listener or log lines, because
 * answers arrive asynchronously. Several tests also count threads named "ap" to see when the
 * shared engine starts and stops.
 */
#include "bridges/qxapclientmanager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/thread_names.h"
#include "tests/bridges/qxbridges_test_support.h"

namespace quorvix {
namespace {

using bridgetest::LoopbackDeployment;
using bridgetest::RecordingListener;
using bridgetest::SdkLogLines;
using kelto::testing::AccessPointAnswer;
using kelto::testing::AccessPointPeer;
using kelto::testing::AccessPointScript;
using namespace std::chrono_literals;
using testing::noThreadNamedWithin;
using testing::threadsNamed;

// Builds the expected bytes of a configuration request: total length, uri 0x1F (31), the key
// twice, each behind a two-byte low-byte-first length, then two zero bytes. For "org#app" that is
// 6 + 9 + 9 + 2 = 26, so the first byte is 0x1A. Just that one byte of the total is filled in, so
// the helper suits keys of at most 121 characters.
std::string ConfRequestBody(const std::string& key) {
  // The explicit size 6 is needed because the literal begins with NUL bytes, and a plain C string
  // constructor would give an empty string.
  std::string body("\x00\x00\x00\x00\x1F\x00", 6);
  body += std::string(1, static_cast<char>(key.size())) + '\0' + key;
  body += std::string(1, static_cast<char>(key.size())) + '\0' + key;
  body += std::string("\x00\x00", 2);
  body[0] = static_cast<char>(body.size());
  return body;
}

// Compared as a substring of the log lines, so a prefix or timestamp does not matter, but the
// wording has to match what the manager logs.
const char kNoAccessPointLine[] =
    "no access point configured: acceleration stays off and the client's own server list is used";

// A manager with a listener, initialised for "org#app".
struct Started {
  // Passing false leaves the manager uninitialised, for tests that check the result of init()
  // themselves or act before it. The default form ignores that result.
  explicit Started(bool init = true) : manager(std::make_unique<QXAPClientManager>("/tmp")) {
    manager->addListener(&listener);
    if (init) manager->init("org#app", "GLOBAL");
  }
  // The listener is unregistered before either member goes away. The null check covers tests that
  // have already reset the manager to watch the engine stop.
  ~Started() {
    if (manager) manager->removeListener(&listener);
  }
  // Declared before the manager so that it is destroyed after it.
  RecordingListener listener;
  std::unique_ptr<QXAPClientManager> manager;
};

TEST(QXAPClientManagerTest, AsksTheAccessPointForTheConfigurationAndTellsTheListenersOnce) {
  LoopbackDeployment deployment;
  deployment.ap.set_configuration("{\"dns\":1}", "77", "report-app");
  AccessPointScript twice;
  // The access point is scripted to send its answer in duplicate.
  twice.duplicate = true;
  deployment.ap.set_script(twice);
  Started started(false);
  RecordingListener& listener = started.listener;
  auto& manager = started.manager;
  EXPECT_EQ(manager->sendDataReport("x", 1), -1);  // no link yet
  ASSERT_EQ(manager->init("org#app", "GLOBAL"), 0);
  ASSERT_TRUE(listener.waitFor("conf {\"dns\":1}"));
  auto requests = deployment.ap.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].kind, kelto::testing::FramedLoopbackServer::Kind::kKut);  // the built-in servers' type
  EXPECT_EQ(requests[0].service_id, 0u);
  ASSERT_EQ(requests[0].message.bodies.size(), 1u);
  EXPECT_EQ(requests[0].message.bodies[0].uri, 31);
  EXPECT_EQ(requests[0].message.bodies[0].body, ConfRequestBody("org#app"));
  EXPECT_EQ(requests[0].message.key, "org#app");
  // The sid has to be the token that LoopbackDeployment stored in the settings.
  EXPECT_EQ(requests[0].message.sid, "7395184620");

  // A second request clears the stored configuration, so its answer is heard again; init again rebuilds the
  // client and factory on the same "ap" thread.
  ASSERT_EQ(manager->init("org#app", "GLOBAL"), 0);
  // waitFor counts from the start of the recording, so 2 means one more notice after the first.
  ASSERT_TRUE(listener.waitFor("conf {\"dns\":1}", 2));
  EXPECT_EQ(threadsNamed("ap"), 1);
  // Done by hand rather than left to ~Started, because the thread can only be seen to end while
  // the test is still running. The destructor then finds a null manager and does nothing.
  manager->removeListener(&listener);
  manager.reset();
  EXPECT_TRUE(noThreadNamedWithin("ap", 2000ms));
}

TEST(QXAPClientManagerTest, AnAnswerOfAnotherUriChangesNothingAndAMalformedOneIsLogged) {
  LoopbackDeployment deployment;
  SdkLogLines log;
  // Set before Started, whose constructor already sends the first request. The body is a
  // well-formed configuration, so the uri, 33 rather than 32, is what makes the manager pass it
  // over.
  deployment.ap.set_handler(0, 31, [](const kelto::access_point::protocol::MessageBody&) {
    return AccessPointAnswer(33, AccessPointPeer::ConfigurationBody(0, "other", {}));
  });
  Started started;
  RecordingListener& listener = started.listener;
  auto& manager = started.manager;
  // Waiting for the log line proves the first answer was handled before the handler is replaced.
  ASSERT_TRUE(log.waitFor("__on_packet uri:33"));
  deployment.ap.set_handler(0, 31, [](const kelto::access_point::protocol::MessageBody&) {
    // The header is consistent: length 8 and uri 0x20 (32), the configuration answer. Just two
    // bytes follow it, too few for a configuration.
    return AccessPointAnswer(32, std::string("\x08\x00\x00\x00\x20\x00\x01\x00", 8));
  });
  manager->sendConfRequest();
  ASSERT_TRUE(log.waitFor("QuorvixConfResponse malformed"));
  deployment.ap.set_configuration("good");
  manager->sendConfRequest();
  ASSERT_TRUE(listener.waitFor("conf good"));
  // The full list is compared, so a notice from either earlier answer would fail here.
  EXPECT_EQ(listener.lines(), std::vector<std::string>{"conf good"});
}

TEST(QXAPClientManagerTest, ReportingNeedsAnAppIdYetTheListenersHearTheOption) {
  LoopbackDeployment deployment;
  SdkLogLines log;
  // The last argument, the app id, is empty while the second, the vid, is 5.
  deployment.ap.set_configuration("conf", "5", "");
  Started started;
  RecordingListener& listener = started.listener;
  auto& manager = started.manager;
  ASSERT_TRUE(listener.waitFor("conf conf"));
  manager->enableDataReport(true);
  EXPECT_TRUE(log.waitFor("initArgus failed,appId is empty"));
  // "option 1 5" is the enabled flag followed by the vid. The exact list also shows that no
  // "connect" was heard.
  EXPECT_EQ(listener.lines(), (std::vector<std::string>{"conf conf", "option 1 5"}));
}

TEST(QXAPClientManagerTest, FailedHostLookupsLeaveTheBuiltInAddressesToServe) {
  // Empty names fail at once, without asking a name server.
  LoopbackDeployment deployment({"", "", "", "", ""});
  SdkLogLines log;
  deployment.ap.set_configuration("built-in");
  Started started;
  EXPECT_TRUE(log.waitFor("embedAPDomain failed"));
  EXPECT_TRUE(started.listener.waitFor("conf built-in"));
}

TEST(QXAPClientManagerTest, TheReportingLinkConnectsThroughTheAccessPointAndCarriesReports) {
  LoopbackDeployment deployment;
  deployment.ap.set_configuration("conf", "77", "report-app");
  Started started;
  RecordingListener& listener = started.listener;
  auto& manager = started.manager;
  ASSERT_TRUE(listener.waitFor("conf conf"));
  manager->enableDataReport(true);
  // Reports are accepted only once the link is up: the first test gets -1 from the same call
  // without one.
  ASSERT_TRUE(listener.waitFor("connect"));
  EXPECT_EQ(manager->sendDataReport("record", 5), 0);
  // The ack carries the sequence number given to sendDataReport, here 5.
  ASSERT_TRUE(listener.waitFor("ack 5"));
  auto packets = deployment.edge.packets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].kind, kelto::testing::FramedLoopbackServer::Kind::kKut);  // link type 0
  EXPECT_EQ(packets[0].type, 4);
  EXPECT_EQ(packets[0].tag_byte, 21);
  EXPECT_EQ(packets[0].vid, 77u);
  EXPECT_EQ(packets[0].payload, "record");
  // The edge goes away: the link reconnects on its timer.
  QXBridgeTiming::scale() = 0.01;
  deployment.edge.close_all();
  ASSERT_TRUE(listener.waitFor("disconnect"));
  ASSERT_TRUE(listener.waitFor("connect", 2));
}

TEST(QXAPClientManagerTest, ReleasingAnOlderManagerLeavesTheNewerOneItsConfigurationAndReports) {
  LoopbackDeployment deployment;
  deployment.ap.set_configuration("conf", "77", "report-app");
  // Held by pointer so that the older manager can be released in mid-test while the second lives
  // on.
  auto first = std::make_unique<Started>();
  ASSERT_TRUE(first->listener.waitFor("conf conf"));
  Started second;
  ASSERT_TRUE(second.listener.waitFor("conf conf"));
  first.reset();
  // The run loop, facility and factories stay for the manager still alive: its new request and its link run.
  EXPECT_EQ(threadsNamed("ap"), 1);
  ASSERT_EQ(second.manager->sendConfRequest(), 0);
  // The first "conf conf" came from this manager's own init, so the second must answer the request
  // sent after the older manager was gone.
  ASSERT_TRUE(second.listener.waitFor("conf conf", 2));
  second.manager->enableDataReport(true);
  ASSERT_TRUE(second.listener.waitFor("connect"));
  EXPECT_EQ(second.manager->sendDataReport("after", 9), 0);
  ASSERT_TRUE(second.listener.waitFor("ack 9"));
  auto packets = deployment.edge.packets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].payload, "after");
  // With the last manager released, the shared thread has to end as well.
  second.manager->removeListener(&second.listener);
  second.manager.reset();
  EXPECT_TRUE(noThreadNamedWithin("ap", 2000ms));
}

TEST(QXAPClientManagerTest, ManagersInTurnEachStartTheEngineAfreshAndTheLastOneStopsIt) {
  LoopbackDeployment deployment;
  for (int turn = 0; turn < 3; ++turn) {
    SCOPED_TRACE(turn);
    // Each turn has its own text, so an answer belonging to an earlier turn cannot satisfy the
    // wait.
    deployment.ap.set_configuration("turn " + std::to_string(turn));
    {
      // The inner scope destroys the manager before the thread check below, while the peers serve
      // on through all three turns.
      Started started;
      ASSERT_TRUE(started.listener.waitFor("conf turn " + std::to_string(turn)));
      EXPECT_EQ(threadsNamed("ap"), 1);
    }
    EXPECT_TRUE(noThreadNamedWithin("ap", 2000ms));
  }
}

// The log writes queued lines a moment later, to every callback registered by then: a line an
// earlier test queued just before is not counted by the lines a test starts afterwards.
TEST(SdkLogLinesTest, ALineQueuedBeforeTheyStartIsNotCounted) {
  QXLog::getInstance(0).getErrorLogStream() << "queued by an earlier test";
  SdkLogLines log;
  QXLog::getInstance(0).getErrorLogStream() << "counting starts";
  // Lines are written in order, so once this one has arrived the earlier one would have been
  // recorded too, had it been delivered to this callback.
  ASSERT_TRUE(log.waitFor("counting starts"));
  EXPECT_EQ(log.count("queued by an earlier test"), 0u);
}

TEST(QXAPClientManagerTest, WithoutConfiguredAccessPointsNothingStartsAndOneLineSaysSo) {
  LoopbackDeployment deployment;
  // Cleared after LoopbackDeployment saved the settings, so its destructor still restores the
  // originals.
  kelto::DeploymentSettings::Get().embedded_ips.clear();
  kelto::DeploymentSettings::Get().ap_host_names.clear();
  SdkLogLines log;
  Started started(false);
  EXPECT_EQ(started.manager->init("org#app", "GLOBAL"), -1);
  EXPECT_EQ(started.manager->sendConfRequest(), -1);
  ASSERT_TRUE(log.waitFor(kNoAccessPointLine));
  // Both init() and sendConfRequest() were refused, yet the explanation is logged once and not per
  // call.
  EXPECT_EQ(log.count(kNoAccessPointLine), 1u);
  EXPECT_EQ(log.count("initFacility"), 0u);
  EXPECT_EQ(threadsNamed("ap"), 0);
  EXPECT_TRUE(deployment.ap.requests().empty());
  EXPECT_TRUE(started.listener.lines().empty());
}

TEST(QXAPClientManagerTest, TheDefaultDeploymentHasOnlyTheFixedTokenAndStartsNothing) {
  kelto::DeploymentSettings defaults = kelto::DeploymentSettings::Defaults();
  EXPECT_TRUE(defaults.embedded_ips.empty());
  EXPECT_TRUE(defaults.embedded_tls_ips.empty());
  EXPECT_TRUE(defaults.ap_host_names.empty());
  EXPECT_EQ(defaults.token, "7395184620");

  // The token alone reaches nothing: no engine thread, no request.
  LoopbackDeployment deployment;
  // Replaces the loopback settings as a whole. The peers keep running so that their empty request
  // and packet lists can be checked, and the deployment's destructor restores what it had saved.
  kelto::DeploymentSettings::Get() = defaults;
  SdkLogLines log;
  Started started(false);
  EXPECT_EQ(started.manager->init("org#app", "GLOBAL"), -1);
  EXPECT_EQ(started.manager->sendConfRequest(), -1);
  // Used here as an end marker: its refusal is logged even without an engine, which gives the
  // counts below a definite point to be taken at.
  started.manager->enableDataReport(true);
  // The log is written in order: the reporting link's refusal comes last.
  ASSERT_TRUE(log.waitFor("initArgus failed,appId is empty"));
  EXPECT_EQ(log.count(kNoAccessPointLine), 1u);
  EXPECT_EQ(log.count("initFacility"), 0u);
  EXPECT_EQ(threadsNamed("ap"), 0);
  EXPECT_TRUE(deployment.ap.requests().empty());
  EXPECT_TRUE(deployment.edge.packets().empty());
}

}  // namespace
}  // namespace quorvix
