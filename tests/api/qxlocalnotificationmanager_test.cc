#include "api/qxlocalnotificationmanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include "api/qxchatmessage.h"
#include "api/qxpushchatmanager.h"
#include "api/qxpushclient.h"
#include "api/qxpushmanager.h"
#include "platform/application.h"
#include "platform/container.h"
#include "platform/system_sound.h"
#include "protocol/generated/messagebody.pb.h"
#include "src/only_push/qxjsonstring.h"
#include "src/only_push/qxmessage.h"
#include "src/qxchatclient.h"
#include "src/qxconfigmanager.h"
#include "src/qxpushmanager.h"
#include "src/qxsessionmanager.h"
#include "src/utils/qxkeychainutil.h"
#include "testing/qxsessionmanager_peer.h"
#include "tests/api/qxclient_test_support.h"

namespace qxsdk {
namespace {

using plat::Value;
using quorvix::test::ProvisionReply;
using testsupport::CallElsewhere;
using testsupport::codeAndText;
using testsupport::commandPage;
using testsupport::waitFor;
namespace pb = quorvix::pb;

const char kReportPath[] = "/org/app/push/report";
const plat::Delta kStart{10000};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// UUIDs (identifiers, login tags) differ on every run; they read as "<uuid>", and alice's user tag as
// "<alice>".
std::string masked(const std::string& text) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  static const std::regex alice(quorvix::QXPushManager::userTag("org#app", "alice"));
  return std::regex_replace(std::regex_replace(text, uuid, "<uuid>"), alice, "<alice>");
}

// id|title|subtitle|body|badge|sound|user info
std::string describe(const plat::NotificationRequest& r) {
  const plat::NotificationContent& c = r.content;
  return masked(r.identifier) + "|" + c.title + "|" + c.subtitle + "|" + c.body + "|" +
         (c.badge ? std::to_string(*c.badge) : "-") + "|" + (c.defaultSound ? "sound" : "-") + "|" +
         masked(c.userInfo.toJSON());
}

// Alice logged in over the peers, the center and the manager on the fixture's clock, a recording
// delegate and presenter, and the clock 10 s past its start.
class LocalNotificationTest : public testsupport::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    start();
    loginAlice();
    center().reset();
    center().setClock(&clock);
    plat::Application::shared().reset();
    plat::SystemSound::reset();
    manager = QXLocalNotificationManager::sharedManager();
    manager->setClock(&clock);
    delegate = std::make_shared<QXLocalNotificationDelegate>();
    delegate->qxDidRecivePushSilentMessage = [this](const Value& ext) { note(silent, ext.toJSON()); };
    delegate->qxGetNotificationMessage = [this](const plat::UserNotification& n, bool state) {
      note(states, n.request.identifier + (state ? " tap" : " shown"));
    };
    manager->launchWithDelegate(delegate);
    center().setPresenter([this](const plat::UserNotification& n, plat::PresentationOptions options) {
      note(presented, n.request.identifier + " " + std::to_string(options));
    });
    plat::Application::shared().setOpenURLHandler([this](const std::string& url) { note(opened, url); });
    for (int i = 0; i < 8; ++i) rest.enqueue(kReportPath, 200, "{}");
    clock.advance(kStart);
    rest.clearReceived();
  }

  void TearDown() override {
    center().reset();
    manager->setClock(nullptr);
    plat::Application::shared().reset();
    plat::SystemSound::reset();
    ClientFixture::TearDown();
  }

  static plat::UserNotificationCenter& center() { return plat::UserNotificationCenter::current(); }

  void note(std::vector<std::string>& list, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    list.push_back(text);
  }

  std::vector<std::string> taken(const std::vector<std::string>& list) {
    std::lock_guard<std::mutex> lock(mutex);
    return list;
  }

  // Hands one command message, its attributes as JSON text, to the manager and lets the badge
  // step and the reports finish.
  void deliver(const std::string& record, const std::optional<std::string>& report = std::nullopt) {
    auto message = std::make_shared<QXChatMessage>(
        "", "admin", "alice", std::make_shared<QXCmdMessageBody>("qx_custom_notification"), std::nullopt);
    message->getCoreMessage()->setAttribute("qx_notification", quorvix::QXJsonString(record));
    if (report) message->getCoreMessage()->setAttribute("report", quorvix::QXJsonString(*report));
    manager->analyzeCmdMessage({message});
    settle();
  }

  void settle() {
    plat::mainQueue().sync([] {});
    client->pushManager()->workQueue().sync([] {});
  }

  // Lets whatever is still queued on the core's callback thread run its course, then lets every
  // trigger fall due; false when the callback thread did not drain within its bound.
  bool runOutAfterLogout() {
    // Shared: the task may still run after a wait that gave up.
    auto drained = std::make_shared<std::promise<void>>();
    client->chatClient()->getSessionManager()->getCallbackThread()->executeTask([drained] { drained->set_value(); });
    if (drained->get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
    settle();
    clock.advance(plat::Delta(1000));
    settle();
    return true;
  }

  // Reconnects asked of the session so far, as its log tells.
  size_t reconnects() {
    size_t n = 0;
    for (const std::string& line : log.lines()) n += line.find("QXSessionManager::reconnect()") != std::string::npos;
    return n;
  }

  quorvix::QXSessionManager& session() { return *client->chatClient()->getSessionManager(); }

  std::vector<plat::NotificationRequest> pending() {
    std::vector<plat::NotificationRequest> out;
    center().getPendingNotificationRequests([&](std::vector<plat::NotificationRequest> r) { out = std::move(r); });
    return out;
  }

  std::vector<std::string> deliveredIds() {
    std::vector<std::string> out;
    center().getDeliveredNotifications([&](std::vector<plat::UserNotification> all) {
      for (const auto& n : all) out.push_back(n.request.identifier);
    });
    return out;
  }

  // The logged-in user's notification is shown (into `one`) and her login saved; then the process starts anew: a new
  // client and a manager of no login yet, the center keeping what it shows.
  void showOneThenRestart(plat::UserNotification* one) {
    deliver(R"({"title":"T","content":"C","id":1})", R"({"n":1})");
    clock.advance(plat::Delta(10));
    std::vector<plat::UserNotification> shown;
    center().getDeliveredNotifications([&](std::vector<plat::UserNotification> all) { shown = std::move(all); });
    ASSERT_EQ(1u, shown.size());
    *one = shown[0];
    client->chatClient()->getConfigManager()->waitForBackgroundSaves();
    resetClient();
    manager->endLogin();
  }
  void clearDelivered() {
    const std::vector<std::string> ids = deliveredIds();
    center().removeDeliveredNotifications(ids);
  }

  std::vector<std::string> reports() {
    std::vector<std::string> out;
    for (const auto& r : rest.received()) {
      if (r.rawPath == kReportPath) out.push_back(r.body);
    }
    return out;
  }

  std::shared_ptr<QXLocalNotificationManager> manager;
  std::shared_ptr<QXLocalNotificationDelegate> delegate;
  std::mutex mutex;
  std::vector<std::string> silent;
  std::vector<std::string> states;
  std::vector<std::string> presented;
  std::vector<std::string> opened;
};

