#include "engine/facilities/diag/result_uploader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/facilities/impl/ap/deployment_settings.h"
#include "engine/utils/files/file_path.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/net/event_engine.h"
#include "engine/utils/thread/base_worker.h"
#include "engine/utils/tools/clock.h"
#include "engine/utils/tools/zip.h"
#include "testing/engine/http_test_peer.h"
#include "testing/engine/loopback_sockets.h"
#include "testing/engine/memory_storage.h"
#include "testing/engine/multipart_reader.h"
#include "testing/engine/recording_log.h"
#include "testing/engine/zip_reader.h"

namespace kelto {
namespace diag {
namespace {

using kelto::testing::HttpRecord;
using kelto::testing::HttpReply;
using kelto::testing::HttpTestPeer;
using kelto::testing::MemoryStorage;

constexpr auto kWait = std::chrono::seconds(30);
// Ten mebibytes zipped and sent under the sanitizers take minutes on a busy two-core machine; the uploader's own
// bound for the whole upload is 300 s.
constexpr auto kBulkWait = std::chrono::seconds(300);
constexpr uint64_t kSevenDaysMs = 604800000;

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

long long FileSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in.is_open() ? static_cast<long long>(in.tellg()) : -1;
}

// An uploader over a memory storage, its log in a temporary directory and P-UP on plain HTTP, ticking every 5 ms;
// expiries run on a manual clock.
class ResultUploaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { utils::InitializeUtils(); }

  void SetUp() override {
    saved_ = DeploymentSettings::Get();
    DeploymentSettings::Get().diag_upload_tick_ms = 5;
    uploader_ = ResultUploader::Create(storage_);
  }
  void TearDown() override {
    uploader_.reset();
    DeploymentSettings::Get() = saved_;
    // Ends "KlDebugThread" as the base service's release does, so the thread's library state is freed.
    (*utils::GetUtilGlobal())->thread_manager->pool().Clear();
  }

  UploadTarget Target(uint16_t port) const {
    UploadTarget target;
    target.uri = commons::HttpUri{"127.0.0.1", "/upload/api/upload_offline", port, false};
    target.forms = {{"requestId", "R"}, {"collectType", "dmp"}};
    target.file_field = "log";
    target.file_name = "kelto_dump.zip";
    target.method = "POST";
    target.remove_after_zip = true;
    return target;
  }
  UploadTarget Target() const { return Target(peer_.port()); }

  // A fresh source file in the test's own directory.
  std::string Source(const std::string& name, const std::string& bytes) {
    const std::string path = files_ + "/" + name;
    WriteBytes(path, bytes);
    return path;
  }

  void Upload(const std::string& id, const std::string& bytes) {
    uploader_->UploadFiles(id, Target(), {Source(id + ".dmp", bytes)});
  }
  // Every task handed to the uploader's worker so far has run.
  void Settle() { uploader_->worker()->wait_for_all(KL_FROM_HERE); }

  bool Failure(const std::string& id, uint32_t* count, unsigned long long* expiry) const {
    MemoryStorage::Record record;
    if (!storage_->Find(ResultUploader::kFailedSection, id, &record) || record.bytes.size() != sizeof(uint32_t)) {
      return false;
    }
    std::memcpy(count, record.bytes.data(), sizeof(uint32_t));
    *expiry = record.expiry;
    return true;
  }

  // "entry=content" of the first zip entry of every request P-UP read, in order; "?" for one that is no zip upload.
  std::vector<std::string> UploadedZips() const {
    std::vector<std::string> zips;
    for (const HttpRecord& record : peer_.requests()) {
      auto parts = kelto::testing::read_multipart("----------------KeltoLab", record.body);
      auto entries =
          parts.has_value() && !parts->empty() ? kelto::testing::unzip_entries(parts->back().data) : std::nullopt;
      zips.push_back(entries.has_value() && !entries->empty() ? entries->at(0).first + "=" + entries->at(0).second
                                                              : "?");
    }
    return zips;
  }

