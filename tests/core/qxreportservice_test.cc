/*
 * Runs QXReportService with its two outgoing calls replaced by lambdas, so a test sees what would
 * be sent as plain strings. Records handed to sendReportItem wait in one of two queues until
 * onArgusReceiveOption decides their fate: option 1 releases them and lets later ones straight
 * through, option 0 discards them and later ones too. The remaining tests check the state kept by
 * QXAPClientManager and QXZebManager.
 */
#include "src/qxreportservice.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "src/qxapclientmanager.h"
#include "src/qxzebmanager.h"

namespace quorvix {
namespace {

// The one request is required: the recording sender reads requests.front(), which is undefined on
// an empty container.
QXRequestReport::Operation operationNamed(const std::string& name) {
  QXRequestReport::Operation op;
  QXRequestReport::SubRequestServerApi event;
  event.name = name;
  op.requests.push_back(event);
  return op;
}

QXDataReportInterface::QXSysProperty propertyFor(const std::string& appKey) {
  QXDataReportInterface::QXSysProperty p;
  p.appKey = appKey;
  return p;
}

struct Sent {
  std::vector<std::string> properties;
  std::vector<std::string> operations;
};

class ReportServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service takes the access point manager in its constructor, so the manager has to exist
    // first.
    ap = std::make_shared<QXAPClientManager>("/tmp/work");
    service = std::make_unique<QXReportService>(ap);
    QXReportService::Sender sender;
    sender.sysProperty = [this](const QXDataReportInterface::QXSysProperty& p) { sent.properties.push_back(p.appKey); };
    sender.operation = [this](const QXRequestReport::Operation& o) {
      sent.operations.push_back(o.requests.front().name);
    };
    service->setSender(sender);
  }

  std::shared_ptr<QXAPClientManager> ap;
  std::unique_ptr<QXReportService> service;
  Sent sent;
};

TEST_F(ReportServiceTest, RecordsWaitUntilTheLinkSaysReportingIsOnThenGoInOrder) {
  // The test adds no listener itself; the one counted is the service, which registers while it is
  // constructed.
  EXPECT_EQ(1u, ap->listenerCount());
  service->sendReportItem(propertyFor("a#1"));
  service->sendReportItem(propertyFor("a#2"));
  service->sendReportItem(operationNamed("op1"));
  EXPECT_TRUE(sent.properties.empty());
  EXPECT_EQ(2u, service->queuedSysProperties());

  // A first argument of 1 switches reporting on and empties both queues before the call returns,
  // so the checks below need no waiting.
  service->onArgusReceiveOption(1, 0);
  EXPECT_EQ((std::vector<std::string>{"a#1", "a#2"}), sent.properties);
  EXPECT_EQ((std::vector<std::string>{"op1"}), sent.operations);
  EXPECT_EQ(0u, service->queuedSysProperties());
  EXPECT_EQ(0u, service->queuedOperations());

  service->sendReportItem(operationNamed("op2"));  // link on: sent at once
  EXPECT_EQ((std::vector<std::string>{"op1", "op2"}), sent.operations);
}

TEST_F(ReportServiceTest, OptionZeroDropsWhatWaitedAndEverythingLater) {
  service->sendReportItem(propertyFor("a#1"));
  service->sendReportItem(operationNamed("op1"));
  // After option 0 nothing is queued again either: the records sent below leave both counts at
  // zero.
  service->onArgusReceiveOption(0, 0);
  service->sendReportItem(propertyFor("a#2"));
  service->sendReportItem(operationNamed("op2"));
  EXPECT_TRUE(sent.properties.empty());
  EXPECT_TRUE(sent.operations.empty());
  EXPECT_EQ(0u, service->queuedSysProperties());
  EXPECT_EQ(0u, service->queuedOperations());
}

TEST_F(ReportServiceTest, AtMost51OperationsWaitAndTheOldestGoFirst) {
  // Names run from op0 to op52. With room for 51, the last two arrivals push out op0 and op1, so
  // op2 is at the front and op52 at the back.
  for (int i = 0; i < 53; ++i) service->sendReportItem(operationNamed("op" + std::to_string(i)));
  auto queued = service->queuedOperationRecords();
  ASSERT_EQ(51u, queued.size());
  EXPECT_EQ("op2", queued.front().requests.front().name);
  EXPECT_EQ("op52", queued.back().requests.front().name);
  // Sdk records have no such limit.
  for (int i = 0; i < 60; ++i) service->sendReportItem(propertyFor("k"));
  EXPECT_EQ(60u, service->queuedSysProperties());
}

TEST_F(ReportServiceTest, LeavingTheAccessPointManagerOnDestruction) {
  service.reset();
  EXPECT_EQ(0u, ap->listenerCount());
}

TEST(APClientManagerTest, InitKeepsTheKeyAndRegion) {
  QXAPClientManager ap("/w");
  ap.init("org#app", "GLOBAL");
  EXPECT_EQ("org#app", ap.appKey());
  EXPECT_EQ("GLOBAL", ap.region());
  EXPECT_EQ("/w", ap.workPath());
  ap.sendConfRequest();
  EXPECT_EQ(1, ap.confRequestCount());
}

class CountingZebListener : public QXZebManagerListener {
 public:
  void onTcpProxyConnectedSuccess(const int&) override {}
  void onTcpProxyConnectedFailed(const int&) override {}
};

TEST(ZebManagerTest, WithoutAnEngineEveryProxyQueryAnswersDirect) {
  QXZebManager zeb("/w", "/w/log");
  zeb.enable(true);
  zeb.setAppId("app");
  zeb.setIMChain("im.example", 443, 3);
  zeb.start();
  EXPECT_TRUE(zeb.enabled());
  // Port 0 means that no proxy is to be used, even though the manager is enabled and started.
  EXPECT_EQ(0, zeb.getTcpProxyPort("im.example", 443));
  EXPECT_EQ(0, zeb.getHttpProxyPort("https://rest.example/x"));
  CountingZebListener a, b;
  zeb.addListener(&a);
  zeb.addListener(&b);
  // Removal goes by pointer, so only the entry for a disappears and b stays counted.
  zeb.removeListener(&a);
  EXPECT_EQ(1u, zeb.listenerCount());
}

}  // namespace
}  // namespace quorvix
