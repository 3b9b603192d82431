/*
 * Drives the push manager against a REST test server: a test queues answers for a path, calls the
 * manager, then looks at the recorded requests, the errors and the stored state. The fixture logs
 * Alice in first and clears that traffic, so request counts start from zero. Direct calls are
 * checked on return, completions through an Outcome, and reports by draining the manager's work
 * queue. The PushOptionsTest cases need no server and work on core records and archives directly.
 */
#include "api/qxpushmanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include <rapidjson/document.h>

#include "api/qxclient.h"
#include "platform/keyed_archive.h"
#include "src/qxchatclient.h"
#include "src/qxconfigmanager.h"
#include "src/qxpushconfigs.h"
#include "tests/api/qxclient_test_support.h"

namespace qxsdk {
namespace {

using testsupport::Outcome;
using testsupport::waitFor;

const std::string kEntity = testsupport::kAliceEntity;
// The values differ from the defaults, so a refresh is visible. The ignored group g1 is carried in
// the name of its member, notification_ignore_g1, not in a value.
const char kEntityAnswer[] =
    "{\"entities\":[{\"nickname\":\"Al\",\"notification_display_style\":1,\"notification_no_disturbing\":true,"
    "\"notification_no_disturbing_start\":22,\"notification_no_disturbing_end\":7,"
    "\"notification_ignore_g1\":true}]}";

// A member of a JSON object as text: numbers and strings as written, "<none>" when missing.
std::string member(const std::string& json, const char* name) {
  rapidjson::Document d;
  d.Parse(json.c_str());
  if (d.HasParseError() || !d.IsObject() || !d.HasMember(name)) return "<none>";
  const auto& v = d[name];
  if (v.IsString()) return v.GetString();
  if (v.IsInt64()) return std::to_string(v.GetInt64());
  if (v.IsBool()) return v.GetBool() ? "true" : "false";
  return "<other>";
}

// Alice logged in; the peer's requests cleared.
class PushManagerTest : public testsupport::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    start();
    loginAlice();
    push = client->pushManager();
    rest.clearReceived();
  }

  void TearDown() override {
    // Drops the test's own reference before the base fixture tears down the client it came from.
    push.reset();
    ClientFixture::TearDown();
  }

  // The requests whose path starts with `path`.
  std::vector<testsupport::RestTestServer::Received> requestsTo(const std::string& path) {
    std::vector<testsupport::RestTestServer::Received> out;
    for (const auto& r : rest.received()) {
      // A search from position 0 for a match at 0 is a prefix test. Raw paths include the query,
      // and the entity path also matches everything below it, such as its "/notification"
      // requests.
      if (r.rawPath.rfind(path, 0) == 0) out.push_back(r);
    }
    return out;
  }

  std::shared_ptr<QXPushManager> push;
};

TEST_F(PushManagerTest, SettingsUpdatesSendTheirBodiesAndLeaveUnfetchedOptionsAtDefaults) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<QXError>()> call;
    const char* style;
    const char* noDisturbing;
    const char* start;
    const char* end;
  } cases[] = {
      {"enable", [&] { return push->enableOfflinePush(); }, "0", "false", "<none>", "<none>"},
      {"disable 22-7", [&] { return push->disableOfflinePushStart(22, 7); }, "0", "true", "22", "7"},
      {"style 5", [&] { return push->updatePushDisplayStyle(5); }, "1", "<none>", "<none>", "<none>"},
  };
  for (const Case& c : cases) {
    rest.clearReceived();
    // Two answers are ready but only the first request is looked at, so the test does not fix how
    // many requests an update makes.
    rest.enqueue(kEntity, 200, "{}");
    rest.enqueue(kEntity, 200, "{}");
    EXPECT_EQ(nullptr, c.call()) << c.name;
    auto got = requestsTo(kEntity);
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ("PUT", got[0].method);
    EXPECT_EQ(c.style, member(got[0].body, "notification_display_style")) << c.name << got[0].body;
    std::string nd = member(got[0].body, "notification_no_disturbing");
    // The flag may be written as a number or as a boolean; both are brought to one spelling before
    // the comparison.
    if (nd == "0" || nd == "1") nd = nd == "1" ? "true" : "false";
    EXPECT_EQ(c.noDisturbing, nd) << c.name << got[0].body;
    EXPECT_EQ(c.start, member(got[0].body, "notification_no_disturbing_start")) << c.name;
    EXPECT_EQ(c.end, member(got[0].body, "notification_no_disturbing_end")) << c.name;
  }
  // Three updates have succeeded by now, yet the options still show 0, 2 and -1, because only a
  // fetch fills them.
  auto options = push->pushOptions();
  EXPECT_EQ(0, options->displayStyle());
  EXPECT_EQ(2, options->noDisturbStatus());
  EXPECT_EQ(-1, options->silentModeStart());
}