  // Engine workers that outlive the test (the uploader's among them until the pool is cleared) read the installed
  // clock at any time, and one may have taken it just before the scope below puts the system clock back: the manual
  // clock is never destroyed. Every test reads it relative to its own start.
  static commons::ManualClock& LastingClock() {
    static commons::ManualClock* clock = new commons::ManualClock();
    return *clock;
  }
  commons::ManualClock& clock_ = LastingClock();
  commons::ScopedClock scoped_clock_{&clock_};
  kelto::testing::ScopedRecordingLog log_;
  std::string files_ = kelto::testing::make_temp_directory();
  HttpTestPeer peer_{HttpTestPeer::Mode::kPlain};
  std::shared_ptr<MemoryStorage> storage_ = std::make_shared<MemoryStorage>();
  DeploymentSettings saved_;
  std::unique_ptr<ResultUploader> uploader_;
};

TEST_F(ResultUploaderTest, ZippedFilesGoOutAsOneMultipartPostWithTheFieldsBeforeTheFile) {
  const std::string first_dir = kelto::testing::make_temp_directory();
  const std::string second_dir = kelto::testing::make_temp_directory();
  const std::string first = first_dir + "/run.log";
  const std::string second = second_dir + "/run.log";
  WriteBytes(first, std::string("first\0log", 9));
  WriteBytes(second, "second log");
  const std::string expected_zip = files_ + "/expected.zip";
  for (const std::string& path :
       first_dir < second_dir ? std::vector<std::string>{first, second} : std::vector<std::string>{second, first}) {
    ASSERT_EQ(0, commons::zip::add_to_zip_from_file(expected_zip, "run.log", path));
  }
  const std::string zip = kelto::testing::read_whole_file(expected_zip);
  peer_.enqueue(HttpReply::ok(""));

  UploadTarget target = Target();
  target.headers = {{"X-Trace", "t1"}};
  uploader_->UploadFiles("0C1F9A", target, {first, second, files_ + "/missing.dmp"});
  ASSERT_TRUE(peer_.wait_for_requests(1, kWait));

  const HttpRecord request = peer_.requests()[0];
  EXPECT_EQ("POST /upload/api/upload_offline HTTP/1.1", request.request_line);
  EXPECT_EQ("multipart/form-data; boundary=----------------KeltoLab", request.header("Content-Type"));
  EXPECT_EQ("t1", request.header("X-Trace"));
  // Fields in name order, then the file part holding the zip.
  EXPECT_EQ(
      "------------------KeltoLab\r\nContent-Disposition: form-data; name=\"collectType\"\r\n\r\ndmp\r\n"
      "------------------KeltoLab\r\nContent-Disposition: form-data; name=\"requestId\"\r\n\r\nR\r\n"
      "------------------KeltoLab\r\nContent-Disposition: form-data; name=\"log\"; filename=\"kelto_dump.zip\""
      "\r\nContent-Type: application/octet-stream\r\n\r\n" +
          zip + "\r\n------------------KeltoLab--\r\n",
      request.body);
  auto parts = kelto::testing::read_multipart("----------------KeltoLab", request.body);
  ASSERT_TRUE(parts.has_value());
  auto entries = kelto::testing::unzip_entries((*parts)[2].data);
  ASSERT_TRUE(entries.has_value());
  // Two files of one base name share the entry name, in the order of their paths.
  ASSERT_EQ(2u, entries->size());
  EXPECT_EQ("run.log", (*entries)[0].first);
  EXPECT_EQ("run.log", (*entries)[1].first);
  EXPECT_EQ(first_dir < second_dir ? std::string("first\0log", 9) : "second log", (*entries)[0].second);
  // The sources and the zip are gone once the bytes are queued.
  Settle();
  EXPECT_FALSE(utils::FilePath::IsFileExist(first));
  EXPECT_FALSE(utils::FilePath::IsFileExist(second));
  EXPECT_FALSE(utils::FilePath::IsFileExist(log_.directory() + "/keltolog_0C1F9A.zip"));
}

TEST_F(ResultUploaderTest, AnIdAnswered200IsDroppedOnResubmissionForSevenDays) {
  peer_.enqueue(HttpReply::ok(""));
  Upload("AAA", "dump one");
  ASSERT_TRUE(peer_.wait_for_requests(1, kWait));
  MemoryStorage::Record mark;
  ASSERT_TRUE(storage_->Find(ResultUploader::kSentSection, "AAA", &mark));
  EXPECT_EQ("uuid_dummy_value", mark.bytes);
  EXPECT_EQ(clock_.steady_ms() + kSevenDaysMs, mark.expiry);

  // The second "AAA" reaches the front after the 200 and is dropped; "BBB" behind it goes out.
  peer_.enqueue(HttpReply::ok(""));
  Upload("AAA", "dump one again");
  Upload("BBB", "dump two");
  ASSERT_TRUE(peer_.wait_for_requests(2, kWait));

  clock_.advance_ms(kSevenDaysMs - 1);
  peer_.enqueue(HttpReply::ok(""));
  Upload("AAA", "still within the week");
  Upload("CCC", "dump three");
  ASSERT_TRUE(peer_.wait_for_requests(3, kWait));
  clock_.advance_ms(1);
  peer_.enqueue(HttpReply::ok(""));
  Upload("AAA", "a week later");
  ASSERT_TRUE(peer_.wait_for_requests(4, kWait));

  const std::vector<std::string> zips = UploadedZips();
  EXPECT_EQ(
      (std::vector<std::string>{"AAA.dmp=dump one", "BBB.dmp=dump two", "CCC.dmp=dump three", "AAA.dmp=a week later"}),
      zips);
  uint32_t count = 0;
  unsigned long long expiry = 0;
  EXPECT_FALSE(Failure("AAA", &count, &expiry));
}

TEST_F(ResultUploaderTest, AFailedIdUploadsAgainAndItsFailureCountGrowsFromTheFirstFailuresExpiry) {
  const uint64_t first_failure = clock_.steady_ms();
  peer_.enqueue(HttpReply::with_status(500, "Internal Server Error"));
  peer_.enqueue(HttpReply::ok(""));
  Upload("XYZ", "attempt 1");
  Upload("NEXT1", "next 1");
  // The item behind starts only after the 500 was handled.
  ASSERT_TRUE(peer_.wait_for_requests(2, kWait));
  Settle();
  uint32_t count = 0;
  unsigned long long expiry = 0;
  ASSERT_TRUE(Failure("XYZ", &count, &expiry));
  EXPECT_EQ(1u, count);
  EXPECT_EQ(first_failure + kSevenDaysMs, expiry);
  EXPECT_TRUE(log_.recorder().contains("[diag] http response 500"));
  EXPECT_TRUE(log_.recorder().contains("[diag] upload failed, clear item cache"));

  // The sent mark now lives 1 ms.
  clock_.advance_ms(1);
  peer_.enqueue(HttpReply::with_status(503, "Unavailable"));
  peer_.enqueue(HttpReply::ok(""));
  Upload("XYZ", "attempt 2");
  Upload("NEXT2", "next 2");
  ASSERT_TRUE(peer_.wait_for_requests(4, kWait));
  Settle();
  ASSERT_TRUE(Failure("XYZ", &count, &expiry));
  EXPECT_EQ(2u, count);
  EXPECT_EQ(first_failure + kSevenDaysMs, expiry);

  clock_.advance_ms(1);
  peer_.enqueue(HttpReply::ok(""));
  peer_.enqueue(HttpReply::ok(""));
  Upload("XYZ", "attempt 3");
  Upload("NEXT3", "next 3");
  ASSERT_TRUE(peer_.wait_for_requests(6, kWait));
  Settle();
  EXPECT_FALSE(Failure("XYZ", &count, &expiry));
}

TEST_F(ResultUploaderTest, AConnectionClosedWithoutAnswerOrRefusedCompletesOnceAndTheNextItemGoesOut) {
  uint16_t refused_port = 0;
  close(kelto::testing::listen_loopback(&refused_port));
  peer_.enqueue(HttpReply::closing());
  peer_.enqueue(HttpReply::ok(""));
  uploader_->UploadFiles("CLOSED", Target(), {Source("closed.dmp", "c")});
  uploader_->UploadFiles("REFUSED", Target(refused_port), {Source("refused.dmp", "r")});
  uploader_->UploadFiles("AFTER", Target(), {Source("after.dmp", "a")});
  ASSERT_TRUE(peer_.wait_for_requests(2, kWait));
  Settle();
  std::vector<std::string> responses;
  for (const std::string& line : log_.recorder().texts(commons::kLogInfo)) {
    if (line.rfind("[diag] http response", 0) == 0) responses.push_back(line);
  }
  // The closed and the refused request fail once each; the 200 may still be on its way.
  ASSERT_GE(responses.size(), 2u);
  EXPECT_EQ("[diag] http response 404", responses[0]);
  EXPECT_EQ("[diag] http response 404", responses[1]);
  uint32_t count = 0;
  unsigned long long expiry = 0;
  EXPECT_TRUE(Failure("CLOSED", &count, &expiry));
  EXPECT_TRUE(Failure("REFUSED", &count, &expiry));
}

// A server that holds the upload (answers nothing or reads nothing) fails it within the upload's bounds, as
// status 0, and the item behind it goes out.
TEST_F(ResultUploaderTest, AnUploadHeldBySilentOrStalledServerFailsWithStatus0AndTheQueueMovesOn) {
  DeploymentSettings& settings = DeploymentSettings::Get();
  settings.diag_upload_timeout_ms = 1000;
  settings.diag_upload_max_response_bytes = 1024;
  struct Case {
    const char* name;
    HttpReply reply;
    size_t recorded;  // requests read by the peer once the next item arrived
  };
  const Case cases[] = {
      {"silent after the request", HttpReply::silent_after_request(), 2},
      {"never reads", HttpReply::never_reading(), 1},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.recorder().clear();
    HttpTestPeer peer(HttpTestPeer::Mode::kPlain);
    peer.enqueue(c.reply);
    peer.enqueue(HttpReply::ok(""));
    const std::string held = "HELD" + std::to_string(round);
    const std::string next = "NEXT" + std::to_string(round++);
    uploader_->UploadFiles(held, Target(peer.port()), {Source(held + ".dmp", "h")});
    uploader_->UploadFiles(next, Target(peer.port()), {Source(next + ".dmp", "n")});
    ASSERT_TRUE(peer.wait_for_requests(c.recorded, kWait));
    ASSERT_TRUE(log_.recorder().wait_for("[diag] http response 200"));
    std::vector<std::string> responses;
    for (const std::string& line : log_.recorder().texts(commons::kLogInfo)) {
      if (line.rfind("[diag] http response", 0) == 0) responses.push_back(line);
    }
    EXPECT_EQ((std::vector<std::string>{"[diag] http response 0", "[diag] http response 200"}), responses);
    uint32_t count = 0;
    unsigned long long expiry = 0;
    EXPECT_TRUE(Failure(held, &count, &expiry));
    EXPECT_EQ(1u, count);
    EXPECT_FALSE(Failure(next, &count, &expiry));
  }
}

// A 200 whose answer floods past the cap is the server's success: the body is cut, no failure is recorded and the
// id keeps its week-long mark, so a resubmission of it is dropped instead of uploaded again.
TEST_F(ResultUploaderTest, A200AnswerWithABodyPastItsCapIsASuccessAndTheIdIsNotUploadedAgain) {
  DeploymentSettings::Get().diag_upload_max_response_bytes = 1024;
  peer_.enqueue(HttpReply::flood(size_t{64} << 20));
  peer_.enqueue(HttpReply::ok(""));
  Upload("BIG", "dump");
  ASSERT_TRUE(log_.recorder().wait_for("[diag] http response 200"));
  Settle();
  uint32_t count = 0;
  unsigned long long expiry = 0;
  EXPECT_FALSE(Failure("BIG", &count, &expiry));
  MemoryStorage::Record mark;
  ASSERT_TRUE(storage_->Find(ResultUploader::kSentSection, "BIG", &mark));
  EXPECT_EQ(clock_.steady_ms() + kSevenDaysMs, mark.expiry);

  clock_.advance_ms(1);
  Upload("BIG", "dump again");
  Upload("NEXT", "next");
  ASSERT_TRUE(log_.recorder().wait_for("[diag] http response 200", 2));
  const std::vector<std::string> zips = UploadedZips();
  EXPECT_EQ((std::vector<std::string>{"BIG.dmp=dump", "NEXT.dmp=next"}), zips);
}

// The real engine, noting how many of its timers are still alive when it is destroyed: a timer outliving its loop
// unlinks itself from freed memory inside the event library, where the sanitizer does not look.
class TimerCountingEngine : public commons::libevent::event_engine {
 public:
  static std::atomic<int> timers_alive_at_last_destruction;

