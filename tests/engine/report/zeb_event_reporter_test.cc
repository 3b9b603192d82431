#include "engine/rtc_core/report/zeb_event_reporter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/facilities/impl/ap/access_point_factory.h"
#include "engine/facilities/impl/ap/deployment_settings.h"
#include "engine/main/facility.h"
#include "engine/main/kelto_service.h"
#include "engine/rtc_core/report/zeb_event.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/thread/base_worker.h"
#include "testing/engine/access_point_peer.h"
#include "testing/engine/fake_network_host.h"
#include "testing/engine/manual_timers.h"
#include "testing/engine/recording_log.h"
#include "testing/engine/report_edge_peer.h"
#include "testing/engine/zeb_event_reporter_peer.h"
#include "testing/engine/thread_manager_peer.h"
#include "testing/engine/tls_trust.h"
#include "tests/engine/worker/worker_test_support.h"

namespace kelto {
namespace zeb {
namespace {

using kelto::testing::AccessPointPeer;
using kelto::testing::AccessPointScript;
using kelto::testing::ReportEdgePeer;

const char kDisabled[] = "[RER]: argus service disabled, please reinit sdk to avoid this error";
const char kFailed[] = "[RER]: connect argus service failed";
const char kSucceeded[] = "[RER]: connect argus service succeed";
const char kQuit[] = "[rs] resend timer quit";

std::string Reconnect(uint32_t ms) { return "[RER]: reconnect argus service in " + std::to_string(ms) + " ms"; }

int RunOnMajor(const std::function<void()>& task) {
  return utils::major_worker()->sync_call(KL_FROM_HERE, [&task] {
    task();
    return 0;
  });
}

// A started base service whose facility asks P-AP (TLS) for the reporting edge, P-RE on kut. Every timer of
// the reporter runs on the test's clock, advanced on the major worker.
class ZebEventReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    access_point::testsupport::TestAuthorityFile();
    setenv("XDG_CACHE_HOME", dir_.c_str(), 1);
    essential_.appId = "report-app";
    essential_.logLevel = 0;
    saved_ = DeploymentSettings::Get();
    DeploymentSettings::Get().embedded_ips = {"127.0.0.1"};
    // The address manager refills the factory from the deployment whenever it likes: it must find P-AP too.
    testing::PointDeploymentAtAccessPoint(DeploymentSettings::Get(), ap_.port());
    // P-AP answers TLS only: kut attempts go to a closed port, so their failures never disable P-AP's address.
    DeploymentSettings::Get().kut_port = 1;
    // The remote-configuration fetch is answered too: an unanswered one fails P-AP's address for every client.
    ap_.set_remote_configuration({});
    ASSERT_TRUE(edge_.serve_kut());
    DeploymentSettings::Get().report_kut_port = edge_.port();
    service_ = base::KeltoService::Create();
    ASSERT_EQ(0, service_->initializeEssential(essential_));
    ap_.set_report_edge(edge_.port(), "77");
    RunOnMajor([this] {
      const char* ips[] = {"127.0.0.1"};
      rte_ap_client_factory_clear_server_list(facility::GetApClientFactory());
      const uint16_t ports[] = {ap_.port()};
      rte_ap_client_factory_append_server_list(facility::GetApClientFactory(), ips, 1, ports, 1,
                                               access_point::kServerTls);
    });
    config_.timers = [this](std::function<void()> task, uint64_t ms, bool repeat) {
      return timers_.Create(std::move(task), ms, repeat);
    };
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : log_.recorder().lines()) std::fprintf(stderr, "engine: %s\n", line.second.c_str());
    }
    RunOnMajor([this] { reporter_.reset(); });
    while (service_->use_count() > 1) service_->release();
    service_->release();
    DeploymentSettings::Get() = saved_;
  }

  void Start() {
    RunOnMajor([this] { reporter_ = std::make_unique<ZebEventReporter>(config_); });
  }
  // Connected, and past the resend of the connect notice, so later items go out once.
  void StartConnected() {
    Start();
    ASSERT_TRUE(log_.recorder().wait_for(kSucceeded));
    ASSERT_TRUE(log_.recorder().wait_for("ResendReportItems report item map size: 0"));
  }
  // P-AP fails the edge-list request: the first connect fails, and so does every reconnect until the script
  // changes. Returns past the resend of the failure notice.
  void StartDown() {
    ap_.set_script(AccessPointScript::with_code(1));
    Start();
    ASSERT_TRUE(log_.recorder().wait_for(kFailed));
    ASSERT_TRUE(log_.recorder().wait_for("ResendReportItems report item map size: 0"));
  }
  void Advance(uint64_t ms) {
    RunOnMajor([this, ms] { timers_.Advance(ms); });
  }
  void SendQuits(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      QuitEvent quit;
      quit.id = QuitEvent::kId;
      quit.lts = static_cast<int64_t>(i);
      reporter_->SendReportItem(&quit);
    }
  }
  size_t Count(const std::string& text) {
    size_t n = 0;
    for (const auto& line : log_.recorder().lines()) n += line.second == text ? 1 : 0;
    return n;
  }
  // Sequence numbers of the packets P-RE received from `from` on.
  std::vector<uint32_t> Received(size_t from = 0) {
    std::vector<uint32_t> seqs;
    auto packets = edge_.packets();
    for (size_t i = from; i < packets.size(); ++i) seqs.push_back(packets[i].seq);
    return seqs;
  }
  // Keeps P-AP failing the edge-list request until connected, stores `count` items meanwhile, then lets the next
  // reconnect through.
  void StoreWhileDownThenConnect(size_t count) {
    StartDown();
    SendQuits(count);
    ap_.set_script(AccessPointScript::ok());
    Advance(10000);
    ASSERT_TRUE(log_.recorder().wait_for(kSucceeded));
  }
  kelto::testing::FakeNetworkHost network_;
  kelto::testing::ScopedRecordingLog log_;
  std::string dir_ = kelto::testing::make_temp_directory();
  base::KeltoServiceConfigEssential essential_;
  base::KeltoService* service_ = nullptr;
  AccessPointPeer ap_{AccessPointPeer::Tcp::kTls, false};
  ReportEdgePeer edge_{ReportEdgePeer::Tcp::kPlain, false};
  DeploymentSettings saved_;
  kelto::testing::ManualTimers timers_;
  ZebEventReporter::Config config_;
  std::unique_ptr<ZebEventReporter> reporter_;
};

