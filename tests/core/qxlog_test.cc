/*
 * Exercises the asynchronous log from posting to disk. A posted line gets a time prefix, may be
 * echoed to the console, and is queued for a writer thread that passes it to the callbacks, masks
 * it, appends it to the current file and rotates that file at 2 MiB. The log objects are
 * process-wide, so the fixture resets their settings around each test and a test restores what it
 * changes. Because writing happens later, the cases poll a file, wait for a callback or drain the
 * queue before they look; the exit and start cases run in a child process.
 */
#include "src/utils/qxlog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/qxlog_peer.h"
#include "testing/manual_clock.h"

namespace quorvix {
namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

// A file that cannot be opened yields "", so polling may begin before the writer has created it.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// 9 March 2024 14:05:07.042, local time.
SysClock::time_point fixedMoment() {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  // Months count from 0, so 2 is March.
  tm.tm_mon = 2;
  tm.tm_mday = 9;
  tm.tm_hour = 14;
  tm.tm_min = 5;
  tm.tm_sec = 7;
  // Lets mktime work out whether daylight saving time applies, so that the local hour stays 14 in
  // any zone.
  tm.tm_isdst = -1;
  return SysClock::from_time_t(std::mktime(&tm)) + 42ms;
}
SysClock::time_point fixedClock() { return fixedMoment(); }

// Each call is one second later than the previous, so every rotation gets its own name.
std::atomic<int> g_steps{0};
// The increment comes first, so after g_steps is set to 0 the first call is step 1.
SysClock::time_point steppingClock() { return fixedMoment() + std::chrono::seconds(++g_steps); }

// Gives the name a rotation at that step should get: step 3 is 14:05:10, hence
// quorvix_2024-03-09_14-05-10.log.
std::string rotatedName(int step) {
  std::time_t t = SysClock::to_time_t(fixedMoment() + std::chrono::seconds(step));
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "quorvix_%Y-%m-%d_%H-%M-%S.log", &tm);
  return buf;
}

// A line of exactly `size` bytes, counted as such towards rotation.
std::string sizedLine(const std::string& head, size_t size) {
  // The dots also end the number in the head: a search for "lost-0." finds that line and not the
  // ones for 10 or 20.
  std::string line = head;
  line.resize(size, '.');
  return line;
}

// The whole text of a gzip file; "" when it cannot be opened.
std::string gunzip(const std::string& path) {
  std::string text;
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz == nullptr) return text;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof(buf))) > 0) text.append(buf, n);
  gzclose(gz);
  return text;
}

// The line a bundle writes before each file it holds.
std::string banner(const std::string& path) { return "\n\n<<<<<<<<<<File: " + path + " >>>>>>>>>>\n\n"; }

class QXLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qxlog_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Earlier tests in the same process have used the same object, so nothing can be assumed about
    // its settings.
    log().setLogLevel(QXLog::QXLogLevelDebug);
    log().setConsoleLog(false);
    log().setLogPath(dir_);
    // The message log is expected in qx_msg.log next to quorvix.log, so both instances get the
    // same directory.
    QXLog::getInstance(1).setLogPath(dir_);
  }
  void TearDown() override {
    // Takes the test clock away again, so the next test starts without it.
    QXLog::setClockForTesting(nullptr);
    log().setLogLevel(QXLog::QXLogLevelDebug);
    log().setConsoleLog(false);
    // The writer thread may still be adding a file while the directory goes; retry until it is gone.
    std::error_code ec;
    // The comma expression removes first and then looks whether the directory is still there.
    // Errors go to ec instead of being thrown, and the loop ends after 1000 tries at the latest.
    for (int i = 0; i < 1000 && (std::filesystem::remove_all(dir_, ec), std::filesystem::exists(dir_, ec)); ++i) {
      std::this_thread::yield();
    }
  }

  static QXLog& log() { return QXLog::getInstance(0); }

  // Waits until `file` holds `text` and returns the file's content.
  std::string waitFor(const std::string& text, const std::string& file = "quorvix.log") {
    std::string content;
    // Polls for up to 20 seconds. The content returned is the snapshot in which the text first
    // appeared, so lines posted later may be absent from it.
    if (quorvix::test::eventually(
            [&] {
              content = readFile(dir_ + "/" + file);
              return content.find(text) != std::string::npos;
            },
            20s)) {
      return content;
    }
    // Records the failure without ending the test; the caller goes on with the last content read.
    ADD_FAILURE() << "\"" << text << "\" never reached " << file;
    return content;
  }

  std::vector<std::string> listDir() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename());
    // Directory iteration has no fixed order, so names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