TEST_F(PushManagerTest, FetchRefreshesTheOptionsOrAnswersNoRecordAndNotLogin) {
  rest.enqueue(kEntity, 200, kEntityAnswer);
  std::shared_ptr<QXError> error;
  auto options = push->getPushOptionsFromServerWithError(&error);
  EXPECT_EQ(nullptr, error);
  // Pointer equality: the fetch refreshes the manager's one options object in place, so the
  // pointer taken here stays good for the later checks.
  EXPECT_EQ(options, push->pushOptions());
  EXPECT_EQ(1, options->displayStyle());
  EXPECT_EQ(1, options->noDisturbStatus());
  EXPECT_TRUE(options->silentModeEnabled());
  EXPECT_TRUE(options->isNoDisturbEnable());
  EXPECT_EQ(22, options->silentModeStart());
  EXPECT_EQ(22, options->noDisturbingStartH());
  EXPECT_EQ(7, options->silentModeEnd());
  EXPECT_EQ(7, options->noDisturbingEndH());
  EXPECT_EQ("Al", options->displayName().value_or(""));
  // The fetch also saves the ignored groups in the user defaults, under the user's name followed
  // by "_IgnoredGroupIds".
  EXPECT_EQ("g1", plat::UserDefaults::standard().string("alice_IgnoredGroupIds").value_or(""));

  // The same name again sends nothing.
  rest.clearReceived();
  EXPECT_EQ(nullptr, push->updatePushDisplayName(std::string("Al")));
  EXPECT_EQ(0u, rest.receivedCount());

  rest.enqueue(kEntity, 500, "{}");
  push->getPushOptionsFromServerWithError(&error);
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(303, error->code());
  EXPECT_EQ("Server unknown error", error->errorDescription());
  EXPECT_EQ(1, options->displayStyle());  // a failed fetch leaves the options

  client->logout(false);
  rest.clearReceived();
  // The error still holds the 303 of the failed fetch, so the 201 below proves that it was
  // replaced. The options object is returned even with nobody logged in.
  EXPECT_EQ(push->pushOptions(), push->getPushOptionsFromServerWithError(&error));
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(201, error->code());
  EXPECT_EQ("Not login", error->errorDescription());
  EXPECT_EQ(0u, rest.receivedCount());
}

TEST_F(PushManagerTest, IgnoreListsAreSavedPerUserAndMoveOutOfTheKeyStoreOnFirstRead) {
  // The list is stored as one text joined with commas, under a key that starts with the user name.
  QXPushOptions::saveIgnoredGroupIds(std::vector<std::string>{"g1", "g2"}, "alice");
  EXPECT_EQ("g1,g2", plat::UserDefaults::standard().string("alice_IgnoredGroupIds").value_or(""));
  EXPECT_EQ((std::vector<std::string>{"g1", "g2"}), push->noPushGroups());
  // An empty user name and a missing list both leave the stored value alone; only an empty list
  // for a named user removes it.
  QXPushOptions::saveIgnoredGroupIds(std::vector<std::string>{}, "");
  QXPushOptions::saveIgnoredGroupIds(std::nullopt, "alice");
  EXPECT_TRUE(plat::UserDefaults::standard().string("alice_IgnoredGroupIds"));
  QXPushOptions::saveIgnoredGroupIds(std::vector<std::string>{}, "alice");
  EXPECT_FALSE(plat::UserDefaults::standard().string("alice_IgnoredGroupIds"));

  // Puts the list in the key store alone. The first read below returns it, copies it to the user
  // defaults and deletes the key store entry, so the second read can only be served from the
  // defaults.
  quorvix::QXKeyChainUtil::shareKeyChain().setObject(std::string("u1,u2"), "alice_IgnoredUIds");
  EXPECT_EQ((std::vector<std::string>{"u1", "u2"}), push->noPushUIds());
  EXPECT_EQ("u1,u2", plat::UserDefaults::standard().string("alice_IgnoredUIds").value_or(""));
  EXPECT_EQ("<none>", keyChain("alice_IgnoredUIds"));
  EXPECT_EQ((std::vector<std::string>{"u1", "u2"}), push->noPushUIds());

  // An empty list sends nothing.
  EXPECT_EQ(nullptr, push->updatePushServiceForGroups({}, true));
  EXPECT_EQ(0u, rest.receivedCount());

  client->logout(false);
  std::shared_ptr<QXError> error;
  // Without a login the list is empty even though alice's list is still in the defaults, and the
  // error tells the two cases apart.
  EXPECT_TRUE(push->getNoPushUIds(&error).empty());
  ASSERT_NE(nullptr, error);
  EXPECT_EQ("User not login", error->errorDescription());
}