TEST_F(LocalNotificationTest, RecordRulesDecideWhatTheCenterHoldsAndWhatIsReported) {
  const std::string local = "\"qxlogin\":\"<uuid>\",\"qxtype\":\"qx_custom_localpush\",\"qxuser\":\"<alice>\"";
  const std::string arrived = "{\"action\":\"arrive\"}";
  struct Case {
    const char* name;
    int64_t badge;  // the application's before the record
    std::string record;
    std::optional<std::string> report;
    std::string shown;     // describe() of the one pending request, "" for none
    std::string reported;  // the arrival report's body, "" for none
    std::string silent;    // the ext handed to the delegate, "" for none
  } cases[] = {
      {"full record", 0,
       R"({"title":"T","sub_title":"S","content":"C","style":1,"big_txt":"B","id":7,"sound":true,)"
       R"("operation":{"open_url":"app://x"},"ext":{"k":1}})",
       R"({"task_id":"t1"})",
       "7|T|S|C\nB|-|sound|{\"ext\":{\"k\":1},\"operation\":{\"open_url\":\"app://x\"}," + local +
           ",\"report\":{\"task_id\":\"t1\"}}",
       R"({"report":{"task_id":"t1"},"action":"arrive"})", ""},
      {"style 2 ignores the big text", 0, R"({"title":"T","content":"C","style":2,"big_txt":"B","id":1})",
       std::nullopt, "1|T||C|-|-|{" + local + "}", arrived, ""},
      {"silent with ext", 0, R"({"need_notification":0,"ext":{"a":[1]},"title":"T","content":"C"})",
       R"({"r":1})", "", R"({"report":{"r":1},"action":"arrive"})", R"({"a":[1]})"},
      {"silent without ext", 0, R"({"need_notification":0,"title":"T","content":"C"})", std::nullopt, "", arrived,
       ""},
      {"need_notification 1 shows", 0, R"({"need_notification":1,"title":"T","content":"C","id":2})", std::nullopt,
       "2|T||C|-|-|{" + local + "}", arrived, ""},
      {"empty content", 0, R"({"title":"T","content":""})", std::nullopt, "", arrived, ""},
      {"title as a number", 0, R"({"title":5,"content":"C"})", std::nullopt, "", arrived, ""},
      {"badge adds", 3, R"({"title":"T","content":"C","id":3,"badge":{"add_num":2}})", std::nullopt,
       "3|T||C|5|-|{" + local + "}", arrived, ""},
      {"badge set wins", 3, R"({"title":"T","content":"C","id":3,"badge":{"add_num":2,"set_num":"1"}})",
       std::nullopt, "3|T||C|1|-|{" + local + "}", arrived, ""},
      {"badge not an object", 3, R"({"title":"T","content":"C","id":3,"badge":5})", std::nullopt,
       "3|T||C|-|-|{" + local + "}", arrived, ""},
      {"add_num not a number", 3, R"({"title":"T","content":"C","id":3,"badge":{"add_num":"abc"}})", std::nullopt,
       "3|T||C|3|-|{" + local + "}", arrived, ""},
      {"id as text", 0, R"({"title":"T","content":"C","id":"abc"})", std::nullopt, "abc|T||C|-|-|{" + local + "}",
       arrived, ""},
      {"id empty text", 0, R"({"title":"T","content":"C","id":""})", std::nullopt,
       "<uuid>|T||C|-|-|{" + local + "}", arrived, ""},
      {"no id", 0, R"({"title":"T","content":"C"})", std::nullopt, "<uuid>|T||C|-|-|{" + local + "}", arrived, ""},
      {"expired 1 ms ago", 0, R"({"title":"T","content":"C","expires_time":9999})", std::nullopt, "", "", ""},
      {"expiring now", 0, R"({"title":"T","content":"C","id":4,"expires_time":10000})", std::nullopt,
       "4|T||C|-|-|{" + local + "}", arrived, ""},
      {"report not an object", 0, R"({"title":"T","content":"C","id":5})", "[1]", "5|T||C|-|-|{" + local + "}",
       arrived, ""},
      {"record not JSON", 0, R"({"title":"T")", std::nullopt, "", "", ""},
      {"empty record", 0, "{}", std::nullopt, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    center().reset();
    center().setClock(&clock);
    manager->registerLocalNotification();
    plat::Application::shared().setApplicationIconBadgeNumber(c.badge);
    rest.clearReceived();
    {
      std::lock_guard<std::mutex> lock(mutex);
      silent.clear();
    }
    rest.enqueue(kReportPath, 200, "{}");
    deliver(c.record, c.report);
    std::vector<plat::NotificationRequest> held = pending();
    ASSERT_LE(held.size(), 1u);
    EXPECT_EQ(c.shown, held.empty() ? "" : describe(held[0]));
    if (!held.empty()) {
      EXPECT_EQ(plat::Delta(10), held[0].trigger.interval);
    }
    std::vector<std::string> got = reports();
    EXPECT_EQ(c.reported.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.reported}, got);
    EXPECT_EQ(c.silent.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.silent}, taken(silent));
  }
}

TEST_F(LocalNotificationTest, SameNumericIdReplacesTheRequestAndMissingIdsNeverDo) {
  deliver(R"({"title":"first","content":"C","id":4})");
  deliver(R"({"title":"second","content":"C","id":4})");
  deliver(R"({"title":"T","content":"C"})");
  deliver(R"({"title":"T","content":"C"})");
  std::vector<plat::NotificationRequest> held = pending();
  ASSERT_EQ(3u, held.size());
  EXPECT_EQ("4", held[0].identifier);
  EXPECT_EQ("second", held[0].content.title);
  EXPECT_EQ("<uuid>", masked(held[1].identifier));
  EXPECT_EQ("<uuid>", masked(held[2].identifier));
  EXPECT_NE(held[1].identifier, held[2].identifier);
}

TEST_F(LocalNotificationTest, CancelTimeWithdrawsPendingAndDeliveredNotificationsAndAPastOneNothing) {
  deliver(R"({"title":"T","content":"C","id":1,"cancel_time":15000})");
  clock.advance(plat::Delta(10));
  EXPECT_EQ(std::vector<std::string>{"1"}, deliveredIds());
  deliver(R"({"title":"T","content":"C","id":2,"cancel_time":10015})");
  deliver(R"({"title":"T","content":"C","id":3,"cancel_time":10009})");
  clock.advance(plat::Delta(5));
  ASSERT_TRUE(waitFor([&] { return pending().size() == 1; }));
  EXPECT_EQ("3", pending().at(0).identifier);
  clock.advance(plat::Delta(5));
  EXPECT_EQ((std::vector<std::string>{"1", "3"}), deliveredIds());
  clock.advance(plat::Delta(4980));
  ASSERT_TRUE(waitFor([&] { return deliveredIds() == std::vector<std::string>{"3"}; }));
  clock.advance(std::chrono::hours(1));
  settle();
  EXPECT_EQ(std::vector<std::string>{"3"}, deliveredIds());
  EXPECT_EQ((std::vector<std::string>{"1 7", "3 7"}), taken(presented));
}

