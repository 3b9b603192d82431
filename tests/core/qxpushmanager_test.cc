/*
 * Runs the push manager against real loopback servers: a fixture logs a user in with a password,
 * then each test queues answers per path, makes a call, and compares the requests the server saw
 * with the error and the cached record. The first part covers reading and updating push settings,
 * then come silent modes, language and template. The last part covers push reports, which are tied
 * to one login and may have to wait for it. There the order of begin, live, failed and end calls
 * decides whether a report is sent, held or dropped.
 */
#include "src/qxpushmanager.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include "src/only_push/chatclient.h"
#include "src/only_push/qxdatabase.h"
#include "src/qxconfigmanager.h"
#include "src/qxdatareport.h"
#include "src/qxdnsmanager.h"
#include "src/qxsessionmanager.h"
#include "src/utils/qxcryptoadapter.h"
#include "src/utils/qxkeystore.h"
#include "testing/msync_test_server.h"
#include "testing/rest_test_server.h"
#include "tests/core/qxrest_test_support.h"
#include "testing/manual_clock.h"

namespace quorvix {
namespace {

using namespace std::chrono_literals;
using quorvix::test::MSyncTestServer;
using quorvix::testing::RestTestServer;
using Received = RestTestServer::Received;
using Params = QXMap<std::string, QXAttributeValue>;

// The path follows from the app key "org#app" and the user "bob" that the fixture logs in with;
// the other paths are built on the same two parts.
const std::string kEntity = "/org/app/users/bob";
const std::string kToken = "/org/app/token";
const std::string kUuid = "uuid-1";
const std::string kEntityAnswer =
    "{\"entities\":[{\"nickname\":\"Bob\",\"notification_display_style\":1,\"notification_no_disturbing\":true,"
    "\"notification_no_disturbing_start\":22,\"notification_no_disturbing_end\":7}]}";

// A port nothing listens on: bound once, then closed.
int closedPort() {
    // Binding to port 0 lets the system choose a free port. Its number has to be read before the
    // close, since it belongs to the socket, and as the socket never listens a connection to it is
    // refused.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// JSON equality in any member order.
::testing::AssertionResult sameJson(const std::string& expected, const std::string& actual) {
    rapidjson::Document a;
    rapidjson::Document b;
    a.Parse(expected.c_str());
    b.Parse(actual.c_str());
    // RapidJSON compares objects without regard to member order. Text that does not parse counts
    // as different, so two broken texts are not taken as equal.
    if (a.HasParseError() || b.HasParseError() || a != b) {
        return ::testing::AssertionFailure() << "expected " << expected << "\n  actual " << actual;
    }
    return ::testing::AssertionSuccess();
}

// A private deployment with a real token login through the session manager:
// message sync and REST on loopback peers.
class PushManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The servers start first, because their port and address go into the options, from which
        // the config and then the session are built.
        ASSERT_TRUE(rest.start());
        ASSERT_TRUE(msync.start());
        // The key directory and, below, the report switch are shared by the whole process, so
        // their old values are kept here for TearDown to put back.
        previousKeyDir = QXFileKeyStore::directory();
        QXFileKeyStore::setDirectory(dir.path() + "/keys");
        options = std::make_shared<QXChatConfigs>("", dir.path(), "org#app", 7);
        options->setDeviceUuid(kUuid);
        testsupport::useLoopbackPeers(*options, msync.port(), rest.baseUrl());
        config = testsupport::makeConfigManager(dir.path(), options);
        reports = std::make_shared<testsupport::RecordingReportService>();
        QXDataReport::get_instance()->setConfigManage(config, reports);
        previousEnable = QXDataReport::get_instance()->enableServer();
        QXDataReport::get_instance()->setEnableServer(true);
        session = std::make_shared<QXSessionManager>(config);
        // The handler is set before the login, and it is a member declared ahead of the session,
        // so it is destroyed after it.
        session->getChatClient()->setCryptoHandler(&crypto);
        // A password login: its REST token t1 authorises the push calls, and the
        // password lets a refused token be renewed.
        rest.enqueue(kToken, 200, "{\"access_token\":\"t1\",\"expires_in\":3600}");
        auto result = session->login("bob", "pw", QXSessionManager::PASSWORD);
        ASSERT_EQ(0, result->mErrorCode) << result->mDescription;
        // 2 is the state a finished login leaves; after a logout the tests expect 0.
        ASSERT_EQ(2, session->loginState());
        push = std::make_unique<QXPushManager>(config, session);
        // Drops the token request of the login, so that the counts in each test start at zero.
        rest.clearReceived();
    }

    void TearDown() override {
        push.reset();
        // The session is null when an assertion ended SetUp early, as TearDown still runs then.
        // The push manager goes first because it was built on the session.
        if (session) session->logout();
        session.reset();
        // The recorder belongs to this fixture, so the process-wide report object is told to let
        // go of it.
        QXDataReport::get_instance()->setConfigManage(config, nullptr);
        QXDataReport::get_instance()->setEnableServer(previousEnable);
        QXFileKeyStore::setDirectory(previousKeyDir);
    }

    // Answers the entity PUT and the GET that follows it.
    void scriptUpdate(const std::string& entity = kEntityAnswer) {
        // Both requests go to the same path, so the answers are told apart by their order alone:
        // the first is for the PUT, the second for the GET.
        rest.enqueue(kEntity, 200, "{}");
        rest.enqueue(kEntity, 200, entity);
    }

    // Waits (bounded) until the peer has seen n requests.
    bool waitForRequests(size_t n) {
        return quorvix::test::eventually([&] { return rest.receivedCount() >= n; });
    }

    // Flattens the recorded operations into single HTTP attempts with the given name. A call that
    // was tried twice therefore gives two entries.
    std::vector<QXRequestReport::SubRequestServerApi> events(const std::string& name) {
        std::vector<QXRequestReport::SubRequestServerApi> out;
        for (const auto& operation : reports->operations()) {
            for (const auto& request : operation.requests) {
                if (request.name == name) out.push_back(request);
            }
        }
        return out;
    }

