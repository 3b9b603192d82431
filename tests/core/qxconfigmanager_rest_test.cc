/*
 * Drives the config manager's REST calls against a local test server, and checks the base URLs it
 * builds from a private server setting or a held server list. A typical test sets the login state,
 * queues answers by path, calls the manager, then compares the returned code with the requests
 * received and the report's sub-requests. Time comes from a settable clock, so token ages are
 * exact. Token saves run in the background, so tests wait for them, or end the manager, before
 * relying on what the store holds.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>

#include "src/only_push/qxdatabase.h"
#include "src/qxconfigmanager.h"
#include "src/qxdnsmanager.h"
#include "src/qxdatareport.h"
#include "src/utils/qxencryptutils.h"
#include "src/utils/qxkeystore.h"
#include "testing/release_gate.h"
#include "testing/rest_test_server.h"
#include "tests/core/qxdnsmanager_test_support.h"
#include "tests/core/qxrest_test_support.h"

namespace quorvix {
namespace {

using testing::RestTestServer;

// Token times in the tests are written as offsets from this value, which is also where the
// fixture's clock starts.
constexpr int64_t kNow = 1700000000000LL;

class ConfigRestTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start());
        // The key store directory is shared by the whole process, so the old one is remembered
        // here and put back in TearDown.
        previousKeyDir = QXFileKeyStore::directory();
        QXFileKeyStore::setDirectory(dir.path() + "/keys");
        options = std::make_shared<QXChatConfigs>("", dir.path(), "org#app", 0);
        // With the server list switched off, URLs come from the private REST server set below,
        // which is the local test server.
        options->privateConfigs()->enableDnsConfig = false;
        options->privateConfigs()->setRestServer(server.baseUrl());
        manager = testsupport::makeConfigManager(dir.path(), options);
        // The lambda reads the member on each call, so a test moves time just by assigning to
        // clock.
        manager->setClock([this] { return clock; });
    }
    void TearDown() override {
        // The manager's last saves go to this test's directory, before the old one is back.
        manager.reset();
        QXFileKeyStore::setDirectory(previousKeyDir);
    }

    // Puts the manager into a login state without any request. An empty token with time -1 stands
    // for a user who holds no token yet.
    void loginAs(const std::string& user, const std::string& password, const std::string& token, int64_t time) {
        manager->editLoginInfo([&](QXConfigManager::LoginInfo& info) {
            info.mUserName = user;
            info.mPassword = password;
            info.mToken = token;
            info.mTokenTime = time;
        });
    }

    // Declared first and so destroyed last, after the members that were given its path.
    testsupport::TempDir dir;
    RestTestServer server;
    std::string previousKeyDir;
    std::shared_ptr<QXChatConfigs> options;
    std::shared_ptr<QXConfigManager> manager;
    int64_t clock = kNow;
};

// ---- base URLs ----

TEST_F(ConfigRestTest, RestBaseUrlComesFromTheRestServerAndAppKey) {
    // The '#' of "org#app" becomes '/' in the path. The second argument asks for the backup host,
    // which is the same address here because a private setting names just one server.
    EXPECT_EQ(server.baseUrl() + "/org/app", manager->restBaseUrl(true, false));
    EXPECT_EQ(server.baseUrl() + "/org/app", manager->restBaseUrl(true, true));
    EXPECT_EQ(server.baseUrl(), manager->restBaseUrl(false, false));
    EXPECT_EQ(server.baseUrl() + "/org/app", manager->getHttpsRestBaseUrl(true, false));
    // Serving type 2 turns the base URL into an empty string. Clearing the DNS config brings the
    // URL back and leaves "-1" as the stored dns_time.
    manager->getDnsManager()->setServingType(2);
    EXPECT_EQ("", manager->restBaseUrl(true, false));
    manager->getDnsManager()->clearDnsConfig();
    EXPECT_EQ(server.baseUrl() + "/org/app", manager->restBaseUrl(true, false));
    std::string dnsTime;
    EXPECT_TRUE(manager->getConfig("dns_time", dnsTime));
    EXPECT_EQ("-1", dnsTime);
}

// Base URLs composed from a held server list: two REST priorities and two monitor hosts.
class ConfigListUrlTest : public dnstest::DnsFixture {
protected:
    // Wraps the given REST hosts in a full server list. The monitor hosts are fixed: the first has
    // a port and the second has none, so their URLs show which one was picked.
    void holdList(const std::string& rest) {
        hold(R"({"msync-im":{},"rest":{"hosts":[)" + rest + R"(]},
                 "mserver-im":{"hosts":[{"domain":"mon1.example","port":"8080"},{"domain":"mon2.example"}]}})");
    }
};

TEST_F(ConfigListUrlTest, ComposersTakeTheirHostKindAndPriority) {
    const std::string bothPriorities =
        R"({"domain":"rest1.example","protocol":"https","port":"443","priority":"1"},
           {"domain":"rest2.example","ip":"10.0.0.2","priority":"2"})";
    struct Case {
        const char* name;
        std::string rest;     // REST hosts of the held list
        std::string appKey;
        int servingType;
        std::string base, backupWithApp, backupBare, monitor;
    } cases[] = {
        {"both priorities", bothPriorities, "org#app", 0, "https://rest1.example:443/org/app",
         "http://10.0.0.2/org/app", "http://10.0.0.2", "http://mon1.example:8080"},
        {"only the first '#' becomes '/'", bothPriorities, "org#app#x", 0, "https://rest1.example:443/org/app#x",
         "http://10.0.0.2/org/app#x", "http://10.0.0.2", "http://mon1.example:8080"},
        {"key without '#' is appended as it is", bothPriorities, "plainkey", 0, "https://rest1.example:443/plainkey",
         "http://10.0.0.2/plainkey", "http://10.0.0.2", "http://mon1.example:8080"},
        {"serving disabled", bothPriorities, "org#app", 2, "", "", "", ""},
    };
    for (const Case& c : cases) {
        // Each case starts from a cleared config with serving type 0, so nothing carries over from
        // the case before. The case's own serving type is set last, after the list is held.
        dns->clearDnsConfig();
        dns->setServingType(0);
        holdList(c.rest);
        options->setAppKey(c.appKey);
        dns->setServingType(c.servingType);
        EXPECT_EQ(c.base, config->restBaseUrl(true, false)) << c.name;
        EXPECT_EQ(c.backupWithApp, config->restBaseUrl(true, true)) << c.name;
        EXPECT_EQ(c.backupWithApp, config->restBackupUrl(true)) << c.name;
        EXPECT_EQ(c.backupBare, config->restBackupUrl(false)) << c.name;
        EXPECT_EQ(c.monitor, config->monitorBaseUrl()) << c.name;
    }
    // Every URL above was composed from the held list, with no fetch.
    EXPECT_EQ(0u, http.receivedCount());
}

TEST_F(ConfigListUrlTest, RotationStandsInAndNoListGivesNoUrls) {
    // Without a priority-2 host the next REST host of the rotation stands in.
    holdList(R"({"domain":"rest1.example","priority":"1"},{"domain":"restB.example","priority":"1"})");
    EXPECT_EQ("http://restB.example/org/app", config->restBackupUrl(true));

    QXDNSManager::Host next;
    // Advances the monitor rotation from mon1 to mon2, and monitorBaseUrl follows it. The expected
    // URL has no port because mon2 was listed without one.
    ASSERT_EQ(0, dns->getNextAvailableHost(QXDNSManager::MONITOR, next, false)->mErrorCode);
    EXPECT_EQ("http://mon2.example", config->monitorBaseUrl());

    // No list held, and the fetch finds none on the loopback peers.
    dns->clearDnsConfig();
    EXPECT_EQ("", config->restBackupUrl(true));
    EXPECT_EQ("", config->monitorBaseUrl());
}

// An IP wins over the domain. The protocol text is kept as written for "HTTPS" and even "xhttpsx",
// while "tcp" and an empty protocol become "http". Port -1 is left out of the URL, but port 0 is
// written.
TEST(HostTest, ToUrlTable) {
    struct Case {
        std::string protocol, domain, ip;
        int port;
        std::string url;
    } cases[] = {
        {"HTTPS", "rest.example", "10.0.0.1", 443, "HTTPS://10.0.0.1:443"},
        {"tcp", "rest.example", "", -1, "http://rest.example"},
        {"", "", "10.0.0.2", 80, "http://10.0.0.2:80"},
        {"xhttpsx", "h", "", 0, "xhttpsx://h:0"},
    };
    for (const Case& c : cases) {
        QXDNSManager::Host host;
        host.protocol = c.protocol;
        host.domain = c.domain;
        host.ip = c.ip;
        host.port = c.port;
        EXPECT_EQ(c.url, host.toUrl());
    }
    // Letters and the marks - . _ ~ pass through unchanged. Other characters are escaped byte by
    // byte, so the two UTF-8 bytes of the last letter become %C3%A9.
    EXPECT_EQ("a-b.c_d~%2F%3F%23%20%C3%A9", QXDNSManager::url_encode("a-b.c_d~/?# \xc3\xa9"));
}

TEST_F(ConfigRestTest, PrivateRestServerForms) {
    struct Case {
        std::string server, url;
    } cases[] = {
        {"rest.example", "http://rest.example"},
        {"https://rest.example:8443", "https://rest.example:8443"},
        {"http://h:12ab", "http://h:12"},
        {"http://h:1:2", ""},
    };
    for (const Case& c : cases) {
        options->privateConfigs()->setRestServer(c.server);
        EXPECT_EQ(c.url, manager->restBaseUrl(false, false)) << c.server;
    }
    // With the server list switched on and none fetched, there is no URL.
    options->privateConfigs()->enableDnsConfig = true;
    EXPECT_EQ("", manager->restBaseUrl(true, false));
    std::string token;
    // Without a base URL the fetch ends with 300 before anything is sent, as the count below
    // confirms.
    EXPECT_EQ(300, manager->fetchTokenForUser("u", "p", token, nullptr));
    EXPECT_EQ(0u, server.receivedCount());
}

// ---- token for user ----

TEST_F(ConfigRestTest, TokenForUserSendsThePasswordGrant) {
    server.enqueue("/org/app/token", 200, "{\"access_token\":\"T\",\"expires_in\":1}");
    EXPECT_EQ(0, manager->fetchToken("u", "p", nullptr));
    auto got = server.received();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("POST", got[0].method);
    EXPECT_EQ("/org/app/token", got[0].rawPath);
    EXPECT_EQ("{\"grant_type\":\"password\",\"password\":\"p\",\"username\":\"u\"}", got[0].body);
    // The password travels in the body, so this request carries no bearer line.
    EXPECT_FALSE(got[0].hasHeader("Authorization"));

    EXPECT_EQ("T", manager->loginInfo().mToken);
    // The time kept is the clock's reading when the token was fetched; the expires_in of 1 in the
    // answer does not change it.
    EXPECT_EQ(kNow, manager->loginInfo().mTokenTime);
    // The save runs on another thread, so reading the store without this wait could find it still
    // empty.
    manager->waitForBackgroundSaves();
    std::string stored;
    long long time = 0;
    QXEncryptUtils::getTokenFromPlatform("u", stored, time);
    EXPECT_EQ("T", stored);
    EXPECT_EQ(kNow, time);
}

TEST_F(ConfigRestTest, TokenForUserFailureTable) {
    // For status 400 the body decides: text about activation gives 305, other text gives 202. A
    // 200 answer counts only if it is a complete JSON object whose access_token is a non-empty
    // string; the other forms tried here give 303.
    struct Case {
        int status;
        std::string body;
        int code;
    } cases[] = {
        {400, "{\"error\":\"user not activated\"}", 305},
        {400, "{\"error\":\"invalid_grant\"}", 202},
        {404, "{}", 204},
        {200, "{\"access_token\":42}", 303},
        {200, "{\"access_token\":\"\"}", 303},
        {200, "{\"token\":\"T\"}", 303},
        {200, "[\"access_token\"]", 303},
        {200, "{\"access_token\":\"T\"", 303},
        {200, "", 303},
    };
    for (const Case& c : cases) {
        server.enqueue("/org/app/token", c.status, c.body);
        auto report = std::make_shared<QXRequestReport>(QXReportEvent::USER_LOGIN);
        std::string token = "old";
        EXPECT_EQ(c.code, manager->fetchTokenForUser("u", "p", token, report)) << c.body;
        // The caller's token must come through a failed fetch untouched.
        EXPECT_EQ("old", token);
        // One entry means these answers are not retried on the backup host. The entry pairs the
        // raw HTTP status with the description of the mapped code, for example 400 with the text
        // for 202.
        ASSERT_EQ(1u, report->subRequests().size());
        EXPECT_EQ(c.status, report->subRequests().front().code);
        EXPECT_EQ(QXError::defaultDescription(c.code), report->subRequests().front().description);
    }
    testsupport::LogCapture log;
    // This body is plain text, not JSON, and the activation message is still recognised.
    server.enqueue("/org/app/token", 400, "user not activated");
    std::string token;
    EXPECT_EQ(305, manager->fetchTokenForUser("u", "p", token, nullptr));
    EXPECT_TRUE(log.waitForSuffix("user is not activated"));
}

TEST_F(ConfigRestTest, TokenForUserRetriesOnceOnTheBackupHost) {
    // Answers for one path are used in the order queued. The backup host resolves to this same
    // server, so the second attempt takes the 200.
    server.enqueue("/org/app/token", 500, "");
    server.enqueue("/org/app/token", 200, "{\"access_token\":\"T2\"}");
    auto report = std::make_shared<QXRequestReport>(QXReportEvent::USER_LOGIN);
    std::string token;
    EXPECT_EQ(0, manager->fetchTokenForUser("u", "p", token, report));
    EXPECT_EQ("T2", token);
    auto events = report->subRequests();
    ASSERT_EQ(2u, events.size());
    auto first = events.front();
    auto second = events.back();
    EXPECT_EQ("User_fetchToken", first.name);
    EXPECT_EQ(1, first.attempt);
    EXPECT_EQ(500, first.code);
    EXPECT_EQ("Server is not reachable", first.description);
    EXPECT_EQ(server.baseUrl() + "/org/app/token", first.url);
    EXPECT_EQ("User_fetchToken", second.name);
    EXPECT_EQ(2, second.attempt);
    EXPECT_EQ(200, second.code);
    EXPECT_EQ("No error", second.description);

    // When both attempts fail with a server error the caller gets 300, while the report keeps each
    // raw status. Two calls with two attempts each make the four requests counted at the end.
    server.enqueue("/org/app/token", 500, "");
    server.enqueue("/org/app/token", 502, "");
    auto report2 = std::make_shared<QXRequestReport>(QXReportEvent::USER_LOGIN);
    EXPECT_EQ(300, manager->fetchTokenForUser("u", "p", token, report2));
    ASSERT_EQ(2u, report2->subRequests().size());
    EXPECT_EQ(1, report2->subRequests().front().attempt);
    EXPECT_EQ(2, report2->subRequests().back().attempt);
    EXPECT_EQ(502, report2->subRequests().back().code);
    EXPECT_EQ(4u, server.receivedCount());
}

TEST_F(ConfigRestTest, TokenForUserGuardsAndTransportFailures) {
    std::string token;
    // An empty password gives 101 without a request. With serving type 2 the same call gives 305,
    // so that check comes before the one on the password.
    EXPECT_EQ(101, manager->fetchTokenForUser("u", "", token, nullptr));
    manager->getDnsManager()->setServingType(2);
    EXPECT_EQ(305, manager->fetchTokenForUser("u", "", token, nullptr));
    manager->getDnsManager()->setServingType(0);
    EXPECT_EQ(0u, server.receivedCount());

    // The port is read while the server still runs, because the expected URL below needs it after
    // the stop.
    int port = server.port();
    server.stop();
    auto report = std::make_shared<QXRequestReport>(QXReportEvent::USER_LOGIN);
    EXPECT_EQ(300, manager->fetchTokenForUser("u", "p", token, report));
    ASSERT_EQ(2u, report->subRequests().size());
    // A connection that fails is recorded as -3 and is also tried on the backup host, hence two
    // entries. The caller sees only 300.
    EXPECT_EQ(-3, report->subRequests().front().code);
    EXPECT_EQ("http://127.0.0.1:" + std::to_string(port) + "/org/app/token", report->subRequests().back().url);
}

TEST_F(ConfigRestTest, FetchTokenWithoutReportSendsItsOwnOperation) {
    auto service = std::make_shared<testsupport::RecordingReportService>();
    // With no report passed in, the manager is expected to create and send one itself; the
    // recording service catches it.
    QXDataReport::get_instance()->setConfigManage(manager, service);
    server.enqueue("/org/app/token", 404, "");
    EXPECT_EQ(204, manager->fetchToken("u", "p", nullptr));
    auto ops = service->operations();
    // The recording service is detached before the first ASSERT, so a failing check cannot leave
    // it attached to the singleton.
    QXDataReport::get_instance()->setConfigManage(manager, nullptr);
    ASSERT_EQ(1u, ops.size());
    // The operation holds the token request followed by a closing "operationEnd" entry, which
    // carries the final code of the whole operation.
    ASSERT_EQ(2u, ops[0].requests.size());
    EXPECT_EQ("USER_FETCH_TOKEN", ops[0].requests.front().operationName);
    EXPECT_EQ("operationEnd", ops[0].requests.back().name);
    EXPECT_EQ(204, ops[0].requests.back().code);
    EXPECT_FALSE(ops[0].success);
    EXPECT_EQ("", manager->loginInfo().mToken);
}

// ---- token reuse ----

TEST_F(ConfigRestTest, TokenIsReusedInsideTheWindowOnly) {
    testsupport::LogCapture log;
    // One unit younger than the limit. An age of 561599999 is still reused, while 561600000, tried
    // further down, causes a fetch, so the limit itself is already too old.
    loginAs("u", "p", "OLD", kNow - 561599999);
    std::string out;
    EXPECT_EQ(0, manager->token(out, false, nullptr)->mErrorCode);
    EXPECT_EQ("OLD", out);
    EXPECT_EQ("Bearer OLD", manager->restToken(false, nullptr));
    EXPECT_EQ(0u, server.receivedCount());
    EXPECT_TRUE(log.waitForSuffix("token is valid"));

    // A token time ahead of the clock counts as young, so a clock that was set back does not force
    // a new fetch.
    loginAs("u", "p", "FUTURE", kNow + 100000);
    EXPECT_EQ("FUTURE", manager->token(false, nullptr));
    EXPECT_EQ(0u, server.receivedCount());

    loginAs("u", "p", "OLD", kNow - 561600000);
    server.enqueue("/org/app/token", 200, "{\"access_token\":\"NEW\"}");
    EXPECT_EQ(0, manager->token(out, false, nullptr)->mErrorCode);
    EXPECT_EQ("NEW", out);
    EXPECT_EQ(1u, server.receivedCount());

    // A failed forced fetch keeps the old token and reports the code.
    server.enqueue("/org/app/token", 400, "{}");
    auto error = manager->token(out, true, nullptr);
    EXPECT_EQ(202, error->mErrorCode);
    EXPECT_EQ("Username or password is wrong", error->mDescription);
    // Asked again without force, the manager still returns the token it held before the failed
    // fetch.
    EXPECT_EQ("NEW", manager->token(false, nullptr));
}

TEST_F(ConfigRestTest, EmptyTokenIsAFailedFetchThatKeepsNothing) {
    loginAs("u", "p", "", -1);
    server.enqueue("/org/app/token", 200, "{\"access_token\":\"\"}");
    // Starts non-empty to show that a failed call clears the output.
    std::string out = "x";
    auto error = manager->token(out, false, nullptr);
    EXPECT_EQ(303, error->mErrorCode);
    EXPECT_EQ("Unknown server error", error->mDescription);
    EXPECT_EQ("", out);
    EXPECT_EQ(-1, manager->loginInfo().mTokenTime);
    manager->waitForBackgroundSaves();
    // The placeholder makes the check meaningful: the lookup has to replace it with an empty
    // string, which shows that no token was stored.
    std::string stored = "none";
    long long time = 0;
    QXEncryptUtils::getTokenFromPlatform("u", stored, time);
    EXPECT_EQ("", stored);

    // The next call asks again and keeps what it gets.
    server.enqueue("/org/app/token", 200, "{\"access_token\":\"T\"}");
    EXPECT_EQ("Bearer T", manager->restToken(false, nullptr));
    EXPECT_EQ(kNow, manager->loginInfo().mTokenTime);
    EXPECT_EQ(2u, server.receivedCount());
}

TEST_F(ConfigRestTest, StoredTokenIsLoadedOnce) {
    // Nothing is held in memory after loginAs, so the manager turns to the stored copy before
    // asking the server. Its age of 1000 is inside the window, and the stored time is taken over
    // with it, not replaced by the clock.
    QXEncryptUtils::saveTokenFromPlatform("u", "STORED", kNow - 1000);
    loginAs("u", "p", "", -1);
    EXPECT_EQ("STORED", manager->token(false, nullptr));
    EXPECT_EQ(kNow - 1000, manager->loginInfo().mTokenTime);

    clock = kNow + 5;
    // Saves the same token again with the current clock reading, so the stored time moves from
    // kNow - 1000 to kNow + 5.
    manager->loginSuccessSaveToken();
    manager->waitForBackgroundSaves();
    std::string stored;
    long long time = 0;
    QXEncryptUtils::getTokenFromPlatform("u", stored, time);
    EXPECT_EQ("STORED", stored);
    EXPECT_EQ(kNow + 5, time);
}

TEST_F(ConfigRestTest, StoredTokenTimesAtTheIntegerEndsCountByTheirSideOfNow) {
    // Stored long before now: fetched again.
    QXEncryptUtils::saveTokenFromPlatform("u", "ANCIENT", INT64_MIN);
    // Logging in with an empty token makes the manager load the stored copy instead of using one
    // from memory.
    loginAs("u", "p", "", -1);
    server.enqueue("/org/app/token", 200, "{\"access_token\":\"NEW\"}");
    // kNow minus INT64_MIN does not fit in 64 bits. If the age wrapped to a negative number, this
    // ancient token would pass as young.
    EXPECT_EQ("NEW", manager->token(false, nullptr));
    EXPECT_EQ(1u, server.receivedCount());

    // Stored far after a clock far before the epoch: young.
    manager->waitForBackgroundSaves();
    // The wait above has to come first, because a pending save of "NEW" could otherwise overwrite
    // this entry.
    QXEncryptUtils::saveTokenFromPlatform("u", "FUTURE", INT64_MAX);
    loginAs("u", "p", "", -1);
    // This difference does not fit in 64 bits either, and a wrapped result would make the token
    // look old and cause a fetch.
    clock = INT64_MIN + 5;
    EXPECT_EQ("FUTURE", manager->token(false, nullptr));
    EXPECT_EQ(1u, server.receivedCount());
}

TEST_F(ConfigRestTest, TokenSavesRunOffTheCallerInOrderAndOutliveTheManager) {
    test::ReleaseGate hold;
    // The waiter occupies the save thread until release is called. Checking reached() first makes
    // sure it is really running, so the saves queued later must line up behind it.
    manager->addBackgroundSave(hold.waiter());
    ASSERT_TRUE(hold.reached());
    // Written straight to the store, past the queue, as a marker that stays visible until a queued
    // save runs.
    QXEncryptUtils::saveTokenFromPlatform("u", "BEFORE", 1);

    // Neither call waits for the store while its save thread is busy.
    server.enqueue("/org/app/token", 200, "{\"access_token\":\"FETCHED\"}");
    EXPECT_EQ(0, manager->fetchToken("u", "p", nullptr));
    clock = kNow + 7;
    // Queues a second save of the same token with a later time. If the two saves ran out of order,
    // the store would end with kNow instead of kNow + 7.
    manager->loginSuccessSaveToken();
    std::string stored;
    long long time = 0;
    QXEncryptUtils::getTokenFromPlatform("u", stored, time);
    EXPECT_EQ("BEFORE", stored);
    EXPECT_EQ(1, time);

    // Released, the saves land in call order; the manager's end waits for them.
    hold.release();
    manager.reset();
    QXEncryptUtils::getTokenFromPlatform("u", stored, time);
    EXPECT_EQ("FETCHED", stored);
    EXPECT_EQ(kNow + 7, time);

    // The next start loads that copy.
    manager = testsupport::makeConfigManager(dir.path(), options);
    manager->setClock([this] { return clock; });
    // The new manager holds no token, so "FETCHED" can only come from the store. The request count
    // stays at one, from the fetch before the restart.
    loginAs("u", "p", "", -1);
    EXPECT_EQ("FETCHED", manager->token(false, nullptr));
    EXPECT_EQ(kNow + 7, manager->loginInfo().mTokenTime);
    EXPECT_EQ(1u, server.receivedCount());
}

// ---- security info ----

TEST_F(ConfigRestTest, SecurityInfoCarriesTheBearerLineAndReadsData) {
    loginAs("u", "p", "T", kNow);
    server.enqueue("/org/app/security", 200, "{\"data\":{\"app_security_enabled\":false}}");
    // Both outputs start with unusual values to show what gets written. The answer has no
    // public_key, so key stays "KEEP", while false replaces the 7 with 0.
    std::string key = "KEEP";
    int enabled = 7;
    auto report = std::make_shared<QXRequestReport>(QXReportEvent::USER_LOGIN);
    EXPECT_EQ(0, manager->fetchEncryptionInfo(key, enabled, report));
    EXPECT_EQ("KEEP", key);
    EXPECT_EQ(0, enabled);
    auto got = server.received();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("GET", got[0].method);
    EXPECT_EQ("Bearer T", got[0].header("Authorization"));
    ASSERT_EQ(1u, report->subRequests().size());
    EXPECT_EQ("User_fetchEncryptionInfo", report->subRequests().front().name);

    // A public_key that is present but empty does overwrite the key, unlike one that is absent.
    server.enqueue("/org/app/security", 200, "{\"data\":{\"public_key\":\"\",\"app_security_enabled\":true}}");
    EXPECT_EQ(0, manager->fetchEncryptionInfoForUser(key, enabled, nullptr));
    EXPECT_EQ("", key);
    EXPECT_EQ(1, enabled);

    // One request only, no backup retry; unreadable answers are 303.
    server.enqueue("/org/app/security", 500, "");
    EXPECT_EQ(303, manager->fetchEncryptionInfoForUser(key, enabled, nullptr));
    server.enqueue("/org/app/security", 200, "{{");
    EXPECT_EQ(303, manager->fetchEncryptionInfoForUser(key, enabled, nullptr));
    // Four calls and four requests: even the 500 was not tried again, unlike in the token fetch.
    EXPECT_EQ(4u, server.receivedCount());
}

// ---- partner token exchange ----

TEST_F(ConfigRestTest, PartnerExchangeSendsTheGrantAndNeverLogsTheToken) {
    // Capturing starts before the exchange so that the lines it logs are included in the search
    // for the token.
    testsupport::LogCapture log;
    server.enqueue("/org/app/token", 200, "{\"access_token\":\"SECRET-CHAT-TOKEN\"}");
    std::string response;
    // Starts as a failure, so the 0 checked below must have been set by the call.
    QXError error(1);
    manager->getChatTokenbyKeltoToken("P", response, error);
    EXPECT_EQ(0, error.mErrorCode);
    // The caller receives the whole response body, not just the token taken from it.
    EXPECT_EQ("{\"access_token\":\"SECRET-CHAT-TOKEN\"}", response);
    auto got = server.received();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("Bearer P", got[0].header("Authorization"));
    EXPECT_EQ("application/json", got[0].header("Content-Type"));
    EXPECT_EQ("{\"grant_type\":\"kelto\"}", got[0].body);
    EXPECT_TRUE(log.waitForText("getTsTokenbyKeltoToken response: "));
    // Checked after the response line has arrived, since before that a missing token would prove
    // nothing.
    EXPECT_FALSE(log.containsText("SECRET-CHAT-TOKEN"));

    // The exchange maps 401 to 104 and 400 to 900, where the password grant gives 202 or 305 for a
    // 400.
    struct Case {
        int status;
        int code;
    } cases[] = {{401, 104}, {400, 900}, {404, 204}};
    for (const Case& c : cases) {
        server.enqueue("/org/app/token", c.status, "{}");
        manager->getChatTokenbyKeltoToken("P", response, error);
        EXPECT_EQ(c.code, error.mErrorCode);
    }
    // Two answers are queued because a server error is tried once more on the backup host.
    server.enqueue("/org/app/token", 500, "");
    server.enqueue("/org/app/token", 503, "");
    manager->getChatTokenbyKeltoToken("P", response, error);
    EXPECT_EQ(300, error.mErrorCode);

    size_t before = server.receivedCount();
    // An empty partner token is refused with the same code as a 401, but without a request.
    manager->getChatTokenbyKeltoToken("", response, error);
    EXPECT_EQ(104, error.mErrorCode);
    EXPECT_EQ("Token is illegal", error.mDescription);
    EXPECT_EQ(before, server.receivedCount());
}

// ---- devices ----

TEST_F(ConfigRestTest, DeviceListSkipsNonObjectsAndKeepsOrder) {
    loginAs("u", "p", "T", kNow);
    // Of the five entries, the string and the number are skipped. The objects {"res":7} and {}
    // stay in the list as devices whose unreadable or absent fields are empty, which makes three
    // devices.
    server.enqueue("/org/app/users/u/resources", 200,
                   "{\"data\":[{\"res\":\"ios_1\",\"device_uuid\":\"U1\",\"device_name\":\"N1\"},\"str\",3,"
                   "{\"res\":7},{}]}");
    QXError error(1);
    auto devices = manager->getLoggedInDevicesFromServer("u", "p", error, nullptr);
    EXPECT_EQ(0, error.mErrorCode);
    ASSERT_EQ(3u, devices.size());
    EXPECT_EQ("ios_1", devices[0]->resource);
    EXPECT_EQ("U1", devices[0]->deviceUUID);
    EXPECT_EQ("N1", devices[0]->deviceName);
    EXPECT_EQ("", devices[1]->resource);
    EXPECT_EQ("", devices[2]->deviceName);
    auto got = server.received();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("GET", got[0].method);
    EXPECT_EQ("Bearer T", got[0].header("Authorization"));
}

TEST_F(ConfigRestTest, DeviceListAnswersThatCannotBeRead) {
    loginAs("u", "p", "T", kNow);
    // Data that is not an array and JSON that is broken or cut short both give 303, so the caller
    // can tell them from an account with no devices, which gives 0 below.
    for (const char* body : {"{\"data\":{}}", "{\"data\":\"x\"}", "not json", "{\"data\":[1,"}) {
        server.enqueue("/org/app/users/u/resources", 200, body);
        QXError error;
        EXPECT_TRUE(manager->getLoggedInDevicesFromServer("u", "p", error, nullptr).empty());
        EXPECT_EQ(303, error.mErrorCode) << body;
    }
    server.enqueue("/org/app/users/u/resources", 200, "{\"data\":[]}");
    QXError error;
    EXPECT_TRUE(manager->getLoggedInDevicesFromServer("u", "p", error, nullptr).empty());
    EXPECT_EQ(0, error.mErrorCode);
}

TEST_F(ConfigRestTest, DeviceListRefetchesTheTokenAfter401OnTheCachedOne) {
    // The cached token is young enough to be used, so the first request goes out with it. Only the
    // 401 shows it is no longer accepted, and the manager then fetches a new one and repeats the
    // list request.
    loginAs("u", "p", "CACHED", kNow);
    server.enqueue("/org/app/users/u/resources", 401, "");
    server.enqueue("/org/app/token", 200, "{\"access_token\":\"FRESH\"}");
    server.enqueue("/org/app/users/u/resources", 200, "{\"data\":[{\"res\":\"r\"}]}");
    auto report = std::make_shared<QXRequestReport>(QXReportEvent::USER_LOGGEDIN_OTHER_PLATFORM);
    QXError error;
    auto devices = manager->getLoggedInDevicesFromServer("u", "p", error, report);
    EXPECT_EQ(0, error.mErrorCode);
    ASSERT_EQ(1u, devices.size());
    auto got = server.received();
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ("Bearer CACHED", got[0].header("Authorization"));
    EXPECT_EQ("/org/app/token", got[1].rawPath);
    EXPECT_EQ("/org/app/users/u/resources", got[2].rawPath);
    EXPECT_EQ("Bearer FRESH", got[2].header("Authorization"));
    // list attempt 1, token fetch, list attempt 2
    ASSERT_EQ(3u, report->subRequests().size());
    EXPECT_EQ("User_LogginedDevices", report->subRequests().back().name);
    EXPECT_EQ(2, report->subRequests().back().attempt);

    server.clearReceived();
    server.enqueue("/org/app/users/u/resources", 401, "");
    server.enqueue("/org/app/token", 200, "{\"access_token\":\"FRESH2\"}");
    // A second 401, now on a fresh token, ends the call with 303. There is no further token fetch,
    // so the sequence stops at three requests.
    server.enqueue("/org/app/users/u/resources", 401, "");
    devices = manager->getLoggedInDevicesFromServer("u", "p", error, nullptr);
    EXPECT_TRUE(devices.empty());
    EXPECT_EQ(303, error.mErrorCode);
    EXPECT_EQ(3u, server.receivedCount());
}

TEST_F(ConfigRestTest, DeviceListForAnotherUserFetchesWithTheGivenPassword) {
    // The manager is logged in as "me", so its cached token must not be sent for "other". A token
    // is fetched first with the password passed to the call.
    loginAs("me", "mine", "MINE", kNow);
    server.enqueue("/org/app/token", 200, "{\"access_token\":\"OTHER\"}");
    // The 500 is retried with the token already fetched, which gives three requests: token, list,
    // list.
    server.enqueue("/org/app/users/other/resources", 500, "");
    server.enqueue("/org/app/users/other/resources", 200, "{\"data\":[{\"res\":\"b\"}]}");
    QXError error;
    auto devices = manager->getLoggedInDevicesFromServer("other", "pw", error, nullptr);
    EXPECT_EQ(0, error.mErrorCode);
    ASSERT_EQ(1u, devices.size());
    EXPECT_EQ("b", devices[0]->resource);
    auto got = server.received();
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ("{\"grant_type\":\"password\",\"password\":\"pw\",\"username\":\"other\"}", got[0].body);
    EXPECT_EQ("Bearer OTHER", got[2].header("Authorization"));
    EXPECT_EQ("OTHER", manager->loginInfo().mToken);
    EXPECT_EQ("me", manager->loginInfo().mUserName);
}

TEST_F(ConfigRestTest, UserNamesAndResourcesStayOnePathSegment) {
    loginAs("u", "p", "T", kNow);
    // Characters that would end the segment or start a query or fragment are escaped. A name that
    // is exactly ".." has its dots escaped, since it would otherwise mean the parent path, while
    // "a..b" is left alone.
    struct Case {
        std::string user, rawPath;
    } cases[] = {
        {"a/b", "/org/app/users/a%2Fb/resources"},
        {"x?y=1", "/org/app/users/x%3Fy%3D1/resources"},
        {"h#frag", "/org/app/users/h%23frag/resources"},
        {"..", "/org/app/users/%2E%2E/resources"},
        {"a..b", "/org/app/users/a..b/resources"},
    };
    for (const Case& c : cases) {
        server.clearReceived();
        // The answer is queued under the escaped path, so a request to any other path would not
        // receive it.
        server.enqueue(c.rawPath, 200, "{\"data\":[]}");
        // These names differ from the logged-in "u", so each call fetches a token first and the
        // list request is the second one received.
        server.enqueue("/org/app/token", 200, "{\"access_token\":\"T\"}");
        QXError error;
        manager->getLoggedInDevicesFromServer(c.user, "p", error, nullptr);
        EXPECT_EQ(0, error.mErrorCode) << c.user;
        auto got = server.received();
        ASSERT_EQ(2u, got.size()) << c.user;
        EXPECT_EQ(c.rawPath, got[1].rawPath);
    }
    server.clearReceived();
    // The resource is escaped in the same way. The user is "u" this time, so the cached token
    // serves and a single request is enough.
    server.enqueue("/org/app/users/u/disconnect/r%2F..%2Fx", 200, "{\"data\":{\"result\":true}}");
    QXError error;
    manager->kickDevice("u", "p", "r/../x", error);
    EXPECT_EQ(0, error.mErrorCode);
    ASSERT_EQ(1u, server.receivedCount());
    EXPECT_EQ("/org/app/users/u/disconnect/r%2F..%2Fx", server.received()[0].rawPath);
}

TEST_F(ConfigRestTest, DisconnectAnswers) {
    loginAs("u", "p", "T", kNow);
    // A non-empty data object without a result counts as success, but result false, an empty
    // object, an array or unreadable text gives 303.
    struct Case {
        std::string body;
        int code;
    } cases[] = {
        {"{\"data\":{\"result\":true}}", 0},
        {"{\"data\":{\"other\":1}}", 0},
        {"{\"data\":{\"result\":false}}", 303},
        {"{\"data\":{}}", 303},
        {"{\"data\":[1]}", 303},
        {"oops", 303},
    };
    for (const Case& c : cases) {
        server.enqueue("/org/app/users/u/disconnect/ios", 200, c.body);
        QXError error;
        manager->kickDevice("u", "p", "ios", error);
        EXPECT_EQ(c.code, error.mErrorCode) << c.body;
    }
    server.clearReceived();
    // The request for all devices is also repeated after a server error, with the same method and
    // token.
    server.enqueue("/org/app/users/u/disconnect", 500, "");
    server.enqueue("/org/app/users/u/disconnect", 200, "{\"data\":{\"result\":true}}");
    QXError error;
    manager->kickAllDevices("u", "p", error);
    EXPECT_EQ(0, error.mErrorCode);
    auto got = server.received();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("DELETE", got[1].method);
    EXPECT_EQ("Bearer T", got[1].header("Authorization"));

    server.clearReceived();
    // An empty resource is refused with 205 before any request is made.
    manager->kickDevice("u", "p", "", error);
    EXPECT_EQ(205, error.mErrorCode);
    EXPECT_EQ(0u, server.receivedCount());

    // With serving type 2 there is no URL to call, so both calls below report 305 and the server
    // sees nothing.
    manager->getDnsManager()->setServingType(2);
    manager->kickAllDevices("u", "p", error);
    EXPECT_EQ(305, error.mErrorCode);
    manager->getLoggedInDevicesFromServer("u", "p", error, nullptr);
    EXPECT_EQ(305, error.mErrorCode);
    EXPECT_EQ(0u, server.receivedCount());
}

TEST_F(ConfigRestTest, OversizedAndRefusedAnswersFailCleanly) {
    loginAs("u", "p", "T", kNow);
    // Eight mebibytes of '[' is a large answer and, to a JSON reader, millions of nested arrays.
    // It is queued twice so that a second attempt would meet the same body.
    server.enqueue("/org/app/users/u/resources", 200, std::string(8 * 1024 * 1024, '['));
    server.enqueue("/org/app/users/u/resources", 200, std::string(8 * 1024 * 1024, '['));
    QXError error;
    EXPECT_TRUE(manager->getLoggedInDevicesFromServer("u", "p", error, nullptr).empty());
    EXPECT_EQ(303, error.mErrorCode);

    server.stop();
    // With the server gone, a device call reports 303, whereas the token fetch reports 300 for the
    // same kind of failure.
    manager->kickDevice("u", "p", "r", error);
    EXPECT_EQ(303, error.mErrorCode);
}

}  // namespace
}  // namespace quorvix