TEST_F(LocalNotificationTest, VibrationPlaysOnlyWhenNotificationsAreNotDenied) {
  struct Case {
    plat::AuthorizationStatus status;
    bool vibrate;
    size_t plays;
  } cases[] = {{plat::AuthorizationStatus::kAuthorized, true, 1},
               {plat::AuthorizationStatus::kNotDetermined, true, 1},
               {plat::AuthorizationStatus::kDenied, true, 0},
               {plat::AuthorizationStatus::kAuthorized, false, 0}};
  for (const Case& c : cases) {
    plat::SystemSound::reset();
    center().setAuthorizationStatus(c.status);
    deliver(std::string(R"({"title":"T","content":"C","vibrate":)") + (c.vibrate ? "true" : "false") + "}");
    EXPECT_EQ(std::vector<uint32_t>(c.plays, 4095u), plat::SystemSound::played()) << static_cast<int>(c.status);
  }
}

TEST_F(LocalNotificationTest, ADelegateWithTheCenterOperationsOwnsTheirCompletions) {
  std::function<void(plat::PresentationOptions)> held;
  int settings = 0;
  delegate->qxuserNotificationCenterWillPresentNotification =
      [&](plat::UserNotificationCenter&, const plat::UserNotification&,
          std::function<void(plat::PresentationOptions)> completion) { held = std::move(completion); };
  delegate->qxuserNotificationCenterOpenSettingsForNotification =
      [&](plat::UserNotificationCenter&, const plat::UserNotification* n) { settings += n ? 10 : 1; };
  deliver(R"({"title":"T","content":"C","id":8})");
  clock.advance(plat::Delta(10));
  EXPECT_EQ(std::vector<std::string>{}, taken(presented));
  ASSERT_TRUE(held);
  held(plat::kPresentationSound);
  EXPECT_EQ(std::vector<std::string>{"8 2"}, taken(presented));
  center().simulateOpenSettings(nullptr);
  EXPECT_EQ(1, settings);
  EXPECT_EQ(std::vector<std::string>{"8 shown"}, taken(states));
}

TEST_F(LocalNotificationTest, IconIsDownloadedIntoTheCachesAndAFailedOneLeavesNoPicture) {
  const std::string caches = plat::Container::cachesDirectory();
  auto icon = [&](const std::string& path, int id) {
    deliver(R"({"title":"T","content":"C","id":)" + std::to_string(id) + R"(,"icon_url":")" + rest.baseUrl() + path +
            "\"}");
    EXPECT_TRUE(waitFor([&] {
      for (const auto& r : pending()) {
        if (r.identifier == std::to_string(id)) return true;
      }
      return false;
    })) << path;
    for (const auto& r : pending()) {
      if (r.identifier == std::to_string(id)) return r.content.attachments;
    }
    return std::vector<plat::NotificationAttachment>{};
  };
  rest.enqueue("/files/icon.png", 200, "PNG1");
  rest.enqueue("/files/icon.png", 200, "PNG2");
  rest.enqueue("/files/missing.png", 404, "no such file");
  rest.enqueue("/files/", 200, "NAMELESS");
  std::vector<plat::NotificationAttachment> first = icon("/files/icon.png", 1);
  ASSERT_EQ(1u, first.size());
  EXPECT_EQ(caches + "/icon.png", first[0].path);
  EXPECT_EQ("<uuid>", masked(first[0].identifier));
  EXPECT_EQ("PNG1", readFile(first[0].path));
  ASSERT_EQ(1u, icon("/files/icon.png", 2).size());
  EXPECT_EQ("PNG2", readFile(caches + "/icon.png"));
  EXPECT_EQ(0u, icon("/files/missing.png", 3).size());
  std::vector<plat::NotificationAttachment> nameless = icon("/files/", 4);
  ASSERT_EQ(1u, nameless.size());
  const std::string name = nameless[0].path.substr(caches.size() + 1);
  EXPECT_EQ(caches + "/" + name, nameless[0].path);
  EXPECT_EQ("<uuid>", masked(name));
  EXPECT_EQ("NAMELESS", readFile(nameless[0].path));
}

TEST_F(LocalNotificationTest, PushedCommandBecomesANotificationWhoseArrivalAndTapsAreReported) {
  const std::string record =
      R"({"title":"Welcome","sub_title":"sub","content":"content","style":1,"big_txt":"big","id":42,)"
      R"("operation":{"open_url":"app://open"},"ext":{"k":"v"}})";
  msync.pushSyncPage(commandPage(7001, {{"", record}, {"other_action", record}}));
  msync.pushSyncPage(commandPage(7101, {{"qx_custom_notification", record}}));
  ASSERT_TRUE(waitFor([&] { return pending().size() == 1; }));
  settle();
  EXPECT_EQ(
      "42|Welcome|sub|content\nbig|-|-|{\"ext\":{\"k\":\"v\"},\"operation\":{\"open_url\":\"app://open\"},"
      "\"qxlogin\":\"<uuid>\",\"qxtype\":\"qx_custom_localpush\",\"qxuser\":\"<alice>\",\"report\":{\"task_id\":\"e2e\"}}",
      describe(pending().at(0)));
  EXPECT_EQ(std::vector<std::string>{R"({"report":{"task_id":"e2e"},"action":"arrive"})"}, reports());

  clock.advance(plat::Delta(10));
  plat::UserNotification shown;
  center().getDeliveredNotifications([&](std::vector<plat::UserNotification> all) { shown = all.at(0); });
  bool completed = false;
  center().simulateResponse({shown, plat::NotificationResponse::kDefaultActionIdentifier}, [&] { completed = true; });
  EXPECT_TRUE(completed);
  EXPECT_EQ(std::vector<std::string>{"app://open"}, taken(opened));

  plat::UserNotification remote;
  remote.request.identifier = "r1";
  remote.request.trigger.kind = plat::NotificationTrigger::Kind::kPush;
  remote.request.content.userInfo.set("QPush", Value(Value::Dictionary{{"id", Value("n1")}}));
  center().simulateResponse({remote, plat::NotificationResponse::kDefaultActionIdentifier});
  remote.request.identifier = "r2";
  remote.request.content.userInfo = Value(Value::Dictionary{{"aps", Value("x")}});
  center().simulateResponse({remote, plat::NotificationResponse::kDefaultActionIdentifier});
  settle();
  EXPECT_EQ((std::vector<std::string>{R"({"report":{"task_id":"e2e"},"action":"arrive"})",
                                      R"({"report":{"task_id":"e2e"},"action":"click"})",
                                      R"({"id":"n1","provider":"APNS","action":"click"})"}),
            reports());
  EXPECT_EQ((std::vector<std::string>{"42 shown", "42 tap", "r1 tap", "r2 tap"}), taken(states));
  EXPECT_EQ(std::vector<std::string>{"42 7"}, taken(presented));
}

// Commands for a page: one notification record with a numeric id per id.
std::vector<std::pair<std::string, std::string>> notifications(int from, int to) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int id = from; id <= to; ++id) {
    out.push_back({"qx_custom_notification", R"({"title":"T","content":"C","id":)" + std::to_string(id) + "}"});
  }
  return out;
}