TEST_F(PushManagerTest, RemindTypesGoOutAsTheirServerTexts) {
  struct Case {
    // The core's number is the remind type plus one for 0 to 2, so 2 becomes 3 and goes out as
    // "NONE". Anything outside that range, such as 7 or -1, becomes 0, "DEFAULT".
    int64_t remindType;
    int32_t core;
    const char* text;
  } cases[] = {{0, 1, "ALL"}, {1, 2, "AT"}, {2, 3, "NONE"}, {7, 0, "DEFAULT"}, {-1, 0, "DEFAULT"}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.core, QXPushManager::changeToLinuxRemindType(c.remindType)) << c.remindType;
    // In these tests a param built with 0 carries a remind type, one built with 1 a duration, and
    // one built with 2 a start and an end time.
    auto param = std::make_shared<QXSilentModeParam>(0);
    param->remindType = c.remindType;
    rest.clearReceived();
    rest.enqueue(kEntity + "/notification/user/bob", 200, "{}");
    Outcome<std::shared_ptr<QXError>> done;
    push->setSilentModeForConversation(std::string("bob"), 0, param,
                                       [&](auto, std::shared_ptr<QXError> error) { done.set(error); });
    // The completion marks the end of the exchange, so the requests are counted only after it has
    // run.
    ASSERT_TRUE(done.ready());
    done.get();
    auto got = requestsTo(kEntity + "/notification/user/bob");
    ASSERT_EQ(1u, got.size()) << c.text;
    EXPECT_EQ(c.text, member(got[0].body, "type"));
  }
  // A duration of 10081 minutes is the core's 205.
  auto param = std::make_shared<QXSilentModeParam>(1);
  // One minute more than seven days, which are 7 x 24 x 60 = 10080 minutes.
  param->silentModeDuration = 10081;
  Outcome<std::shared_ptr<QXError>> done;
  push->setSilentModeForAll(param, [&](auto result, std::shared_ptr<QXError> error) {
    EXPECT_EQ(nullptr, result);
    done.set(error);
  });
  ASSERT_TRUE(done.ready());
  auto error = done.get();
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(205, error->code());
}

TEST_F(PushManagerTest, SeveralConversationQueriesTakeOneToTwentyAndAskGroupsUnderGroup) {
  // A refused list is answered on the calling thread before the method returns, which is why a
  // plain bool is enough to record the call.
  const auto caller = std::this_thread::get_id();
  std::vector<QXSilentModeConversation> many(21, QXSilentModeConversation{std::string("c"), 0});
  using List = std::optional<std::vector<QXSilentModeConversation>>;
  // Too long by one, empty, and missing: all three get the same error and no results.
  for (const List& list : {List(many), List(std::vector<QXSilentModeConversation>{}), List()}) {
    bool called = false;
    push->getSilentModeForConversations(list, [&](auto results, std::shared_ptr<QXError> error) {
      called = true;
      EXPECT_EQ(caller, std::this_thread::get_id());
      EXPECT_FALSE(results);
      ASSERT_NE(nullptr, error);
      EXPECT_EQ(205, error->code());
      EXPECT_EQ("Illegal argument", error->errorDescription());
    });
    EXPECT_TRUE(called);
  }
  rest.enqueue(kEntity + "/notification", 200, "{}");
  Outcome<std::shared_ptr<QXError>> done;
  push->getSilentModeForConversations(
      std::vector<QXSilentModeConversation>{{std::string("bob"), 0}, {std::string("g9"), 2}},
      [&](auto, std::shared_ptr<QXError> error) { done.set(error); });
  ASSERT_TRUE(done.ready());
  done.get();
  auto got = requestsTo(kEntity + "/notification");
  ASSERT_EQ(1u, got.size());
  // One request covers both conversations: type 0 is listed under user and type 2 under group.
  EXPECT_EQ(kEntity + "/notification?user=bob&group=g9", got[0].rawPath);
}

