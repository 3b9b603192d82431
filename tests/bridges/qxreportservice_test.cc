/*
 * Checks how QXReportService encodes records, numbers them, queues them while reporting is off and
 * resends those not acknowledged. Records go from the service through the real QXAPClientManager
 * to a loopback reporting edge, and acks, options and connects come back to the service as
 * listener calls. The fixture's own listener hears the same events and gives the tests something
 * to wait on. Numbers start at 1 for each fixture, so the tests can name the exact sequence
 * expected at the edge.
 */
#include "bridges/qxreportservice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/generated/argusdata.pb.h"
#include "protocol/generated/argussdkapi.pb.h"
#include "protocol/generated/argussdkinit.pb.h"
#include "tests/bridges/qxbridges_test_support.h"

namespace quorvix {
namespace {

using bridgetest::LoopbackDeployment;
using bridgetest::RecordingListener;
using kelto::testing::ReportEdgePeer;
using namespace std::chrono_literals;

// All fields but the key are fixed, so two records differ only by appKey and can be told apart by
// it at the edge.
QXDataReportInterface::QXSysProperty Session(const std::string& key) {
  QXDataReportInterface::QXSysProperty p;
  p.appKey = key;
  p.serviceId = "service";
  p.sdkVersion = "4.0";
  p.os = 1;
  p.networkType = 2;
  p.deviceDid = "did";
  p.deviceUuid = "uuid";
  p.initTime = 1700000000000;
  return p;
}

// The last event is always the end marker: Operation(2) holds a "request" with attempt 0 and an
// "operationEnd" with attempt 1, while Operation(1) holds just the end marker. Each event goes out
// as a record of its own.
QXRequestReport::Operation Operation(int events) {
  QXRequestReport::Operation op;
  for (int i = 0; i < events; ++i) {
    QXRequestReport::SubRequestServerApi e;
    e.name = i + 1 == events ? "operationEnd" : "request";
    e.attempt = i;
    e.isOperationEnd = i + 1 == events;
    op.requests.push_back(e);
  }
  return op;
}

// The sequence numbers P-RE received, in order.
std::vector<uint32_t> Seqs(const std::vector<kelto::testing::ReportPacket>& packets, size_t from = 0) {
  std::vector<uint32_t> out;
  for (size_t i = from; i < packets.size(); ++i) out.push_back(packets[i].seq);
  return out;
}

TEST(QXReportRecordsTest, RecordsSerialiseToTheirSchema) {
  pb::ArgusData data;
  data.set_id(9674);
  data.set_msg(std::string("\x01\x02\x03", 3));
  // 0x08 is the tag of field 1, and 9674 = 75 * 128 + 74 becomes 0xCA 0x4B, low seven bits first.
  // 0x12 is the tag of field 2, followed by its length 3 and the bytes.
  EXPECT_EQ(data.SerializeAsString(), std::string("\x08\xCA\x4B\x12\x03\x01\x02\x03", 8));

  QXDataReportInterface::QXSysProperty p = Session("org#app");
  p.os = -1;
  pb::ArgusData wrapped;
  ASSERT_TRUE(wrapped.ParseFromString(QXReportService::encode(p, 77)));
  EXPECT_EQ(wrapped.id(), 9674);
  pb::ArgusSdkInit init;
  ASSERT_TRUE(init.ParseFromString(wrapped.msg()));
  EXPECT_EQ(init.vid(), 77);
  EXPECT_EQ(init.sdk_product(), 1);
  EXPECT_EQ(init.os(), -1);
  // Field 5 (tag 0x28) carries -1 as a ten-byte varint.
  const std::string ten("\x28\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 11);
  EXPECT_NE(wrapped.msg().find(ten), std::string::npos);

  QXRequestReport::SubRequestServerApi event;
  event.attempt = 0;
  event.url = "https://rest";
  event.host = "channel";
  event.extra = "msg-1";
  // ParseFromString clears the message first, so reusing wrapped leaves nothing of the session
  // record in it.
  ASSERT_TRUE(wrapped.ParseFromString(QXReportService::encode(event, 5)));
  EXPECT_EQ(wrapped.id(), 9675);
  pb::ArgusSdkApi api;
  ASSERT_TRUE(api.ParseFromString(wrapped.msg()));
  // The attempt number travels as text; the host and extra fields below arrive as access_channel
  // and msg_id.
  EXPECT_EQ(api.subrequestid(), "0");
  EXPECT_EQ(api.request_url(), "https://rest");
  EXPECT_EQ(api.access_channel(), "channel");
  EXPECT_EQ(api.msg_id(), "msg-1");
  EXPECT_EQ(api.sdk_product(), 1);
}

// The real manager and service against P-AP and P-RE.
class QXReportServiceTest : public ::testing::Test {
 protected:
  // Both the listener and the service are in place before init() sends the request. Waiting for
  // the configuration means the vid and app id are known when a test begins.
  void SetUp() override {
    deployment_.ap.set_configuration("conf", "77", "report-app");
    manager_ = std::make_shared<QXAPClientManager>("/tmp");
    manager_->addListener(&listener_);
    service_ = std::make_unique<QXReportService>(manager_);
    manager_->init("org#app", "GLOBAL");
    ASSERT_TRUE(listener_.waitFor("conf conf"));
  }
  // The service goes first because it was built on the manager; the listener is unregistered
  // before the last reference here is dropped.
  void TearDown() override {
    service_.reset();
    manager_->removeListener(&listener_);
    manager_.reset();
  }
  // The count is cumulative over the fixture's life. A failed assertion leaves only this helper,
  // not the calling test.
  void Connect(size_t times = 1) {
    manager_->enableDataReport(true);
    ASSERT_TRUE(listener_.waitFor("connect", times)) << ::testing::PrintToString(listener_.lines());
    // The manager tells its listeners under their lock, the service maybe after this one: taking the lock waits
    // until the service has resent its backlog, so records sent from here on go out once.
    manager_->removeListener(nullptr);
  }
  // Polls for at least n packets, for about 5 s at most (1000 rounds of 5 ms).
  bool WaitForPackets(size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (deployment_.edge.packets().size() >= n) return true;
      // No event is ever recorded as "never", so this is simply a 5 ms pause.
      listener_.waitFor("never", 1, 5ms);
    }
    return false;
  }

  LoopbackDeployment deployment_;
  RecordingListener listener_;
  std::shared_ptr<QXAPClientManager> manager_;
  std::unique_ptr<QXReportService> service_;
};

TEST_F(QXReportServiceTest, QueuedRecordsGoOutWithTheVidOnceReportingIsOn) {
  service_->sendReportItem(Session("first"));
  service_->sendReportItem(Session("second"));
  // Two events make two records, so together with the sessions four packets are due.
  service_->sendReportItem(Operation(2));
  EXPECT_EQ(service_->queuedSysProperties(), 2u);
  Connect();  // option 1 with the configuration's 77
  ASSERT_TRUE(WaitForPackets(4));
  auto packets = deployment_.edge.packets();
  EXPECT_EQ(Seqs(packets), (std::vector<uint32_t>{1, 2, 3, 4}));
  pb::ArgusData data;
  ASSERT_TRUE(data.ParseFromString(packets[0].payload));
  EXPECT_EQ(data.id(), 9674);
  pb::ArgusSdkInit init;
  ASSERT_TRUE(init.ParseFromString(data.msg()));
  // The records were queued before the vid was announced, so it must be filled in when they leave
  // the queue.
  EXPECT_EQ(init.vid(), 77);
  EXPECT_EQ(init.sdk_product(), 1);
  EXPECT_EQ(init.appkey(), "first");
  ASSERT_TRUE(data.ParseFromString(packets[1].payload));
  ASSERT_TRUE(init.ParseFromString(data.msg()));
  EXPECT_EQ(init.appkey(), "second");
  ASSERT_TRUE(data.ParseFromString(packets[3].payload));
  EXPECT_EQ(data.id(), 9675);
  ASSERT_TRUE(listener_.waitFor("ack 4"));
  // The service hears each ack beside this listener, in either order.
  for (int i = 0; i < 1000 && service_->pendingCount() != 0; ++i) listener_.waitFor("never", 1, 5ms);
  EXPECT_EQ(service_->pendingCount(), 0u);
}

TEST_F(QXReportServiceTest, OptionZeroDropsWithoutNumberingAndTheQueueKeepsTheNewest51) {
  QXBridgeTiming::scale() = 0.002;  // the 51 records wait for the link, then go out in one timed batch
  // One more than the queue holds, so the oldest operation is pushed out.
  for (int i = 0; i < 52; ++i) service_->sendReportItem(Operation(1));
  EXPECT_EQ(service_->queuedOperations(), 51u);
  service_->onArgusReceiveOption(0, 0);
  // Sent while the option is 0, so it is discarded. Had it taken a number, the queued operations
  // would run from 2 to 52 instead of 1 to 51.
  service_->sendReportItem(Session("dropped"));
  Connect();
  ASSERT_TRUE(WaitForPackets(51));
  std::vector<uint32_t> seqs = Seqs(deployment_.edge.packets());
  // Batches go out newest first, so only the set of numbers is compared.
  std::sort(seqs.begin(), seqs.end());
  std::vector<uint32_t> expected;
  for (uint32_t s = 1; s <= 51; ++s) expected.push_back(s);
  EXPECT_EQ(seqs, expected);
}

TEST_F(QXReportServiceTest, ThePendingMapKeepsAtMost1001Records) {
  // Without acks from the edge, records leave the pending map only by eviction or by the direct
  // calls below.
  deployment_.edge.set_ack(ReportEdgePeer::Ack::kNone);
  Connect();
  ASSERT_TRUE(WaitForPackets(0));
  // The 1002nd record pushes out number 1, the oldest, which leaves 2 to 1002.
  for (int i = 0; i < 1002; ++i) service_->sendReportItem(Session("s"));
  EXPECT_EQ(service_->pendingCount(), 1001u);
  service_->onArgusReceiveResponse(1);  // evicted already
  EXPECT_EQ(service_->pendingCount(), 1001u);
  service_->onArgusReceiveResponse(1002);
  EXPECT_EQ(service_->pendingCount(), 1000u);
}

TEST_F(QXReportServiceTest, AConnectResendsASmallBacklogAtOnceAndALargeOneInTimedBatches) {
  QXBridgeTiming::scale() = 0.002;  // reconnects every 20 ms, resend batches every 60 ms
  deployment_.edge.set_ack(ReportEdgePeer::Ack::kNone);
  Connect();
  uint32_t next = 1;
  // One backlog is small enough to go out at once and one needs batches. The rounds use numbers 1
  // to 49 and then 50 to 169.
  for (uint32_t backlog : {49u, 120u}) {
    SCOPED_TRACE(backlog);
    // Sent once and never acknowledged: all pending.
    size_t before = deployment_.edge.packets().size() + backlog;
    for (uint32_t i = 0; i < backlog; ++i) service_->sendReportItem(Session("s"));
    ASSERT_TRUE(WaitForPackets(before));
    ASSERT_EQ(service_->pendingCount(), backlog);
    // The edge goes away; the link reconnects on its timer and the backlog goes out again.
    size_t connects = listener_.count("connect");
    deployment_.edge.close_all();
    ASSERT_TRUE(listener_.waitFor("connect", connects + 1));
    std::vector<uint32_t> expected;
    for (uint32_t s = next; s < next + backlog; ++s) expected.push_back(s);
    // For 120 records the order is 169 to 120, 119 to 70, then 69 to 50.
    if (backlog > 49) std::reverse(expected.begin(), expected.end());  // newest first, 50 per batch
    ASSERT_TRUE(WaitForPackets(before + expected.size()));
    EXPECT_EQ(Seqs(deployment_.edge.packets(), before), expected);
    // Nothing more: a small backlog needs no timer, a large one stops it after its lowest number.
    listener_.waitFor("never", 1, 200ms);
    EXPECT_EQ(deployment_.edge.packets().size(), before + expected.size());
    // The edge sends no acks, so they are delivered by hand. This empties the pending map, and the
    // next round's pendingCount can equal its own backlog.
    for (uint32_t s : expected) service_->onArgusReceiveResponse(static_cast<int>(s));
    next += backlog;
  }
}

TEST_F(QXReportServiceTest, ConcurrentSendersGetDistinctNumbers) {
  Connect();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      // Each key names its thread and index, so all 8000 payloads differ.
      for (int i = 0; i < 1000; ++i) service_->sendReportItem(Session("t" + std::to_string(t) + "-" + std::to_string(i)));
    });
  }
  // Joined before the assertion, since an early return with joinable threads would terminate the
  // process.
  for (auto& t : threads) t.join();
  ASSERT_TRUE(WaitForPackets(8000));
  auto packets = deployment_.edge.packets();
  std::set<uint32_t> seqs;
  std::set<std::string> payloads;
  for (auto& p : packets) {
    seqs.insert(p.seq);
    payloads.insert(p.payload);
  }
  EXPECT_EQ(seqs.size(), 8000u);
  // With 8000 distinct numbers starting at 1, a highest value of 8000 means that none was skipped.
  EXPECT_EQ(*seqs.rbegin(), 8000u);
  // A record lost or overwritten by another thread would leave fewer distinct payloads.
  EXPECT_EQ(payloads.size(), 8000u);
}

}  // namespace
}  // namespace quorvix