    testsupport::TempDir dir;
    RestTestServer rest;
    MSyncTestServer msync;
    std::string previousKeyDir;
    bool previousEnable = false;
    // Kept as a member so that a test can point an existing manager at another server after the
    // login.
    std::shared_ptr<QXChatConfigs> options;
    std::shared_ptr<QXConfigManager> config;
    std::shared_ptr<testsupport::RecordingReportService> reports;
    QXCryptoAdapter crypto;
    std::shared_ptr<QXSessionManager> session;
    std::unique_ptr<QXPushManager> push;
};

// ---- entity fetch ----

TEST_F(PushManagerTest, EntityFetchSendsTheThreeHeaderLinesAndCachesTheRecord) {
    rest.enqueue(kEntity, 200, kEntityAnswer);
    // 77 is a start value that the call must replace; where a test expects 77 afterwards, the call
    // must not have touched the error.
    QXError error(77);
    auto configs = push->getUserConfigsFromServer(error);
    EXPECT_EQ(0, error.mErrorCode);
    ASSERT_NE(nullptr, configs);
    EXPECT_EQ("Bob", configs->getDisplayName());
    EXPECT_EQ(QXPushConfigs::CUSTOM_HOURS, configs->getDisplayStatus());
    // This compares pointers: the cache holds the very record that was returned, not an equal one.
    EXPECT_EQ(configs, push->getPushConfigs());

    auto got = rest.received();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("GET", got[0].method);
    EXPECT_EQ(kEntity, got[0].rawPath);
    EXPECT_EQ("application/json", got[0].header("Accept"));
    EXPECT_EQ("Bearer t1", got[0].header("Authorization"));
    EXPECT_EQ("application/json", got[0].header("Content-Type"));
    EXPECT_EQ("", got[0].body);
    auto sent = events("Rest_GetUserPushConfigs");
    // One entry means that one attempt was enough.
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(200, sent[0].code);
    EXPECT_EQ("GET", sent[0].method);

    push->onDestroy();
    // Destroying the manager's state drops the cached record too.
    EXPECT_EQ(nullptr, push->getPushConfigs());
}

TEST_F(PushManagerTest, EntityFetchRenewsARefusedTokenOnce) {
    // Answers are queued per path, so the token answer may be queued last although it is fetched
    // between the two entity requests.
    rest.enqueue(kEntity, 401, "{}");
    rest.enqueue(kEntity, 200, kEntityAnswer);
    rest.enqueue(kToken, 200, "{\"access_token\":\"t2\",\"expires_in\":100}");
    QXError error;
    EXPECT_NE(nullptr, push->getUserConfigsFromServer(error));
    EXPECT_EQ(0, error.mErrorCode);
    auto got = rest.received();
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ("Bearer t1", got[0].header("Authorization"));
    EXPECT_EQ("POST", got[1].method);
    EXPECT_EQ(kToken, got[1].rawPath);
    // The first request is repeated unchanged except for the new token.
    EXPECT_EQ(kEntity, got[2].rawPath);
    EXPECT_EQ("Bearer t2", got[2].header("Authorization"));

    // Refused twice: one renewal, then 202.
    rest.clearReceived();
    rest.enqueue(kEntity, 401, "{}");
    rest.enqueue(kEntity, 401, "{}");
    rest.enqueue(kToken, 200, "{\"access_token\":\"t3\",\"expires_in\":100}");
    EXPECT_EQ(nullptr, push->getUserConfigsFromServer(error));
    EXPECT_EQ(202, error.mErrorCode);
    // The three requests are the entity, the token and the entity again. A second 401 does not
    // start another renewal, so a server that keeps refusing cannot cause a loop.
    EXPECT_EQ(3u, rest.receivedCount());
    // The failed fetch also empties the cache that the successful one above had filled.
    EXPECT_EQ(nullptr, push->getPushConfigs());
}

TEST_F(PushManagerTest, EntityFetchFailureTable) {
    // Each row lists the answers in order, the expected error and the number of requests. A
    // failing status is tried a second time and the second answer decides, so 504 followed by 200
    // ends as a success. A 200 that cannot be read is not repeated.
    struct Case {
        std::vector<std::pair<int, std::string>> answers;
        int code;
        size_t requests;
    } cases[] = {
        {{{404, ""}, {404, ""}}, 204, 2},
        {{{504, ""}, {504, ""}}, 300, 2},
        {{{504, ""}, {200, kEntityAnswer}}, 0, 2},
        // The backup host of a private deployment is the same host.
        {{{500, ""}, {500, ""}}, 209, 2},
        {{{200, "not json"}}, 209, 1},
        {{{200, "[]"}}, 209, 1},
        {{{429, ""}, {429, ""}}, 209, 2},
    };
    for (const Case& c : cases) {
        // A good record first, so a failure visibly empties the cache.
        rest.enqueue(kEntity, 200, kEntityAnswer);
        QXError error;
        ASSERT_NE(nullptr, push->getUserConfigsFromServer(error));
        rest.clearReceived();
        for (const auto& a : c.answers) rest.enqueue(kEntity, a.first, a.second);
        auto configs = push->getUserConfigsFromServer(error);
        EXPECT_EQ(c.code, error.mErrorCode) << c.answers[0].first;
        EXPECT_EQ(c.requests, rest.receivedCount()) << c.answers[0].first;
        EXPECT_EQ(c.code == 0, configs != nullptr);
        // On success both are the same record, on failure both are null: an old record must not
        // stay behind a failed fetch.
        EXPECT_EQ(configs, push->getPushConfigs());
    }
}

TEST_F(PushManagerTest, EntityFetchWithoutConnectionTriesTheSameUrlTwice) {
    // The address is changed only after the login, so just the push calls meet the closed port.
    options->privateConfigs()->setRestServer("http://127.0.0.1:" + std::to_string(closedPort()));
    QXError error;
    EXPECT_EQ(nullptr, push->getUserConfigsFromServer(error));
    EXPECT_EQ(300, error.mErrorCode);
    auto sent = events("Rest_GetUserPushConfigs");
    ASSERT_EQ(2u, sent.size());
    // An attempt without a connection is reported with the code -3 in place of an HTTP status.
    // Attempts are numbered from 1.
    EXPECT_EQ(-3, sent[0].code);
    EXPECT_EQ(-3, sent[1].code);
    EXPECT_EQ(1, sent[0].attempt);
    EXPECT_EQ(2, sent[1].attempt);
    EXPECT_EQ(sent[0].url, sent[1].url);
    EXPECT_NE(std::string::npos, sent[0].url.find("/org/app/users/bob"));
}

TEST_F(PushManagerTest, NothingIsSentWhileLoggedOut) {
    rest.enqueue(kEntity, 200, kEntityAnswer);
    QXError error;
    auto cached = push->getUserConfigsFromServer(error);
    // A record is cached first, to show further down that refused calls leave it in place.
    ASSERT_NE(nullptr, cached);
    session->logout();
    ASSERT_EQ(0, session->loginState());
    rest.clearReceived();

    // The calls cover reading and writing of different kinds, as each of them has to check the
    // login before it sends anything.
    std::vector<std::function<void(QXError&)>> calls = {
        [&](QXError& e) { EXPECT_EQ(nullptr, push->getUserConfigsFromServer(e)); },
        [&](QXError& e) { push->updatePushNickName("n", e); },
        [&](QXError& e) { push->bindUserDeviceToken("d", "n", e); },
        [&](QXError& e) { push->ignoreUsersPush({"u1"}, true, e); },
        [&](QXError& e) { push->ignoreGroupsPush({"g1"}, true, e); },
        [&](QXError& e) { EXPECT_EQ(nullptr, push->getSilentModeForAll(e)); },
        [&](QXError& e) { EXPECT_EQ(nullptr, push->getSilentModeForConversation("a", QXConversation::CHAT, e)); },
        [&](QXError& e) { EXPECT_EQ("", push->getPreferredNotificationLanguage(e)); },
        [&](QXError& e) { push->setPushTemplate("t", e); },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        // A fresh error for each call, so that a 201 left by the call before cannot make this one
        // pass.
        QXError e(77);
        calls[i](e);
        EXPECT_EQ(201, e.mErrorCode) << i;
    }
    EXPECT_EQ(0u, rest.receivedCount());
    // Being logged out is no failed fetch, so unlike a server error it does not empty the cache.
    EXPECT_EQ(cached, push->getPushConfigs());
}

// ---- updates ----

TEST_F(PushManagerTest, UpdateSendsOnePutThenOneGetWhoseRecordIsCached) {
    scriptUpdate();
    QXError error(77);
    // The update sends only what changes, then reads the whole record back. The cache is filled
    // from that answer and not from the arguments, which is why the name "Bob" appears although it
    // was never sent.
    push->updatePushNoDisturbing(QXPushConfigs::SIMPLE_BANNER, QXPushConfigs::CUSTOM_HOURS, 22, 7, error);
    EXPECT_EQ(0, error.mErrorCode);
    auto got = rest.received();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("PUT", got[0].method);
    EXPECT_EQ(kEntity, got[0].rawPath);
    EXPECT_EQ("Bearer t1", got[0].header("Authorization"));
    // Each update carries the device id that the fixture put into the options.
    EXPECT_TRUE(sameJson("{\"notification_display_style\":0,\"notification_no_disturbing\":1,"
                         "\"notification_no_disturbing_start\":22,\"notification_no_disturbing_end\":7,"
                         "\"device_id\":\"uuid-1\"}",
                         got[0].body));
    EXPECT_EQ("GET", got[1].method);
    EXPECT_EQ("", got[1].body);
    auto cached = push->getPushConfigs();
    ASSERT_NE(nullptr, cached);
    EXPECT_EQ("Bob", cached->getDisplayName());
    ASSERT_EQ(1u, events("Rest_UpdateUserPushConfigs").size());

    // 404 on the update: one request, 204, no fetch.
    rest.clearReceived();
    rest.enqueue(kEntity, 404, "");
    push->updatePushNickName("n", error);
    EXPECT_EQ(204, error.mErrorCode);
    // A refused update ends the call, since there is no new record to read; the 404 is not tried
    // again here, other than in the fetch.
    EXPECT_EQ(1u, rest.receivedCount());

    // A good update whose fetch fails reports the fetch's error.
    rest.clearReceived();
    // The PUT is accepted, but the text "x" that answers the GET cannot be parsed.
    scriptUpdate("x");
    push->updatePushDisplayStyle(QXPushConfigs::MESSAGE_SUMMARY, error);
    EXPECT_EQ(209, error.mErrorCode);
    EXPECT_EQ(2u, rest.receivedCount());
    // The server's record has changed by now and could not be read, so no record is kept.
    EXPECT_EQ(nullptr, push->getPushConfigs());
}

TEST_F(PushManagerTest, UpdateBodies) {
    auto defaults = std::make_shared<QXPushConfigs>();
    // Each row makes one call and gives the body that its PUT must carry. Hours are sent only as a
    // valid pair: 0 and 24 for all day go out, while 8 and 8, 25 and 7, or -1 and 7 are left out
    // and the flag alone is sent. Removing a device token is the same update as setting one, with
    // an empty token.
    struct Case {
        std::string name;
        std::function<void(QXError&)> call;
        std::string body;
    } cases[] = {
        {"nickname", [&](QXError& e) { push->updatePushNickName("Bo b", e); },
         "{\"nickname\":\"Bo b\",\"device_id\":\"uuid-1\"}"},
        {"style", [&](QXError& e) { push->updatePushDisplayStyle(QXPushConfigs::MESSAGE_SUMMARY, e); },
         "{\"notification_display_style\":1,\"device_id\":\"uuid-1\"}"},
        {"off", [&](QXError& e) { push->updatePushNoDisturbing(QXPushConfigs::SIMPLE_BANNER, QXPushConfigs::OFF, 22, 7, e); },
         "{\"notification_display_style\":0,\"notification_no_disturbing\":0,\"device_id\":\"uuid-1\"}"},
        {"8/8", [&](QXError& e) { push->updatePushNoDisturbing(QXPushConfigs::SIMPLE_BANNER, QXPushConfigs::CUSTOM_HOURS, 8, 8, e); },
         "{\"notification_display_style\":0,\"notification_no_disturbing\":1,\"device_id\":\"uuid-1\"}"},
        {"25/7", [&](QXError& e) { push->updatePushNoDisturbing(QXPushConfigs::SIMPLE_BANNER, QXPushConfigs::CUSTOM_HOURS, 25, 7, e); },
         "{\"notification_display_style\":0,\"notification_no_disturbing\":1,\"device_id\":\"uuid-1\"}"},
        {"-1/7", [&](QXError& e) { push->updatePushNoDisturbing(QXPushConfigs::SIMPLE_BANNER, QXPushConfigs::CUSTOM_HOURS, -1, 7, e); },
         "{\"notification_display_style\":0,\"notification_no_disturbing\":1,\"device_id\":\"uuid-1\"}"},
        {"all day", [&](QXError& e) { push->updatePushNoDisturbing(QXPushConfigs::SIMPLE_BANNER, QXPushConfigs::ALL_DAY, 0, 24, e); },
         "{\"notification_display_style\":0,\"notification_no_disturbing\":1,\"notification_no_disturbing_start\":0,"
         "\"notification_no_disturbing_end\":24,\"device_id\":\"uuid-1\"}"},
        {"bind", [&](QXError& e) { push->bindUserDeviceToken("tok", "n", e); },
         "{\"device_token\":\"tok\",\"notifier_name\":\"n\",\"device_id\":\"uuid-1\"}"},
        {"unbind", [&](QXError& e) { push->unBindUserDeviceToken("n", e); },
         "{\"device_token\":\"\",\"notifier_name\":\"n\",\"device_id\":\"uuid-1\"}"},
        {"group", [&](QXError& e) { push->ignoreGroupPush("g1", false, e); },
         "{\"notification_ignore_g1\":false,\"device_id\":\"uuid-1\"}"},
        {"empty group", [&](QXError& e) { push->ignoreGroupPush("", true, e); },
         "{\"notification_ignore_\":true,\"device_id\":\"uuid-1\"}"},
        {"groups", [&](QXError& e) { push->ignoreGroupsPush({"g1", "g2"}, true, e); },
         "{\"notification_ignore_g1\":true,\"notification_ignore_g2\":true,\"device_id\":\"uuid-1\"}"},
        {"record", [&](QXError& e) { push->updateUserConfigsWithoutIgnoredGroupIds(defaults, e); },
         "{\"notification_display_style\":0,\"notification_no_disturbing\":0,\"device_id\":\"uuid-1\"}"},
    };
    for (const Case& c : cases) {
        // Clearing per row makes the first request in the list the PUT of this row.
        rest.clearReceived();
        scriptUpdate();
        QXError error(77);
        c.call(error);
        EXPECT_EQ(0, error.mErrorCode) << c.name;
        auto got = rest.received();
        ASSERT_EQ(2u, got.size()) << c.name;
        EXPECT_EQ("PUT", got[0].method) << c.name;
        // Compared without member order here; the ignored-users body further down is compared
        // letter by letter.
        EXPECT_TRUE(sameJson(c.body, got[0].body)) << c.name;
    }

    // The ignored-users body is the exact JSON text.
    rest.clearReceived();
    scriptUpdate();
    QXError error;
    push->ignoreUsersPush({"u1", "", "u2"}, true, error);
    EXPECT_EQ(0, error.mErrorCode);
    auto got = rest.received();
    ASSERT_EQ(2u, got.size());
    // The empty id is left out, since it would name no user.
    EXPECT_EQ("{\"notification_ignore_users\":{\"u1\":true,\"u2\":true},\"device_id\":\"uuid-1\"}", got[0].body);
    // Duplicates are not merged: the same id given twice is written twice.
    EXPECT_EQ("{\"notification_ignore_users\":{\"u1\":false,\"u1\":false},\"device_id\":\"uuid-1\"}",
              push->ignoreUserPushParamPackage({"u1", "u1"}, false));

    // Empty lists and a missing record: no request, the caller's error stays.
    rest.clearReceived();
    QXError untouched(77);
    push->ignoreUsersPush({}, true, untouched);
    push->ignoreGroupsPush({}, true, untouched);
    push->updateUserConfigsWithoutIgnoredGroupIds(nullptr, untouched);
    // These calls return before they reach the shared update, so even the error is not reset.
    EXPECT_EQ(77, untouched.mErrorCode);
    QXError zero(77);
    // The shared update, called with no parameters, behaves differently: it sends nothing either
    // but sets the error to 0 and returns null.
    EXPECT_EQ(nullptr, push->_updateUserConfigsWithParams(Params(), zero, ""));
    EXPECT_EQ(0, zero.mErrorCode);
    EXPECT_EQ(0u, rest.receivedCount());
}

TEST_F(PushManagerTest, UpdateRenewsTheTokenAndStopsWithoutABackupHost) {
    // The entity path answers 401, then the two good answers; the token path answers in between.
    // The order seen is PUT, token, PUT, GET.
    rest.enqueue(kEntity, 401, "");
    rest.enqueue(kToken, 200, "{\"access_token\":\"t2\",\"expires_in\":100}");
    scriptUpdate();
    QXError error;
    push->updatePushNickName("n", error);
    EXPECT_EQ(0, error.mErrorCode);
    auto got = rest.received();
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ("PUT", got[2].method);
    EXPECT_EQ("Bearer t2", got[2].header("Authorization"));
    // The renewed token also serves the fetch that follows, so only one renewal is needed.
    EXPECT_EQ("Bearer t2", got[3].header("Authorization"));

    // A 500 moves to the backup host; with none known the call ends at once.
    rest.clearReceived();
    rest.enqueue(kEntity, 500, "", 300);
    // The switch has to happen while the first request is still out. The thread therefore waits
    // until the server has seen it and only then changes the serving type, so that no backup host
    // is left when the 500 arrives.
    std::thread serving([&] {
        if (waitForRequests(1)) config->getDnsManager()->setServingType(2);
    });
    push->updatePushNickName("n", error);
    // Joined before the counts are read, so that the switch cannot reach into the checks.
    serving.join();
    EXPECT_EQ(209, error.mErrorCode);
    EXPECT_EQ(1u, rest.receivedCount());
}

// ---- silent modes ----

std::shared_ptr<QXSilentModeParam> durationParam(int minutes) {
    // Only the type and the duration in minutes are set; both times stay null, which a duration
    // does not need.
    auto p = std::make_shared<QXSilentModeParam>();
    p->paramType = DURATION;
    p->silentModeDuration = minutes;
    return p;
}

std::shared_ptr<QXSilentModeParam> intervalParam(int h1, int m1, int h2, int m2) {
    auto p = std::make_shared<QXSilentModeParam>();
    p->paramType = INTERVAL;
    // The values are not checked here, so the table can also build times out of range, such as
    // minute 61.
    p->silentModeStartTime = std::make_shared<QXSilentModeTime>(h1, m1);
    p->silentModeEndTime = std::make_shared<QXSilentModeTime>(h2, m2);
    return p;
}

std::shared_ptr<QXSilentModeParam> remindParam(int type) {
    auto p = std::make_shared<QXSilentModeParam>();
    p->paramType = REMIND_TYPE;
    // The cast lets the table pass a number that the enum does not name.
    p->remindType = static_cast<QXPushConfigs::QXPushRemindType>(type);
    return p;
}

TEST_F(PushManagerTest, SilentModeRequestTable) {
    // The setting for the whole user has the form of a conversation with herself: her own name
    // stands where the partner's would.
    const std::string user = kEntity + "/notification/user/bob";
    // Minutes are sent as milliseconds: 10080, one week, gives 604800000 and is the largest
    // allowed. There is no lower limit but the 32-bit range: -35791 gives -2147460000 and fits,
    // while -35792 would give -2147520000 and is refused. Times may reach 24:60 and are padded to
    // two digits, and an interval from 00:00 to 00:00 is sent as an empty text. Type 0 is "ALL"
    // for the user and "DEFAULT" for a conversation.
    struct Case {
        std::string name;
        std::shared_ptr<QXSilentModeParam> param;
        bool userWide;
        int type;
        std::string path;
        std::string body;  // "" when refused
    } cases[] = {
        {"week", durationParam(10080), true, 0, user, "{\"ignoreDuration\":604800000}"},
        {"too long", durationParam(10081), true, 0, "", ""},
        {"zero", durationParam(0), true, 0, user, "{\"ignoreDuration\":0}"},
        {"negative", durationParam(-5), true, 0, user, "{\"ignoreDuration\":-300000}"},
        {"lowest", durationParam(-35791), true, 0, user, "{\"ignoreDuration\":-2147460000}"},
        {"overflow", durationParam(-35792), true, 0, "", ""},
        {"INT32_MIN", durationParam(INT32_MIN), true, 0, "", ""},
        {"midnight", intervalParam(0, 0, 0, 0), true, 0, user, "{\"ignoreInterval\":\"\"}"},
        {"night", intervalParam(22, 0, 7, 30), true, 0, user, "{\"ignoreInterval\":\"22:00-07:30\"}"},
        {"padded", intervalParam(8, 5, 9, 0), true, 0, user, "{\"ignoreInterval\":\"08:05-09:00\"}"},
        {"bounds", intervalParam(24, 60, 0, 0), true, 0, user, "{\"ignoreInterval\":\"24:60-00:00\"}"},
        {"minute 61", intervalParam(8, 0, 9, 61), true, 0, "", ""},
        {"hour -1", intervalParam(8, 0, -1, 0), true, 0, "", ""},
        {"no end", [] { auto p = intervalParam(1, 0, 2, 0); p->silentModeEndTime.reset(); return p; }(), true, 0, "", ""},
        {"default all", remindParam(0), true, 0, user, "{\"type\":\"ALL\"}"},
        {"default conv", remindParam(0), false, 0, kEntity + "/notification/user/alice", "{\"type\":\"DEFAULT\"}"},
        {"none", remindParam(3), false, 0, kEntity + "/notification/user/alice", "{\"type\":\"NONE\"}"},
        {"at group", remindParam(2), false, 2, kEntity + "/notification/chatgroup/alice", "{\"type\":\"AT\"}"},
        {"unknown", remindParam(7), true, 0, user, "{\"type\":\"\"}"},
        {"type 3", [] { auto p = remindParam(1); p->paramType = static_cast<QXSilentModeParamType>(3); return p; }(),
         true, 0, "", ""},
        {"type 3 conv", [] { auto p = remindParam(1); p->paramType = static_cast<QXSilentModeParamType>(3); return p; }(),
         false, 0, "", ""},
        {"null", nullptr, true, 0, "", ""},
    };
    for (const Case& c : cases) {
        rest.clearReceived();
        // No answer is queued for a row that must be refused. Without a '?' in the path the search
        // finds nothing and the whole path is used.
        if (!c.path.empty()) rest.enqueue(c.path.substr(0, c.path.find('?')), 200, "{}");
        QXError error(77);
        // Both calls take the same parameter and differ in the address and in what type 0 means.
        auto item = c.userWide ? push->setSilentModeForAll(c.param, error)
                               : push->setSilentModeForConversation(
                                     "alice", static_cast<QXConversation::QXConversationType>(c.type), c.param, error);
        auto got = rest.received();
        // A refused parameter gives 205 and no item, and it is refused before anything is sent.
        if (c.path.empty()) {
            EXPECT_EQ(205, error.mErrorCode) << c.name;
            EXPECT_EQ(nullptr, item) << c.name;
            EXPECT_TRUE(got.empty()) << c.name;
            continue;
        }
        EXPECT_EQ(0, error.mErrorCode) << c.name;
        ASSERT_EQ(1u, got.size()) << c.name;
        EXPECT_EQ("PUT", got[0].method) << c.name;
        EXPECT_EQ(c.path, got[0].rawPath) << c.name;
        EXPECT_EQ(c.body, got[0].body) << c.name;
        ASSERT_NE(nullptr, item) << c.name;
        // The answer "{}" holds no data, so the item is made from the call's own id and type plus
        // defaults; the remind type is ALL for the user and DEFAULT for a conversation.
        EXPECT_EQ(c.userWide ? "bob" : "alice", item->conversationId) << c.name;
        EXPECT_EQ(c.type, item->conversationType) << c.name;
        EXPECT_EQ(c.userWide ? QXPushConfigs::ALL : QXPushConfigs::DEFAULT, item->remindType) << c.name;
    }

    // The capture starts before the calls, because it can only show lines written from then on.
    testsupport::LogCapture log;
    QXError error;
    auto odd = remindParam(1);
    odd->paramType = static_cast<QXSilentModeParamType>(3);
    push->setSilentModeForAll(odd, error);
    EXPECT_TRUE(log.waitForText("setSilentModeForAll() error, param is empty"));
    // An empty id is refused on its own account: the parameter is a valid one, and the log text
    // names the id.
    push->setSilentModeForConversation("", QXConversation::CHAT, remindParam(1), error);
    EXPECT_EQ(205, error.mErrorCode);
    EXPECT_TRUE(log.waitForText("setSilentModeForConversation() error, conversationId is empty"));
}

TEST_F(PushManagerTest, SilentModeAnswerTable) {
    const std::string path = kEntity + "/notification/user/bob";
    // Missing members give defaults, but a member of the wrong type refuses the answer with 303.
    // The expiry must be an integer: 9223372036854775807 is the last that fits, and 1.5, 1e3 and
    // the next higher number do not. Type names must match in case, so "none" counts as not given.
    // An interval needs two parts with a colon each; a blank, a plus sign or trailing letters are
    // tolerated, so " 8:5x- +9:0" reads as 08:05 to 09:00.
    struct Case {
        std::string answer;
        int code;
        int remind;
        int64_t expire;
        std::string start, end;
    } cases[] = {
        {"{}", 0, QXPushConfigs::ALL, 0, "00:00", "00:00"},
        {"{\"data\":{}}", 0, QXPushConfigs::ALL, 0, "00:00", "00:00"},
        {"{\"data\":{\"type\":\"NONE\",\"ignoreDuration\":123,\"ignoreInterval\":\"22:00-07:00\"}}", 0,
         QXPushConfigs::NONE, 123, "22:00", "07:00"},
        {"{\"data\":{\"type\":\"none\",\"ignoreDuration\":9223372036854775807}}", 0, QXPushConfigs::ALL,
         INT64_MAX, "00:00", "00:00"},
        {"{\"data\":{\"type\":\"AT\",\"ignoreInterval\":\" 8:5x- +9:0\"}}", 0, QXPushConfigs::AT, 0, "08:05",
         "09:00"},
        {"{\"data\":{\"ignoreDuration\":1.5}}", 303, 0, 0, "", ""},
        {"{\"data\":{\"ignoreDuration\":1e3}}", 303, 0, 0, "", ""},
        {"{\"data\":{\"ignoreDuration\":9223372036854775808}}", 303, 0, 0, "", ""},
        {"{\"data\":{\"ignoreDuration\":\"5\"}}", 303, 0, 0, "", ""},
        {"{\"data\":{\"type\":3}}", 303, 0, 0, "", ""},
        {"{\"data\":{\"ignoreInterval\":\"22:00\"}}", 303, 0, 0, "", ""},
        {"{\"data\":{\"ignoreInterval\":\"22-07\"}}", 303, 0, 0, "", ""},
        {"{\"data\":{\"ignoreInterval\":\"22:00-07:00-08:00\"}}", 303, 0, 0, "", ""},
        {"{\"data\":{\"ignoreInterval\":\"25:00-07:00\"}}", 303, 0, 0, "", ""},
        {"{\"data\":{\"ignoreInterval\":\"-1:00-07:00\"}}", 303, 0, 0, "", ""},
        {"{\"data\":{\"ignoreInterval\":5}}", 303, 0, 0, "", ""},
        {"{\"data\":[]}", 303, 0, 0, "", ""},
        {"[]", 303, 0, 0, "", ""},
        {"nope", 303, 0, 0, "", ""},
    };
    for (const Case& c : cases) {
        // The answer is queued just before its call, so each row meets exactly its own.
        rest.enqueue(path, 200, c.answer);
        QXError error;
        auto item = push->getSilentModeForAll(error);
        EXPECT_EQ(c.code, error.mErrorCode) << c.answer;
        if (c.code != 0) {
            EXPECT_EQ(nullptr, item) << c.answer;
            continue;
        }
        ASSERT_NE(nullptr, item) << c.answer;
        EXPECT_EQ(c.remind, item->remindType) << c.answer;
        EXPECT_EQ(c.expire, item->expireTimestamp) << c.answer;
        EXPECT_EQ("bob", item->conversationId);
        // The times are never null on success: an answer without an interval gives 00:00 for both,
        // so a caller can read them without a check.
        EXPECT_EQ(c.start, QXPushManager::_changeSilentModeTimeToString(item->silentModeStartTime)) << c.answer;
        EXPECT_EQ(c.end, QXPushManager::_changeSilentModeTimeToString(item->silentModeEndTime)) << c.answer;
    }

    // A conversation keeps DEFAULT.
    rest.enqueue(kEntity + "/notification/chatgroup/g1", 200, "{}");
    QXError error;
    auto item = push->getSilentModeForConversation("g1", QXConversation::GROUPCHAT, error);
    ASSERT_NE(nullptr, item);
    // For the user's own setting an answer without a type was turned into ALL above, because there
    // is nothing further up to inherit from.
    EXPECT_EQ(QXPushConfigs::DEFAULT, item->remindType);
    EXPECT_EQ("g1", item->conversationId);
    EXPECT_EQ(QXConversation::GROUPCHAT, item->conversationType);
}

TEST_F(PushManagerTest, SeveralConversations) {
    const std::string path = kEntity + "/notification";
    // The key decides by the word it contains, so "groups" counts as group and "usergroup" as
    // both. Empty values are left out, and the user part comes first although the map sorts
    // "group" ahead of it.
    struct Case {
        std::map<std::string, std::string> map;
        std::string target;
    } cases[] = {
        {{{"user", "a,b"}, {"group", "g1"}}, path + "?user=a,b&group=g1"},
        {{{"group", "g1"}}, path + "?group=g1"},
        {{{"user", ""}, {"groups", "g1"}}, path + "?group=g1"},
        {{{"usergroup", "x"}}, path + "?user=x&group=x"},
        // Outside text stays inside its query value.
        {{{"user", "a&group=z,b c"}, {"group", "g#1/.."}}, path + "?user=a%26group%3Dz,b%20c&group=g%231%2F.."},
    };
    for (const Case& c : cases) {
        rest.clearReceived();
        rest.enqueue(path, 200, "{\"data\":{}}");
        QXError error;
        auto result = push->getSilentModeForConversations(c.map, error);
        EXPECT_EQ(0, error.mErrorCode);
        // An empty "data" object is a valid answer with no settings in it, so there is no error.
        EXPECT_TRUE(result.empty());
        auto got = rest.received();
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ("GET", got[0].method);
        EXPECT_EQ(c.target, got[0].rawPath);
    }

    rest.clearReceived();
    // Neither map leaves anything to ask for: the first is empty, and in the second one value is
    // empty and the key "x" contains neither word. A request without a query would be meaningless,
    // so none is sent.
    for (const std::map<std::string, std::string>& bad :
         {std::map<std::string, std::string>{}, std::map<std::string, std::string>{{"user", ""}, {"x", "a"}}}) {
        QXError error;
        EXPECT_TRUE(push->getSilentModeForConversations(bad, error).empty());
        EXPECT_EQ(205, error.mErrorCode);
    }
    EXPECT_EQ(0u, rest.receivedCount());

    // Answer reading: numbers skipped, groups first and kept, user DEFAULT turned to ALL.
    rest.enqueue(path, 200,
                 "{\"data\":{\"user\":{\"a\":{},\"b\":{\"type\":\"DEFAULT\"},\"g1\":{\"type\":\"NONE\"}},"
                 "\"group\":{\"g0\":5,\"g1\":{\"type\":\"DEFAULT\",\"ignoreDuration\":7}}}}");
    QXError error;
    auto result = push->getSilentModeForConversations({{"user", "a,b,g1"}, {"group", "g0,g1"}}, error);
    EXPECT_EQ(0, error.mErrorCode);
    // Two of the entries remain: "a" is an empty object and gives no item, and "g0" is a number.
    ASSERT_EQ(2u, result.size());
    EXPECT_EQ(QXPushConfigs::ALL, result["b"]->remindType);
    EXPECT_EQ(QXConversation::CHAT, result["b"]->conversationType);
    // "g1" stands under both parts; the group's entry is read first and the user's NONE does not
    // replace it.
    EXPECT_EQ(QXPushConfigs::DEFAULT, result["g1"]->remindType);
    EXPECT_EQ(7, result["g1"]->expireTimestamp);
    EXPECT_EQ(QXConversation::GROUPCHAT, result["g1"]->conversationType);

    // A bad user part keeps the group items read before it.
    rest.enqueue(path, 200, "{\"data\":{\"group\":{\"g1\":{\"type\":\"AT\"}},\"user\":[1]}}");
    result = push->getSilentModeForConversations({{"group", "g1"}}, error);
    // The error and a filled result come together here, so a caller must look at both.
    EXPECT_EQ(303, error.mErrorCode);
    ASSERT_EQ(1u, result.size());
    EXPECT_EQ(QXPushConfigs::AT, result["g1"]->remindType);
    // A missing "data" is an error for several conversations, while the single fetch takes "{}" as
    // defaults.
    for (const char* answer : {"{}", "{\"data\":5}", "x", "{\"data\":{\"group\":{\"g\":{\"type\":1}}}}"}) {
        rest.enqueue(path, 200, answer);
        EXPECT_TRUE(push->getSilentModeForConversations({{"group", "g"}}, error).empty()) << answer;
        EXPECT_EQ(303, error.mErrorCode) << answer;
    }
}

TEST_F(PushManagerTest, ConversationIdsArePercentEncodedAndDotSegmentsRefused) {
    // The slash, question mark, ampersand and hash would otherwise end or split the path, so each
    // is sent as its percent code and the id stays one segment.
    rest.enqueue(kEntity + "/notification/user/a%2Fb%3Fc%26d%23e%20f", 200, "{}");
    QXError error;
    auto item = push->getSilentModeForConversation("a/b?c&d#e f", QXConversation::CHAT, error);
    EXPECT_EQ(0, error.mErrorCode);
    ASSERT_NE(nullptr, item);
    // The caller gets back the id as it was given, not the encoded form.
    EXPECT_EQ("a/b?c&d#e f", item->conversationId);
    auto got = rest.received();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(kEntity + "/notification/user/a%2Fb%3Fc%26d%23e%20f", got[0].rawPath);

    rest.clearReceived();
    // Dots are left as they are by the encoding, so these two ids would reach the path as steps to
    // the same or the parent directory. They are refused instead, for reading and for writing.
    for (const std::string id : {".", ".."}) {
        QXError e;
        EXPECT_EQ(nullptr, push->getSilentModeForConversation(id, QXConversation::CHAT, e));
        EXPECT_EQ(205, e.mErrorCode);
        EXPECT_EQ(nullptr, push->setSilentModeForConversation(id, QXConversation::GROUPCHAT, remindParam(1), e));
        EXPECT_EQ(205, e.mErrorCode);
    }
    EXPECT_EQ(0u, rest.receivedCount());
    // Letters, dot, hyphen, underscore and tilde pass unchanged.
    EXPECT_EQ("a.b-c_d~", QXPushManager::encodeComponent("a.b-c_d~"));
    // The second argument names further characters to keep, which is how a list such as "a,b"
    // keeps its commas. The length is given so that the zero byte becomes part of the text, and
    // 0xFF is encoded as a single byte.
    EXPECT_EQ("%00%FF,", QXPushManager::encodeComponent(std::string("\0\xff,", 3), ","));
}

// ---- language, template, 429 and push reports ----

TEST_F(PushManagerTest, LanguageAndTemplate) {
    const std::string language = kEntity + "/notification/language";
    const std::string templ = kEntity + "/notification/template";
    // An empty object is enough of an answer for setting a value; only reading needs "data".
    rest.enqueue(language, 200, "{}");
    rest.enqueue(templ, 200, "{}");
    QXError error;
    push->setPreferredNotificationLanguage("de", error);
    EXPECT_EQ(0, error.mErrorCode);
    push->setPushTemplate("tpl", error);
    EXPECT_EQ(0, error.mErrorCode);
    auto got = rest.received();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("PUT", got[0].method);
    EXPECT_EQ("{\"translationLanguage\":\"de\"}", got[0].body);
    EXPECT_EQ("{\"templateName\":\"tpl\"}", got[1].body);

    // One answer serves both calls, as it holds the member each of them looks for. A "data" object
    // without the member means that nothing is set and gives an empty text with no error, whereas
    // a member of another type or a missing "data" gives 303.
    struct Case {
        std::string answer;
        int code;
        std::string text;
    } cases[] = {
        {"{\"data\":{\"language\":\"de\",\"templateName\":\"de\"}}", 0, "de"},
        {"{\"data\":{}}", 0, ""},
        {"{\"data\":{\"language\":5,\"templateName\":5}}", 303, ""},
        {"{\"data\":\"de\"}", 303, ""},
        {"{}", 303, ""},
        {"[1]", 303, ""},
        {"de", 303, ""},
    };
    for (const Case& c : cases) {
        rest.enqueue(language, 200, c.answer);
        rest.enqueue(templ, 200, c.answer);
        QXError e(77);
        EXPECT_EQ(c.text, push->getPreferredNotificationLanguage(e)) << c.answer;
        EXPECT_EQ(c.code, e.mErrorCode) << c.answer;
        // The second call has its own error, again starting at 77, so it cannot profit from the
        // first one's result.
        QXError t(77);
        EXPECT_EQ(c.text, push->getPushTemplate(t)) << c.answer;
        EXPECT_EQ(c.code, t.mErrorCode) << c.answer;
    }
}

TEST_F(PushManagerTest, SharedRequestStatusTable) {
    const std::string path = kEntity + "/notification/language";
    // The calls below the notification path share one way of handling statuses, tried here through
    // the language. It differs from the entity fetch: 404 and 429 end after one request, and only
    // 500 and 401 are tried again. The three requests of the 401 rows include the one for the
    // token.
    struct Case {
        std::vector<int> statuses;
        int code;
        size_t requests;
    } cases[] = {
        {{429}, 4, 1},
        {{404}, 204, 1},
        {{500, 500}, 209, 2},
        {{500, 200}, 0, 2},
        {{401, 401}, 202, 3},
        {{401, 200}, 0, 3},
    };
    for (const Case& c : cases) {
        rest.clearReceived();
        for (int status : c.statuses) rest.enqueue(path, status, "{\"data\":{}}");
        // Queued for each row though only the 401 rows fetch it. All these answers are alike, so
        // one left over from an earlier row changes nothing.
        rest.enqueue(kToken, 200, "{\"access_token\":\"t2\",\"expires_in\":100}");
        QXError error(77);
        // The language itself does not matter here, only the error and the number of requests.
        push->getPreferredNotificationLanguage(error);
        EXPECT_EQ(c.code, error.mErrorCode) << c.statuses[0];
        if (c.code == 4) {
            // The 429 leaves the description empty, so nothing but the code tells the caller about
            // it.
            EXPECT_EQ("", error.mDescription);
        }
        EXPECT_EQ(c.requests, rest.receivedCount()) << c.statuses[0];
    }
}

TEST_F(PushManagerTest, PushReportPostsTheContentWithoutALoginCheck) {
    const std::string path = "/org/app/push/report";
    const std::string content = "{\"msg_id\":\"m1\",\"action\":\"click\",\"n\":1.5}";
    // A manager without a session is never logged in; the report goes out anyway.
    push = std::make_unique<QXPushManager>(config, nullptr);
    rest.enqueue(path, 200, "{}");
    QXError error(77);
    push->reportPushAction(content, error);
    // Reports do not use the caller's error, neither on success nor, further down, on failure.
    EXPECT_EQ(77, error.mErrorCode);
    auto got = rest.received();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("POST", got[0].method);
    EXPECT_EQ(path, got[0].rawPath);
    // The content is sent letter for letter and is not parsed and written anew.
    EXPECT_EQ(content, got[0].body);
    EXPECT_EQ("Bearer t1", got[0].header("Authorization"));
    EXPECT_EQ("application/json", got[0].header("Accept"));
    EXPECT_EQ("application/json", got[0].header("Content-Type"));

    // 401: one forced renewal and a second POST with the new token.
    rest.clearReceived();
    rest.enqueue(path, 401, "");
    rest.enqueue(path, 200, "");
    rest.enqueue(kToken, 200, "{\"access_token\":\"t2\",\"expires_in\":100}");
    push->reportPushAction(content, error);
    got = rest.received();
    // The three requests are the report, the token and the report again, the last with the same
    // content.
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(kToken, got[1].rawPath);
    EXPECT_EQ("Bearer t2", got[2].header("Authorization"));
    EXPECT_EQ(content, got[2].body);
    EXPECT_EQ(77, error.mErrorCode);

    // 500 with no backup host: one request, the error untouched.
    rest.clearReceived();
    rest.enqueue(path, 500, "", 300);
    std::thread serving([&] {
        // Switched once the report has reached the server, so that the 500 finds no other host to
        // go to.
        if (waitForRequests(1)) config->getDnsManager()->setServingType(2);
    });
    push->reportPushAction(content, error);
    serving.join();
    EXPECT_EQ(1u, rest.receivedCount());
    EXPECT_EQ(77, error.mErrorCode);
}

// A report whose login ends while its request is out: a 401 on it renews no token (the next login's
// least of all) and sends nothing more, and a report made with nobody logged in is not sent either.
TEST_F(PushManagerTest, AReportOfAnEndedLoginNeitherRenewsNorUsesTheNextLoginsToken) {
    const std::string path = "/org/app/push/report";
    const std::string content = "{\"id\":\"bob-1\",\"action\":\"arrive\"}";
    struct Case {
        const char* name;
        bool nextLogin;
    } cases[] = {{"nobody logs in next", false}, {"carol logs in next", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first row ends logged out, so the second needs bob's login again; the first can use
        // the one from SetUp.
        if (session->loginState() != 2) {
            rest.enqueue(kToken, 200, "{\"access_token\":\"t1\",\"expires_in\":3600}");
            ASSERT_EQ(0, session->login("bob", "pw", QXSessionManager::PASSWORD)->mErrorCode);
        }
        testsupport::LogCapture log;
        rest.clearReceived();
        // The answer is held until it is released below, which keeps the report out for as long as
        // the logout and the next login take.
        rest.enqueue(path, {401, "", RestTestServer::kUntilReleased});
        QXError error(77);
        std::thread reporting([&] { push->reportPushAction(content, error); });
        // The report must have left before the logout. Otherwise it would find its login gone
        // already and be dropped before it was sent.
        ASSERT_TRUE(waitForRequests(1));
        session->logout();
        if (c.nextLogin) {
            rest.enqueue(kToken, 200, "{\"access_token\":\"t-carol\",\"expires_in\":3600}");
            ASSERT_EQ(0, session->login("carol", "pw2", QXSessionManager::PASSWORD)->mErrorCode);
            // What a renewal for carol would take.
            rest.enqueue(kToken, 200, "{\"access_token\":\"t-carol-2\",\"expires_in\":3600}");
        }
        // Taken after the logins and before the release, so a renewal or a second report would
        // show as a higher count.
        const size_t before = rest.receivedCount();
        rest.releaseHeld();
        reporting.join();
        EXPECT_TRUE(log.waitForText("report push action dropped: its login has ended"));
        EXPECT_EQ(before, rest.receivedCount());
        // Had the late 401 renewed anything, this would read "t-carol-2"; after a plain logout it
        // must stay empty.
        EXPECT_EQ(c.nextLogin ? "t-carol" : "", config->loginInfo().mToken);
        const auto got = rest.received();
        ASSERT_FALSE(got.empty());
        // The report had gone out under the token of the login in which it was made.
        EXPECT_EQ("Bearer t1", got[0].header("Authorization"));
        EXPECT_EQ(77, error.mErrorCode);

        if (!c.nextLogin) {
            // Made now, with no login: there is no token to send it with.
            push->reportPushAction(content, error);
            EXPECT_TRUE(log.waitForText("report push action dropped: it was made with no login"));
            // Nothing was added to the count, so the report was dropped without even asking for a
            // token.
            EXPECT_EQ(before, rest.receivedCount());
        }
    }
}

// A report made while a login starts (before the core has recorded it) belongs to that login: it waits
// for it and goes out with its token once it is in, or is dropped, and logged, when it fails or ends. A
// report for another login's id (a tap on an ended login's notification) is dropped at once.
TEST_F(PushManagerTest, AReportMadeWhileALoginStartsWaitsForItAndGoesOutWithItsTokenOrIsDropped) {
    const std::string path = "/org/app/push/report";
    // The three ways in which a starting login can end, each with its own call to the manager
    // further down.
    enum Outcome { kLoggedIn, kFailed, kLoggedOut };
    struct Case {
        const char* name;
        Outcome outcome;
        const char* sent;
        const char* dropped;
    } cases[] = {
        {"the login succeeds", kLoggedIn, "Bearer t-carol {\"n\":1}\nBearer t-carol {\"n\":2}\n", ""},
        {"its token is refused", kFailed, "", "its login failed"},
        {"a logout ends it", kLoggedOut, "", "its login has ended"},
    };
    // The number grows from row to row, so what the manager remembers of an earlier login cannot
    // match the present one.
    uint64_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Ends the login of the fixture or of the row before, both in the session and in the
        // manager, which is told separately.
        session->logout();
        push->endLogin();
        rest.clearReceived();
        testsupport::LogCapture log;
        const uint64_t carols = ++id;
        // This comes before the session's own login and is what gives the reports made next a
        // login to belong to.
        push->beginLogin(carols, QXPushManager::userTag("org#app", "carol"));
        // A report is tied to its login at this point, not when it is sent. Without an id it takes
        // the login that stands now, which is the one just begun.
        const QXPushManager::ReportLogin untagged = push->reportLogin();
        const QXPushManager::ReportLogin ofItsId = push->reportLogin(carols);
        // No login with this number was begun, so it stands for a notification of some other
        // login.
        const QXPushManager::ReportLogin bobs = push->reportLogin(carols + 100);
        // Sending blocks until the login's fate is known, so it needs a thread of its own. The two
        // reports run one after the other there, which fixes the order of the expected lines.
        std::thread reporting([&] {
            QXError error;
            push->reportPushAction("{\"n\":1}", untagged, error);
            push->reportPushAction("{\"n\":2}", ofItsId, error);
        });
        QXError error;
        // Sent from the main thread while the login is still open: if this report waited too, the
        // test would not get any further.
        push->reportPushAction("{\"n\":3}", bobs, error);
        EXPECT_TRUE(log.waitForText("report push action dropped: its notification's login has ended"));
        if (c.outcome == kLoggedIn) {
            // The report answers are queued before the login, since the waiting thread may send as
            // soon as the login is live.
            rest.enqueue(path, 200, "{}");
            rest.enqueue(path, 200, "{}");
            rest.enqueue(kToken, 200, "{\"access_token\":\"t-carol\",\"expires_in\":3600}");
            ASSERT_EQ(0, session->login("carol", "pw2", QXSessionManager::PASSWORD)->mErrorCode);
            // The session's login alone does not release the reports; the manager has to be told,
            // with the id from the begin call and the login that the config now holds.
            push->loginLive(carols, config->loginInfo().login());
        } else if (c.outcome == kFailed) {
            rest.enqueue(kToken, 400, "{}");
            EXPECT_NE(0, session->login("carol", "pw2", QXSessionManager::PASSWORD)->mErrorCode);
            // The failure is also passed on by hand, or the reports would go on waiting.
            push->loginFailed(carols);
        } else {
            push->endLogin(carols);
        }
        // The thread ends only when both reports are sent or dropped, so after this the list of
        // requests is complete.
        reporting.join();
        std::string sent;
        for (const Received& r : rest.received()) {
            // The token requests of the login are in the same list and are left out here.
            if (r.rawPath == path) sent += r.header("Authorization") + " " + r.body + "\n";
        }
        EXPECT_EQ(c.sent, sent);
        if (*c.dropped) {
            // Log lines may come in after the thread has ended, so the count is tried again until
            // it fits. Both reports must have been dropped, each with the reason of this row.
            EXPECT_TRUE(quorvix::test::eventually([&] {
                size_t n = 0;
                for (const std::string& line : log.lines()) {
                    // The comparison gives 0 or 1, which is added to the count.
                    n += line.find(std::string("report push action dropped: ") + c.dropped) != std::string::npos;
                }
                return n == 2;
            }));
        }
    }
}

// The owner begins bob's login while alice's still stands here, starting or living (as when the owner
// has ended hers and the core's logout of her is still to come): bob's begin ends hers. Reports made for
// alice before go out under her token while her login lived, and are dropped when it had not; reports made
// for bob's login from his begin on (his arrival, a tap on his notification, a remote tap) wait for his
// login and go out under his token, never under alice's; a tap or an arrival of alice's made after his
// begin is dropped.
TEST_F(PushManagerTest, ALoginTheOwnerBeginsEndsTheOneStandingHereAndTakesTheReportsMadeFromThenOn) {
    const std::string path = "/org/app/push/report";
    // The tag names a user over several logins, while the numbers below name one login each. A
    // report can be tied by either.
    const std::string aliceTag = QXPushManager::userTag("org#app", "alice");
    const std::string bobTag = QXPushManager::userTag("org#app", "bob");
    struct Case {
        const char* name;
        bool aliceLives;
        const char* sent;
        size_t endedDrops;  // alice's reports made while she stood, dropped as her login ended
    } cases[] = {
        {"alice's login lives", true,
         "Bearer t-alice {\"n\":1}\nBearer t-alice {\"n\":2}\n"
         "Bearer t-bob {\"n\":3}\nBearer t-bob {\"n\":4}\nBearer t-bob {\"n\":5}\n",
         0},
        {"alice's login starts", false, "Bearer t-bob {\"n\":3}\nBearer t-bob {\"n\":4}\nBearer t-bob {\"n\":5}\n", 2},
    };
    uint64_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session->logout();
        push->endLogin();
        rest.clearReceived();
        // The second row uses only three of its five answers, so answers that may be left over are
        // removed before five new ones are queued.
        rest.dropQueued(path);
        for (int i = 0; i < 5; ++i) rest.enqueue(path, 200, "{}");
        testsupport::LogCapture log;
        const uint64_t alices = ++id;
        // In the second row this is all that happens for alice: her login is begun but never
        // becomes live.
        push->beginLogin(alices, aliceTag);
        if (c.aliceLives) {
            rest.enqueue(kToken, 200, "{\"access_token\":\"t-alice\",\"expires_in\":3600}");
            ASSERT_EQ(0, session->login("alice", "pw", QXSessionManager::PASSWORD)->mErrorCode);
            push->loginLive(alices, config->loginInfo().login());
        }
        // One report is tied through the tag and one through the number. Both mean the login of
        // alice that stands at this moment.
        const QXPushManager::ReportLogin aliceTap = push->reportLoginOfUser(aliceTag);
        const QXPushManager::ReportLogin aliceArrival = push->reportLogin(alices);
        std::thread alicesReports([&] {
            QXError error;
            push->reportPushAction("{\"n\":1}", aliceTap, error);
            push->reportPushAction("{\"n\":2}", aliceArrival, error);
        });
        // A living login lets the reports go at once, so they are finished before bob begins. A
        // starting one holds them, and joining here would wait without end, since only bob's begin
        // below releases them.
        if (c.aliceLives) alicesReports.join();

        const uint64_t bobs = ++id;
        // No end call is made for alice: beginning another login does that by itself and drops
        // what was still waiting for her.
        push->beginLogin(bobs, bobTag);
        // Taken by number, by tag and with neither; after the begin all three lead to bob's login,
        // though it is not live yet.
        const QXPushManager::ReportLogin bobArrival = push->reportLogin(bobs);
        const QXPushManager::ReportLogin bobTap = push->reportLoginOfUser(bobTag);
        const QXPushManager::ReportLogin remoteTap = push->reportLogin();
        std::thread bobsReports([&] {
            QXError error;
            push->reportPushAction("{\"n\":3}", bobArrival, error);
            push->reportPushAction("{\"n\":4}", bobTap, error);
            push->reportPushAction("{\"n\":5}", remoteTap, error);
        });
        QXError error;
        // Both are tied only now, when alice's login is over. Asked by tag the manager finds that
        // the user is not logged in, asked by number that the login has ended, so the two log
        // lines differ.
        push->reportPushAction("{\"n\":6}", push->reportLoginOfUser(aliceTag), error);
        push->reportPushAction("{\"n\":7}", push->reportLogin(alices), error);
        // Reached for the starting login only after bob's begin has ended it, which lets the
        // waiting reports return.
        if (!c.aliceLives) alicesReports.join();
        // The session logs alice out only after bob's begin, and the reports waiting for bob must
        // not be dropped by that or go out under her token.
        session->logout();
        rest.enqueue(kToken, 200, "{\"access_token\":\"t-bob\",\"expires_in\":3600}");
        ASSERT_EQ(0, session->login("bob", "pw", QXSessionManager::PASSWORD)->mErrorCode);
        // Only now may bob's three reports leave, under the token just received.
        push->loginLive(bobs, config->loginInfo().login());
        bobsReports.join();

        std::string sent;
        for (const Received& r : rest.received()) {
            if (r.rawPath == path) sent += r.header("Authorization") + " " + r.body + "\n";
        }
        // Covers the order, the token and the content together, so a report under the wrong token
        // or sent twice would be seen.
        EXPECT_EQ(c.sent, sent);
        // An empty reason matches the common beginning of the line and so counts all drops.
        auto count = [&](const std::string& why) {
            size_t n = 0;
            for (const std::string& line : log.lines()) {
                n += line.find("report push action dropped: " + why) != std::string::npos;
            }
            return n;
        };
        // The log is written on its own queue: every drop is waited for before the reasons are counted.
        EXPECT_TRUE(quorvix::test::eventually([&] { return count("") == c.endedDrops + 2; }));
        EXPECT_EQ(c.endedDrops, count("its login has ended"));
        EXPECT_EQ(1u, count("its notification's user is not logged in"));
        EXPECT_EQ(1u, count("its notification's login has ended"));
    }
}

// A user's notifications carry one tag over all of her logins of one app key, told from every other
// user's and from the same name's under another app key.
TEST(PushManagerUserTagTest, OneTagPerAppKeyAndUserWhateverTheCaseAndSpacesOfHerName) {
    // Blanks around the name are cut off and upper and lower case are treated alike, so each
    // spelling of a login leads to the same notifications.
    EXPECT_EQ(QXPushManager::userTag("org#app", "alice"), QXPushManager::userTag("org#app", " ALICE\t"));
    EXPECT_NE(QXPushManager::userTag("org#app", "alice"), QXPushManager::userTag("org#app", "bob"));
    EXPECT_NE(QXPushManager::userTag("org#app", "alice"), QXPushManager::userTag("org#other", "alice"));
    // The same text cut elsewhere between app key and name.
    EXPECT_NE(QXPushManager::userTag("org#app", "alice"), QXPushManager::userTag("org#appa", "lice"));
    // The length is fixed and does not give the name away.
    EXPECT_EQ(64u, QXPushManager::userTag("org#app", "alice").size());
    // A name of blanks only is no user and gets an empty tag.
    EXPECT_EQ("", QXPushManager::userTag("org#app", "  "));
}

}  // namespace
}  // namespace quorvix