TEST_F(PushManagerTest, BadSilentModeInputAndAnswersGetTheCoresCodes) {
  auto interval = std::make_shared<QXSilentModeParam>(2);
  // The time object itself accepts hour 25; the refusal comes when the param is used.
  interval->silentModeStartTime = std::make_shared<QXSilentModeTime>(25, 0);
  interval->silentModeEndTime = std::make_shared<QXSilentModeTime>(7, 0);
  struct Case {
    const char* name;
    const char* path;    // answered with `answer`; "" when nothing may be sent
    const char* answer;
    std::function<void(QXPushManager::ResultCompletion)> call;
    // 0 stands for success, which must come with a result. Any other code must come with an error
    // and no result.
    int code;
  } cases[] = {
      {"hour 25", "", "", [&](auto done) { push->setSilentModeForAll(interval, done); }, 205},
      {"dot segment", "", "", [&](auto done) { push->getSilentModeForConversation(std::string(".."), 1, done); }, 205},
      {"slash encoded", "/notification/user/a%2F..", "{}",
       [&](auto done) { push->getSilentModeForConversation(std::string("a/.."), 0, done); }, 0},
      {"answer not JSON", "/notification/user/alice", "<html>",
       [&](auto done) { push->getSilentModeForAllWithCompletion(done); }, 303},
  };
  for (const Case& c : cases) {
    rest.clearReceived();
    // A case with an empty path gets no answer queued, as its input must be refused before
    // anything is sent. The id ".." is such a case, while "a/.." may go out because its slash is
    // encoded as %2F and it stays a single path segment.
    if (*c.path) rest.enqueue(kEntity + c.path, 200, c.answer);
    Outcome<std::pair<std::shared_ptr<QXSilentModeResult>, std::shared_ptr<QXError>>> done;
    c.call([&](std::shared_ptr<QXSilentModeResult> result, std::shared_ptr<QXError> error) {
      done.set({result, error});
    });
    ASSERT_TRUE(done.ready()) << c.name;
    auto [result, error] = done.get();
    EXPECT_EQ(c.code, error ? error->code() : 0) << c.name;
    EXPECT_EQ(c.code == 0, result != nullptr) << c.name;
    // Takes every request, not only those under the expected path, so a stray one fails the count.
    auto got = rest.received();
    ASSERT_EQ(*c.path ? 1u : 0u, got.size()) << c.name;
    if (*c.path) {
      EXPECT_EQ(kEntity + c.path, got[0].rawPath) << c.name;
    }
  }
  // A settings answer that is not JSON is no record.
  rest.enqueue(kEntity, 200, "<html>");
  std::shared_ptr<QXError> error;
  // The status is 200 here, so the error comes from the unreadable body alone.
  push->getPushOptionsFromServerWithError(&error);
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(303, error->code());
  EXPECT_EQ("Server unknown error", error->errorDescription());
}

