/*
 * Runs crash handling against a real base service whose upload host, access point and report edge
 * are loopback peers. A test starts the service, plants records in the "name|value|" crash file,
 * changes remote values on the major worker, and then checks the file, the recorded log and what
 * the peers received. Deployment settings are shared by the whole process, so the fixture
 * redirects them before the service starts and restores them after its release. Reporting is
 * driven by configuration: the crash file must be in place before the values are announced.
 */
#include "engine/facilities/miscellaneous/xdump_handler.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "engine/facilities/impl/ap/access_point_factory.h"
#include "engine/facilities/impl/ap/deployment_settings.h"
#include "engine/facilities/miscellaneous/config_service.h"
#include "engine/main/base_context.h"
#include "engine/main/facility.h"
#include "engine/main/kelto_service.h"
#include "engine/rtc_core/report/zeb_event.h"
#include "engine/rtc_core/report/zeb_event_reporter.h"
#include "engine/utils/files/file_path.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/thread/base_worker.h"
#include "testing/engine/access_point_peer.h"
#include "testing/engine/fake_network_host.h"
#include "testing/engine/http_test_peer.h"
#include "testing/engine/multipart_reader.h"
#include "testing/engine/recording_log.h"
#include "testing/engine/report_edge_peer.h"
#include "testing/engine/zip_reader.h"
#include "testing/engine/tls_trust.h"

namespace kelto {
namespace rtc {
namespace {

using kelto::testing::HttpReply;
using kelto::testing::HttpTestPeer;
using kelto::testing::read_whole_file;

constexpr auto kWait = std::chrono::seconds(30);

void WriteBytes(const std::string& path, const std::string& bytes) {
  // Truncation makes the given bytes the whole file, so a test can set up a crash file in which a
  // record is absent.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The crash record as the signal handler writes it.
std::string CrashRecord(const utils::CrashContext& crash) {
  // Values are pasted in without JSON escaping, so the id and paths must hold no quote or
  // backslash. The time and address are written as quoted strings, unlike crashVer and dmpType.
  return R"({"crashVer":0,"crashTs":")" + std::to_string(crash.crashTs) + R"(","crashAddr":")" +
         std::to_string(crash.crashAddr) + R"(","loadAddrBegin":"0","loadAddrEnd":"0","crashId":")" + crash.crashId +
         R"(","logFile":")" + crash.logFile + R"(","dumpFile":")" + crash.dumpFile +
         R"(","dmpType":0,"isDumpFile":"true"})";
}

// A started base service with its data in a temporary directory and crash dumps going to P-UP over plain HTTP.
class XdumpHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    access_point::testsupport::TestAuthorityFile();
    setenv("XDG_CACHE_HOME", dir_.c_str(), 1);
    // Copied before the first change below, since TearDown writes this copy back over the shared
    // settings.
    saved_ = DeploymentSettings::Get();
    DeploymentSettings& settings = DeploymentSettings::Get();
    settings.embedded_ips = {"127.0.0.1"};
    ASSERT_TRUE(edge_.serve_kut());
    settings.report_kut_port = edge_.port();
    settings.crash_upload_host = "127.0.0.1";
    settings.crash_upload_port = peer_.port();
    settings.crash_upload_https = false;
    settings.diag_upload_tick_ms = 5;
    config_.appId = "app-id";
    config_.logLevel = 1;
  }
  void TearDown() override {
    // The facility is given a bare pointer to the reporter, so it is reset before the reporter is
    // destroyed. Both happen on the major worker, where the reporter was made, and sync_call holds
    // TearDown until they are done.
    utils::major_worker()->sync_call(KL_FROM_HERE, [this] {
      zeb::facility::ResetEventReporter();
      reporter_.reset();
      return 0;
    });
    // Still null if SetUp failed, because gtest then skips the test body but runs TearDown all the
    // same.
    if (service_ != nullptr) service_->release();
    // Restored only after the release, so the service has the loopback endpoints for as long as it
    // runs.
    DeploymentSettings::Get() = saved_;
    (*utils::GetUtilGlobal())->thread_manager->pool().Clear();
  }

  base::KeltoService* Start() {
    service_ = base::KeltoService::Create();
    // EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_EQ(0, service_->initializeEssential(config_));
    return service_;
  }
  base::BaseContext& context() { return *service_->getBaseContext(); }
  // Needs Start() first: the path comes from the running service's context.
  std::string CrashFile() { return context().data_dir() + "/crash_context"; }

  // Sets remote values and lets the observers see them on the major worker, as an answer of the service would.
  void Configure(const std::vector<std::pair<std::string, std::string>>& values) {
    ConfigService* config = service_->getConfigService();
    // All values are set before the one notification, so an observer sees the complete set. The
    // call blocks until the observers have run, which lets tests check the log straight after
    // Configure.
    utils::major_worker()->sync_call(KL_FROM_HERE, [&] {
      for (const auto& value : values)
        config->SetTdsCache(value.first, TdsCacheItem{value.first, value.second, "", ""});
      config->NotifyObservers();
      return 0;
    });
  }

  // Tests compare this as JSON text with what the service writes, so the version and build number
  // here must change along with the engine's. The session and channel stay at their defaults.
  utils::CrashGeneralContext OwnGeneral() {
    utils::CrashGeneralContext own;
    own.sdkVersion = "1.1.0";
    own.buildNo = 207938;
    own.deviceId = context().device_id();
    own.appId = "app-id";
    return own;
  }

  // A crash record naming a dump in the log directory, written with the session record and a count.
  utils::CrashContext RecordCrash(const std::string& dump_bytes, int64_t count) {
    utils::CrashContext crash;
    crash.crashTs = 1700000000123;
    crash.crashAddr = 4198400;
    crash.crashId = "5F0C3A9E1B2D4C6F8A7E9D0B1C2A3F4E";
    crash.logFile = commons::get_log_path();
    crash.dumpFile = crash.logFile + "/" + crash.crashId + ".dmp";
    // Empty bytes leave the record naming a dump that does not exist, which is how the
    // missing-dump case is made.
    if (!dump_bytes.empty()) WriteBytes(crash.dumpFile, dump_bytes);
    utils::CrashGeneralContext general = OwnGeneral();
    general.sessionId = "session-9";
    // The crash file separates its fields with '|', so this name checks that a value containing
    // the separator is read back whole.
    general.channelName = "room|1";
    utils::WriteFile(CrashFile(), "crash_general_ctx", general.ToJson());
    utils::WriteFile(CrashFile(), "crash_ctx", CrashRecord(crash));
    utils::WriteFile(CrashFile(), "sdk_crash_count", std::to_string(count));
    return crash;
  }

  // Members are built in this order before SetUp runs, so the peers already exist when SetUp reads
  // their ports.
  std::string dir_ = kelto::testing::make_temp_directory();
  kelto::testing::FakeNetworkHost network_;
  kelto::testing::ScopedRecordingLog log_;
  HttpTestPeer peer_{HttpTestPeer::Mode::kPlain};
  kelto::testing::AccessPointPeer ap_{kelto::testing::AccessPointPeer::Tcp::kTls, false};
  kelto::testing::ReportEdgePeer edge_{kelto::testing::ReportEdgePeer::Tcp::kPlain, false};
  std::unique_ptr<zeb::ZebEventReporter> reporter_;
  DeploymentSettings saved_;
  base::KeltoServiceConfigEssential config_;
  // Not owned through a smart pointer: TearDown gives it back with release().
  base::KeltoService* service_ = nullptr;
};