  TimerCountingEngine() : event_engine(false) {}
  ~TimerCountingEngine() override { timers_alive_at_last_destruction = *alive_; }

  std::unique_ptr<commons::timer_base> create_timer(timer_callback callback, unsigned long long ms,
                                                    bool repeat) override {
    return std::make_unique<Counted>(event_engine::create_timer(std::move(callback), ms, repeat), alive_);
  }

 private:
  class Counted : public commons::timer_base {
   public:
    Counted(std::unique_ptr<commons::timer_base> inner, std::shared_ptr<int> alive)
        : inner_(std::move(inner)), alive_(std::move(alive)) {
      ++*alive_;
    }
    ~Counted() override { --*alive_; }
    void schedule(unsigned long long ms) override { inner_->schedule(ms); }
    void cancel() override { inner_->cancel(); }

   private:
    std::unique_ptr<commons::timer_base> inner_;
    std::shared_ptr<int> alive_;
  };

  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
std::atomic<int> TimerCountingEngine::timers_alive_at_last_destruction{-1};

// The service's teardown may retire the uploader's worker (taken not to be kept) before the uploader goes; its
// timer must still be gone before the worker's loop.
TEST_F(ResultUploaderTest, AnUploaderOutlivingItsRetiredWorkerDropsItsTimerBeforeTheLoop) {
  utils::ThreadManager& threads = *(*utils::GetUtilGlobal())->thread_manager;
  uploader_.reset();
  threads.pool().Clear();
  auto saved = threads.factory()->create_io_engine_fn;
  threads.factory()->create_io_engine_fn = [] { return std::make_unique<TimerCountingEngine>(); };
  uploader_ = ResultUploader::Create(storage_);
  threads.factory()->create_io_engine_fn = saved;
  TimerCountingEngine::timers_alive_at_last_destruction = -1;

  threads.pool().Clear();
  uploader_.reset();
  EXPECT_EQ(0, TimerCountingEngine::timers_alive_at_last_destruction.load());

  // A fresh uploader gets a fresh worker and uploads.
  uploader_ = ResultUploader::Create(storage_);
  peer_.enqueue(HttpReply::ok(""));
  Upload("AFTER", "a");
  ASSERT_TRUE(peer_.wait_for_requests(1, kWait));
}

TEST_F(ResultUploaderTest, AZipOfTenMebibytesLessOneIsQueuedAndOneByteMoreIsNot) {
  // Random bytes barely compress, so the zip's size follows the file's; the file is sized until the zip is exact.
  std::mt19937 random(7);
  std::string noise(ResultUploader::kMaxZipBytes + 1, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  // Each probe zips ten mebibytes under the sanitizers: the second search starts where the first ended.
  size_t size = ResultUploader::kMaxZipBytes - 512;
  auto source_zipping_to = [&](const std::string& id, size_t zip_bytes) {
    const std::string probe = files_ + "/probe.zip";
    for (int attempt = 0; attempt < 8; ++attempt) {
      const std::string path = Source(id + ".dmp", noise.substr(0, size));
      std::remove(probe.c_str());
      commons::zip::add_to_zip_from_file(probe, id + ".dmp", path);
      const long long made = FileSize(probe);
      if (made == static_cast<long long>(zip_bytes)) return path;
      size = static_cast<size_t>(static_cast<long long>(size) + static_cast<long long>(zip_bytes) - made);
    }
    return std::string();
  };

  // Both ids are names of one length: the bytes of FITS and one more should zip to one byte more.
  const std::string fits = source_zipping_to("FITS", ResultUploader::kMaxZipBytes);
  ASSERT_FALSE(fits.empty());
  ++size;
  const std::string too_big = source_zipping_to("BIGS", ResultUploader::kMaxZipBytes + 1);
  ASSERT_FALSE(too_big.empty());
  uploader_->UploadFiles("BIGS", Target(), {too_big});
  Settle();
  EXPECT_TRUE(log_.recorder().contains("[diag] UploadFiles no zip generated"));
  EXPECT_FALSE(utils::FilePath::IsFileExist(log_.directory() + "/keltolog_BIGS.zip"));

  log_.recorder().clear();
  peer_.enqueue(HttpReply::ok(""));
  uploader_->UploadFiles("FITS", Target(), {fits});
  ASSERT_TRUE(peer_.wait_for_requests(1, kBulkWait));
  EXPECT_FALSE(log_.recorder().contains("[diag] UploadFiles no zip generated"));
  auto parts = kelto::testing::read_multipart("----------------KeltoLab", peer_.requests()[0].body);
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(ResultUploader::kMaxZipBytes, parts->back().data.size());
  EXPECT_EQ(1u, peer_.requests().size());
}

TEST_F(ResultUploaderTest, BadIdsTargetsAndInputsNeverSendAndLeaveTheSourcesInPlace) {
  struct Case {
    const char* name;
    std::string id;
    std::function<void(UploadTarget&)> change;
    bool with_file;
    const char* line;  // logged by UploadFiles, or "" for a silent drop
    bool source_kept;  // an id is checked before anything is zipped or removed
  };
  const Case cases[] = {
      {"parent path", "../x", [](UploadTarget&) {}, true, "[diag] UploadFiles invalid request id dropped", true},
      {"slash", "a/b", [](UploadTarget&) {}, true, "[diag] UploadFiles invalid request id dropped", true},
      {"dot", "a.b", [](UploadTarget&) {}, true, "[diag] UploadFiles invalid request id dropped", true},
      {"empty id", "", [](UploadTarget&) {}, true, "[diag] UploadFiles invalid request id dropped", true},
      {"65 characters", std::string(65, 'a'), [](UploadTarget&) {}, true,
       "[diag] UploadFiles invalid request id dropped", true},
      {"no files", "NOFILES", [](UploadTarget&) {}, false, "[diag] UploadFiles no files", true},
      {"port 0", "PORT0", [](UploadTarget& t) { t.uri.port = 0; }, true, "", false},
      {"empty file field", "NOFIELD", [](UploadTarget& t) { t.file_field.clear(); }, true, "", false},
      {"empty file name", "NONAME", [](UploadTarget& t) { t.file_name.clear(); }, true, "", false},
      {"empty host", "NOHOST", [](UploadTarget& t) { t.uri.host.clear(); }, true, "", false},
      {"empty path", "NOPATH", [](UploadTarget& t) { t.uri.path.clear(); }, true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.recorder().clear();
    UploadTarget target = Target();
    c.change(target);
    const std::string source = Source("source.dmp", "bytes");
    std::set<std::string> files;
    if (c.with_file) files.insert(source);
    uploader_->UploadFiles(c.id, target, files);
    Settle();
    if (*c.line != '\0') {
      EXPECT_TRUE(log_.recorder().contains(c.line));
    }
    EXPECT_FALSE(log_.recorder().contains("[diag] UploadFiles no zip generated"));
    EXPECT_EQ(c.source_kept, utils::FilePath::IsFileExist(source));
  }
  uploader_->UploadFiles("UNREADABLE", Target(), {files_ + "/missing.dmp"});
  Settle();
  EXPECT_TRUE(log_.recorder().contains("[diag] UploadFiles no zip generated"));

  // The longest accepted id goes out, and it is the only request.
  peer_.enqueue(HttpReply::ok(""));
  uploader_->UploadFiles(std::string(64, 'Z'), Target(), {Source("z.dmp", "z")});
  ASSERT_TRUE(peer_.wait_for_requests(1, kWait));
  Settle();
  EXPECT_EQ(1u, peer_.requests().size());
}

}  // namespace
}  // namespace diag
}  // namespace kelto
