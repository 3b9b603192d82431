/*
 * Checks how signals about links and packets turn into reported events. The fixture starts a core,
 * then attaches a collector of its own to a private set of signals, so that what a test emits
 * reaches this collector alone. The events land in the core's reporter, where they stay and are
 * decoded back into envelopes. Signals are emitted on the major worker, where the collector is
 * also created and destroyed.
 */
#include "engine/rtc_core/zeb_event_collector.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/main/facility.h"
#include "engine/rtc_core/zeb_service.h"
#include "engine/rtc_core/zeb_signals.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/thread/base_worker.h"
#include "testing/engine/report_envelope.h"
#include "testing/engine/zeb_event_reporter_peer.h"
#include "tests/engine/zeb_proxy/zeb_proxy_test_support.h"

namespace kelto {
namespace zeb {
namespace {

class NoEvents : public IZebServiceEventHandler {
 public:
  void OnAccelerationStart(int, const char*) override {}
  void OnAccelerationStop(int, const char*, AccelerationStopReasonType) override {}
  void OnConnectionStateChanged(ConnectionStateType, ConnectionStateChangedReasonType) override {}
  void OnTokenPrivilegeWillExpire(const char*) override {}
};

// Runs the task on the major worker and waits for it, so callers may capture locals by reference
// and read the results right after.
int OnMajor(const std::function<void()>& task) {
  return utils::major_worker()->sync_call(KL_FROM_HERE, [&task] {
    task();
    return 0;
  });
}

// A collector over signals of its own, sending to the event reporter of a started core whose reporting edge stays
// silent, so every event is kept and can be read back as its envelope.
class ZebEventCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = CreateKeltoZebService();
    ZebServiceContext context;
    context.app_id = kAppId32;
    context.event_handler = &events_;
    ASSERT_EQ(core_->Initialize(context), 0);
    OnMajor([this] { collector_ = std::make_unique<ZebEventCollector>(&signals_); });
    reporter_ = facility::GetEventReporter();
    ASSERT_NE(reporter_, nullptr);
    // Starting the core already reports events. Their number is noted here so that NewEvents can
    // skip them and return only what the test caused.
    kept_before_ = ZebEventReporterPeer::items(*reporter_).size();
  }
  void TearDown() override {
    // The collector goes on the worker that created it, while the core is still running and
    // signals_, which it was built on, still exists.
    OnMajor([this] { collector_.reset(); });
    core_->Release();
  }
  // The envelopes kept since SetUp, in order.
  std::vector<kelto::testing::ReportEnvelope> NewEvents() {
    std::vector<kelto::testing::ReportEnvelope> events;
    std::vector<std::string> items = ZebEventReporterPeer::items(*reporter_);
    for (size_t i = kept_before_; i < items.size(); ++i) events.push_back(kelto::testing::DecodeReportEnvelope(items[i]));
    return events;
  }

  ScopedCacheHome home_{"zeb_collector"};
  ScopedSilentDeployment deployment_;
  NoEvents events_;
  IZebService* core_ = nullptr;
  signal::SigCollection signals_;
  std::unique_ptr<ZebEventCollector> collector_;
  ZebEventReporter* reporter_ = nullptr;
  size_t kept_before_ = 0;
};

TEST_F(ZebEventCollectorTest, LinkAndServerSignalsBecomeTheirEventsInOrderPairingTheLastClientLink) {
  OnMajor([this] {
    // Emitted before any client link exists, to show that a server link is still reported then,
    // with an empty client id.
    signal::ConnectServer early;
    early.server_connection_id = "S0";
    early.request_id = "R0";
    signals_.connectServer.emit(early);
    signal::ClientLinkCreated link;
    link.client_connection_id = "C1";
    link.server_ip = "127.0.0.1";
    link.vid = 8;
    signals_.clientLinkCreated.emit(link);
    signal::ConnectServer server;
    server.server_connection_id = "S1";
    server.request_id = "R1";
    server.chain_id = 101;
    signals_.connectServer.emit(server);
    signal::GeneralInformation first;
    // For the first-packet signals, request_id carries the server connection's id: "S1" comes back
    // below as serverConnectionId. The closing signal uses the same field for the request's id,
    // "R1", which comes back as requestId.
    first.request_id = "S1";
    signals_.firstPacketSent.emit(first);
    signals_.firstPacketReceived.emit(first);
    signal::GeneralInformation closed;
    closed.request_id = "R1";
    signals_.connectionClosed.emit(closed);
  });
  std::vector<kelto::testing::ReportEnvelope> events = NewEvents();
  std::vector<int32_t> ids;
  for (const auto& event : events) ids.push_back(event.id);
  // Each server link gives 9387, 9388 and 797, and the client link gives 9384 and 9385. The first
  // packet sent gives 9391, the first received 9392 and the close 9389, so six signals make 3 + 2
  // + 3 + 1 + 1 + 1 = 11 events.
  EXPECT_EQ(ids, (std::vector<int32_t>{9387, 9388, 797, 9384, 9385, 9387, 9388, 797, 9391, 9392, 9389}));
  // This has to stop the test on a mismatch, because the checks below index up to events[10].
  ASSERT_EQ(events.size(), 11u);
  // A server link before any client link pairs with an empty client id, later ones with the newest link.
  EXPECT_EQ(events[2].field("clientConnectionId"), "");
  EXPECT_EQ(events[2].field("serverConnectionId"), "S0");
  EXPECT_EQ(events[3].field("clientConnectionId"), "C1");
  EXPECT_EQ(events[3].field("vid"), "8");
  EXPECT_EQ(events[4].field("clientConnectionId"), "C1");
  EXPECT_EQ(events[7].field("clientConnectionId"), "C1");
  EXPECT_EQ(events[7].field("serverConnectionId"), "S1");
  EXPECT_EQ(events[7].field("requestId"), "R1");
  EXPECT_EQ(events[8].field("serverConnectionId"), "S1");
  EXPECT_EQ(events[9].field("serverConnectionId"), "S1");
  EXPECT_EQ(events[10].field("requestId"), "R1");
  for (const auto& event : events) EXPECT_EQ(event.field("zebUuid"), core_->GetInstanceId()) << event.id;
}

TEST_F(ZebEventCollectorTest, TheServiceStartReportsInitializeFirstWithItsFacts) {
  // Reads the reporter's full list instead of NewEvents, because the start event was reported
  // during SetUp, before kept_before_ was taken.
  std::vector<std::string> items = ZebEventReporterPeer::items(*reporter_);
  ASSERT_FALSE(items.empty());
  kelto::testing::ReportEnvelope first = kelto::testing::DecodeReportEnvelope(items[0]);
  EXPECT_EQ(first.id, 796);
  EXPECT_EQ(first.field("version"), "1.1.0");
  EXPECT_EQ(first.field("os"), "2");
  EXPECT_EQ(first.field("installId"), core_->GetInstallId());
  EXPECT_EQ(first.field("zebUuid"), core_->GetInstanceId());
  EXPECT_EQ(first.field("siglevel"), "");
}

}  // namespace
}  // namespace zeb
}  // namespace kelto