TEST_F(XdumpHandlerTest, TheFirstStartRecordsTheSessionAndALaterStartOfTheSameVersionWritesNothing) {
  Start();
  EXPECT_EQ("crash_general_ctx|" + OwnGeneral().ToJson() + "|", read_whole_file(CrashFile()));
  EXPECT_TRUE(log_.recorder().contains("[xdump]: xdump setting, enabled:0, upload enabled:0, save enabled:0"));

  utils::CrashGeneralContext kept = OwnGeneral();
  kept.sessionId = "old session";
  // The device differs as well, yet the file must stay as it is: with an equal version, a
  // different device id alone causes no rewrite.
  kept.deviceId = "other device";
  WriteBytes(CrashFile(), "crash_general_ctx|" + kept.ToJson() + "|");
  std::unique_ptr<XdumpHandler> same = XdumpHandler::Create(context(), OwnGeneral());
  same->InitCrashContext();
  EXPECT_EQ("crash_general_ctx|" + kept.ToJson() + "|", read_whole_file(CrashFile()));

  // Another version takes this engine's four facts and keeps the rest.
  kept.sdkVersion = "1.0.9";
  WriteBytes(CrashFile(), "crash_general_ctx|" + kept.ToJson() + "|sdk_crash_count|0|");
  same->InitCrashContext();
  // From version 1.0.9 the device goes from "other device" back to this engine's, while "old
  // session" and the zero count survive.
  utils::CrashGeneralContext expected = OwnGeneral();
  expected.sessionId = "old session";
  EXPECT_EQ("crash_general_ctx|" + expected.ToJson() + "|sdk_crash_count|0|", read_whole_file(CrashFile()));
}

