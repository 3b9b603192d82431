/*
 * Checks how QXRequestReport builds the record of one operation and how QXDataReport passes such
 * records on. A report derives its ids from the event name, collects one entry per REST or
 * message-sync request, and is closed by reportOperationInfo, which appends a final entry.
 * QXDataReport then stamps user, network and configuration data on the entries and hands them to a
 * report service, here one that just records them. It also switches itself off when reports come
 * too fast, which the fixture tests with a clock moved by hand.
 */
#include "src/qxrequestreport.h"

#include <gtest/gtest.h>

#include "src/only_push/qxdatabase.h"
#include "src/qxconfigmanager.h"
#include "src/qxdatareport.h"
#include "tests/core/qxrest_test_support.h"

namespace quorvix {
namespace {

TEST(RequestReportTest, IdsOfANewReport) {
    // The report reads the time itself, so the test takes one reading before and one after and
    // expects the id to fall between them.
    long long before = QXTimeUtil::microTimestamp();
    QXRequestReport report(QXReportEvent::USER_LOGIN);
    long long after = QXTimeUtil::microTimestamp();
    ASSERT_EQ(16u, std::to_string(before).size());
    const std::string& id = report.operationId();
    // An operation id is the event name, an underscore and eight digits: 11 + 8 = 19 characters
    // for USER_LOGIN.
    ASSERT_EQ(std::string("USER_LOGIN_").size() + 8, id.size());
    EXPECT_EQ(0u, id.find("USER_LOGIN_"));
    // The digits are the microsecond time modulo 100000000, so both bounds are reduced the same
    // way. Position 11 is just past "USER_LOGIN_", and stoll accepts the leading zeros that keep
    // the tail eight digits wide.
    long long tail = std::stoll(id.substr(11));
    EXPECT_TRUE(tail >= before % 100000000 && tail <= after % 100000000) << id;
    // Until a request is collected, the request id ends in a default suffix in place of a request
    // name.
    EXPECT_EQ("USER_LOGIN_RequestDefault", report.requestId());
    EXPECT_EQ("MANUALLOGIN", report.getOperationType());

    // Type 999 has no name. The empty name still gets its underscore, so the ids begin with '_'.
    QXRequestReport unknown(static_cast<QXReportEvent::OperationType>(999));
    EXPECT_EQ('_', unknown.operationId()[0]);
    EXPECT_EQ("_RequestDefault", unknown.requestId());
}

TEST(RequestReportTest, RestAndMsyncEvents) {
    QXRequestReport report(QXReportEvent::USER_CREATE);
    report.requestCollectRestEvent("Rest_CreateAccount", 1, 12, 200, "", "https://h.example:8080/org/app/users",
                                   "POST");
    // 199 and 300 lie just outside the range of REST codes that count as success, while 200 above
    // lies inside it.
    report.requestCollectRestEvent("Rest_CreateAccount", 2, 5, 199, "", "http://h.example", "POST");
    // Without "://" in the URL no host can be cut out, and the host field stays empty.
    report.requestCollectRestEvent("Rest_CreateAccount", 2, 5, 300, "", "no-scheme/path", "POST");
    // A message-sync event gets host and port separately: host becomes "im.example:443", while url
    // keeps the bare name.
    report.requestCollectMsyncEvent("Msync_loginAuth", 3, 7, -1, "bad", "im.example", 443, "");
    auto events = std::vector<QXRequestReport::SubRequestServerApi>(report.subRequests().begin(),
                                                                   report.subRequests().end());
    ASSERT_EQ(4u, events.size());
    EXPECT_EQ("USER_CREATE_Rest_CreateAccount", events[0].requestId);
    EXPECT_EQ("h.example:8080", events[0].host);
    EXPECT_EQ(1, events[0].success);
    EXPECT_EQ("POST", events[0].method);
    EXPECT_EQ("USER_CREATE", events[0].operationName);
    EXPECT_EQ("USER", events[0].category);
    EXPECT_EQ(1, events[0].fixedOne);
    EXPECT_EQ(report.operationId(), events[0].operationId);
    EXPECT_EQ("USER_CREATE_Rest_CreateAccount", events[1].requestId);
    EXPECT_EQ("h.example", events[1].host);
    EXPECT_EQ(0, events[1].success);
    EXPECT_EQ(0, events[2].success);
    EXPECT_EQ("", events[2].host);
    EXPECT_EQ("im.example:443", events[3].host);
    EXPECT_EQ("im.example", events[3].url);
    EXPECT_EQ(0, events[3].success);
    EXPECT_EQ("", events[3].method);
}

TEST(RequestReportTest, ClosingAppendsOperationEnd) {
    QXRequestReport report(QXReportEvent::USER_LOGIN);
    report.requestCollectRestEvent("User_fetchToken", 1, 3, 200, "No error", "http://a/b", "POST");
    report.requestCollectMsyncEvent("Msync_loginAuth", 1, 4, 0, "", "im", 1, "");
    // The first argument becomes the elapsed time of the closing entry. The code 0 means success
    // here, unlike the REST events, where 200 does.
    report.reportOperationInfo(42, 0, "No error");
    const auto& op = report.operation();
    EXPECT_TRUE(op.success);
    // Two collected requests plus the appended closing entry make three.
    ASSERT_EQ(3u, op.requests.size());
    auto last = op.requests.back();
    EXPECT_EQ("operationEnd", last.name);
    EXPECT_EQ("operationEnd", last.requestId);
    EXPECT_EQ(1, last.isOperationEnd);
    EXPECT_EQ(0, last.attempt);
    EXPECT_EQ(42, last.elapsed);
    EXPECT_EQ(1, last.success);
    EXPECT_EQ(0, op.requests.front().isOperationEnd);
    // Closing also clears the current request id.
    EXPECT_EQ("", report.requestId());

    QXRequestReport failed(QXReportEvent::USER_LOGIN);
    // Closing works with no request collected: the closing entry is then the only one, and the
    // nonzero code marks both it and the operation as failed.
    failed.reportOperationInfo(1, 300, "Server is not reachable");
    EXPECT_FALSE(failed.operation().success);
    EXPECT_EQ(0, failed.operation().requests.back().success);
}

TEST(RequestReportTest, CategoriesAndNames) {
    // The table probes single types and the edges of ranges. 400 and 401 have categories of their
    // own although 402 to 409 are USER, and 201 differs from its neighbours 202 and 203. Types
    // just past a range, such as 110 after 109 or 314 after 313, fall back to OPERATION, as does
    // -1.
    struct Case {
        int type;
        const char* category;
    } cases[] = {{201, "SENDMESSAGE"}, {400, "MANUALLOGIN"}, {401, "AUTOLOGIN"}, {202, "MESSAGE"},
                 {203, "MESSAGE"},     {300, "ROSTER"},      {313, "ROSTER"},    {314, "OPERATION"},
                 {402, "USER"},        {409, "USER"},        {534, "GROUP"},     {623, "CHATROOM"},
                 {100, "REST"},        {109, "REST"},        {110, "OPERATION"}, {200, "OPERATION"},
                 {-1, "OPERATION"}};
    for (const Case& c : cases) {
        QXRequestReport report(static_cast<QXReportEvent::OperationType>(c.type));
        EXPECT_EQ(c.category, report.getOperationType()) << c.type;
    }
    QXReportEvent names;
    // Pins the size of the name table, so adding or removing an event means changing this number
    // too.
    EXPECT_EQ(92u, g_defaultEventDescriptions.size());
    EXPECT_EQ("", names.fetchNameWithType(-1));
    EXPECT_EQ("", names.fetchNameWithType(999));
    EXPECT_EQ("REST_DNSLIST", names.fetchNameWithType(QXReportEvent::REST_DNSLIST));
    EXPECT_EQ("USER_FETCH_TOKEN", names.fetchNameWithType(403));
    EXPECT_EQ("GROUP_UPDATE_ANNOUNCEMENT", names.fetchNameWithType(533));
    EXPECT_EQ("CHATROOM_CHATROOMROLE_OPERATION", names.fetchNameWithType(622));
    // Together with the lookups by number above, this ties enumerator, number and name, so an
    // enumerator inserted in the middle that shifts the later ones is noticed.
    EXPECT_EQ(533, QXReportEvent::GROUP_UPDATE_ANNOUNCEMENT);
    EXPECT_EQ(622, QXReportEvent::CHATROOM_CHATROOMROLE_OPERATION);
}

// Puts the gate in front of a recording service, with a real configuration manager in a temporary
// folder. The gate is not connected to either until a test calls setConfigManage, which lets one
// test pass a null manager.
class DataReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        options = std::make_shared<QXChatConfigs>("", dir.path(), "org#app", 0);
        options->setServiceId("svc-1");
        manager = testsupport::makeConfigManager(dir.path(), options);
        // The lambda reads the member on each call, so a test moves the gate's time just by adding
        // milliseconds to clock.
        gate.setClock([this] { return clock; });
    }
    QXRequestReport::Operation operation() {
        QXRequestReport::Operation op;
        QXRequestReport::SubRequestServerApi event;
        // A non-empty host lets a test see that the gate replaces it.
        event.host = "127.0.0.1:80";
        op.requests.push_back(event);
        return op;
    }

