/*
 * Takes the log service from Start to Stop and checks where its files go, how large they grow and
 * which lines reach which receiver. Setters report through the process-wide log_errno: 0 for
 * success, -2 for a rejected argument and -7 when the service is not running. File output may
 * still be pending after Stop, so the tests drain it before reading. The remaining tests cover
 * level conversion, logging during process exit, signature shortening and random draws.
 */
#include "engine/utils/log/log_service.h"

#include "engine/utils/log/random.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "testing/engine/recording_log.h"

namespace kelto {
namespace commons {
namespace {

using testing::RecordingLogBackend;

class RecordingWriter : public ILogWriter {
 public:
  void writeLog(LOG_LEVEL level, const char* text, uint16_t length) override {
    // The text is taken by its length, so the writer does not rely on a terminating NUL.
    lines.emplace_back(level, std::string(text, length));
  }
  std::vector<std::pair<LOG_LEVEL, std::string>> lines;
};

// A started service in a fresh directory; Stop and drain before reading files.
class LogServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { directory_ = testing::make_temp_directory(); }
  // The order matters: the service stops producing lines, pending file writes finish, and only
  // then is the directory removed, so that no late write meets a missing directory.
  void TearDown() override {
    service_.Stop();
    testing::drain_file_logs();
    std::filesystem::remove_all(directory_);
  }
  // The id must belong to a file backend already added by Start. An unknown id would dereference a
  // null pointer, and a backend of another type makes the reference cast throw.
  LogBackendFile& file_backend(int64_t id) {
    return dynamic_cast<LogBackendFile&>(*service_.logger().GetBackendById(id));
  }
  std::string path(const std::string& name) const { return directory_ + "/" + name; }

  std::string directory_;
  LogService service_;
};

TEST_F(LogServiceTest, FileLimitsStartAt512KiBTimesTheRatioAndAreClamped) {
  EXPECT_EQ(LogBackendFile({KeltoLogBackend::kFile, "", 1.0}).limit(), 524288U);
  EXPECT_EQ(LogBackendFile({KeltoLogBackend::kFile, "", 2.0}).limit(), 1048576U);

  service_.Start(path("main.log").c_str(), 0);
  // A started service begins with smaller files than the bare default: 0x20000 is 128 KiB for the
  // main log, and the API log gets twice that.
  EXPECT_EQ(file_backend(service_.main_file_id()).limit(), 0x20000U);
  EXPECT_EQ(file_backend(service_.api_file_id()).limit(), 0x40000U);
  service_.SetLogSize(100 * 1024 * 1024);
  // The requested 100 MiB is clamped to 0x1400000, which is 20 MiB, for the main file and to 40
  // MiB for the API file.
  EXPECT_EQ(file_backend(service_.main_file_id()).limit(), 0x1400000U);
  EXPECT_EQ(file_backend(service_.api_file_id()).limit(), 0x2800000U);
}

TEST_F(LogServiceTest, MainAndApiFilesShareTheDirectoryOfThePath) {
  service_.Start(path("main.log").c_str(), 0);
  EXPECT_EQ(file_backend(service_.main_file_id()).file(), path("main.log"));
  // The API file has a fixed name and takes only its directory from the given path.
  EXPECT_EQ(file_backend(service_.api_file_id()).file(), path("kelto_zeb_api.log"));
  auto shared = std::make_shared<LogService>();
  // Installs the service that the free functions below act on. It is process-wide, so the test
  // removes it again before checking their answers without one.
  set_log_service(shared);
  shared->Start(path("other.log").c_str(), 0);
  EXPECT_EQ(get_log_path(), directory_);
  EXPECT_EQ(get_log_name(), "other.log");
  EXPECT_EQ(set_log_file(path("third.log").c_str(), 0), 0);
  EXPECT_EQ(get_log_name(), "third.log");
  shared->Stop();
  set_log_service(nullptr);
  EXPECT_EQ(get_log_path(), "");
  EXPECT_EQ(set_log_file("x", 1), -7);
  EXPECT_EQ(set_log_filters(1), -7);
  EXPECT_EQ(flush_log(), -7);
}

TEST_F(LogServiceTest, AMissingLogDirectoryIsCreated) {
  std::string deep = directory_ + "/a/b/main.log";
  service_.Start(deep.c_str(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(directory_ + "/a/b"));
  EXPECT_EQ(file_backend(service_.main_file_id()).file(), deep);
}

TEST_F(LogServiceTest, ALongLineIsWrittenWholeToTheFileAndCutInTheRing) {
  service_.Start(path("main.log").c_str(), 0);
  std::string line(200, 'x');
  // A distinct first letter lets the search below find this line's slot by ": A".
  line[0] = 'A';
  service_.Write(kLogInfo, "%s", line.c_str());
  service_.Stop();
  testing::drain_file_logs();
  std::string content = testing::read_whole_file(path("main.log"));
  EXPECT_NE(content.find("[I]:" + line + "\n"), std::string::npos) << content;

  int slot = -1;
  // The ring is one flat buffer of fixed-size slots, each holding a NUL-terminated "number: text".
  for (int i = 0; i < kLogZombieSlots; ++i) {
    const char* text = kelto_log_zombie + i * kLogZombieSlotSize;
    const char* colon = std::strstr(text, ": A");
    if (colon) slot = i;
  }
  ASSERT_GE(slot, 0);
  const char* text = kelto_log_zombie + slot * kLogZombieSlotSize;
  int number = std::atoi(text);
  // The running number selects the slot, so the number modulo the slot count must equal the place
  // where the line was found.
  EXPECT_EQ(number % kLogZombieSlots, slot);
  // The ring keeps only the first 127 characters of the line, while the file above has all 200.
  EXPECT_EQ(std::string(text), std::to_string(number) + ": " + line.substr(0, 127));
  // The fillers and the line after them make one full turn of the 20 slots, so the last line lands
  // in the same slot with a number 20 higher. The service is already stopped, so it adds no lines
  // in between.
  for (int i = 0; i < kLogZombieSlots - 1; ++i) append_to_log_zombie("filler");
  append_to_log_zombie("twentieth");
  EXPECT_EQ(std::string(text), std::to_string(number + 20) + ": twentieth");
}

TEST_F(LogServiceTest, WritesBeforeStartOrAfterStopReachNothingAndKeepTheErrorWord) {
  auto recorder = std::make_shared<RecordingLogBackend>();
  // The full mask ensures that silence is due to the service not running and not to a filter.
  service_.logger().AddLogBackend(recorder, 0xFFFF);
  // An arbitrary marker: if it is still there afterwards, Write left the error word alone.
  // SetLogLevel at the end does overwrite it, with -7.
  set_log_errno(123);
  service_.Write(kLogError, "before %d", 1);
  EXPECT_EQ(log_errno.load(), 123);
  EXPECT_TRUE(recorder->lines().empty());
  service_.Start(path("main.log").c_str(), 0);
  service_.Stop();
  set_log_errno(123);
  service_.Write(kLogError, "after");
  EXPECT_EQ(log_errno.load(), 123);
  service_.SetLogLevel(1);
  EXPECT_EQ(log_errno.load(), -7);
}

TEST_F(LogServiceTest, ApiLinesGoToTheApiFileAndTheWriterOnly) {
  service_.Start(path("main.log").c_str(), 0);
  RecordingWriter writer;
  service_.SetExternalLogWriter(&writer);
  service_.Write(kLogApi, "api %d", 7);
  service_.Write(kLogDebug, "hidden debug");
  service_.SetLogLevel(0xFFFF);
  // The service strips bit 0x10 from the requested mask, so 0xFFFF becomes 0xFFEF.
  EXPECT_EQ(service_.mask(), 0xFFEFU);
  service_.Write(kLogDebug, "shown debug");
  service_.Write(kLogWarn, "careful");
  // Mixing the API bit with another one does not count as an API line for the external writer,
  // which still holds a single line afterwards.
  service_.Write(kLogApi | kLogDebug, "api debug");
  ASSERT_EQ(writer.lines.size(), 1U);
  EXPECT_EQ(writer.lines[0], std::make_pair(LOG_NONE, std::string("api 7")));
  // The writer is a local object while the service belongs to the fixture and outlives it, so it
  // must be detached before the test returns.
  service_.SetExternalLogWriter(nullptr);
  service_.Stop();
  testing::drain_file_logs();
  std::string main = testing::read_whole_file(path("main.log"));
  std::string api = testing::read_whole_file(path("kelto_zeb_api.log"));
  EXPECT_EQ(main.find("api 7"), std::string::npos);
  EXPECT_EQ(main.find("hidden debug"), std::string::npos);
  EXPECT_NE(main.find("[D]:shown debug"), std::string::npos) << main;
  EXPECT_NE(main.find("[W]:careful"), std::string::npos);
  EXPECT_NE(api.find("[I]:api 7"), std::string::npos) << api;
  EXPECT_EQ(api.find("careful"), std::string::npos);
}

TEST_F(LogServiceTest, AtMostThreeMainAndThreeApiFilesExist) {
  service_.Start(path("kelto_zeb_sdk.log").c_str(), 0);
  std::string line(250, 'r');
  // Each log receives 3500 lines of 250 characters, at least 875000 bytes. That is more than three
  // files of 128 KiB or of 256 KiB can hold, so both logs must rotate and discard their oldest
  // files.
  for (int i = 0; i < 3500; ++i) {
    service_.Write(kLogInfo, "%s", line.c_str());
    service_.Write(kLogApi, "%s", line.c_str());
  }
  service_.Stop();
  testing::drain_file_logs();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kelto_zeb_api.1.log", "kelto_zeb_api.2.log", "kelto_zeb_api.log",
                                             "kelto_zeb_sdk.1.log", "kelto_zeb_sdk.2.log", "kelto_zeb_sdk.log"}));
}