TEST_F(XdumpHandlerTest, SwitchesAreOnOnlyForTheExactTextTrueAndAnOffSwitchLeavesTheCounter) {
  Start();
  std::unique_ptr<XdumpHandler> handler = XdumpHandler::Create(context(), OwnGeneral());
  // Until it has read the configuration a new handler has all three switches on;
  // CheckLastCrashEvent below replaces them.
  EXPECT_TRUE(handler->xdump_enabled());
  EXPECT_TRUE(handler->upload_enabled());
  EXPECT_TRUE(handler->file_enabled());
  struct Case {
    const char* xdump;
    const char* upload;
    const char* file;
    bool xdump_on, upload_on, file_on;
  };
  // The xdump switch is off in every row, so the pending count of 3 must survive even where upload
  // or file is on.
  const Case cases[] = {
      {"TRUE", "true", "1", false, true, false},
      {"false", "true ", "true", false, false, true},
      {"", "yes", "True", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.xdump) + "/" + c.upload + "/" + c.file);
    WriteBytes(CrashFile(), "sdk_crash_count|3|");
    ConfigService* config = service_->getConfigService();
    utils::major_worker()->sync_call(KL_FROM_HERE, [&] {
      // Without this, the last row's unset xdump key would still hold "false" from the row before,
      // and an absent key would go untested.
      config->ClearTdsCache();
      for (const char* key : {"rtc.enable_xdump", "rtc.enable_xdump_upload", "rtc.enable_xdump_file"}) {
        // One side is a std::string so that the text is compared and not two pointers.
        const char* value = key == std::string("rtc.enable_xdump")          ? c.xdump
                            : key == std::string("rtc.enable_xdump_upload") ? c.upload
                                                                            : c.file;
        if (*value != '\0') config->SetTdsCache(key, TdsCacheItem{key, value, "", ""});
      }
      // Called directly, without notifying observers, so the result is that of this handler.
      handler->CheckLastCrashEvent();
      return 0;
    });
    EXPECT_EQ(c.xdump_on, handler->xdump_enabled());
    EXPECT_EQ(c.upload_on, handler->upload_enabled());
    EXPECT_EQ(c.file_on, handler->file_enabled());
    EXPECT_EQ("sdk_crash_count|3|", read_whole_file(CrashFile()));
  }
}

TEST_F(XdumpHandlerTest, APendingCrashUploadsItsZippedDumpOnceXdumpTurnsOnAndTheFileStartsAfresh) {
  Start();
  // The length is explicit because the text holds NUL bytes: 4 + 2 + 2 + 4 = 12. Without it the
  // string would end after 6.
  const std::string dump("MDMP\x93\xa7\0\0dump", 12);
  const utils::CrashContext crash = RecordCrash(dump, 1);
  // Queued before Configure, which sets off the upload.
  peer_.enqueue(HttpReply::ok(""));
  Configure({{"rtc.enable_xdump", "true"}, {"rtc.enable_xdump_upload", "true"}});
  ASSERT_TRUE(peer_.wait_for_requests(1, kWait));

  EXPECT_TRUE(log_.recorder().contains("[xdump]: crash found and need report"));
  EXPECT_TRUE(log_.recorder().contains("[xdump]: installId not found in cache db"));
  EXPECT_EQ("crash_general_ctx|" + OwnGeneral().ToJson() + "|", read_whole_file(CrashFile()));
  const kelto::testing::HttpRecord request = peer_.requests()[0];
  EXPECT_EQ("POST /upload/api/upload_offline HTTP/1.1", request.request_line);
  EXPECT_EQ("multipart/form-data; boundary=----------------KeltoLab", request.header("Content-Type"));
  auto parts = kelto::testing::read_multipart("----------------KeltoLab", request.body);
  ASSERT_TRUE(parts.has_value());
  std::vector<std::string> names;
  for (const auto& part : *parts) names.push_back(part.name);
  EXPECT_EQ((std::vector<std::string>{"collectType", "installId", "lstCrashUid", "requestId", "log"}), names);
  EXPECT_EQ("dmp", (*parts)[0].data);
  // No install id was stored, so its value cannot be known here and only its length is checked.
  EXPECT_EQ(32u, (*parts)[1].data.size());
  EXPECT_EQ(crash.crashId, (*parts)[2].data);
  EXPECT_EQ(crash.crashId, (*parts)[3].data);
  EXPECT_FALSE((*parts)[3].has_file_name);
  EXPECT_EQ("kelto_dump.zip", (*parts)[4].file_name);
  auto entries = kelto::testing::unzip_entries((*parts)[4].data);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{crash.crashId + ".dmp", dump}}), *entries);
  EXPECT_FALSE(utils::FilePath::IsFileExist(crash.dumpFile));

  // The counter was reset: a later change of configuration reports nothing more.
  log_.recorder().clear();
  Configure({{"rtc.enable_xdump", "true"}});
  EXPECT_FALSE(log_.recorder().contains("[xdump]: crash found and need report"));
}

TEST_F(XdumpHandlerTest, ACrashEventMadeBeforeAnyReporterIsHeldAndReachesTheEdgeOnceOneIsInstalled) {
  Start();
  const utils::CrashContext crash = RecordCrash("dump", 1);
  // The upload switch is left unset; this test is about the event alone.
  Configure({{"rtc.enable_xdump", "true"}});
  EXPECT_TRUE(log_.recorder().contains("[xdump]: crash found and need report"));

  // The reporting link asks P-AP (TLS) for its edge, P-RE over kut.
  ap_.set_report_edge(edge_.port(), "77");
  utils::major_worker()->sync_call(KL_FROM_HERE, [this] {
    const char* ips[] = {"127.0.0.1"};
    const uint16_t ports[] = {ap_.port()};
    // The list is cleared first so that the loopback peer is the only access point left to ask.
    rte_ap_client_factory_clear_server_list(zeb::facility::GetApClientFactory());
    rte_ap_client_factory_append_server_list(zeb::facility::GetApClientFactory(), ips, 1, ports, 1,
                                             access_point::kServerTls);
    reporter_ = std::make_unique<zeb::ZebEventReporter>();
    zeb::facility::SetEventReporter(reporter_.get());
    return 0;
  });

  kelto::testing::ReportEnvelope event;
  // Other events may reach the edge first. Each round waits for one more packet and scans them all
  // again: if the crash event comes third, it is found by round three at the latest. Eight packets
  // is the limit.
  for (size_t count = 1; count <= 8 && event.id != zeb::CrashEvent::kId; ++count) {
    ASSERT_TRUE(edge_.wait_packets(count, 30000));
    for (const auto& packet : edge_.packets()) {
      if (packet.envelope.id == zeb::CrashEvent::kId) event = packet.envelope;
    }
  }
  ASSERT_TRUE(event.inner_ok);
  EXPECT_EQ(crash.crashId, event.field("lstCrashUid"));
  EXPECT_EQ("session-9", event.field("sid"));
  EXPECT_EQ("room|1", event.field("cname"));
  EXPECT_EQ(std::to_string(crash.crashAddr), event.field("lstCrashAddr"));
  EXPECT_EQ("true", event.field("isDumpFile"));
}

TEST_F(XdumpHandlerTest, AReportWithoutItsRecordsOrItsDumpStopsWithAWarning) {
  Start();
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* warning;
    bool file_replaced;
  };
  // Each of the first two rows leaves out one record and fills the other with "{}"; the third has
  // both records but no dump.
  const Case cases[] = {
      {"no crash record", [&] { WriteBytes(CrashFile(), "crash_general_ctx|{}|sdk_crash_count|1|"); },
       "[xdump]: crash context not found", false},
      {"no session record", [&] { WriteBytes(CrashFile(), "crash_ctx|{}|sdk_crash_count|1|"); },
       "[xdump]: crash call context not found", false},
      {"no dump", [&] { RecordCrash("", 1); }, "[xdump]: last crash dump file not generated, expected path:", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.recorder().clear();
    c.prepare();
    const std::string before = read_whole_file(CrashFile());
    // The values are the same in every round; it is the notification that makes the crash file be
    // read again.
    Configure({{"rtc.enable_xdump", "true"}, {"rtc.enable_xdump_upload", "true"}});
    bool warned = false;
    for (const std::string& line : log_.recorder().texts(commons::kLogWarn)) {
      // Matched as a prefix, since the missing-dump warning goes on with the expected path.
      warned = warned || line.rfind(c.warning, 0) == 0;
    }
    EXPECT_TRUE(warned);
    if (c.file_replaced) {
      EXPECT_EQ("crash_general_ctx|" + OwnGeneral().ToJson() + "|", read_whole_file(CrashFile()));
    } else {
      std::string count;
      ASSERT_TRUE(utils::ReadFile(CrashFile(), "sdk_crash_count", count));
      // The count drops from 1 to 0 even though nothing could be reported, so the same incomplete
      // crash is not taken up again.
      EXPECT_EQ("0", count);
      // Takes the text before the count, such as "crash_general_ctx|{}|", and looks for it
      // anywhere in the file, so the order of records does not matter.
      EXPECT_NE(std::string::npos, read_whole_file(CrashFile()).find(before.substr(0, before.find("sdk_crash_count"))));
    }
  }
  // Upload was switched on in all three rows, yet none may even connect to P-UP.
  EXPECT_EQ(0, peer_.accepted());
}

}  // namespace
}  // namespace rtc
}  // namespace kelto