    testsupport::TempDir dir;
    std::shared_ptr<QXChatConfigs> options;
    std::shared_ptr<QXConfigManager> manager;
    std::shared_ptr<testsupport::RecordingReportService> service =
        std::make_shared<testsupport::RecordingReportService>();
    QXDataReport gate;
    int64_t clock = 1000000;
};

TEST_F(DataReportTest, StampsEventsAndSendsThem) {
    gate.setConfigManage(manager, service);
    gate.setUid("alice");
    // An empty uid is ignored, so "alice" must still be in the event below.
    gate.setUid("");
    gate.setNetworkType(7);
    auto op = operation();
    gate.reportOperation(op);
    auto sent = service->operations();
    ASSERT_EQ(1u, sent.size());
    const auto& e = sent[0].requests.front();
    EXPECT_EQ("alice", e.uid);
    EXPECT_EQ(7, e.networkType);
    EXPECT_EQ("org#app", e.appKey);
    EXPECT_EQ("svc-1", e.serviceId);
    EXPECT_EQ("", e.host);  // no channel is mapped to the host
    EXPECT_EQ(1, e.fixedOne);

    gate.reportSdkSession();
    auto props = service->properties();
    ASSERT_EQ(1u, props.size());
    EXPECT_EQ("org#app", props[0].appKey);
    EXPECT_EQ("3.2.0", props[0].sdkVersion);
    EXPECT_EQ(1, props[0].fixedOne);
    // The same number that OsMapping gives for type 2 in the mapping test below.
    EXPECT_EQ(6, props[0].os);
    EXPECT_EQ(7, props[0].networkType);
}