TEST_F(PushManagerTest, ReportsGoOutInOrderOnTheirQueueAndBadActionsOnlyLog) {
  // Cuts the entity path at "/users" and adds the report path: "/o/a/users/alice" would give
  // "/o/a/push/report".
  const std::string report = kEntity.substr(0, kEntity.find("/users")) + "/push/report";
  rest.enqueue(report, 200, "{}");
  rest.enqueue(report, 200, "{}");
  rest.enqueue(report, 200, "{}");
  // Four reports lead to three requests, since one has an action that is refused and only logged.
  // Action 0 goes out as arrive and 1 as click, and a report without QPush data has the action as
  // its whole body.
  push->reportNotification(std::nullopt, 2);
  push->reportNotification(std::nullopt, std::nullopt);
  push->reportNotification(std::string("null"), 0);
  push->reportNotification(std::string("{\"QPush\":{\"id\":\"n1\"}}"), 1);
  // Empty work run with sync returns only after the reports queued ahead of it are done, so the
  // requests can be read without polling.
  push->workQueue().sync([] {});
  auto got = requestsTo(report);
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ("POST", got[0].method);
  EXPECT_EQ("{\"action\":\"arrive\"}", got[0].body);
  EXPECT_EQ("{\"action\":\"arrive\"}", got[1].body);
  EXPECT_EQ("{\"id\":\"n1\",\"action\":\"click\"}", got[2].body);
  EXPECT_TRUE(log.waitForText("reportPushAction error:reportPush action error"));
}

// Alice's reports wait on the queue while she logs out and another login may begin: they go out under
// no other login's token and with no empty one (they are dropped), their 401s renew nobody's token, and
// the next login fetches its own token once, whether its token answer is quick, slow or a refusal.
TEST_F(PushManagerTest, QueuedReportsOfAnEndedLoginAreDroppedNeverSentUnderTheNextLogin) {
  const std::string report = kEntity.substr(0, kEntity.find("/users")) + "/push/report";
  const std::string bobsToken = R"({"access_token":"T-BOB","expires_in":3600})";
  // How the next login goes: its token answer comes at once, is held back, is a refusal, or is
  // never asked for.
  enum Next { kQuick, kSlow, kRefused, kNobody };
  struct Case {
    const char* name;
    int reportStatus;  // what the report endpoint would answer
    Next next;
  } cases[] = {
      {"answered 200, bob's token quick", 200, kQuick},
      {"answered 401, bob's token quick", 401, kQuick},
      {"answered 401, bob's token slow", 401, kSlow},
      {"failing with 500, bob's token slow", 500, kSlow},
      {"answered 401, bob's token refused", 401, kRefused},
      {"answered 401, nobody logs in", 401, kNobody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes token answers left from the case before, which this case's logins would otherwise
    // receive.
    rest.dropQueued(testsupport::kTokenPath);
    // Cases end with bob logged in or with nobody, so alice is brought back here. After a refused
    // login this logout runs with no login at all and must still return no error.
    if (!client->isLoggedIn() || client->currentUsername() != "alice") {
      ASSERT_EQ(nullptr, client->logout(false));
      loginAlice();
    }
    rest.clearReceived();
    rest.dropQueued(report);
    // Twice as many answers as reports, so even a repeat of each one would be answered and then
    // show up below.
    for (int i = 0; i < 6; ++i) rest.enqueue(report, c.reportStatus, "{}");
    // A capture for this case alone, so the three dropped lines counted below cannot come from an
    // earlier one.
    quorvix::testsupport::LogCapture caseLog;
    // Holds the report queue as a slow report ahead of them would, until set (or gone, on a failed assertion).
    std::promise<void> held;
    // The gate is shared because work kept in a std::function must be copyable, and a plain future
    // can only be moved.
    push->workQueue().async([gate = held.get_future().share()] { gate.wait(); });
    for (int i = 1; i <= 3; ++i) {
      // The actions alternate, click, arrive, click, so both kinds are tried.
      push->reportNotification("{\"QPush\":{\"id\":\"alice-" + std::to_string(i) + "\"}}", i % 2);
    }
    // The queue is still blocked here, so this logout must return without waiting for the reports
    // in it.
    ASSERT_EQ(nullptr, client->logout(false));

    std::future<std::shared_ptr<QXError>> bob;
    if (c.next == kQuick || c.next == kRefused) {
      rest.enqueue(testsupport::kTokenPath, c.next == kQuick ? 200 : 400, c.next == kQuick ? bobsToken : "{}");
      auto error = client->loginWithUsername("bob", "pw-bob");
      EXPECT_EQ(c.next == kQuick, error == nullptr);
    } else if (c.next == kSlow) {
      rest.enqueue(testsupport::kTokenPath, {200, bobsToken, testsupport::RestTestServer::kUntilReleased});
      bob = std::async(std::launch::async, [&] { return client->loginWithUsername("bob", "pw-bob"); });
      // Waits until bob's token request has reached the server, which puts the reports in the
      // middle of his login and not before it.
      ASSERT_TRUE(waitFor([&] { return !requestsTo(testsupport::kTokenPath).empty(); }));
    }
    // Alice's reports run now, while bob's token answer is still out when it is slow.
    held.set_value();
    // The reports must have been handled before the token answer is released, or the slow cases
    // would turn into quick ones.
    push->workQueue().sync([] {});
    if (bob.valid()) {
      rest.releaseHeld();
      ASSERT_EQ(std::future_status::ready, bob.wait_for(std::chrono::seconds(30)));
      EXPECT_EQ(nullptr, bob.get());
    }

    // Joins token and body into one text instead of counting, so a failure shows what was sent and
    // under whose login.
    std::string sent;
    for (const auto& r : requestsTo(report)) sent += r.header("Authorization") + " " + r.body + "\n";
    EXPECT_EQ("", sent);
    EXPECT_TRUE(waitFor([&] {
      const auto lines = caseLog.lines();
      return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
               return line.find("report push action dropped: its login has ended") != std::string::npos;
             }) == 3;
    }));
    // Bob's own login's request, and no other.
    std::string fetched;
    // A refused login still asks once, so only the case with no login expects nothing. A token
    // renewal set off by one of alice's reports would add a second name.
    for (const auto& t : requestsTo(testsupport::kTokenPath)) fetched += member(t.body, "username") + " ";
    EXPECT_EQ(c.next == kNobody ? "" : "bob ", fetched);
    if (c.next == kQuick || c.next == kSlow) {
      EXPECT_EQ("T-BOB", client->chatClient()->getConfigManager()->loginInfo().mToken);
      // Bob's own report goes out under his token.
      rest.clearReceived();
      // The six answers for alice's reports were never used; in the 401 and 500 cases bob's report
      // would get one of them instead of its own 200.
      rest.dropQueued(report);
      rest.enqueue(report, 200, "{}");
      push->reportNotification(std::string("{\"QPush\":{\"id\":\"bob-1\"}}"), 1);
      push->workQueue().sync([] {});
      sent.clear();
      for (const auto& r : requestsTo(report)) sent += r.header("Authorization") + " " + r.body + "\n";
      EXPECT_EQ("Bearer T-BOB {\"id\":\"bob-1\",\"action\":\"click\"}\n", sent);
    }
  }
}