TEST_F(LogServiceTest, APathWithoutDirectoryLogsIntoTheCurrentDirectory) {
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
  ASSERT_EQ(chdir(directory_.c_str()), 0);
  service_.Start("bare.log", 0);
  EXPECT_EQ(service_.log_directory(), ".");
  EXPECT_EQ(service_.log_name(), "bare.log");
  service_.Stop();
  testing::drain_file_logs();
  EXPECT_TRUE(std::filesystem::exists(directory_ + "/bare.log"));
  // The working directory belongs to the whole process, so it is restored before TearDown removes
  // the directory it points to.
  ASSERT_EQ(chdir(previous), 0);
}

TEST_F(LogServiceTest, SettersReportTheirCodes) {
  service_.SetLogFile("x");
  EXPECT_EQ(log_errno.load(), -7);
  // An empty path is refused and leaves the service stopped, so the Start with a real path still
  // takes effect.
  service_.Start("", 0);
  EXPECT_FALSE(service_.started());
  service_.Start(path("main.log").c_str(), 0);
  service_.SetLogFile("");
  EXPECT_EQ(log_errno.load(), -2);
  service_.Flush();
  EXPECT_EQ(log_errno.load(), 0);
  service_.logger().SetName(12345, "x");
  EXPECT_EQ(log_errno.load(), -2);
  EXPECT_EQ(service_.logger().AddLogBackend(nullptr, 1), -1);
  auto backend = service_.logger().GetBackendById(service_.main_file_id());
  // A backend that is already registered is refused, just like the null one.
  EXPECT_EQ(service_.logger().AddLogBackend(backend, 1), -1);
  EXPECT_EQ(service_.logger().GetBackendById(0), nullptr);
}

