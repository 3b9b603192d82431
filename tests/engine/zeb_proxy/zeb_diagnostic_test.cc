/*
 * Drives log uploads from a started core to a local HTTP peer and judges them by the requests the
 * peer receives and the lines in the engine log. The fixture redirects the upload settings before
 * the core starts, and Create then builds diagnostics that share the test's configuration service
 * and in-memory failure records. An upload is triggered by a remote request present at creation,
 * by a direct command, or by a service parameter. A separate test swaps the engine factory to
 * learn on which worker the uploader's timer is destroyed when the service is released.
 */
#include "engine/rtc_core/zeb_diagnostic.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/facilities/impl/ap/deployment_settings.h"
#include "engine/main/base_context.h"
#include "engine/main/facility.h"
#include "engine/main/kelto_service.h"
#include "engine/facilities/miscellaneous/config_service.h"
#include "engine/facilities/diag/result_uploader.h"
#include "engine/rtc_core/zeb_service.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/storage/storage.h"
#include "engine/utils/log/log_service.h"
#include "engine/utils/net/event_engine.h"
#include "engine/utils/thread/base_worker.h"
#include "engine/utils/thread/thread_control_block.h"
#include "engine/utils/tools/tools.h"
#include "testing/engine/http_test_peer.h"
#include "testing/engine/memory_storage.h"
#include "testing/engine/multipart_reader.h"
#include "tests/engine/zeb_proxy/zeb_proxy_test_support.h"