// A report whose request is out when its login ends ends with that login: the next login's reports do
// not wait for its answer.
TEST_F(PushManagerTest, AReportInFlightAtLogoutDoesNotHoldUpTheNextLoginsReports) {
  const std::string report = kEntity.substr(0, kEntity.find("/users")) + "/push/report";
  // The server keeps this answer back until releaseHeld, so alice's report stays in flight through
  // the logout and bob's login.
  rest.enqueue(report, {200, "{}", testsupport::RestTestServer::kUntilReleased});
  push->reportNotification(std::string("{\"QPush\":{\"id\":\"alice-1\"}}"), 0);
  // The logout must not come before the request has arrived, or the report would still be waiting
  // in the queue instead of in flight.
  ASSERT_TRUE(waitFor([&] { return requestsTo(report).size() == 1; }));
  ASSERT_EQ(nullptr, client->logout(false));
  rest.enqueue(testsupport::kTokenPath, 200, R"({"access_token":"T-BOB","expires_in":3600})");
  ASSERT_EQ(nullptr, client->loginWithUsername("bob", "pw-bob"));

  rest.enqueue(report, 200, "{}");
  push->reportNotification(std::string("{\"QPush\":{\"id\":\"bob-1\"}}"), 1);
  // The outcome is stored and asserted later, so the held answer is released and the queue drained
  // even when bob's report did not get through.
  const bool sent = waitFor([&] { return requestsTo(report).size() == 2; });
  rest.releaseHeld();
  push->workQueue().sync([] {});
  ASSERT_TRUE(sent);
  const auto got = requestsTo(report);
  ASSERT_EQ(2u, got.size());
  // The requests are recorded in order of arrival: alice's under her own token T1, then bob's
  // under his.
  EXPECT_EQ("Bearer T1", got[0].header("Authorization"));
  EXPECT_EQ("{\"id\":\"alice-1\",\"action\":\"arrive\"}", got[0].body);
  EXPECT_EQ("Bearer T-BOB", got[1].header("Authorization"));
  EXPECT_EQ("{\"id\":\"bob-1\",\"action\":\"click\"}", got[1].body);
}