TEST_F(QXLogTest, LineStartsWithLocalTimePrefix) {
  EXPECT_EQ(QXLog::linePrefix(fixedMoment()), "[2024/03/09 14:05:07:042]: ");
  QXLog::setClockForTesting(&fixedClock);
  log().getLogStream() << "value " << 42 << ' ' << 1.5;
  EXPECT_EQ(waitFor("value"), "[2024/03/09 14:05:07:042]: value 42 1.5\n");
}

TEST(QXLogPrefixTest, PrefixFollowsEverySecondAndMillisecondInAnyOrder) {
  // One thread formats these in turn: a second it formatted before must not leak into another.
  struct Case {
    std::chrono::milliseconds offset;
    const char* prefix;
  };
  // Offsets are added to 07.042: 957 ms gives 07.999, one more carries into 08.000, and -43 falls
  // back to 06.999. 86400000 ms is one day and changes the date alone. The jumps back and forth
  // would expose a prefix reused from a different second.
  const Case cases[] = {
      {0ms, "[2024/03/09 14:05:07:042]: "},      {957ms, "[2024/03/09 14:05:07:999]: "},
      {958ms, "[2024/03/09 14:05:08:000]: "},    {-41ms, "[2024/03/09 14:05:07:001]: "},
      {-43ms, "[2024/03/09 14:05:06:999]: "},    {86400000ms, "[2024/03/10 14:05:07:042]: "},
      {68ms, "[2024/03/09 14:05:07:110]: "},
  };
  for (const Case& c : cases) EXPECT_EQ(QXLog::linePrefix(fixedMoment() + c.offset), c.prefix) << c.offset.count();
}

TEST_F(QXLogTest, AManipulatorInOneLineDoesNotShapeTheNextLineOfTheThread) {
  QXLog::setClockForTesting(&fixedClock);
  // Width 6 with fill '#' turns 0xff into ##0xff, and precision 2 shortens 3.14159 to 3.1. Width
  // applies to one value only, but base, fill and precision stay set on a stream.
  log().getLogStream() << std::hex << std::showbase << std::setprecision(2) << std::setfill('#') << std::setw(6)
                       << 255 << ' ' << 3.14159 << " first";
  // Everything is back to the defaults: decimal, six digits and blanks as fill. The four blanks
  // before 7 are one literal space and three from the width.
  log().getLogStream() << 255 << ' ' << 3.14159 << ' ' << std::setw(4) << 7 << " second";
  EXPECT_EQ(waitFor("second"),
            "[2024/03/09 14:05:07:042]: ##0xff 3.1 first\n"
            "[2024/03/09 14:05:07:042]: 255 3.14159    7 second\n");
}