namespace kelto {
namespace zeb {
namespace {

constexpr std::chrono::milliseconds kWait{5000};
// Where the uploader counts failed uploads per request id.
constexpr char kFailedSection[] = "global/diag/failed_uuid";

// The tests here judge by requests, log text and timer records, so the service's callbacks are
// ignored.
class NoEvents : public IZebServiceEventHandler {
 public:
  void OnAccelerationStart(int, const char*) override {}
  void OnAccelerationStop(int, const char*, AccelerationStopReasonType) override {}
  void OnConnectionStateChanged(ConnectionStateType, ConnectionStateChangedReasonType) override {}
  void OnTokenPrivilegeWillExpire(const char*) override {}
};

// A started core (log file, facility) with log uploads pointed at P-UP on plain HTTP and failure records kept in
// memory.
class ZebDiagnosticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings are shared by the whole process, so they are copied first and put back in
    // TearDown. The changes come before Initialize so that the core starts with the peer's address
    // already in place.
    saved_ = DeploymentSettings::Get();
    DeploymentSettings::Get().diag_upload_tick_ms = 5;
    DeploymentSettings::Get().log_upload_host = "127.0.0.1";
    DeploymentSettings::Get().log_upload_port = peer_.port();
    DeploymentSettings::Get().log_upload_https = false;
    core_ = CreateKeltoZebService();
    ZebServiceContext context;
    context.app_id = kAppId32;
    context.event_handler = &events_;
    ASSERT_EQ(core_->Initialize(context), 0);
    config_ = base::KeltoService::Current()->getConfigService();
    ASSERT_NE(config_, nullptr);
  }
  void TearDown() override {
    // The diagnostics hold on to config_, a plain pointer obtained from the running core, so they
    // go before the core is released. The settings are restored last, once the core no longer runs
    // on them.
    diagnostic_.reset();
    core_->Release();
    DeploymentSettings::Get() = saved_;
  }
  // Runs on the major worker, where the service creates its diagnostics, once the log file holds the lines so far.
  void Create() {
    FlushLog();
    utils::major_worker()->sync_call(KL_FROM_HERE, [this] {
      // When a test calls Create again, the new diagnostics are built before the assignment
      // destroys the previous ones. Both share storage_, so failure records carry over from one to
      // the next.
      diagnostic_ = ZebDiagnostic::Create(nullptr, config_, storage_);
      return 0;
    });
  }
  // Waits at most 5 s until the log file holds the lines written so far.
  void FlushLog() {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      commons::flush_log();
      // Opening at the end makes tellg the file's size, so any non-empty file ends the wait. If
      // the time runs out the function simply returns, and a missing log shows up later as a
      // failed expectation in the test.
      std::ifstream in(commons::get_log_path() + "/" + commons::get_log_name(), std::ios::binary | std::ios::ate);
      if (in.is_open() && in.tellg() > 0) return;
      std::this_thread::yield();
    }
  }
  // The engine log's text so far.
  std::string LogText() {
    commons::flush_log();
    std::ifstream in(commons::get_log_path() + "/" + commons::get_log_name());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Stands in for a remote configuration that carries the key.
  void SetRemoteRequest(const std::string& id) {
    // The call waits for the task to finish, so capturing id by reference holds, and the new
    // request is in place when this returns.
    utils::major_worker()->sync_call(KL_FROM_HERE, [this, &id] {
      // Entries are equal by key, so a new value replaces the cache rather than the entry.
      config_->ClearTdsCache();
      config_->SetTdsCache(ZebDiagnostic::kRequestKey, rtc::TdsCacheItem{ZebDiagnostic::kRequestKey, id, "", ""});
      return 0;
    });
  }
  // Writes the count as its raw bytes under the request id, in the storage that Create hands to
  // the diagnostics. Record the failures before calling Create, because a remote request is
  // considered when the diagnostics are created.
  void RecordFailures(const std::string& id, uint32_t count, unsigned long long expiry) {
    storage_->Save(kFailedSection, id, &count, sizeof(count), expiry);
  }

  ScopedCacheHome home_{"zeb_diag"};
  ScopedSilentDeployment deployment_;
  testing::HttpTestPeer peer_{testing::HttpTestPeer::Mode::kPlain};
  DeploymentSettings saved_;
  NoEvents events_;
  IZebService* core_ = nullptr;
  rtc::ConfigService* config_ = nullptr;
  std::shared_ptr<testing::MemoryStorage> storage_ = std::make_shared<testing::MemoryStorage>();
  std::unique_ptr<ZebDiagnostic> diagnostic_;
};

TEST_F(ZebDiagnosticTest, ARemoteRequestUploadsTheLogWithTheServiceHeadersAndParts) {
  // The reply and the remote request must both be ready before Create, since creating the
  // diagnostics is what starts this upload.
  peer_.enqueue(testing::HttpReply::ok(""));
  SetRemoteRequest("remote-req-1");
  Create();
  ASSERT_TRUE(peer_.wait_for_requests(1, kWait));
  testing::HttpRecord request = peer_.requests()[0];
  EXPECT_EQ(request.request_line, "POST /api/v3/upload HTTP/1.1");
  EXPECT_EQ(request.header("token"), "9b3f1e7a-52c8-4d6e-a1f9-3e8b27c4d05a");
  EXPECT_EQ(request.header("biz"), "vlqs");
  EXPECT_EQ(request.header("namespace"), "vlqs");
  auto parts = testing::read_multipart(testing::multipart_boundary(request.header("Content-Type")), request.body);
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].name, "meta");
  // The whole JSON text is compared, so the order of the keys and the absence of spaces are fixed
  // too, not just the values.
  EXPECT_EQ((*parts)[0].data, std::string("{\"appid\":\"") + kAppId32 + "\",\"installid\":\"" +
                                  facility::GetInstallId() + "\",\"instanceid\":\"" + facility::GetInstanceId() +
                                  "\",\"version\":\"1.1.0\",\"os\":\"2\"}");
  EXPECT_EQ((*parts)[1].name, "ts");
  EXPECT_FALSE((*parts)[1].data.empty());
  EXPECT_EQ((*parts)[2].name, "file");
  EXPECT_EQ((*parts)[2].file_name, "zeb_log.zip");
  EXPECT_FALSE((*parts)[2].data.empty());
}