TEST_F(PushManagerTest, LanguageAndTemplateGoToTheirPathsAndAnswerOnTheMainQueue) {
  rest.enqueue(kEntity + "/notification/language", 200, "{}");
  Outcome<std::pair<std::shared_ptr<QXError>, std::string>> set;
  push->setPreferredNotificationLanguage(std::string("de"), [&](std::shared_ptr<QXError> error) {
    // The label is read inside the completion, the one place where the queue it runs on can be
    // seen.
    set.set({error, plat::currentLabel()});
  });
  ASSERT_TRUE(set.ready());
  auto [error, label] = set.get();
  EXPECT_EQ(nullptr, error);
  EXPECT_EQ(plat::mainQueue().label(), label);
  auto got = requestsTo(kEntity + "/notification/language");
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("PUT", got[0].method);
  EXPECT_EQ("de", member(got[0].body, "translationLanguage"));

  rest.enqueue(kEntity + "/notification/template", 200, "{\"data\":{\"templateName\":\"t1\"}}");
  Outcome<std::string> name;
  push->getPushTemplate([&](std::string text, std::shared_ptr<QXError>) { name.set(text); });
  ASSERT_TRUE(name.ready());
  // The completion gets the bare name, taken from templateName inside the answer's data object.
  EXPECT_EQ("t1", name.get());
  got = requestsTo(kEntity + "/notification/template");
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("GET", got[0].method);
}

TEST(PushOptionsTest, NewOptionsShowDefaultsAndARefreshSetsFlagsAndHours) {
  QXPushOptions options;
  // Before any refresh, 2 is the no-disturb status and -1 stands for an hour that is not set.
  EXPECT_EQ(0, options.displayStyle());
  EXPECT_EQ(2, options.noDisturbStatus());
  EXPECT_EQ(-1, options.silentModeStart());
  EXPECT_EQ(-1, options.noDisturbingEndH());
  EXPECT_FALSE(options.silentModeEnabled());
  EXPECT_FALSE(options.isNoDisturbEnable());
  EXPECT_FALSE(options.displayName());
  // Options that were never filled still give a core record, with the same unset hours and the
  // display status OFF.
  auto core = options.toCorePtrWithoutIgnoredGroupIds();
  EXPECT_EQ(quorvix::QXPushConfigs::OFF, core->getDisplayStatus());
  EXPECT_EQ(-1, core->getNoDisturbingStartHour());

  // A null record changes nothing, so a failed lookup cannot wipe the options.
  options.updateWithCorePtr(nullptr);
  EXPECT_EQ(2, options.noDisturbStatus());
  auto record = std::make_shared<quorvix::QXPushConfigs>();
  // CUSTOM_HOURS by itself has to turn on both flags below; the two hours are then readable under
  // either pair of names.
  record->setDisplayStatus(quorvix::QXPushConfigs::CUSTOM_HOURS);
  record->setNoDisturbingStartHour(22);
  record->setNoDisturbingEndHour(7);
  options.updateWithCorePtr(record);
  EXPECT_TRUE(options.silentModeEnabled());
  EXPECT_TRUE(options.isNoDisturbEnable());
  EXPECT_EQ(22, options.silentModeStart());
  EXPECT_EQ(22, options.noDisturbingStartH());
  EXPECT_EQ(7, options.silentModeEnd());
  EXPECT_EQ(7, options.noDisturbingEndH());
}