TEST_F(DataReportTest, NoConfigManagerStoresNothing) {
    testsupport::LogCapture log;
    // With no manager the gate reports itself disabled and drops both kinds of record, leaving
    // only a log line.
    gate.setConfigManage(nullptr, service);
    EXPECT_FALSE(gate.enableServer());
    auto op = operation();
    gate.reportOperation(op);
    gate.reportSdkSession();
    EXPECT_TRUE(service->operations().empty());
    EXPECT_TRUE(service->properties().empty());
    // Log lines arrive on another queue, so the check waits for the line instead of looking once.
    EXPECT_TRUE(log.waitForSuffix("configmanager is nullptr"));
}

TEST_F(DataReportTest, BurstGuardStopsAfterTwentyInOneSecond) {
    testsupport::LogCapture log;
    gate.setConfigManage(manager, service);
    // Steps of 50 ms put the first and twentieth report 19 * 50 = 950 ms apart, within one second.
    // The twentieth is still delivered, and then the gate turns itself off.
    for (int i = 0; i < 20; ++i) {
        auto op = operation();
        gate.reportOperation(op);
        clock += 50;
    }
    EXPECT_EQ(20u, service->operations().size());
    EXPECT_FALSE(gate.enableServer());
    EXPECT_TRUE(log.waitForSuffix("event rate too fast, integration sdk error !"));

    auto op = operation();
    gate.reportOperation(op);
    EXPECT_EQ(20u, service->operations().size());
    EXPECT_TRUE(log.waitForSuffix("report stop, mEnableServer : 0"));

    // Switching the gate on by hand is enough to resume: the next report goes out and does not
    // trip the guard again at once.
    gate.setEnableServer(true);
    gate.reportOperation(op);
    EXPECT_EQ(21u, service->operations().size());
}

TEST_F(DataReportTest, BurstGuardResetsWhenSpreadOverMoreThanASecond) {
    gate.setConfigManage(manager, service);
    // 45 reports pass the mark of twenty more than once, so the guard has to start counting afresh
    // each time and not just let the first twenty through.
    for (int i = 0; i < 45; ++i) {
        auto op = operation();
        gate.reportOperation(op);
        clock += 60;  // twenty reports span 1140 ms
    }
    EXPECT_TRUE(gate.enableServer());
    EXPECT_EQ(45u, service->operations().size());
}

TEST(DataReportMapping, OsMapping) {
    // Indexed by OS type. Types 0 to 4 have a reported number; 5, and 7 checked after the loop,
    // give -1.
    int expected[] = {2, 1, 6, 8, 5, -1, -1};
    for (int t = 0; t < 6; ++t) {
        EXPECT_EQ(expected[t], QXDataReport::OsMapping(static_cast<QXChatConfigs::OSType>(t))) << t;
    }
    EXPECT_EQ(-1, QXDataReport::OsMapping(static_cast<QXChatConfigs::OSType>(7)));
}

}  // namespace
}  // namespace quorvix