TEST_F(ZebDiagnosticTest, RemoteRequestsWithThreeFailuresOrAnExpiredRecordAreRefused) {
  struct Case {
    const char* name;
    uint32_t count;
    int64_t expiry_from_now_ms;
    bool uploaded;
  };
  // The first and third cases mark the limit: two recorded failures still allow an upload, three
  // do not. The second stays under that limit with one failure and is refused for its expiry
  // alone.
  const Case cases[] = {
      {"three failures", 3, 100000, false},
      {"expired record", 1, -1000, false},
      {"two failures, unexpired", 2, 100000, true},
      // Storage without a record hands back a zeroed count: that is no record.
      {"count zero", 0, 0, true},
  };
  // Each case adds one request for the command, plus one more if the remote request is accepted.
  // The running total is therefore 1, 2, 4 and 6 after the four cases, and the exact figure is
  // compared once the loop is done.
  size_t expected_requests = 0;
  for (const Case& c : cases) {
    // Storage and log both live on across the cases, so each needs its own id: req-3-0, req-1-0,
    // req-2-1 and req-0-1. With a repeated id, a case could find an earlier one's record or log
    // line.
    const std::string id = std::string("req-") + std::to_string(c.count) + "-" + std::to_string(c.uploaded);
    // An offset of -1000 puts the expiry one second in the past, while 100000 leaves it 100
    // seconds ahead, far longer than the case takes to run.
    RecordFailures(id, c.count, commons::tick_ms() + c.expiry_from_now_ms);
    SetRemoteRequest(id);
    if (c.uploaded) peer_.enqueue(testing::HttpReply::ok(""));
    Create();
    if (c.uploaded) ++expected_requests;
    // Turning the command off must upload nothing, so expected_requests does not grow here.
    diagnostic_->onCommandUploadLog(false);
    // Another upload proves the queue moved past the case before counting.
    peer_.enqueue(testing::HttpReply::ok(""));
    FlushLog();
    diagnostic_->onCommandUploadLog(true);
    ++expected_requests;
    ASSERT_TRUE(peer_.wait_for_requests(expected_requests, kWait)) << c.name;
    const std::string log = LogText();
    // The check works both ways: the line with this id must be there for an accepted request and
    // absent for a refused one. The id keeps it from matching lines of earlier cases, which are
    // still in the log.
    EXPECT_EQ(log.find("[zeb-diag] offline upload log, requestId:" + id) != std::string::npos, c.uploaded) << c.name;
  }
  EXPECT_EQ(peer_.requests().size(), expected_requests);
  const std::string log = LogText();
  size_t refusals = 0;
  for (size_t at = log.find("offline log upload failed time exceed max allowed retry time"); at != std::string::npos;
       at = log.find("offline log upload failed time exceed max allowed retry time", at + 1)) {
    ++refusals;
  }
  // Three failures and an expired record are refused with the same message, so the two refused
  // cases give two matches.
  EXPECT_EQ(refusals, 2u);
}

TEST_F(ZebDiagnosticTest, TheServiceParameterTurnedOnUploadsTheLogThroughTheServiceDiagnostics) {
  peer_.enqueue(testing::HttpReply::ok(""));
  FlushLog();
  // No diagnostics are created by the test here, so the upload has to come from those the service
  // owns. The false value comes first and must send nothing, which the final count of one request
  // confirms.
  EXPECT_EQ(core_->SetParameters("{\"zeb.enable_upload_log\":false}"), 0);
  EXPECT_EQ(core_->SetParameters("{\"zeb.enable_upload_log\":true}"), 0);
  ASSERT_TRUE(peer_.wait_for_requests(1, kWait));
  EXPECT_EQ(peer_.requests()[0].request_line, "POST /api/v3/upload HTTP/1.1");
  EXPECT_EQ(peer_.requests().size(), 1u);
}

TEST_F(ZebDiagnosticTest, EachEnableUploadsUnderANewRequestId) {
  Create();
  peer_.enqueue(testing::HttpReply::ok(""));
  peer_.enqueue(testing::HttpReply::ok(""));
  FlushLog();
  // The second true follows with no false in between and must still upload, so the command acts on
  // each call and not only on a change of value.
  diagnostic_->onCommandUploadLog(true);
  diagnostic_->onCommandUploadLog(true);
  ASSERT_TRUE(peer_.wait_for_requests(2, kWait));
  EXPECT_EQ(peer_.requests().size(), 2u);
}