TEST_F(QXLogTest, LinesGatherIntoOneWriteAndADrainDoesNotWaitForTheWindow) {
  // Writes out whatever is pending, so that the batch count below covers just these three lines.
  ASSERT_TRUE(log().drain(20s));
  const std::chrono::milliseconds saved = QXLogPeer::writeDelay(log());
  // A window no test outlasts: only the drain can end it.
  QXLogPeer::setWriteDelay(log(), std::chrono::hours(1));
  QXLog::setClockForTesting(&fixedClock);
  const uint64_t before = QXLogPeer::batches(log());
  log().getLogStream() << "gathered 1";
  std::thread other([] { QXLog::getInstance(0).getErrorLogStream() << "gathered 2"; });
  // Joining before the third line is posted fixes the order across the two threads.
  other.join();
  log().getDebugLogStream() << "gathered 3";
  const bool drained = log().drain(20s);
  // Restored before the assertion, which would leave the test on failure and keep the one-hour
  // window for the tests that follow.
  QXLogPeer::setWriteDelay(log(), saved);
  ASSERT_TRUE(drained);
  // Lines from two threads and three kinds of stream end up in a single write.
  EXPECT_EQ(QXLogPeer::batches(log()) - before, 1u);
  EXPECT_EQ(readFile(dir_ + "/quorvix.log"),
            "[2024/03/09 14:05:07:042]: gathered 1\n"
            "[2024/03/09 14:05:07:042]: gathered 2\n"
            "[2024/03/09 14:05:07:042]: gathered 3\n");
}

TEST_F(QXLogTest, ANewLogPathIsTakenWithoutWaitingForTheWindow) {
  ASSERT_TRUE(log().drain(20s));
  const std::chrono::milliseconds saved = QXLogPeer::writeDelay(log());
  QXLogPeer::setWriteDelay(log(), std::chrono::hours(1));
  const std::string sub = dir_ + "/moved";
  ASSERT_TRUE(std::filesystem::create_directory(sub));
  log().getLogStream() << "before the move";
  log().setLogPath(sub);
  // setLogPath returns before the change is in force, so the path is polled. It has to appear
  // although the write window is an hour long.
  const bool moved = quorvix::test::eventually([&] { return log().logPath() == sub; }, 20s);
  QXLogPeer::setWriteDelay(log(), saved);
  ASSERT_TRUE(moved);
  // Lines and path changes are handled in the order they were posted, so this one still belongs to
  // the old directory.
  EXPECT_NE(readFile(dir_ + "/quorvix.log").find("before the move"), std::string::npos);
  log().setLogPath(dir_);
  // After the drain the writer no longer uses the subdirectory, which TearDown is about to remove.
  ASSERT_TRUE(log().drain(20s));
}

TEST_F(QXLogTest, LevelFiltersDebugAndWarningLines) {
  struct Case {
    int level;
    bool debugKept;
    bool warningKept;
  };
  // Level 0 keeps everything, 1 drops debug lines, and 2 drops warnings as well. Error and plain
  // lines pass at all three.
  for (const Case& c : {Case{0, true, true}, Case{1, false, true}, Case{2, false, false}}) {
    SCOPED_TRACE(c.level);
    log().setLogLevel(c.level);
    EXPECT_EQ(log().getLogLevel(), c.level);
    // The file keeps the lines of earlier rounds, so the level is part of the text searched for.
    const std::string tag = "L" + std::to_string(c.level);
    log().getDebugLogStream() << tag << "-debug";
    log().getWarningLogStream() << tag << "-warning";
    log().getErrorLogStream() << tag << "-error";
    log().getLogStream() << tag << "-plain";
    // The plain line is posted last and the writer keeps the order, so once it is in the file, an
    // absent debug or warning line was really dropped.
    std::string content = waitFor(tag + "-plain");
    EXPECT_EQ(content.find(tag + "-debug") != std::string::npos, c.debugKept);
    EXPECT_EQ(content.find(tag + "-warning") != std::string::npos, c.warningKept);
    EXPECT_NE(content.find(tag + "-error"), std::string::npos);
  }
  EXPECT_FALSE(log().getDebugLogStream().active());  // level 2: nothing is built
}

TEST_F(QXLogTest, MessageLogWritesItsOwnFile) {
  log().getMsgLogStream() << "message line";
  waitFor("message line", "qx_msg.log");
  log().getLogStream() << "sdk line";
  EXPECT_EQ(waitFor("sdk line").find("message line"), std::string::npos);
}