// Each item goes out as one packet (type 4, tag 0, extra 0) carrying its number and the packed envelope.
TEST_F(ZebEventReporterTest, EventsGoOutNumberedFromZeroAsReportPackets) {
  StartConnected();
  edge_.set_ack(ReportEdgePeer::Ack::kNone);
  ConnectServerEvent event;
  event.id = ConnectServerEvent::kId;
  event.zebUuid = "instance";
  event.requestId = "req";
  reporter_->SendReportItem(&event);
  QuitEvent quit;
  quit.id = QuitEvent::kId;
  reporter_->SendReportItem(&quit);
  ASSERT_TRUE(edge_.wait_packets(2));
  auto packets = edge_.packets();
  EXPECT_EQ(packets[0].seq, 0u);
  EXPECT_EQ(packets[1].seq, 1u);
  for (const auto& p : packets) {
    EXPECT_EQ(p.type, 4u);
    EXPECT_EQ(p.tag_byte, 1u);
    EXPECT_EQ(p.extra, 0u);
    EXPECT_EQ(p.vid, 77u);
    EXPECT_EQ(p.total, 20u + p.payload.size());
  }
  EXPECT_EQ(packets[0].envelope.id, 9387);
  EXPECT_EQ(packets[0].envelope.field("requestId"), "req");
  EXPECT_EQ(packets[0].envelope.field("zebUuid"), "instance");
  EXPECT_EQ(packets[1].payload, "\x08\xB1\x49");
  EXPECT_EQ(ZebEventReporterPeer::item_numbers(*reporter_), (std::vector<uint32_t>{0, 1}));

  // The state timer prints the number and the kept items every 20 s.
  Advance(20000);
  EXPECT_EQ(Count("**report stats: seq: 2"), 1u);
  EXPECT_EQ(Count("**report stats: report item map size: 2"), 1u);
}

// A producer that sends while the engine stops at exit, its major worker stopped or already gone, sends nothing and
// says so; the item is kept for the next connect. With the worker back, items go out as ever.
TEST_F(ZebEventReporterTest, AnItemSentWithoutARunningMajorWorkerIsKeptUnsent) {
  StartConnected();
  edge_.set_ack(ReportEdgePeer::Ack::kNone);
  kelto::testing::ScopedWorkers workers;
  std::shared_ptr<base::BaseWorker> stopped = workers.Make("KlStopped");
  stopped->stop();
  for (const std::shared_ptr<base::BaseWorker>& major : {stopped, std::shared_ptr<base::BaseWorker>()}) {
    kelto::testing::ScopedMajorWorker swap(major);
    SendQuits(1);
  }
  EXPECT_EQ(Count("[RER]: report item 0 not sent: the major worker is not running"), 1u);
  EXPECT_EQ(Count("[RER]: report item 1 not sent: the major worker is not running"), 1u);
  EXPECT_EQ(ZebEventReporterPeer::item_numbers(*reporter_), (std::vector<uint32_t>{0, 1}));
  SendQuits(1);
  ASSERT_TRUE(edge_.wait_packets(1));
  EXPECT_EQ(Received(), (std::vector<uint32_t>{2}));
  EXPECT_EQ(ZebEventReporterPeer::item_numbers(*reporter_), (std::vector<uint32_t>{0, 1, 2}));
}

// Acknowledged numbers leave the kept items; a null event logs and changes nothing.
TEST_F(ZebEventReporterTest, AcknowledgementsDropItemsAndANullEventChangesNothing) {
  StartConnected();
  edge_.set_ack(ReportEdgePeer::Ack::kChosen, {1});
  SendQuits(3);
  ASSERT_TRUE(log_.recorder().wait_for_prefix("[RER]: received ack of report item seq 1, rtt "));
  RunOnMajor([] {});  // the acknowledgement's callback has finished
  EXPECT_EQ(ZebEventReporterPeer::item_numbers(*reporter_), (std::vector<uint32_t>{0, 2}));
  reporter_->SendReportItem(nullptr);
  EXPECT_EQ(Count("[RER]: invalid emtpy event"), 1u);
  EXPECT_EQ(ZebEventReporterPeer::next_number(*reporter_), 3u);
  EXPECT_EQ(ZebEventReporterPeer::item_numbers(*reporter_), (std::vector<uint32_t>{0, 2}));
}

// While the link is down every send only logs and the items pile up to 1001, the oldest going first.
TEST_F(ZebEventReporterTest, ItemsKeptWhileDownStopAtTheNewest1001) {
  StartDown();
  SendQuits(1002);
  EXPECT_EQ(Count(kDisabled), 1002u);
  std::vector<uint32_t> numbers = ZebEventReporterPeer::item_numbers(*reporter_);
  ASSERT_EQ(numbers.size(), 1001u);
  EXPECT_EQ(numbers.front(), 1u);
  EXPECT_EQ(numbers.back(), 1001u);
  EXPECT_TRUE(edge_.packets().empty());
}

// A link that fails to connect is connected again after 10 s, then 20, 40, 80 and 120 s at most; the item kept
// meanwhile goes out once it connects, and a later drop starts again from 10 s.
TEST_F(ZebEventReporterTest, ReconnectsWhileDownWithADoublingDelayAndSendsWhatWasKept) {
  StartDown();
  SendQuits(1);
  EXPECT_EQ(Count(kDisabled), 1u);
  const std::vector<uint32_t> delays = {10000, 20000, 40000, 80000, 120000, 120000};
  for (size_t i = 0; i < delays.size(); ++i) {
    SCOPED_TRACE(delays[i]);
    ASSERT_TRUE(log_.recorder().wait_for(Reconnect(delays[i]), i == delays.size() - 1 ? 2 : 1));
    Advance(delays[i] - 1);
    EXPECT_EQ(Count(kFailed), i + 1);  // not yet
    if (i == delays.size() - 1) ap_.set_script(AccessPointScript::ok());
    Advance(1);
    if (i + 1 < delays.size()) {
      ASSERT_TRUE(log_.recorder().wait_for(kFailed, i + 2));
    }
  }
  ASSERT_TRUE(log_.recorder().wait_for(kSucceeded));
  ASSERT_TRUE(edge_.wait_packets(1));
  EXPECT_EQ(Received(), std::vector<uint32_t>{0});
  EXPECT_EQ(edge_.packets()[0].envelope.id, 9393);

  edge_.close_all();
  ASSERT_TRUE(log_.recorder().wait_for(Reconnect(10000), 2));
  Advance(10000);
  ASSERT_TRUE(log_.recorder().wait_for(kSucceeded, 2));
  EXPECT_EQ(Count(kFailed), delays.size());
}

struct ResendCase {
  const char* name;
  size_t items;
  std::vector<std::vector<uint32_t>> batches;  // at the connect, then after each 10 s
  std::vector<size_t> quits;                   // "[rs] resend timer quit" lines so far, after each batch
};

std::vector<uint32_t> Down(uint32_t from, uint32_t to) {
  std::vector<uint32_t> out;
  for (uint32_t n = from + 1; n-- > to;) out.push_back(n);
  return out;
}

class ZebEventReporterResendTest : public ZebEventReporterTest, public ::testing::WithParamInterface<ResendCase> {};

// After a connect, up to 29 kept items go out at once in ascending order; 30 or more go newest first, 30 at once
// and 30 more each 10 s, until the sweep reaches the oldest. A sweep finished by the first batch still gets one
// more tick, which sends the oldest item again while it is unacknowledged. A last event, sent directly, fences the
// stream: nothing else went out before it.
TEST_P(ZebEventReporterResendTest, KeptItemsGoOutInBatchesNewestFirst) {
  const ResendCase& c = GetParam();
  edge_.set_ack(ReportEdgePeer::Ack::kNone);
  StoreWhileDownThenConnect(c.items);
  size_t seen = 0;
  for (size_t b = 0; b < c.batches.size(); ++b) {
    SCOPED_TRACE(b);
    if (b > 0) Advance(10000);
    ASSERT_TRUE(edge_.wait_packets(seen + c.batches[b].size()));
    // Anything beyond the batch shows up at the head of the next check.
    std::vector<uint32_t> got = Received(seen);
    got.resize(std::min(got.size(), c.batches[b].size()));
    EXPECT_EQ(got, c.batches[b]);
    seen += c.batches[b].size();
    EXPECT_EQ(Count(kQuit), c.quits[b]);
  }
  EXPECT_EQ(Count("ResendReportItems report item map size: " + std::to_string(c.items)), 1u);
  SendQuits(1);
  ASSERT_TRUE(edge_.wait_packets(seen + 1));
  EXPECT_EQ(Received(seen), std::vector<uint32_t>{static_cast<uint32_t>(c.items)});
}

INSTANTIATE_TEST_SUITE_P(Cases, ZebEventReporterResendTest,
                         ::testing::Values(ResendCase{"three", 3, {{0, 1, 2}, {}}, {0, 0}},
                                           ResendCase{"thirty", 30, {Down(29, 0), {0}, {}}, {1, 2, 2}},
                                           ResendCase{"forty_five", 45, {Down(44, 15), Down(14, 0), {}}, {0, 1, 1}}),
                         [](const ::testing::TestParamInfo<ResendCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zeb
}  // namespace kelto