// The real engine, whose timers note in a shared record the worker that made them and the one they are destroyed on
// ("" while alive).
class TimerWhereaboutsEngine : public commons::libevent::event_engine {
 public:
  // Shared by the test and every timer through a shared_ptr, so it outlives the engines and can
  // still be read after the service is released. The mutex is needed because timers are made and
  // destroyed on different workers.
  class Record {
   public:
    // Where the timers made on the named worker were destroyed, in the order they were made.
    std::vector<std::string> DestroyedOnFor(const std::string& made_on) {
      std::lock_guard<std::mutex> lock(mutex_);
      std::vector<std::string> out;
      for (const auto& timer : timers_) {
        if (timer.first == made_on) out.push_back(timer.second);
      }
      return out;
    }

   private:
    friend class TimerWhereaboutsEngine;
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> timers_;  // (made on, destroyed on)
  };

  explicit TimerWhereaboutsEngine(std::shared_ptr<Record> record) : event_engine(false), record_(std::move(record)) {}

  std::unique_ptr<commons::timer_base> create_timer(timer_callback callback, unsigned long long ms,
                                                    bool repeat) override {
    return std::make_unique<Noted>(event_engine::create_timer(std::move(callback), ms, repeat), record_);
  }

 private:
  class Noted : public commons::timer_base {
   public:
    Noted(std::unique_ptr<commons::timer_base> inner, std::shared_ptr<Record> record)
        : inner_(std::move(inner)), record_(std::move(record)) {
      std::lock_guard<std::mutex> lock(record_->mutex_);
      // The size before the append is the new entry's position. Entries are never removed, so the
      // index stays valid until the destructor uses it.
      index_ = record_->timers_.size();
      record_->timers_.emplace_back(utils::CurrentThreadName(), "");
    }
    // This body runs before the members are destroyed, on the same thread, so the name noted is
    // also that of the thread destroying the real timer. The lock is let go at the end of the
    // body, before record_ drops its share of the mutex's owner.
    ~Noted() override {
      std::lock_guard<std::mutex> lock(record_->mutex_);
      record_->timers_[index_].second = utils::CurrentThreadName();
    }
    void schedule(unsigned long long ms) override { inner_->schedule(ms); }
    void cancel() override { inner_->cancel(); }

   private:
    std::unique_ptr<commons::timer_base> inner_;
    std::shared_ptr<Record> record_;
    size_t index_ = 0;
  };

  std::shared_ptr<Record> record_;
};

// The service's release retires the workers not kept, the uploader's among them; its diagnostics go first, so the
// uploader's clean-up runs on the uploader's own worker and its timer goes there, not on the releasing thread.
TEST(ZebServiceReleaseTest, TheUploaderIsReleasedOnItsOwnWorkerBeforeTheWorkersAreRetired) {
  ScopedSilentDeployment deployment;
  ScopedCacheHome home("zeb_release");
  // The utilities must be up before the service is created, because the engine factory changed
  // below is reached through their thread manager.
  utils::InitializeUtils();
  commons::io_engine_factory& factory = *(*utils::GetUtilGlobal())->thread_manager->factory();
  auto saved = factory.create_io_engine_fn;
  auto timers = std::make_shared<TimerWhereaboutsEngine::Record>();
  // Set before Initialize so that the workers it starts get engines that note their timers.
  factory.create_io_engine_fn = [timers] { return std::make_unique<TimerWhereaboutsEngine>(timers); };
  NoEvents events;
  ZebServiceContext context;
  context.app_id = kAppId32;
  context.event_handler = &events;
  IZebService* core = CreateKeltoZebService();
  // The result is kept and checked only after the factory function is restored, because a failed
  // ASSERT leaves the test at once and would leave the replacement in place for later tests.
  const int started = core != nullptr ? core->Initialize(context) : -1;
  factory.create_io_engine_fn = saved;
  ASSERT_EQ(started, 0);
  // Exactly one timer was made on the uploader's worker, and the empty string means it is still
  // alive. Without this check, the one after Release could not tell a clean-up during Release from
  // an earlier one.
  ASSERT_EQ(timers->DestroyedOnFor(diag::ResultUploader::kWorkerName), std::vector<std::string>{""});

  core->Release();
  EXPECT_EQ(timers->DestroyedOnFor(diag::ResultUploader::kWorkerName),
            std::vector<std::string>{diag::ResultUploader::kWorkerName});
}

}  // namespace
}  // namespace zeb
}  // namespace kelto