TEST(PushOptionsTest, SilentModeResultsTakeTheItemsRemindTypeAndTimes) {
  auto item = std::make_shared<quorvix::QXSilentModeItem>();
  // The reverse of the mapping used for sending: the core's NONE comes back as remind type 2.
  item->remindType = quorvix::QXPushConfigs::NONE;
  item->expireTimestamp = 1234;
  auto result = QXSilentModeResult::dateWithCorePtr(item);
  EXPECT_EQ(2, result->remindType);
  EXPECT_TRUE(result->isConversationRemindTypeEnabled);
  EXPECT_EQ(1234.0, result->expireTimestamp);
  EXPECT_EQ(nullptr, result->silentModeStartTime);
  // DEFAULT reads as 0, the same number that is sent as ALL in the other direction, so the enabled
  // flag is what marks it.
  item->remindType = quorvix::QXPushConfigs::DEFAULT;
  item->silentModeStartTime = std::make_shared<quorvix::QXSilentModeTime>(8, 30);
  // A result is a snapshot of its item, so the changed item has to be converted again.
  result = QXSilentModeResult::dateWithCorePtr(item);
  EXPECT_EQ(0, result->remindType);
  EXPECT_FALSE(result->isConversationRemindTypeEnabled);
  ASSERT_NE(nullptr, result->silentModeStartTime);
  EXPECT_EQ(30, result->silentModeStartTime->minutes());
  EXPECT_EQ(nullptr, QXSilentModeResult::dateWithCorePtr(nullptr));
}

TEST(PushOptionsTest, SilentModeResultsSurviveKeyedArchivingWithTheirTypesAsThirtyTwoBits) {
  QXSilentModeResult result;
  result.isConversationRemindTypeEnabled = true;
  // The fraction shows that the timestamp keeps its full double value through the archive.
  result.expireTimestamp = 1700000000123.5;
  result.remindType = 2;
  result.silentModeStartTime = std::make_shared<QXSilentModeTime>(22, 30);
  result.conversationID = "g/..";
  // 4294967296 - 3 = 4294967293, whose low 32 bits are 0xFFFFFFFD, which is -3 as a signed number.
  // The archive keeps just those bits, so a type outside the 32-bit range does not come back
  // unchanged.
  result.conversationType = (int64_t{1} << 32) - 3;  // narrowed to -3

  auto back = plat::KeyedArchive::unarchiveObjectWithData<QXSilentModeResult>(
      plat::KeyedArchive::archivedDataWithRootObject(result));
  ASSERT_NE(nullptr, back);
  EXPECT_TRUE(back->isConversationRemindTypeEnabled);
  EXPECT_EQ(1700000000123.5, back->expireTimestamp);
  EXPECT_EQ(2, back->remindType);
  ASSERT_NE(nullptr, back->silentModeStartTime);
  EXPECT_EQ(22, back->silentModeStartTime->hours());
  EXPECT_EQ(30, back->silentModeStartTime->minutes());
  // A time that was never set comes back as null, not as a time of 0:00.
  EXPECT_EQ(nullptr, back->silentModeEndTime);
  EXPECT_EQ("g/..", back->conversationID);
  EXPECT_EQ(-3, back->conversationType);

  // A copy shares the time objects.
  QXSilentModeResult copy = result;
  EXPECT_EQ(result.silentModeStartTime, copy.silentModeStartTime);

  // Hour -1 and minute 61 come back as they were: archiving does no range check on times.
  auto time = plat::KeyedArchive::unarchiveObjectWithData<QXSilentModeTime>(
      plat::KeyedArchive::archivedDataWithRootObject(QXSilentModeTime(-1, 61)));
  ASSERT_NE(nullptr, time);
  EXPECT_EQ(-1, time->hours());
  EXPECT_EQ(61, time->minutes());

  // Another class, or a time entry of another class, is not taken for a result.
  EXPECT_EQ(nullptr, plat::KeyedArchive::unarchiveObjectWithData<QXSilentModeResult>(
                         plat::KeyedArchive::archivedDataWithRootObject(QXSilentModeTime(1, 2))));
  // The class name is right but the start time entry belongs to another class. The result is still
  // decoded, with that one field left null, unlike the wrong outer class above, which gives no
  // object.
  plat::KeyedArchive forged(QXSilentModeResult::kClassName);
  forged.encodeObject("silentModeStartTime", plat::KeyedArchive("QXOther"));
  auto decoded = plat::KeyedArchive::unarchiveObjectWithData<QXSilentModeResult>(forged.data());
  ASSERT_NE(nullptr, decoded);
  EXPECT_EQ(nullptr, decoded->silentModeStartTime);
  // Data that is no archive at all gives null.
  EXPECT_EQ(nullptr, plat::KeyedArchive::unarchiveObjectWithData<QXSilentModeResult>("not an archive"));
}

}  // namespace
}  // namespace qxsdk