TEST(LogLevels, ConvertBetweenPublicLevelsAndMasks) {
  // Levels 1, 2, 4 and 8 select their own bit and the higher ones up to 8, so 2 gives 0xE and 4
  // gives 0xC. Numbers that are not one of these levels, such as 3 or 5, give an empty mask.
  struct Case {
    uint32_t level;
    log_filters mask;
  } cases[] = {{1, 0xF}, {2, 0xE}, {3, 0}, {4, 0xC}, {5, 0}, {7, 0}, {8, 0x8}, {0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(KeltoLogger::ApiLevelToUtilLevel(static_cast<LOG_LEVEL>(c.level)), c.mask) << c.level;
  }
  EXPECT_EQ(KeltoLogger::UtilLevelToApiLevel(kLogApi), LOG_NONE);
  // When several bits are set, the more severe one decides the level.
  EXPECT_EQ(KeltoLogger::UtilLevelToApiLevel(kLogWarn | kLogError), LOG_ERROR);
}

// Writes every line to stderr, where the exit test reads it.
class StderrBackend : public KeltoLogBackend {
 public:
  void SetName(const std::string&) override {}
  void SetPath(const std::string&) override {}
  void SetSize(unsigned long) override {}
  void WriteLog(log_filters, const std::string& line) override { std::fprintf(stderr, "line: %s\n", line.c_str()); }
  void Flush() override {}
};

// Global because an exit handler takes no arguments, and not deleted so that the logger still
// exists when the handler runs.
KeltoLogger* g_exit_logger = nullptr;

void WriteFromAnExitHandler() {
  g_exit_logger->WriteLog(kLogInfo, "from the exit handler, %s", std::string(600, 'x').c_str());
}

// The engine's exit hook tears workers down after the main thread's thread-locals are destroyed, and they log.
TEST(KeltoLoggerExitTest, ALineWrittenAfterTheThreadsOwnStateIsGoneStillReachesTheBackend) {
  // This style re-executes the test binary for the child process, so the exit sequence does not
  // run in a mere fork of a process with other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // std::exit destroys the calling thread's thread-locals before it runs the atexit handlers, so
  // the second line is written without them. The pattern ends with $ and counts the letters, so
  // both lines must arrive whole.
  EXPECT_EXIT(
      {
        g_exit_logger = new KeltoLogger();
        g_exit_logger->AddLogBackend(std::make_shared<StderrBackend>(), kLogInfo);
        std::atexit(WriteFromAnExitHandler);
        // Long enough that the thread's line buffer is on the heap when the thread-locals go.
        g_exit_logger->WriteLog(kLogInfo, "before exit, %s", std::string(700, 'y').c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "line: before exit, y{700}\nline: from the exit handler, x{600}\n$");
}

TEST(RegularName, ShortensSignaturesToClassAndMethod) {
  // The return type and outer namespaces go, leaving class and method. Text without a parenthesis
  // is returned as it is, and "int ns::run(int)", with a single qualifier, keeps its return type.
  struct Case {
    const char* signature;
    const char* name;
  } cases[] = {
      {"virtual int kelto::base::KeltoService::setLogFile(const char *, unsigned int)", "KeltoService::setLogFile"},
      {"no parenthesis::here", "no parenthesis::here"},
      {"int ns::run(int)", "int ns::run"},
      {"::bare(int)", "bare"},
      {"void plain()", "void plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(regular_name(c.signature), c.name) << c.signature;
}

TEST(Random, DrawsStayWithinTheirBounds) {
  for (int i = 0; i < 100; ++i) {
    // Both bounds are inclusive, so 5, 6 and 7 are all allowed.
    uint64_t value = getUniformRandomNum(5, 7);
    EXPECT_GE(value, 5U);
    EXPECT_LE(value, 7U);
  }
  // Repeated calls on one thread must return the same generator object, not a freshly made one.
  EXPECT_EQ(&getRndGenerator(), &getRndGenerator());
}

}  // namespace
}  // namespace commons
}  // namespace kelto