// A burst of notifications presented after the link was cut asks for no dial of its own: the one
// new link comes when the back-off in force is due (1 s in a private deployment).
TEST_F(LocalNotificationTest, NotificationsPresentedWhileTheLinkIsDownLeaveTheDialToTheBackOff) {
  constexpr size_t kBurst = 50;
  msync.pushSyncPage(commandPage(8001, notifications(1, kBurst)));
  ASSERT_TRUE(waitFor([&] { return pending().size() == kBurst; }, std::chrono::seconds(30))) << pending().size();
  const size_t links = msync.linkCount();
  msync.setSilent(true);  // the new link stays connecting until the test answers it
  const int64_t cutAt = clock.nowMs();
  msync.injectFault(quorvix::test::Fault::kClose);
  ASSERT_TRUE(waitFor([&] { return !client->isConnected(); }));
  ASSERT_TRUE(clock.waitForDeadline(cutAt + 1000));
  const size_t before = reconnects();

  clock.advance(plat::Delta(10));
  EXPECT_EQ(kBurst, taken(presented).size());
  // Each presentation asked for a reconnect; all of them have run once they are all logged.
  ASSERT_TRUE(waitFor([&] { return reconnects() == before + kBurst; }, std::chrono::seconds(30))) << reconnects();
  quorvix::QXSessionManager& session = *client->chatClient()->getSessionManager();
  ASSERT_TRUE(quorvix::QXSessionManagerPeer::drainConnectionQueue(session));
  EXPECT_EQ(links, msync.linkCount());

  clock.advanceTo(cutAt + 999);
  EXPECT_EQ(links, msync.linkCount());
  clock.advanceTo(cutAt + 1000);
  ASSERT_TRUE(msync.waitForLinks(links + 1, std::chrono::seconds(10)));
  msync.setSilent(false);
  msync.pushProvision(ProvisionReply::ok());
  ASSERT_TRUE(waitFor([&] { return client->isConnected(); }));
  ASSERT_TRUE(quorvix::QXSessionManagerPeer::drainConnectionQueue(session));
  EXPECT_EQ(links + 1, msync.linkCount());
}

// Servers that cut each link right after a sync page, in a private deployment: one that hands out a
// page with one new message per link, and one that re-sends the same page of six on every link. The
// notifications presented after each cut dial nothing: the retries climb the back-off bands, the
// twenty-first failure in a row ends them, and each message is presented once per link that carried it.
TEST_F(LocalNotificationTest, ServersThatCutEachLinkAfterAPageMeetTheBackOffAndThePrivateLimit) {
  struct Case {
    const char* name;
    quorvix::test::PageFault fault;
    size_t perLink;  // notifications a link carries
    const char* queue;
  } cases[] = {{"a new message per link", quorvix::test::PageFault::kCloseAfter, 1, "admin"},
               {"the same page on every link", quorvix::test::PageFault::kResendCloseAfter, 6, "admin2"}};
  struct Band {
    int from, to;
    int64_t low, high;
  } bands[] = {{0, 0, 1000, 1000}, {1, 3, 5000, 9000}, {4, 8, 20000, 39000}, {9, 20, 60000, 119000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client->isConnected());
    const pb::JID queue = quorvix::test::MSyncTestServer::jid(c.queue, "org#app", "d.test");
    int id = 1;
    for (int page = 0; page < 30; ++page) {
      pb::CommSyncDL out = commandPage(static_cast<uint64_t>(id) + 100, notifications(id, id + int(c.perLink) - 1));
      *out.mutable_queue() = queue;
      msync.addSyncPage(out);
      if (c.fault == quorvix::test::PageFault::kCloseAfter) id += int(c.perLink);
    }
    quorvix::test::UnreadReply unread;
    unread.queues = {queue};
    msync.setDefaultUnreadReply(unread);
    msync.setPageFault(c.fault);
    const size_t links = msync.linkCount();
    const size_t shown = taken(presented).size();
    msync.pushNotice(queue);

    for (int n = 0; n <= 21; ++n) {
      SCOPED_TRACE("link " + std::to_string(links + n));
      ASSERT_TRUE(waitFor([&] { return pending().size() == c.perLink; }, std::chrono::seconds(30))) << pending().size();
      ASSERT_TRUE(waitFor([&] { return !client->isConnected(); }));
      const int64_t cutAt = clock.nowMs();
      int64_t due = -1;
      if (n <= 20) {
        due = clock.waitForDeadlineIn(cutAt + 1, cutAt + 200000);
        ASSERT_NE(-1, due);
        for (const Band& b : bands) {
          if (n < b.from || n > b.to) continue;
          EXPECT_GE(due - cutAt, b.low);
          EXPECT_LE(due - cutAt, b.high);
        }
      } else {
        EXPECT_TRUE(log.waitForText(" exceed max attempt numbers, stop retry", 10000));
      }
      const size_t asked = reconnects();
      clock.advance(plat::Delta(10));
      EXPECT_EQ(shown + (n + 1) * c.perLink, taken(presented).size());
      ASSERT_TRUE(waitFor([&] { return reconnects() == asked + c.perLink; }, std::chrono::seconds(30)));
      ASSERT_TRUE(quorvix::QXSessionManagerPeer::drainConnectionQueue(session()));
      EXPECT_EQ(links + n, msync.linkCount());
      if (due < 0) break;
      clock.advanceTo(due - 1);
      EXPECT_EQ(links + n, msync.linkCount());
      clock.advanceTo(due);
      ASSERT_TRUE(msync.waitForLinks(links + n + 1, std::chrono::seconds(10)));
    }
    clock.advance(plat::Delta(3600 * 1000));
    ASSERT_TRUE(quorvix::QXSessionManagerPeer::drainConnectionQueue(session()));
    EXPECT_EQ(links + 21, msync.linkCount());
    EXPECT_EQ(20, session().reconnectAttempts());
    std::map<std::string, size_t> times;
    const std::vector<std::string> all = taken(presented);
    for (size_t i = shown; i < all.size(); ++i) ++times[all[i]];
    EXPECT_EQ(c.fault == quorvix::test::PageFault::kCloseAfter ? 22u : 6u, times.size());
    for (const auto& [what, count] : times) EXPECT_EQ(c.fault == quorvix::test::PageFault::kCloseAfter ? 1u : 22u, count) << what;

    // A new login starts over with the next case.
    msync.setPageFault(quorvix::test::PageFault::kNone);
    msync.setDefaultUnreadReply({});
    ASSERT_EQ(nullptr, client->logout(false));
    loginAlice();
    center().reset();
    center().setClock(&clock);
    center().setPresenter([this](const plat::UserNotification& n, plat::PresentationOptions options) {
      note(presented, n.request.identifier + " " + std::to_string(options));
    });
    manager->launchWithDelegate(delegate);
    ASSERT_TRUE(waitFor([&] { return client->isConnected(); }));
  }
}

TEST_F(LocalNotificationTest, NoNotificationOfALoginReachesTheApplicationAfterItsLogoutReturns) {
  // The first page stops in its middle, on a silent record, until the logout has begun; the
  // second waits behind it on the core's callback thread.
  delegate->qxDidRecivePushSilentMessage = [this](const Value& ext) {
    note(silent, ext.toJSON());
    waitFor([&] { return !client->isLoggedIn(); });
  };
  std::vector<std::pair<std::string, std::string>> first = notifications(1, 10);
  first.push_back({"qx_custom_notification", R"({"need_notification":0,"ext":"held"})"});
  for (auto& entry : notifications(12, 20)) first.push_back(entry);
  msync.pushSyncPage(commandPage(9001, first));
  msync.pushSyncPage(commandPage(9101, notifications(21, 30)));
  ASSERT_TRUE(waitFor([&] { return taken(silent).size() == 1; }, std::chrono::seconds(30)));

  auto logout = std::async(std::launch::async, [&] { return client->logout(false); });
  ASSERT_EQ(std::future_status::ready, logout.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(nullptr, logout.get());
  EXPECT_EQ(0u, pending().size());

  // Whatever is still queued or under way has run its course; then every trigger falls due.
  ASSERT_TRUE(runOutAfterLogout());
  EXPECT_EQ(std::vector<std::string>{}, taken(presented));
  EXPECT_EQ(std::vector<std::string>{}, taken(states));
  EXPECT_EQ(0u, pending().size());
  EXPECT_EQ(std::vector<std::string>{"\"held\""}, taken(silent));
}

// A page whose silent record stops the core's callback thread in the application's handler, with
// notifications behind it, and a second page queued behind that.
void pushPageHeldBySilentRecord(quorvix::test::MSyncTestServer& msync) {
  std::vector<std::pair<std::string, std::string>> first = notifications(1, 3);
  first.push_back({"qx_custom_notification", R"({"need_notification":0,"ext":"held"})"});
  for (auto& entry : notifications(5, 8)) first.push_back(entry);
  msync.pushSyncPage(commandPage(9201, first));
  msync.pushSyncPage(commandPage(9301, notifications(9, 12)));
}

// What a silent-message handler did, shared with it so that it may outlive a failed test.
struct HandlerOutcome {
  std::atomic<bool> done{false};
  std::atomic<bool> waitEnded{false};  // the wait it stands for ended before its bound
  std::future<std::shared_ptr<QXError>> ownLogout;
};

// Waits, on every way out of the test, for the handler to finish.
struct AwaitHandler {
  std::shared_ptr<HandlerOutcome> outcome;
  ~AwaitHandler() { waitFor([&] { return outcome->done.load(); }, std::chrono::seconds(30)); }
};

TEST_F(LocalNotificationTest, ASilentMessageHandlerMayWaitForTheMainQueueWhileTheUsersLogoutRunsThere) {
  // The handler hands a UI update to the main queue once the user's logout is under way there, and
  // waits for it: with a bound, so that a logout waiting for the handler fails the test instead of
  // hanging it.
  auto outcome = std::make_shared<HandlerOutcome>();
  AwaitHandler awaitHandler{outcome};
  delegate->qxDidRecivePushSilentMessage = [this, outcome](const Value& ext) {
    note(silent, ext.toJSON());
    log.waitForText("logout complete", 10000);
    auto update = std::make_shared<std::promise<void>>();
    plat::mainQueue().async([update] { update->set_value(); });
    outcome->waitEnded = update->get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    outcome->done = true;
  };
  pushPageHeldBySilentRecord(msync);
  ASSERT_TRUE(waitFor([&] { return taken(silent).size() == 1; }, std::chrono::seconds(30)));

  auto loggedOut = std::make_shared<std::promise<std::shared_ptr<QXError>>>();
  plat::mainQueue().async([client = client, loggedOut] { loggedOut->set_value(client->logout(false)); });
  std::future<std::shared_ptr<QXError>> logout = loggedOut->get_future();
  ASSERT_EQ(std::future_status::ready, logout.wait_for(std::chrono::seconds(30)));
  EXPECT_EQ(nullptr, logout.get());
  ASSERT_TRUE(waitFor([&] { return outcome->done.load(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(outcome->waitEnded.load());

  // Nothing behind the handler reaches the application.
  ASSERT_TRUE(runOutAfterLogout());
  EXPECT_EQ(0u, pending().size());
  EXPECT_EQ(std::vector<std::string>{}, taken(presented));
  EXPECT_EQ(std::vector<std::string>{"\"held\""}, taken(silent));
}

TEST_F(LocalNotificationTest, ASilentMessageHandlerMayLogOutWhileTheUsersLogoutRunsOnAnotherThread) {
  // The handler takes the record for a "signed out" command and logs out once the user's logout
  // holds the client: it waits for its own logout with a bound, so that a deadlock fails the test
  // instead of hanging it.
  auto outcome = std::make_shared<HandlerOutcome>();
  AwaitHandler awaitHandler{outcome};
  // The delegate outlives the test's client: it holds the client weakly.
  delegate->qxDidRecivePushSilentMessage = [this, outcome, weak = std::weak_ptr<QXClient>(client)](const Value& ext) {
    note(silent, ext.toJSON());
    log.waitForText("logout complete", 10000);
    outcome->ownLogout = std::async(std::launch::async, [client = weak.lock()] {
      return client ? client->logout(false) : nullptr;
    });
    outcome->waitEnded = outcome->ownLogout.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    outcome->done = true;
  };
  pushPageHeldBySilentRecord(msync);
  ASSERT_TRUE(waitFor([&] { return taken(silent).size() == 1; }, std::chrono::seconds(30)));

  auto users = std::async(std::launch::async, [client = client] { return client->logout(false); });
  ASSERT_EQ(std::future_status::ready, users.wait_for(std::chrono::seconds(30)));
  EXPECT_EQ(nullptr, users.get());
  ASSERT_TRUE(waitFor([&] { return outcome->done.load(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(outcome->waitEnded.load());
  ASSERT_EQ(std::future_status::ready, outcome->ownLogout.wait_for(std::chrono::seconds(30)));
  EXPECT_EQ(nullptr, outcome->ownLogout.get());
  EXPECT_FALSE(client->isLoggedIn());

  ASSERT_TRUE(runOutAfterLogout());
  EXPECT_EQ(0u, pending().size());
  EXPECT_EQ(std::vector<std::string>{}, taken(presented));
  EXPECT_EQ(std::vector<std::string>{"\"held\""}, taken(silent));
}

TEST_F(LocalNotificationTest, ANotificationTheCenterTookForPresentingAsItsLoginEndedIsNotPresented) {
  deliver(R"({"title":"T","content":"C","id":5})");
  ASSERT_EQ(1u, pending().size());
  // The presenting path stops between taking the request and offering it, until the logout returned.
  std::promise<void> took;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  center().setDeliveryHook([&](const plat::UserNotification&) {
    took.set_value();
    released.wait_for(std::chrono::seconds(10));
  });
  auto trigger = std::async(std::launch::async, [this] { clock.advance(plat::Delta(10)); });
  ASSERT_EQ(std::future_status::ready, took.get_future().wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(0u, pending().size());
  EXPECT_EQ(nullptr, client->logout(false));
  release.set_value();
  ASSERT_EQ(std::future_status::ready, trigger.wait_for(std::chrono::seconds(10)));
  settle();
  // Offered, it is answered with no presentation and leaves the delivered list.
  EXPECT_EQ(std::vector<std::string>{"5 0"}, taken(presented));
  EXPECT_EQ(std::vector<std::string>{}, taken(states));
  EXPECT_EQ(std::vector<std::string>{}, deliveredIds());
}

// Login 1's notification is held between the center taking it and offering it while the user logs
// out and in again, and login 2's command comes under the same message id: only login 2's is shown.
TEST_F(LocalNotificationTest, ANotificationOfAnEndedLoginIsNotShownInPlaceOfTheNextLoginsUnderTheSameId) {
  center().setPresenter([this](const plat::UserNotification& n, plat::PresentationOptions options) {
    note(presented, "[" + n.request.identifier + " " + n.request.content.body + " " + std::to_string(options) + "]");
  });
  deliver(R"({"title":"T","content":"Old","id":5})");
  // The first presentation stops between taking the request and offering it.
  auto took = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto first = std::make_shared<std::atomic<bool>>(true);
  center().setDeliveryHook([took, released, first](const plat::UserNotification&) {
    if (!first->exchange(false)) return;
    took->set_value();
    released.wait_for(std::chrono::seconds(10));
  });
  auto trigger = std::async(std::launch::async, [this] { clock.advance(plat::Delta(10)); });
  ASSERT_EQ(std::future_status::ready, took->get_future().wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(nullptr, client->logout(false));
  loginAlice();
  msync.pushSyncPage(commandPage(9401, {{"qx_custom_notification", R"({"title":"T","content":"New","id":5})"}}));
  ASSERT_TRUE(waitFor([&] { return pending().size() == 1; }, std::chrono::seconds(30)));
  release->set_value();
  ASSERT_EQ(std::future_status::ready, trigger.wait_for(std::chrono::seconds(10)));
  clock.advance(plat::Delta(10));
  settle();
  EXPECT_EQ((std::vector<std::string>{"[5 Old 0]", "[5 New 7]"}), taken(presented));
  EXPECT_EQ(std::vector<std::string>{"5 shown"}, taken(states));
  std::vector<plat::UserNotification> delivered;
  center().getDeliveredNotifications([&](std::vector<plat::UserNotification> all) { delivered = std::move(all); });
  ASSERT_EQ(1u, delivered.size());
  EXPECT_EQ("New", delivered[0].request.content.body);
}

// The click reports the loopback service took, each with the user its token was issued to; "" lines
// for none. Tokens T1 and T2 were issued to alice, T-BOB to bob.
std::string clicksByUser(const std::vector<testsupport::RestTestServer::Received>& received) {
  std::string out;
  for (const auto& r : received) {
    if (r.rawPath != kReportPath || r.body.find("\"click\"") == std::string::npos) continue;
    const std::string auth = r.header("Authorization");
    const std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "<" + auth + ">";
    const std::string user = token == "T1" || token == "T2" ? "alice" : token == "T-BOB" ? "bob" : "nobody";
    out += user + "(" + token + ") " + r.body + "\n";
  }
  return out;
}

// How often the log says a report was dropped for `why` (reasons split by '|': any of them).
size_t drops(quorvix::testsupport::LogCapture& log, const std::string& why) {
  std::vector<std::string> reasons;
  for (size_t from = 0;;) {
    const size_t bar = why.find('|', from);
    reasons.push_back(why.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
    if (bar == std::string::npos) break;
    from = bar + 1;
  }
  size_t n = 0;
  for (const std::string& line : log.lines()) {
    for (const std::string& reason : reasons) {
      if (line.find("report push action dropped: " + reason) != std::string::npos) {
        ++n;
        break;
      }
    }
  }
  return n;
}

// Alice's notification is shown; the process starts anew with auto-login on, and the tap on it that
// launches the application reaches the library on the main queue at once, or 1 ms, 10 ms or 1 s later,
// while the auto-login finds its stored token young, or aged out with the token endpoint quick, slow,
// failing or refusing, or the user gone. The tap goes out under alice's login once it is in, with the
// newest token that login has, and is dropped, and logged, when that login fails: never under another
// user's token or an empty one.
TEST_F(LocalNotificationTest, ATapThatLaunchesTheApplicationBelongsToTheLoginItsAutoLoginResumes) {
  enum Token { kYoung, kQuick, kSlow, kFailing, kRefused, kUserGone };
  struct Case {
    const char* name;
    Token token;
    const char* sent;     // clicks by user
    const char* dropped;  // the logged reason ("a|b": either), or "" for none
  } cases[] = {
      {"stored token young", kYoung, "alice(T1) {\"report\":{\"n\":1},\"action\":\"click\"}\n", ""},
      {"token aged out, endpoint quick", kQuick, "alice(T2) {\"report\":{\"n\":1},\"action\":\"click\"}\n", ""},
      {"token aged out, endpoint slow", kSlow, "alice(T2) {\"report\":{\"n\":1},\"action\":\"click\"}\n", ""},
      // No newer token to be had (the login falls back on the password): her last one.
      {"token aged out, endpoint failing", kFailing, "alice(T1) {\"report\":{\"n\":1},\"action\":\"click\"}\n", ""},
      {"token aged out, endpoint answers 401", kRefused, "alice(T1) {\"report\":{\"n\":1},\"action\":\"click\"}\n",
       ""},
      // As the tap comes before or after the failure is known.
      {"token aged out, user gone: auto-login fails", kUserGone, "",
       "its login failed|its notification's user is not logged in"},
  };
  const int delays[] = {0, 1, 10, 1000};
  for (const Case& c : cases) {
    for (int delay : delays) {
      SCOPED_TRACE(std::string(c.name) + ", tap after " + std::to_string(delay) + " ms");
      // Alice logged in, her notification shown and her token saved, as the last process left them.
      ASSERT_EQ(nullptr, client->logout(false));
      rest.dropQueued(testsupport::kTokenPath);
      loginAlice();
      clearDelivered();
      plat::UserNotification shown;
      ASSERT_NO_FATAL_FAILURE(showOneThenRestart(&shown));
      if (c.token != kYoung) quorvix::QXKeyChainUtil::shareKeyChain().setObject(std::string("0"), "qxPushTokenTimestamp");
      switch (c.token) {
        case kYoung:
          break;
        case kQuick:
          rest.enqueue(testsupport::kTokenPath, 200, R"({"access_token":"T2","expires_in":3600})");
          break;
        case kSlow:
          rest.enqueue(testsupport::kTokenPath,
                       {200, R"({"access_token":"T2","expires_in":3600})", testsupport::RestTestServer::kUntilReleased});
          break;
        case kFailing:
          for (int i = 0; i < 8; ++i) rest.enqueue(testsupport::kTokenPath, 500, "{}");
          break;
        case kRefused:
          for (int i = 0; i < 4; ++i) rest.enqueue(testsupport::kTokenPath, 401, "{}");
          break;
        case kUserGone:
          rest.enqueue(testsupport::kTokenPath, 404, "{}");
          break;
      }
      rest.clearReceived();
      rest.dropQueued(kReportPath);
      rest.enqueue(kReportPath, 200, "{}");
      quorvix::testsupport::LogCapture caseLog;
      auto delegate = std::make_shared<QXClientDelegate>();
      testsupport::Outcome<bool> autoLogin;
      delegate->autoLoginDidCompleteWithError = [&](std::shared_ptr<QXError>) { autoLogin.set(true); };
      client->addDelegate(delegate, nullptr);
      start(true);
      if (delay > 0) clock.advance(plat::Delta(delay));
      plat::mainQueue().sync([&] {
        center().simulateResponse({shown, plat::NotificationResponse::kDefaultActionIdentifier});
      });
      if (c.token == kSlow) {
        ASSERT_TRUE(waitFor([&] {
          for (const auto& r : rest.received()) {
            if (r.rawPath == testsupport::kTokenPath) return true;
          }
          return false;
        }));
        rest.releaseHeld();
      }
      ASSERT_TRUE(autoLogin.ready());
      client->pushManager()->workQueue().sync([] {});
      client->removeDelegate(delegate);
      EXPECT_EQ(c.sent, clicksByUser(rest.received()));
      const size_t dropped = *c.dropped ? 1u : 0u;
      if (dropped) {
        EXPECT_TRUE(waitFor([&] { return drops(caseLog, c.dropped) == 1; }));
      }
      EXPECT_EQ(dropped, drops(caseLog, ""));
      rest.dropQueued(testsupport::kTokenPath);
    }
  }
}

// Alice's notifications are shown; she logs out and bob logs in (or alice again, or nobody), and the
// user taps each earlier notification and then the new login's own. A tap belongs to its notification's
// user: alice's earlier ones go out under her new login's token when she is back, and are dropped, and
// logged, when she is not, never reported under bob's token; the new login's own goes out under its token.
TEST_F(LocalNotificationTest, ATapIsReportedUnderItsNotificationsUsersLoginStandingNowElseDropped) {
  enum Next { kBob, kAliceAgain, kNobody };
  struct Case {
    const char* name;
    Next next;
    const char* sent;
    size_t dropped;
  } cases[] = {
      {"bob logs in", kBob, "bob(T-BOB) {\"report\":{\"n\":3},\"action\":\"click\"}\n", 2},
      {"alice logs in again", kAliceAgain,
       "alice(T2) {\"report\":{\"n\":1},\"action\":\"click\"}\n"
       "alice(T2) {\"report\":{\"n\":2},\"action\":\"click\"}\n"
       "alice(T2) {\"report\":{\"n\":3},\"action\":\"click\"}\n",
       0},
      {"nobody logs in", kNobody, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!client->isLoggedIn() || client->currentUsername() != "alice") {
      ASSERT_EQ(nullptr, client->logout(false));
      loginAlice();
    }
    clearDelivered();
    deliver(R"({"title":"T","content":"C","id":1})", R"({"n":1})");
    deliver(R"({"title":"T","content":"C","id":2})", R"({"n":2})");
    clock.advance(plat::Delta(10));
    ASSERT_EQ(nullptr, client->logout(false));
    if (c.next == kBob) {
      rest.enqueue(testsupport::kTokenPath, 200, R"({"access_token":"T-BOB","expires_in":3600})");
      ASSERT_EQ(nullptr, client->loginWithUsername("bob", "pw-bob"));
    } else if (c.next == kAliceAgain) {
      rest.enqueue(testsupport::kTokenPath, 200, R"({"access_token":"T2","expires_in":3600})");
      ASSERT_EQ(nullptr, client->loginWithUsername("alice", "pw"));
    }
    if (c.next != kNobody) {
      deliver(R"({"title":"T","content":"C","id":3})", R"({"n":3})");
      clock.advance(plat::Delta(10));
    }
    std::vector<plat::UserNotification> shown;
    center().getDeliveredNotifications([&](std::vector<plat::UserNotification> all) { shown = std::move(all); });
    ASSERT_EQ(c.next == kNobody ? 2u : 3u, shown.size());
    rest.clearReceived();
    rest.dropQueued(kReportPath);
    for (int i = 0; i < 3; ++i) rest.enqueue(kReportPath, 200, "{}");
    quorvix::testsupport::LogCapture caseLog;
    std::sort(shown.begin(), shown.end(), [](const plat::UserNotification& a, const plat::UserNotification& b) {
      return a.request.identifier < b.request.identifier;
    });
    for (const auto& n : shown) {
      plat::mainQueue().sync([&] { center().simulateResponse({n, plat::NotificationResponse::kDefaultActionIdentifier}); });
    }
    settle();
    EXPECT_EQ(c.sent, clicksByUser(rest.received()));
    EXPECT_TRUE(waitFor([&] { return drops(caseLog, "its notification's user is not logged in") == c.dropped; }));
    EXPECT_EQ(c.dropped, drops(caseLog, ""));
  }
}

// Alice of one app key has two notifications shown; the application logs her out, changes the app key
// and logs in that app key's user also called alice, whose own notification is shown. A tap on each of
// the first two is another app key's user's: dropped and logged, never reported under the new alice's
// token; a tap on her own goes out under it.
TEST_F(LocalNotificationTest, ATapReachesOnlyTheUserOfItsNotificationsAppKey) {
  const std::string otherReports = "/org/other/push/report";
  deliver(R"({"title":"T","content":"C","id":1})", R"({"n":1})");
  deliver(R"({"title":"T","content":"C","id":2})", R"({"n":2})");
  clock.advance(plat::Delta(10));
  ASSERT_EQ(nullptr, client->logout(false));
  ASSERT_EQ(nullptr, client->changeAppkey("org#other"));
  rest.enqueue("/org/other/token", 200, R"({"access_token":"T-OTHER","expires_in":3600})");
  rest.enqueue(otherReports, 200, "{}");
  ASSERT_EQ(nullptr, client->loginWithUsername("alice", "pw"));
  deliver(R"({"title":"T","content":"C","id":3})", R"({"n":3})");
  clock.advance(plat::Delta(10));
  std::vector<plat::UserNotification> shown;
  center().getDeliveredNotifications([&](std::vector<plat::UserNotification> all) { shown = std::move(all); });
  ASSERT_EQ(3u, shown.size());
  std::sort(shown.begin(), shown.end(), [](const plat::UserNotification& a, const plat::UserNotification& b) {
    return a.request.identifier < b.request.identifier;
  });
  rest.clearReceived();
  for (int i = 0; i < 3; ++i) rest.enqueue(otherReports, 200, "{}");
  quorvix::testsupport::LogCapture caseLog;
  for (const auto& n : shown) {
    plat::mainQueue().sync([&] {
      center().simulateResponse({n, plat::NotificationResponse::kDefaultActionIdentifier});
    });
  }
  settle();
  std::vector<std::string> sent;
  for (const auto& r : rest.received()) sent.push_back(r.rawPath + " " + r.header("Authorization") + " " + r.body);
  EXPECT_EQ((std::vector<std::string>{otherReports + R"( Bearer T-OTHER {"report":{"n":3},"action":"click"})"}), sent);
  EXPECT_TRUE(waitFor([&] { return drops(caseLog, "its notification's user is not logged in") == 2; }));
  EXPECT_EQ(2u, drops(caseLog, ""));
}

// Reads the time through another clock and runs a step of the test the first time the wall time is read.
class SteppingClock : public plat::Clock {
 public:
  SteppingClock(plat::Clock& base, std::function<void()> step) : base_(base), step_(std::move(step)) {}
  plat::Time now() const override { return base_.now(); }
  plat::Time wallTime() const override {
    if (std::function<void()> step = std::exchange(step_, nullptr)) step();
    return base_.wallTime();
  }

 private:
  plat::Clock& base_;
  mutable std::function<void()> step_;
};

// A command of alice's is taken in, and before its arrival is reported (as its expiry is read) alice
// logs out and bob logs in: the arrival is alice's login's, which has ended, so it is dropped, never
// reported under bob's token.
TEST_F(LocalNotificationTest, AnArrivalWhoseLoginEndsBeforeItIsReportedIsNotSentUnderTheNextLogin) {
  SteppingClock stepping(clock, [this] {
    ASSERT_EQ(nullptr, client->logout(false));
    rest.enqueue(testsupport::kTokenPath, 200, R"({"access_token":"T-BOB","expires_in":3600})");
    ASSERT_EQ(nullptr, client->loginWithUsername("bob", "pw-bob"));
  });
  manager->setClock(&stepping);
  rest.dropQueued(kReportPath);
  rest.enqueue(kReportPath, 200, "{}");
  quorvix::testsupport::LogCapture caseLog;
  deliver(R"({"title":"T","content":"C","expires_time":99999999999999})", R"({"n":1})");
  manager->setClock(&clock);
  EXPECT_EQ("bob", client->currentUsername());
  EXPECT_EQ(std::vector<std::string>{}, reports());
  EXPECT_TRUE(waitFor([&] { return drops(caseLog, "its notification's login has ended") == 1; }));
}

// Alice's notification is shown; the process starts anew with auto-login on and the auto-login's turn in
// the core held back; the user taps alice's notification and the application logs bob in at once. Bob's
// login waits for the auto-login, is refused with the core's already-logged-in error once it lives and
// changes nothing of alice's: her login goes on and her tap goes out under her token, never under bob's.
TEST_F(LocalNotificationTest, ALoginBegunWhileTheAutoLoginStartsIsRefusedOnceItLivesAndTheTapStaysItsUsers) {
  plat::UserNotification shown;
  ASSERT_NO_FATAL_FAILURE(showOneThenRestart(&shown));
  rest.clearReceived();
  rest.dropQueued(kReportPath);
  rest.enqueue(kReportPath, 200, "{}");
  rest.enqueue(testsupport::kTokenPath, 200, R"({"access_token":"T-BOB","expires_in":3600})");
  auto clientDelegate = std::make_shared<QXClientDelegate>();
  auto autoLogin = std::make_shared<testsupport::Outcome<std::string>>();
  clientDelegate->autoLoginDidCompleteWithError = [autoLogin](std::shared_ptr<QXError> e) {
    autoLogin->set(codeAndText(e));
  };
  client->addDelegate(clientDelegate, nullptr);
  std::unique_ptr<CallElsewhere> bob;
  {
    quorvix::test::ReleaseGate hold;
    ASSERT_TRUE(testsupport::holdGlobalQueue(hold));
    start(true);
    plat::mainQueue().sync([&] {
      center().simulateResponse({shown, plat::NotificationResponse::kDefaultActionIdentifier});
    });
    bob = std::make_unique<CallElsewhere>([&] { return client->loginWithUsername("bob", "pw-bob"); });
    ASSERT_TRUE(loginsWaited(1));
  }
  ASSERT_TRUE(autoLogin->ready());
  EXPECT_EQ("none", autoLogin->get());
  EXPECT_EQ("218 Another User is already login", bob->result());
  client->pushManager()->workQueue().sync([] {});
  EXPECT_EQ("alice(T1) {\"report\":{\"n\":1},\"action\":\"click\"}\n", clicksByUser(rest.received()));
  EXPECT_EQ("alice", client->currentUsername());
  client->removeDelegate(clientDelegate);
  rest.dropQueued(testsupport::kTokenPath);
}

// The server ends alice's login (another device logged in) and bob logs in as soon as the application
// hears of it; a command of alice's taken in before the end is handed over only now. Its arrival is
// alice's ended login's: dropped and logged, never reported under bob's token, and nothing of it shown.
TEST_F(LocalNotificationTest, AnArrivalOfALoginTheServerEndedIsDroppedNeverReportedUnderTheNextLogin) {
  auto clientDelegate = std::make_shared<QXClientDelegate>();
  auto ended = std::make_shared<testsupport::Outcome<bool>>();
  clientDelegate->userAccountDidLoginFromOtherDevice = [ended] { ended->set(true); };
  client->addDelegate(clientDelegate, nullptr);
  ASSERT_TRUE(waitFor([&] { return client->isConnected(); }));
  // As the chat-manager bridge reads it for a page of alice's.
  const uint64_t alices = manager->currentLogin();
  msync.pushProvision(ProvisionReply::withCode(pb::Status::RESOURCE_CHANGED));
  ASSERT_TRUE(ended->ready());
  rest.enqueue(testsupport::kTokenPath, 200, R"({"access_token":"T-BOB","expires_in":3600})");
  ASSERT_EQ("none", codeAndText(client->loginWithUsername("bob", "pw-bob")));
  rest.clearReceived();
  rest.dropQueued(kReportPath);
  rest.enqueue(kReportPath, 200, "{}");
  quorvix::testsupport::LogCapture caseLog;
  auto message = std::make_shared<QXChatMessage>(
      "", "admin", "alice", std::make_shared<QXCmdMessageBody>("qx_custom_notification"), std::nullopt);
  message->getCoreMessage()->setAttribute("qx_notification", quorvix::QXJsonString(R"({"title":"T","content":"C"})"));
  message->getCoreMessage()->setAttribute("report", quorvix::QXJsonString(R"({"n":1})"));
  manager->analyzeCmdMessage({message}, alices);
  settle();
  EXPECT_EQ(std::vector<std::string>{}, reports());
  EXPECT_EQ(0u, pending().size());
  EXPECT_TRUE(caseLog.waitForText("report push action dropped: its command's login has ended"));
  client->removeDelegate(clientDelegate);
}

class LaunchTest : public testsupport::ClientFixture {
 protected:
  void TearDown() override {
    plat::UserNotificationCenter::current().reset();
    ClientFixture::TearDown();
  }
};

TEST_F(LaunchTest, FacadeStartUpMakesTheManagerTheCenterDelegateBeforeAnythingElse) {
  plat::UserNotificationCenter::current().reset();
  auto launch = std::make_shared<QXLocalNotificationDelegate>();
  std::vector<std::string> settings;
  launch->qxuserNotificationCenterOpenSettingsForNotification =
      [&](plat::UserNotificationCenter&, const plat::UserNotification*) { settings.push_back("asked"); };
  auto push = QXPushClientOptions::optionsWithAppkey("org#app");
  push->setEnableDnsConfig(false);
  QXOptions::optionsWithAppkey("org#app")->setWorkPath(dir.path() + "/work");
  testsupport::Outcome<bool> done;
  QXPushClient::initializeSDKWithOptions(push, launch, [&](std::shared_ptr<QXError>) { done.set(true); });
  // Set on the calling thread, before the client starts on the global queue.
  EXPECT_EQ(std::static_pointer_cast<plat::UserNotificationCenterDelegate>(QXLocalNotificationManager::sharedManager()),
            plat::UserNotificationCenter::current().delegate());
  plat::UserNotificationCenter::current().simulateOpenSettings(nullptr);
  EXPECT_EQ(std::vector<std::string>{"asked"}, settings);
  ASSERT_TRUE(done.ready());
}

}  // namespace
}  // namespace qxsdk