// Collects the lines the log hands to its callbacks. They arrive on another thread, so the list is
// guarded by a mutex and each arrival wakes the waiting test.
class CollectingCallback : public QXLogCallbackInterface {
 public:
  void onLogLine(const std::string& line) override {
    std::lock_guard<std::mutex> g(m_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  std::vector<std::string> awaitLines(size_t n) {
    std::unique_lock<std::mutex> l(m_);
    // The condition is tested before sleeping, so lines that came in earlier count too. After 20
    // seconds the wait ends with fewer lines, and the caller has to check how many it got.
    cv_.wait_for(l, 20s, [&] { return lines_.size() >= n; });
    return lines_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

TEST_F(QXLogTest, EchoAndCallbacksSeeUnmaskedLineWhileFileIsMasked) {
  QXLog::setClockForTesting(&fixedClock);
  CollectingCallback callback;
  log().addLogCallback(&callback);
  log().setConsoleLog(true);
  testing::internal::CaptureStdout();
  log().getLogStream() << "{\"appkey\":\"orgname#appname\"}";
  // The capture ends straight after the statement, without waiting, so the echo has to be finished
  // by the posting thread itself.
  std::string echoed = testing::internal::GetCapturedStdout();
  log().setConsoleLog(false);

  const std::string line = "[2024/03/09 14:05:07:042]: {\"appkey\":\"orgname#appname\"}";
  EXPECT_EQ(echoed, "[0]" + line + "\n");
  // Masking affects the text on disk; the console and the callback get the line in full.
  EXPECT_EQ(waitFor("appkey"), "[2024/03/09 14:05:07:042]: {\"appkey\":\"org****#****ame\"}\n");
  EXPECT_EQ(callback.awaitLines(1), std::vector<std::string>{line});
  // The log holds a pointer to a local object, so it has to be removed before the test returns.
  log().removeLogCallback(&callback);
}

TEST(QXLogMaskingTest, MasksValuesByKeyGroup) {
  // 8 + 14 + 8 characters: an identifier of this length keeps both ends, and just the 14 in the
  // middle become stars.
  const std::string id30 = "ABCDEFGH" + std::string("0123456789abcd") + "STUVWXYZ";
  struct Case {
    std::string in;
    std::string out;
  };
  // An app key keeps three characters before the '#' and loses the first four after it, so
  // orgname#appname becomes org****#****ame and ab#cdefg becomes **#****g. A ten-character
  // identifier keeps eight and gets ten stars, growing to 18. Addresses keep their first and last
  // parts, while the middle parts and the port turn into stars of equal length. Where guid and
  // deviceId meet in one line, the value of guid alone is masked, but a repeated key is masked
  // each time.
  const std::vector<Case> cases = {
      {R"({"appkey":"orgname#appname"})", R"({"appkey":"org****#****ame"})"},
      {R"({"appkey":"ab#cdefg"})", R"({"appkey":"**#****g"})"},
      {"GET /token?app_key=orgname%23appname&x=1", "GET /token?app_key=org****%23****ame&x=1"},
      {R"({"deviceId":")" + id30 + R"("})", R"({"deviceId":"ABCDEFGH**************STUVWXYZ"})"},
      {R"({"deviceId":"0123456789"})", R"({"deviceId":"01234567**********"})"},
      {R"({"domain":"alpha.beta.gamma:8080"})", R"({"domain":"alpha.****.gamma:****"})"},
      {R"({"from":"abcdefghijkl/mn"})", R"({"from":"abcd********/**"})"},
      {R"({"deviceId": "0123456789abcdef"})", R"({"deviceId": "0123456789abcdef"})"},
      {R"({"guid":"0123456789","deviceId":"0123456789"})", R"({"guid":"01234567**********","deviceId":"0123456789"})"},
      {R"({"uuid":"abc","uuid":"defghij"})", R"({"uuid":"***","uuid":"*******"})"},
      {"from:a/b to:c/d", "from:*/* to:*/*"},
      {"Client: 10.1.2.3:443 Server: 192.168.0.1:5222", "Client: 10.*.*.3:*** Server: 192.***.*.1:****"},
      {R"({"device_token":"0123456789abcdefghij"})", R"({"device_token":"0123456789abcdefghij"})"},  // no rule
      {"plain line without keys", "plain line without keys"},
      // keys at the very end of a line
      {"deviceId:", "deviceId:"},
      {R"("deviceId":")", R"("deviceId":")"},
      {"user appkey", "user appkey"},
      {"domain=a", "domain=a"},
      {"from", "from"},
  };
  for (const Case& c : cases) EXPECT_EQ(QXLog::maskingMessage(c.in), c.out) << c.in;
}

TEST(QXLogMaskingTest, MasksEveryOccurrenceOfALongLineInOnePass) {
  // The first text keeps its length when masked, while the second grows by 80000 bytes. A scan
  // that held on to positions from before a replacement would miss values in the second one.
  std::string addresses = "{";
  std::string maskedAddresses = "{";
  std::string ids = "{";
  std::string maskedIds = "{";
  for (int i = 0; i < 10000; ++i) {
    addresses += R"("from":"ab/cd",)";
    maskedAddresses += R"("from":"**/**",)";
    ids += R"("uuid":"0123456789",)";  // each masked value grows by 8 bytes
    maskedIds += R"("uuid":"01234567**********",)";
  }
  addresses += "}";
  maskedAddresses += "}";
  ids += "}";
  maskedIds += "}";
  EXPECT_EQ(QXLog::maskingMessage(addresses), maskedAddresses);
  EXPECT_EQ(QXLog::maskingMessage(ids), maskedIds);
}

TEST(QXLogMaskingTest, ConvertMessageLocatesOnlyNearbySeparators) {
  // One blank before the separator is tolerated, the three blanks in the next check are not. The
  // text in the third check is 15 characters long, so a start at 20 finds nothing and leaves it
  // alone.
  EXPECT_EQ(QXLog::convertMessage("guid = 0123456789", "guid", 0), "guid = 01234567**********");
  EXPECT_EQ(QXLog::convertMessage("guid   : 0123456789", "guid", 0), "guid   : 0123456789");  // too far
  EXPECT_EQ(QXLog::convertMessage("guid:0123456789", "guid", 20), "guid:0123456789");      // from past the end
  EXPECT_EQ(QXLog::convertMessage("guid:0123456789", "other", 0), "guid:0123456789");      // no group
}

TEST_F(QXLogTest, RotationKeepsThreeRotatedFilesAndLeavesOtherFilesAlone) {
  // Names that come close to the rotation pattern: one is no log, one has a different beginning,
  // and one has a date without a time.
  for (const char* name : {"quorvix_notes.txt", "old-quorvix.log", "quorvix_2024-01-01.log"})
    std::ofstream(dir_ + "/" + name) << "keep me\n";
  // Makes the five rotations use steps 1 to 5, whatever ran before.
  g_steps = 0;
  QXLog::setClockForTesting(&steppingClock);

  // 2048 lines of 1024 counted bytes are exactly 2 MiB: one rotation per batch.
  for (int rotation = 1; rotation <= 5; ++rotation)
    for (int i = 0; i < 2048; ++i) log().addTaskToSave(sizedLine("r" + std::to_string(rotation) + "-" + std::to_string(i), 1024));
  log().addTaskToSave("MARK");
  // A line given to addTaskToSave gets no time prefix. It stands alone because the fifth rotation
  // left an empty current file.
  EXPECT_EQ(waitFor("MARK"), "MARK\n");

  // The rotated files of steps 1 and 2 have been deleted, and the three look-alikes are still
  // there.
  EXPECT_EQ(listDir(), (std::vector<std::string>{"old-quorvix.log", "quorvix.log", "quorvix_2024-01-01.log",
                                                 rotatedName(3), rotatedName(4), rotatedName(5),
                                                 "quorvix_notes.txt", "qx_msg.log"}));
  // Oldest first, with the current file last.
  EXPECT_EQ(log().getLogFiles(),
            (std::vector<std::string>{rotatedName(3), rotatedName(4), rotatedName(5), "quorvix.log"}));
  const std::string newest = readFile(dir_ + "/" + rotatedName(5));
  // On disk a line takes 1025 bytes with its line break, which does not count towards the limit:
  // 2048 * 1024 is exactly 2097152, while the file holds 2099200.
  EXPECT_EQ(newest.size(), 2048u * 1025u);
  EXPECT_EQ(newest.substr(0, 5), "r5-0.");
}

TEST_F(QXLogTest, TwoRotationsWithinOneSecondKeepBothFiles) {
  // A clock that stands still gives both rotations the same name, so the second needs a suffix to
  // avoid overwriting the first.
  QXLog::setClockForTesting(&fixedClock);
  for (int rotation = 1; rotation <= 2; ++rotation)
    for (int i = 0; i < 2048; ++i)
      log().addTaskToSave(sizedLine("r" + std::to_string(rotation) + "-" + std::to_string(i), 1024));
  ASSERT_TRUE(log().drain(20s));

  const std::string first = rotatedName(0);
  // Cuts the four characters of ".log" and puts the suffix before the extension.
  const std::string second = first.substr(0, first.size() - 4) + "_001.log";
  EXPECT_EQ(log().getLogFiles(), (std::vector<std::string>{first, second, "quorvix.log"}));
  for (const auto& [name, head] : {std::pair{first, "r1-0."}, std::pair{second, "r2-0."}}) {
    const std::string content = readFile(dir_ + "/" + name);
    EXPECT_EQ(content.size(), 2048u * 1025u) << name;
    EXPECT_EQ(content.substr(0, 5), head) << name;
  }
}

TEST_F(QXLogTest, FullQueueDropsOldestDebugLinesKeepsWarningsAndCountsTheDrop) {
  constexpr size_t kLimit = 64 * 1024;
  constexpr int kFlood = 5000;
  const size_t savedLimit = QXLogPeer::queueLimit(log());
  ASSERT_TRUE(log().drain(20s));
  QXLog::setClockForTesting(&fixedClock);
  QXLogPeer::setQueueLimit(log(), kLimit);
  std::promise<void> release;
  // The writer stays blocked until the promise is fulfilled, so the queue can only shrink by
  // dropping lines.
  QXLogPeer::holdWriter(log(), release.get_future().share());

  log().getWarningLogStream() << "kept warning";
  size_t peak = 0;
  for (int i = 0; i < kFlood; ++i) {
    // 5000 lines of at least 100 bytes are about 500000 bytes, far more than the 65536 allowed.
    log().getDebugLogStream() << sizedLine("flood-" + std::to_string(i) + ".", 100);
    // Sampled after each post, since the limit has to hold all the time and not just at the end.
    peak = std::max(peak, QXLogPeer::queuedBytes(log()));
  }
  log().getErrorLogStream() << "kept error";
  // Has to come before the drain, which would otherwise wait for a writer that cannot move.
  release.set_value();
  ASSERT_TRUE(log().drain(20s));
  QXLogPeer::setQueueLimit(log(), savedLimit);
  EXPECT_LE(peak, kLimit);

  std::vector<std::string> lines;
  std::istringstream in(readFile(dir_ + "/quorvix.log"));
  // The prefix "[2024/03/09 14:05:07:042]: " is 27 characters long.
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(27));  // without the time prefix
  ASSERT_GE(lines.size(), 4u);
  // The three others are the drop notice, the warning and the error.
  const int kept = static_cast<int>(lines.size()) - 3;
  EXPECT_LT(kept, kFlood);
  // The notice comes ahead of the surviving lines, and its number has to match the gap exactly.
  EXPECT_EQ(lines[0], std::to_string(kFlood - kept) + " log lines dropped");
  EXPECT_EQ(lines[1], "kept warning");
  // If 500 lines were kept, the first would be flood-4500 and the last flood-4999.
  for (int i = 0; i < kept; ++i)  // the newest lines, in order
    ASSERT_EQ(lines[2 + i], sizedLine("flood-" + std::to_string(kFlood - kept + i) + ".", 100)) << i;
  EXPECT_EQ(lines.back(), "kept error");
}

// Runs in a fresh process: queues lines and leaves through a normal exit, with the core's exit stop in place or not.
void postLinesThenExit(const std::string& dir, bool coreExitHook) {
  if (coreExitHook) registerCoreExitHook();
  QXLog& log = QXLog::getInstance(0);
  log.setLogPath(dir);
  for (int i = 0; i < 1000; ++i) log.getLogStream() << "line " << i;
  // Runs the exit handlers and static destructors. There is no drain before it, so what reaches
  // the disk gets there during the exit.
  std::exit(0);
}

// The log's queues outlive the exit stop of the core's other threads: its own exit hook drains them.
void expectLinesOnDiskAfterExit(bool coreExitHook) {
  // In this style the child starts the test program afresh instead of continuing a fork, so it has
  // no leftover log threads. It would also make a directory of its own, hence the environment
  // variable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this body again; it finds the parent's directory in its environment.
  const char* inherited = std::getenv("QXLOG_EXIT_DIR");
  std::string dir;
  if (inherited) {
    dir = inherited;
  } else {
    char pattern[] = "/tmp/qxlog_exit.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    ::setenv("QXLOG_EXIT_DIR", pattern, 1);
  }
  EXPECT_EXIT(postLinesThenExit(dir, coreExitHook), ::testing::ExitedWithCode(0), "");
  ::unsetenv("QXLOG_EXIT_DIR");

  std::istringstream in(readFile(dir + "/quorvix.log"));
  int count = 0;
  // Line n has to read "line n", which rules out gaps, duplicates and changes of order.
  for (std::string line; std::getline(in, line); ++count)
    ASSERT_EQ(line.substr(27), "line " + std::to_string(count));
  EXPECT_EQ(count, 1000);
  std::filesystem::remove_all(dir);
}

TEST(QXLogExitTest, LinesPostedJustBeforeExitAreOnDisk) { expectLinesOnDiskAfterExit(false); }

TEST(QXLogExitTest, LinesPostedJustBeforeExitAreOnDiskWithTheCoreThreadsStopped) { expectLinesOnDiskAfterExit(true); }

TEST_F(QXLogTest, DeletedCurrentFileIsRecreated) {
  log().getLogStream() << "before removal";
  waitFor("before removal");
  // A file that is unlinked while open goes on taking writes that cannot be reached by its name,
  // so the writer has to notice the removal and open a new one.
  ASSERT_EQ(::unlink((dir_ + "/quorvix.log").c_str()), 0);
  log().getLogStream() << "after removal";
  std::string content = waitFor("after removal");
  EXPECT_EQ(content.find("before removal"), std::string::npos);
}

TEST_F(QXLogTest, UnwritableDirectoryLosesLinesButStillCountsThem) {
  const std::string missing = dir_ + "/missing";
  log().setLogPath(missing);
  CollectingCallback callback;
  log().addLogCallback(&callback);
  // 2047 * 1024 is 2096128 bytes, exactly one line short of 2 MiB.
  for (int i = 0; i < 2047; ++i) log().addTaskToSave(sizedLine("lost-" + std::to_string(i), 1024));
  callback.awaitLines(2047);  // the writer has reached the last lost line
  log().removeLogCallback(&callback);
  // Created too early, the directory would let some of the lost lines reach a file.
  ASSERT_TRUE(std::filesystem::create_directory(missing));
  log().addTaskToSave(sizedLine("last", 1024));  // reaches 2 MiB counted: rotates

  std::string rotated;
  quorvix::test::eventually(
      [&] {
        for (const auto& e : std::filesystem::directory_iterator(missing)) {
          std::string name = e.path().filename();
          // rfind with position 0 matches at the start only, so this is a prefix test.
          if (name.rfind("quorvix_", 0) == 0) rotated = name;
        }
        return !rotated.empty();
      },
      20s);
  ASSERT_FALSE(rotated.empty());
  std::string content = readFile(missing + "/" + rotated);
  EXPECT_EQ(content.find("lost-0."), std::string::npos);
  // The final 1025 bytes are the last line and its line break.
  EXPECT_EQ(content.substr(content.size() - 1025), sizedLine("last", 1024) + "\n");
}

TEST_F(QXLogTest, BundleHoldsRotatedThenCurrentFileOnly) {
  log().getLogStream() << "current line";
  const std::string current = waitFor("current line");
  const std::string rotated = "quorvix_2020-01-01_00-00-00.log";
  // Put there by hand with a full date and time in its name, so it counts as a rotated file; the
  // notes file below does not.
  std::ofstream(dir_ + "/" + rotated) << "old line\n";
  std::ofstream(dir_ + "/quorvix_notes.txt") << "not a log\n";

  const std::string bundle = log().compress2GZfile("log.gz");
  ASSERT_EQ(bundle, dir_ + "/log.gz");
  const std::string unpacked = gunzip(bundle);

  EXPECT_EQ(unpacked, banner(dir_ + "/" + rotated) + "old line\n" + banner(dir_ + "/quorvix.log") + current);
}

TEST_F(QXLogTest, BundleMadeRightAfterSettingThePathHoldsTheLinesPostedBeforeIt) {
  // The path set by SetUp and this line are still on their way to the writer.
  log().getLogStream() << "posted just before the bundle";
  // The bundle call has to let the writer catch up first, or it would pack an old directory or a
  // file without the line.
  const std::string bundle = log().compress2GZfile("log.gz");
  ASSERT_EQ(dir_ + "/log.gz", bundle);
  const std::string unpacked = gunzip(bundle);
  // The current file, with the line in it.
  EXPECT_EQ(0u, unpacked.rfind(banner(dir_ + "/quorvix.log"), 0)) << unpacked;
  EXPECT_NE(std::string::npos, unpacked.find("posted just before the bundle")) << unpacked;
}

// Runs in a fresh process, where the log has never had its path set. The writer saves lines
// in order, so once the second line reaches the callbacks the first has been handled whole.
void writeBeforeSetLogPath() {
  char pattern[] = "/tmp/qxlog_start.XXXXXX";
  // Working inside an empty directory makes a file written to a relative path show up in the check
  // below. Status 2 tells a failed setup from a failed check.
  if (!mkdtemp(pattern) || chdir(pattern) != 0) std::_Exit(2);
  CollectingCallback callback;
  QXLog::getInstance(0).addLogCallback(&callback);
  QXLog::getInstance(0).getLogStream() << "mkdir success";
  QXLog::getInstance(0).getLogStream() << "second line";
  const bool heard = callback.awaitLines(2).size() == 2;
  const bool empty = std::filesystem::is_empty(pattern);
  QXLog::getInstance(0).removeLogCallback(&callback);
  std::filesystem::remove_all(pattern);
  // Leaves at once without exit handlers. The status carries the result: 0 if both lines were
  // heard and no file appeared.
  std::_Exit(heard && empty ? 0 : 1);
}

TEST(QXLogStartTest, LinesBeforeSetLogPathReachTheCallbacksButNoFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(writeBeforeSetLogPath(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvix
