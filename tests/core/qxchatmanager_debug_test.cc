/*
 * Runs debug command messages and log uploads through a chat manager and checks what they change:
 * log level, reporting, connection, and the requests that reach local servers. Some tests hand a
 * batch straight to the manager, while those that need a session log in first and push commands
 * through the message-sync peer. Timers run on a clock the test moves, so a test waits until a
 * deadline is armed before it advances. Log lines and listener calls arrive from other threads, so
 * they are waited for or settled before they are counted.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "src/only_push/qxchatmanager.h"
#include "src/qxdatareport.h"
#include "src/qxdnsmanager.h"
#include "testing/msync_test_server.h"
#include "testing/rest_test_server.h"
#include "tests/core/qxchatmanager_test_support.h"

namespace quorvix {
namespace chattest {
namespace {

using quorvix::test::MSyncTestServer;
using quorvix::testing::RestTestServer;

// Runs one command message from the sender through the batch intake.
void runCommand(QXChatManager& chat, const pb::MessageBody& message) {
  Batch batch;
  batch.add(message);
  // The command has run by the time this returns, so tests check its effects straight away.
  // Listener calls come later and need drain() or a wait.
  chat.handleMessageList(batch.list(), false, "");
}

// The debug commands take their options, such as serving_type, from the message's attributes and
// not from the command's params.
pb::MessageBody commandWith(const std::string& action, const std::string& from,
                            const std::vector<pb::KeyValue>& ext = {}) {
  pb::MessageBody b = command(action, from);
  for (const pb::KeyValue& kv : ext) *b.add_ext() = kv;
  return b;
}

// ---- commands that need no connection ----

TEST_F(ChatFixture, DebugCommandsAreRefusedUnlessTheSenderIsAllowed) {
  // Made before the command runs, because the refusal is looked for among the lines it collects.
  LogLines sdk(0);
  runCommand(*chat, command("qx_stop_debug", "admin"));
  drain();
  EXPECT_EQ(1u, listener.deliveries().size());  // still a private command
  // A stop that had run would have put the saved level back, so a level still at debug shows the
  // refusal took effect.
  EXPECT_EQ(QXLog::QXLogLevelDebug, QXLog::getInstance(0).getLogLevel());
  EXPECT_TRUE(sdk.waitForSuffix("QX DEBUG : qx_stop_debug refused, sender not allowed: admin"));

  // A list that has entries but lacks the sender refuses as well.
  options->setDebugCommandSenders({"root"});
  runCommand(*chat, command("qx_stop_reportdata", "admin"));
  EXPECT_TRUE(sdk.waitForSuffix("QX DEBUG : qx_stop_reportdata refused, sender not allowed: admin"));
  // A private command that is no debug command is neither run nor refused.
  runCommand(*chat, command("qx_custom_notification", "admin"));
  // Lets lines already written reach the collector. Without it the zero count below could pass
  // just because the line was late.
  sdk.settle();
  EXPECT_EQ(0u, sdk.count("qx_custom_notification refused"));
  EXPECT_EQ(1u, sdk.count("QX DEBUG : qx_custom_notification"));
}

// A start saves the current log level and moves log and options to debug; a stop puts the saved
// level back on the log alone. Here the level is 1 (warning) when the start runs, so the stop
// returns to warning.
TEST_F(ChatFixture, DebugLevelCommandsSaveAndRestoreTheLevel) {
  // The sender below is "admin", so this spelling also shows that the list is matched without
  // regard to case.
  options->setDebugCommandSenders({"Admin"});
  LogLines sdk(0);
  // Before any start the saved level is the error level. It is the process's: this test saves it
  // back as it found it, so each run of a repeat finds it so too.
  runCommand(*chat, command("qx_stop_debug", "admin"));
  const int found = static_cast<int>(QXLog::getInstance(0).getLogLevel());
  EXPECT_EQ(QXLog::QXLogLevelError, found);
  struct SaveBack {
    QXChatManager& chat;
    int level;
    // The order matters: a start saves whatever level is current, so the found level has to be set
    // first. As a destructor it runs however the test body is left, while the fixture's manager
    // still exists.
    ~SaveBack() {
      QXLog::getInstance(0).setLogLevel(level);
      runCommand(chat, command("qx_start_debug", "admin"));
    }
  } saveBack{*chat, found};

  QXLog::getInstance(0).setLogLevel(1);
  runCommand(*chat, command("qx_start_debug", "admin"));
  EXPECT_EQ(QXLog::QXLogLevelDebug, QXLog::getInstance(0).getLogLevel());
  EXPECT_EQ(QXChatConfigs::LEVEL_DEBUG, options->logLevel());
  EXPECT_TRUE(sdk.waitForSuffix("QXSessionManager::updateLogLevel"));

  // This call moves the SDK log to error as well, so the warning seen after the stop has to come
  // from the saved level.
  options->setLogLevel(QXChatConfigs::LEVEL_ERROR);
  runCommand(*chat, command("qx_stop_debug", "admin"));
  EXPECT_EQ(QXLog::QXLogLevelWarning, QXLog::getInstance(0).getLogLevel());
  EXPECT_EQ(QXChatConfigs::LEVEL_ERROR, options->logLevel());  // the options are not told
}

TEST_F(ChatFixture, PrintUserAndReportSwitch) {
  options->setDebugCommandSenders({"admin"});
  LogLines sdk(0);
  runCommand(*chat, command("qx_print_user", "admin"));
  EXPECT_TRUE(sdk.waitForSuffix("print user: me appkey: org#app"));

  // The report object is shared by the whole process, so its switch is noted here and put back
  // below. The stop runs before the start so that the start has a change to show.
  const bool before = QXDataReport::get_instance()->enableServer();
  runCommand(*chat, command("qx_stop_reportdata", "admin"));
  EXPECT_FALSE(QXDataReport::get_instance()->enableServer());
  runCommand(*chat, command("qx_start_reportdata", "admin"));
  EXPECT_TRUE(QXDataReport::get_instance()->enableServer());
  QXDataReport::get_instance()->setEnableServer(before);

  for (const char* idle : {"qx_upload_dns", "qx_change_appkey", "qx_change_servers"}) {
    runCommand(*chat, command(idle, "admin"));
  }
  drain();
  // One delivery for each batch: the print command, the two report commands and the three idle
  // ones make 6. Running a debug command does not keep it from the listeners.
  EXPECT_EQ(6u, listener.deliveries().size());
}

// Serving type 1 asks for short connections unless the current list already has them, 2 disables
// serving, and 0 or no attribute does nothing. The text "1" counts the same as the number.
TEST_F(ChatFixture, DelayConnectFollowsTheServingTypeAttribute) {
  options->setDebugCommandSenders({"admin"});
  struct Case {
    const char* name;
    std::vector<pb::KeyValue> ext;
    int listServingType;
    std::string expected;  // the one line that must appear, "" for none
  } cases[] = {
      {"no attributes", {}, 0, ""},
      {"serving type 0", {kvVarint("serving_type", 0, pb::KeyValue::INT)}, 0, ""},
      {"short connections", {kvVarint("serving_type", 1, pb::KeyValue::INT)}, 0, "QXSessionManager::delayConnect"},
      {"already short", {kvVarint("serving_type", 1, pb::KeyValue::INT)}, 1, "already short connect, do nothing"},
      {"serving type as text", {kvString("serving_type", "1")}, 0, "QXSessionManager::delayConnect"},
      {"serving disabled", {kvVarint("serving_type", 2, pb::KeyValue::INT)}, 0, "QXSessionManager::disableServing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, since the "already short" case would otherwise leave its 1 to the
    // next.
    config->getDnsManager()->setServingType(c.listServingType);
    LogLines sdk(0);
    runCommand(*chat, commandWith("qx_delay_connect", "admin", c.ext));
    sdk.settle();
    for (const char* line :
         {"QXSessionManager::delayConnect", "already short connect, do nothing", "QXSessionManager::disableServing"}) {
      // All three lines are counted in each case, so the expected one must appear exactly once and
      // the others not at all. With an empty expectation all three counts must be 0.
      EXPECT_EQ(c.expected == line ? 1u : 0u, sdk.count(line)) << line;
    }
  }
  config->getDnsManager()->setServingType(0);
}

// ---- commands against a logged-in session ----

TEST_F(LoggedInFixture, SyncedCommandsReachTheListenersPerRun) {
  login();
  push({text("hi", "x"), command("qx_custom_notification", "x"), command("qx_custom_notification", "x")});
  ASSERT_TRUE(listener.waitFor(2));
  drain();
  auto deliveries = listener.deliveries();
  // The text message is not delivered but still counts as received, which gives 2 deliveries and a
  // count of 3.
  ASSERT_EQ(2u, deliveries.size());
  for (const Delivery& d : deliveries) {
    EXPECT_EQ(kCallbackThreadName, d.thread);
    ASSERT_EQ(1u, d.messages.size());
    EXPECT_EQ("x", d.messages[0]->conversationId());
    EXPECT_EQ("qx_custom_notification", actionOf(d.messages[0]));
  }
  EXPECT_EQ(3u, chat->receivedCount());
}

// The clock is not moved after the login, so the link has not been idle. The command is taken up,
// but no idle line follows and the session stays logged in on its one link.
TEST_F(LoggedInFixture, ShortConnectionsWaitWhileTheLinkHadTraffic) {
  login();
  LogLines sdk(0);
  push({commandWith("qx_delay_connect", "admin", {kvVarint("serving_type", 1, pb::KeyValue::INT)})});
  ASSERT_TRUE(listener.waitFor(1));
  ASSERT_TRUE(sdk.waitForSuffix("QXSessionManager::delayConnect"));
  sdk.settle();
  EXPECT_EQ(0u, sdk.count("::delayConnect:: idle for"));
  EXPECT_EQ(2, session->loginState());
  EXPECT_EQ(1u, msync.linkCount());
}

// idle_seconds arrives as -5 and is logged as 0. The delay of 10,000,000,000,000 seconds does not
// fit an int, so it is sent as LLINT.
TEST_F(LoggedInFixture, CommandSecondsAreClampedBeforeTheSessionSeesThem) {
  login();
  clock->advanceBy(1000);  // the link has been idle for more than 0 s
  LogLines sdk(0);
  push({commandWith("qx_delay_connect", "admin",
                    {kvVarint("serving_type", 1, pb::KeyValue::INT), kvVarint("idle_seconds", -5, pb::KeyValue::INT),
                     kvVarint("delay_seconds", 10000000000000ll, pb::KeyValue::LLINT)})});
  ASSERT_TRUE(listener.waitFor(1));
  EXPECT_TRUE(sdk.waitForSuffix("::delayConnect:: idle for: 0"));
}

TEST_F(LoggedInFixture, ServingDisabledTellsListenersAndLogsOut) {
  login();
  push({commandWith("qx_delay_connect", "admin", {kvVarint("serving_type", 2, pb::KeyValue::INT)})});
  // Logout and notice both follow some time after the push, so each is waited for. Waiting for a
  // non-empty list also makes the front() below valid.
  ASSERT_TRUE(waitUntil([&] { return session->loginState() == 0; }));
  ASSERT_TRUE(waitUntil([&] { return !connection.get().empty(); }));
  EXPECT_EQ(305, connection.get().front());
}

// The same command logs the session out when the sender is on the list. Here it is still delivered
// to the listener as a private message, but not run.
TEST_F(LoggedInFixture, NoCommandRunsForASenderOffTheList) {
  login();
  LogLines sdk(0);
  push({commandWith("qx_delay_connect", "mallory", {kvVarint("serving_type", 2, pb::KeyValue::INT)})});
  ASSERT_TRUE(listener.waitFor(1));
  // Together with the delivery, this line shows the command has been handled, so the checks that
  // nothing changed are not made too early.
  EXPECT_TRUE(sdk.waitForSuffix("QX DEBUG : qx_delay_connect refused, sender not allowed: mallory"));
  drain();
  EXPECT_EQ(0u, clock->pending());  // nothing was armed either
  EXPECT_EQ(2, session->loginState());
  EXPECT_TRUE(connection.get().empty());
}

// Public deployment: the server list comes from the REST peer and names the
// message-sync peer as the only message-sync host.
class RetrieveDnsFixture : public LoggedInFixture {
 protected:
  // The base set-up comes first because it makes the options and configuration changed here. Each
  // test must queue a list before login(), which does the first fetch.
  void SetUp() override {
    LoggedInFixture::SetUp();
    options->privateConfigs()->enableDnsConfig = true;
    QXDNSManager::Settings settings = config->getDnsManager()->settings();
    // All three addresses lead to the same REST peer, so whichever one a fetch uses, listFetches()
    // sees it.
    settings.dnsUrl = rest.baseUrl() + "/quorvix/server.json";
    settings.dnsUrlHttps = settings.dnsUrl;
    settings.dnsIp = settings.dnsUrl;
    config->getDnsManager()->setSettings(settings);
  }

  std::string serverList(bool withImAddress = true) const {
    // Without an address the message-sync host cannot be used.
    std::string im = "\"msync-im\":{\"hosts\":[{\"ip\":\"" + std::string(withImAddress ? "127.0.0.1" : "") +
                     "\",\"port\":\"" + std::to_string(msync.port()) + "\",\"protocol\":\"tcp\",\"priority\":\"2\"}]},";
    // The text ends with the closing brace of the whole object. Tests add a serving_config by
    // inserting it just before that last character, so nothing may be appended after the brace.
    return "{" + im + "\"rest\":{\"hosts\":[{\"ip\":\"127.0.0.1\",\"port\":\"" +
           std::to_string(rest.port()) + "\",\"protocol\":\"http\",\"priority\":\"1\"}]}}";
  }

  size_t listFetches() {
    size_t n = 0;
    // Matches the start of the path, so a request with a query string after the file name is
    // counted too.
    for (const auto& r : rest.received()) n += r.rawPath.find("/quorvix/server.json") == 0 ? 1 : 0;
    return n;
  }

  // Waits for the link with this count to be accepted.
  bool waitForLink(size_t count, std::chrono::milliseconds timeout = 5000ms) {
    // Passes once the count is reached or exceeded. A test that must rule out an extra link
    // compares linkCount() itself afterwards.
    return waitUntil([&] { return msync.linkCount() >= count; }, timeout);
  }
};

TEST_F(RetrieveDnsFixture, RefetchesTheListThenReconnectsThreeSecondsLater) {
  rest.enqueue("/quorvix/server.json", 200, serverList());
  login();
  ASSERT_EQ(1u, listFetches());
  // The login has used up the first list; this one answers the fetch that the command makes.
  rest.enqueue("/quorvix/server.json", 200, serverList());
  LogLines sdk(0);
  push({command("qx_retrieve_dns", "admin")});
  // The clock stands still until the test moves it, so this is also the time at which the command
  // is handled.
  const int64_t delivered = clock->nowMs();
  ASSERT_TRUE(listener.waitFor(1));
  EXPECT_EQ(2u, listFetches());
  std::string dnsTime;
  config->waitForBackgroundSaves();  // "dns_time" is recorded once the stored list is written
  EXPECT_TRUE(config->getConfig<std::string>(KEY_DNS_TIME, dnsTime));
  EXPECT_NE("-1", dnsTime);  // cleared, then set again by the fetch

  // The reconnect is due exactly 3,000 ms after the command, not a millisecond before.
  ASSERT_TRUE(clock->waitForDeadline(delivered + 3000));
  clock->advanceTo(delivered + 2999);
  sdk.settle();  // the log hands lines to callbacks from its own thread
  EXPECT_EQ(0u, sdk.count("delay to reconnect"));
  EXPECT_EQ(1u, msync.linkCount());
  clock->advanceTo(delivered + 3000);
  ASSERT_TRUE(waitForLink(2));
  // The timer's line and the test's own settle marker come from different threads, so wait for the line itself.
  EXPECT_TRUE(sdk.waitForSuffix("delay to reconnect"));
  EXPECT_EQ(1u, sdk.count("delay to reconnect"));
  EXPECT_TRUE(waitUntil([&] { return session->connectState() == 2; }));
}

TEST_F(RetrieveDnsFixture, ASecondCommandReplacesThePendingReconnect) {
  rest.enqueue("/quorvix/server.json", 200, serverList());
  login();
  // Two more lists, one for each of the commands below.
  rest.enqueue("/quorvix/server.json", 200, serverList());
  rest.enqueue("/quorvix/server.json", 200, serverList());
  const int64_t first = clock->nowMs();
  push({command("qx_retrieve_dns", "admin")});
  ASSERT_TRUE(listener.waitFor(1));
  ASSERT_TRUE(clock->waitForDeadline(first + 3000));
  clock->advanceTo(first + 1000);
  LogLines sdk(0);
  push({command("qx_retrieve_dns", "admin")});
  ASSERT_TRUE(listener.waitFor(2));
  // The second command moved the reconnect to 3,000 ms after itself.
  ASSERT_TRUE(clock->waitForDeadline(first + 4000));
  // The first reconnect was due at first + 3000 and the second command came at first + 1000, so
  // the new one is due at first + 4000. Stopping at +3999 passes the old deadline and shows that
  // its timer is gone.
  clock->advanceTo(first + 3999);
  sdk.settle();  // the log hands lines to callbacks from its own thread
  EXPECT_EQ(0u, sdk.count("delay to reconnect"));
  EXPECT_EQ(1u, msync.linkCount());
  clock->advanceTo(first + 4000);
  ASSERT_TRUE(waitForLink(2));
  EXPECT_TRUE(sdk.waitForSuffix("delay to reconnect"));
  // A further minute must bring no third link, which would mean that a second timer was still
  // armed.
  clock->advanceBy(60000);
  sdk.settle();
  EXPECT_EQ(2u, msync.linkCount());
  EXPECT_EQ(1u, sdk.count("delay to reconnect"));
}

// A fetched list can carry the same serving settings as a qx_delay_connect command and leads to
// the same idle check. The type it names is then held by the DNS manager.
TEST_F(RetrieveDnsFixture, AListForShortConnectionsDelaysTheConnection) {
  rest.enqueue("/quorvix/server.json", 200, serverList());
  login();
  LogLines sdk(0);
  std::string list = serverList();
  // size() - 1 is the position of the outer closing brace, so the new member lands inside the
  // object after "rest".
  list.insert(list.size() - 1, ",\"serving_config\":{\"serving_type\":\"1\",\"idle_seconds\":\"0\",\"delay_seconds\":\"60\"}");
  rest.enqueue("/quorvix/server.json", 200, list);
  clock->advanceBy(1000);  // idle for more than 0 s
  push({command("qx_retrieve_dns", "admin")});
  ASSERT_TRUE(listener.waitFor(1));
  EXPECT_TRUE(sdk.waitForSuffix("::delayConnect:: idle for: 0"));
  sdk.settle();
  EXPECT_EQ(0u, sdk.count("delay to reconnect"));
  EXPECT_EQ(1, config->getDnsManager()->servingType());
}

// Serving type 2 works from the list as it does from the command's attribute: the login ends and
// the listeners get 305.
TEST_F(RetrieveDnsFixture, AListWithServingDisabledLogsOut) {
  rest.enqueue("/quorvix/server.json", 200, serverList());
  login();
  std::string list = serverList();
  list.insert(list.size() - 1, ",\"serving_config\":{\"serving_type\":\"2\"}");
  rest.enqueue("/quorvix/server.json", 200, list);
  push({command("qx_retrieve_dns", "admin")});
  ASSERT_TRUE(waitUntil([&] { return session->loginState() == 0; }));
  ASSERT_TRUE(waitUntil([&] { return !connection.get().empty(); }));
  EXPECT_EQ(305, connection.get().front());
}

// The second list is readable, but its message-sync host has an empty address. The fetch succeeds,
// yet the reconnect is skipped and the present link stays.
TEST_F(RetrieveDnsFixture, NoReconnectWithoutAMessageSyncHost) {
  rest.enqueue("/quorvix/server.json", 200, serverList());
  login();
  LogLines sdk(0);
  rest.enqueue("/quorvix/server.json", 200, serverList(false));
  push({command("qx_retrieve_dns", "admin")});
  ASSERT_TRUE(listener.waitFor(1));
  EXPECT_TRUE(sdk.waitForSuffix("QX DEBUG : qx_retrieve_dns no server, reconnect skipped"));
  EXPECT_EQ(0u, clock->pending());  // no reconnect was armed
  // 3,500 ms goes past the 3,000 ms at which an armed reconnect would fire.
  clock->advanceBy(3500);
  EXPECT_EQ(1u, msync.linkCount());
  EXPECT_EQ(2, session->loginState());
}

TEST_F(RetrieveDnsFixture, AFailedFetchLeavesTheConnectionAlone) {
  rest.enqueue("/quorvix/server.json", 200, serverList());
  login();
  LogLines sdk(0);
  // Two unreadable answers are queued, so a second try of the fetch would get one as well.
  rest.enqueue("/quorvix/server.json", 200, "not a list");
  rest.enqueue("/quorvix/server.json", 200, "not a list");
  push({command("qx_retrieve_dns", "admin")});
  // The command reaches the listener although its fetch fails.
  ASSERT_TRUE(listener.waitFor(1, 20000ms));
  EXPECT_TRUE(sdk.waitForSuffix("QX DEBUG : qx_retrieve_dns failed"));
  EXPECT_EQ(1u, msync.linkCount());
  EXPECT_EQ(2, session->loginState());
}

// ---- log upload ----

const char kUpload[] = "/quorvix/logger/chatfiles";
// Path of the small JSON record that follows an accepted bundle and names it by its id.
const char kRecord[] = "/quorvix/logger/devicelogs";

// The REST host of priority 1 is the primary peer, that of priority 2 the backup peer;
// the SDK log writes into a temporary directory.
class UploadFixture : public ChatFixture {
 protected:
  // The peers start first because the server list below needs their ports. The log gets its
  // directory and one line last, so that each test has something to bundle.
  void SetUp() override {
    ASSERT_TRUE(primary.start());
    ASSERT_TRUE(backup.start());
    ChatFixture::SetUp();
    options->setOsVersion("17.1");
    // No test of this fixture logs in, so the token that the upload sends is put in place by hand.
    config->editLoginInfo([](QXConfigManager::LoginInfo& info) {
        info.mToken = "tok";
        info.mTokenTime = QXTimeUtil::intTimestamp();
    });
    auto dns = config->getDnsManager();
    const std::string list =
        "{\"msync-im\":{\"hosts\":[{\"ip\":\"127.0.0.1\",\"port\":\"1\"}]},\"rest\":{\"hosts\":[" + rest(primary, 1) +
        "," + rest(backup, 2) + "]}}";
    ASSERT_EQ(0, dns->parseDnsServer(list, false)->mErrorCode);
    // Moves the expiry ahead of the present time, so that the uploads keep using the list just
    // parsed.
    dns->dnsConfig.validBefore = QXTimeUtil::intTimestamp() + 3600000;

    // Read before the path changes, because the log outlives the fixture and TearDown() has to
    // give the path back.
    previousLogPath = QXLog::getInstance(0).logPath();
    logDir = dir.path() + "/log";
    ASSERT_TRUE(QXPathUtil::makeDirTree(logDir));
    useLogPath(logDir);
    LogLines sdk(0);
    QXLog::getInstance(0).getErrorLogStream() << "a line to upload";
    // The log writes from its own thread, so the line is waited for before a test makes a bundle
    // of the directory.
    sdk.settle();
    // Lets the recorder receive the operations that uploadEvents() reads.
    QXDataReport::get_instance()->setConfigManage(config, reports);
  }

  void configure() override {
    options->setDebugCommandSenders({"admin"});
    options->privateConfigs()->enableDnsConfig = true;
  }

  // The report object and the log are shared by the whole process. Both let go of this fixture's
  // recorder and directory before the base part is taken down.
  void TearDown() override {
    QXDataReport::get_instance()->setConfigManage(config, nullptr);
    useLogPath(previousLogPath);
    ChatFixture::TearDown();
  }

  static std::string rest(const RestTestServer& peer, int priority) {
    return "{\"ip\":\"127.0.0.1\",\"port\":\"" + std::to_string(peer.port()) +
           "\",\"protocol\":\"http\",\"priority\":\"" + std::to_string(priority) + "\"}";
  }

  static void useLogPath(const std::string& path) {
    QXLog::getInstance(0).setLogPath(path);
    // The new path does not take effect at once. Without the wait, a test could go on while the
    // log still uses the old directory.
    test::eventually([&] { return QXLog::getInstance(0).logPath() == path; });
  }

  // Lists the compressed bundles still in the log directory; an empty result after an upload means
  // that its bundle was removed. A directory that cannot be opened gives an empty list too.
  std::vector<std::string> bundles() {
    std::vector<std::string> out;
    if (DIR* d = opendir(logDir.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // The size check keeps the subtraction from wrapping on short names, "." among them.
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) out.push_back(name);
      }
      closedir(d);
    }
    return out;
  }

  // The sub-request events of the one upload operation reported.
  std::vector<QXRequestReport::SubRequestServerApi> uploadEvents() {
    // Stops at the first operation with an upload request and leaves out its closing operationEnd
    // entry, so the result holds just the uploads and the record. With no such operation it is
    // empty.
    for (const auto& op : reports->operations()) {
      for (const auto& r : op.requests) {
        if (r.name == "Rest_UploadLog") {
          std::vector<QXRequestReport::SubRequestServerApi> out;
          for (const auto& e : op.requests) {
            if (e.name != "operationEnd") out.push_back(e);
          }
          return out;
        }
      }
    }
    return {};
  }

  // Compares the whole path, so uploads and records are kept apart. The matches are copies and
  // stay valid after the list they came from is gone.
  static std::vector<RestTestServer::Received> onPath(const std::vector<RestTestServer::Received>& all,
                                                     const std::string& path) {
    std::vector<RestTestServer::Received> out;
    for (const auto& g : all) {
      if (g.rawPath == path) out.push_back(g);
    }
    return out;
  }

  RestTestServer primary;
  RestTestServer backup;
  std::string logDir;
  std::string previousLogPath;
  std::shared_ptr<testsupport::RecordingReportService> reports = std::make_shared<testsupport::RecordingReportService>();
};

TEST_F(UploadFixture, AFailedUploadIsRetriedOnTheBackupThenRecorded) {
  // The primary fails the upload and the backup accepts it, yet the record is answered by the
  // primary: each request starts again with the first host.
  primary.enqueue(kUpload, 500, "{}");
  backup.enqueue(kUpload, 200, "{\"entities\":[{\"uuid\":\"u1\"}]}");
  primary.enqueue(kRecord, 200, "{}");
  chat->uploadLog();

  auto first = onPath(primary.received(), kUpload);
  auto second = onPath(backup.received(), kUpload);
  ASSERT_EQ(1u, first.size());
  ASSERT_EQ(1u, second.size());
  for (const auto& upload : {first[0], second[0]}) {
    EXPECT_EQ("POST", upload.method);
    EXPECT_EQ("Bearer tok", upload.header("Authorization"));
    // One multipart form part holding the gzip bundle.
    ASSERT_EQ(1u, upload.parts.size());
    EXPECT_EQ("file", upload.parts[0].name);
    // A gzip stream begins with the bytes 1f 8b.
    EXPECT_EQ("\x1f\x8b", upload.parts[0].content.substr(0, 2));
  }
  EXPECT_TRUE(onPath(backup.received(), kRecord).empty());

  auto records = onPath(primary.received(), kRecord);
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("POST", records[0].method);
  // Unlike the upload, the record carries no token.
  EXPECT_FALSE(records[0].hasHeader("Authorization"));
  rapidjson::Document record;
  record.Parse(records[0].body.c_str());
  ASSERT_TRUE(record.IsObject()) << records[0].body;
  // Each of the seven members is checked below, so a new one fails here until it gets a check of
  // its own.
  EXPECT_EQ(7u, record.MemberCount());
  // rapidjson asserts when a missing member or one of another type is read, so presence and type
  // are tested first.
  ASSERT_TRUE(record.HasMember("model") && record["model"].IsInt());
  EXPECT_EQ(2, record["model"].GetInt());
  // The id comes from the backup's answer and ties the record to the uploaded file.
  EXPECT_STREQ("u1", record["logfile_uuid"].GetString());
  EXPECT_STREQ("3.2.0", record["sdk_version"].GetString());
  EXPECT_STREQ("17.1", record["os_version"].GetString());
  EXPECT_STREQ("me", record["login_username"].GetString());
  EXPECT_STREQ("org#app", record["appkey"].GetString());
  ASSERT_TRUE(record.HasMember("uploadDate") && record["uploadDate"].IsString());
  // Every field but the year must have two digits, so a month written as 3 fails and 03 passes.
  EXPECT_TRUE(std::regex_match(std::string(record["uploadDate"].GetString()),
                               std::regex("^\\d+/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}$")))
      << record["uploadDate"].GetString();

  auto events = uploadEvents();
  // The attempt number belongs to one kind of request: the uploads are attempts 1 and 2, and the
  // record starts at 1 again.
  ASSERT_EQ(3u, events.size());
  EXPECT_EQ("Rest_UploadLog", events[0].name);
  EXPECT_EQ(1, events[0].attempt);
  EXPECT_EQ(500, events[0].code);
  EXPECT_EQ("Rest_UploadLog", events[1].name);
  EXPECT_EQ(2, events[1].attempt);
  EXPECT_EQ(200, events[1].code);
  EXPECT_EQ("Rest_UploadLogUUID", events[2].name);
  EXPECT_EQ(1, events[2].attempt);
  EXPECT_EQ(200, events[2].code);
  EXPECT_TRUE(bundles().empty());
}

// A 401, or a success whose body yields no id, ends after one upload. A 404 moves on to the other
// host, which makes two. No case sends a record, and each removes its bundle.
TEST_F(UploadFixture, AnswersWithoutAUsableIdSendNoRecord) {
  struct Case {
    int status;
    std::string body;
    size_t uploads;  // on the primary and backup together
  } cases[] = {
      {401, "{}", 1},
      {200, "{\"entities\":[{\"uuid\":\"\"}]}", 1},
      {200, "[{\"uuid\":\"u1\"}]", 1},
      {200, "{\"entities\":[\"u1\"]}", 1},
      {200, "{\"entities\":[]}", 1},
      {201, "not json", 1},
      {404, "{}", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // The peers keep the requests of earlier cases, so a case is judged by the difference and not
    // by the total.
    const size_t before = onPath(primary.received(), kUpload).size() + onPath(backup.received(), kUpload).size();
    primary.enqueue(kUpload, c.status, c.body);
    backup.enqueue(kUpload, c.status, c.body);
    chat->uploadLog();
    const size_t after = onPath(primary.received(), kUpload).size() + onPath(backup.received(), kUpload).size();
    EXPECT_EQ(c.uploads, after - before);
    EXPECT_TRUE(onPath(primary.received(), kRecord).empty());
    EXPECT_TRUE(bundles().empty());
  }
}

// There is no wait between the call and the checks: the upload and its record are both finished
// before handleMessageList() returns, which keeps the calling thread busy until then.
TEST_F(UploadFixture, TheCommandUploadsBeforeTheBatchIsDone) {
  primary.enqueue(kUpload, 200, "{\"entities\":[{\"uuid\":\"u2\"}]}");
  primary.enqueue(kRecord, 200, "{}");
  runCommand(*chat, command("qx_upload_log", "admin"));
  EXPECT_EQ(1u, onPath(primary.received(), kUpload).size());
  EXPECT_EQ(1u, onPath(primary.received(), kRecord).size());
}

TEST_F(UploadFixture, UploadsInTheSameMillisecondUseTheirOwnBundles) {
  constexpr int kUploads = 16;
  // The empty id means no record follows, so the primary needs just one answer for each upload.
  for (int i = 0; i < kUploads; ++i) primary.enqueue(kUpload, 200, "{\"entities\":[{\"uuid\":\"\"}]}");
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kUploads; ++i) {
    threads.emplace_back([this, &ready] {
      // Start together, so that several bundles are made in one millisecond.
      ready.fetch_add(1);
      while (ready.load() < kUploads) std::this_thread::yield();
      chat->uploadLog();
    });
  }
  for (auto& t : threads) t.join();
  auto uploads = onPath(primary.received(), kUpload);
  // If two threads shared a bundle, one could remove it before the other had sent it. Sixteen
  // uploads, each with gzip content and none sent to the backup, show that each thread had its
  // own.
  ASSERT_EQ(static_cast<size_t>(kUploads), uploads.size());
  EXPECT_TRUE(onPath(backup.received(), kUpload).empty());
  for (const auto& u : uploads) {
    ASSERT_EQ(1u, u.parts.size());
    EXPECT_EQ("\x1f\x8b", u.parts[0].content.substr(0, 2));
  }
  EXPECT_TRUE(bundles().empty());
}

TEST_F(UploadFixture, NothingIsSentWithoutABundle) {
  // This directory is not created, so there is nothing to bundle, and the upload ends before any
  // request or report event.
  useLogPath(dir.path() + "/missing");
  chat->uploadLog();
  EXPECT_TRUE(primary.received().empty());
  EXPECT_TRUE(backup.received().empty());
  EXPECT_TRUE(uploadEvents().empty());
}

}  // namespace
}  // namespace chattest
}  // namespace quorvix
