/*
 * Checks the text form of elapsed times and the timing lines that QXCollector writes to the SDK
 * log. The table test needs only QXTimeTag, while the fixture tests set a log level, call the
 * collector and watch a listener for the resulting lines. Lines are compared by their endings, so
 * whatever the log puts in front does not matter. The log is a shared singleton, so the fixture
 * restores its level and removes the listener after each test.
 */
#include "src/qxcollector.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "src/utils/qxlog.h"

namespace quorvix {
namespace {

QXTimeTag spanOf(int64_t startSec, int64_t startNsec, int64_t endSec, int64_t endNsec) {
  QXTimeTag tag;
  tag.startSeconds = startSec;
  tag.startNanoseconds = startNsec;
  tag.endSeconds = endSec;
  tag.endNanoseconds = endNsec;
  return tag;
}

TEST(QXTimeTagTest, TimeStrTable) {
  struct Case {
    QXTimeTag tag;
    const char* text;
  };
  // Parts are padded with spaces and milliseconds are cut, not rounded. From 100.5 s to 176 s is
  // 75.5 s, giving " 1:15:500". Minutes stop at 59 while the other parts carry on, so 3600 s gives
  // "59: 0:  0". An end before the start counts as zero.
  const Case cases[] = {
      {spanOf(10, 0, 11, 234000000), " 0: 1:234"},
      {spanOf(100, 500000000, 176, 0), " 1:15:500"},
      {spanOf(0, 0, 7200, 0), "59: 0:  0"},
      {spanOf(0, 0, 3599, 999999999), "59:59:999"},
      {spanOf(0, 0, 3600, 0), "59: 0:  0"},
      {spanOf(20, 0, 10, 0), " 0: 0:  0"},
      {spanOf(5, 900000000, 6, 100000000), " 0: 0:200"},
      {spanOf(5, 0, 5, 999999), " 0: 0:  0"},
      {spanOf(5, 0, 5, 0), " 0: 0:  0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.tag.timeStr(), c.text);
  // Absurd readings neither overflow nor widen the text.
  EXPECT_EQ(spanOf(INT64_MIN, 0, INT64_MAX, 0).timeStr().substr(0, 3), "59:");
  EXPECT_EQ(spanOf(INT64_MAX, 0, INT64_MIN, 0).timeStr(), " 0: 0:  0");
  timespec start{3, 0};
  timespec end{4, 5000000};
  EXPECT_EQ(QXTimeTag(start, end).timeStr(), " 0: 1:  5");
}

// Collects the SDK log's lines as the log hands them to its listeners.
class LineCatcher : public QXLogCallbackInterface {
 public:
  void onLogLine(const std::string& line) override {
    // The lock lets lines arrive on another thread while a test searches the list.
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  // Waits (bounded) until a line ends with `suffix`.
  bool waitForSuffix(const std::string& suffix) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before sleeping, so a line that came earlier still counts. After
    // five seconds without a match the result is false.
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return findLocked(suffix); });
  }
  // Does not wait, so false proves a line was dropped only after a later line has been seen.
  bool has(const std::string& suffix) {
    std::lock_guard<std::mutex> lock(mutex_);
    return findLocked(suffix);
  }

 private:
  bool findLocked(const std::string& suffix) const {
    for (const auto& line : lines_) {
      // The size test comes first because the subtraction would wrap around for a line shorter
      // than the suffix.
      if (line.size() >= suffix.size() &&
          line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
        return true;
    }
    return false;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class QXCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array.
    char pattern[] = "/tmp/qxcollector_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    QXLog::getInstance(0).setLogPath(dir_);
    QXLog::getInstance(0).addLogCallback(&catcher_);
    previousLevel_ = QXLog::getInstance(0).getLogLevel();
  }
  void TearDown() override {
    QXLog::getInstance(0).setLogLevel(previousLevel_);
    // The log holds a pointer to a fixture member, so it must be removed before the fixture is
    // destroyed.
    QXLog::getInstance(0).removeLogCallback(&catcher_);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  std::string dir_;
  LineCatcher catcher_;
  int previousLevel_ = 0;
};

TEST_F(QXCollectorTest, LinesCarryLabelAndElapsedTime) {
  QXLog::getInstance(0).setLogLevel(0);
  QXTimeTag tag = spanOf(10, 0, 11, 234000000);
  QXCollector::collectLoginTime(tag);
  QXCollector::collectIMLoginTime(tag);
  QXCollector::collectRetrieveTokenTime(tag);
  QXCollector::collectDownloadFileTime(tag, 2048, "/tmp/a.jpg");
  QXCollector::collectUploadFileTime(spanOf(0, 0, 75, 500000000), 7, "up.bin");
  timespec start{100, 0};
  timespec end{101, 500000000};
  QXCollector::collectLoadingAllConversations(3, 42, start, end);

  EXPECT_TRUE(catcher_.waitForSuffix("]: [chat login time] 0: 1:234"));
  EXPECT_TRUE(catcher_.waitForSuffix("]: [im login time] 0: 1:234"));
  EXPECT_TRUE(catcher_.waitForSuffix("]: [retrieve token time] 0: 1:234"));
  EXPECT_TRUE(catcher_.waitForSuffix(
      "]: [download file time] download file : /tmp/a.jpg size : 2048 time spent :  0: 1:234"));
  EXPECT_TRUE(
      catcher_.waitForSuffix("]: [upload file time] upload file : up.bin size : 7 time spent :  1:15:500"));
  EXPECT_TRUE(catcher_.waitForSuffix(
      "]: [load all conversations time] time spent on loading all conversations : conversation size 3"
      " messages count : 42 with time spent :  0: 1:500"));
}

TEST_F(QXCollectorTest, DebugLinesDroppedAboveDebugLevel) {
  QXLog::getInstance(0).setLogLevel(1);
  QXTimeTag tag = spanOf(0, 0, 2, 0);
  QXCollector::collectRetrieveTokenTime(tag);
  QXCollector::collectDownloadFileTime(tag, 1, "d");
  QXCollector::collectUploadFileTime(tag, 1, "u");
  timespec start{0, 0};
  QXCollector::collectLoadingAllConversations(1, 1, start, start);
  QXCollector::collectIMLoginTime(tag);
  // Logged last on purpose: its arrival is the signal that makes the checks for missing lines
  // meaningful.
  QXCollector::collectLoginTime(tag);
  // Lines reach listeners in order, so once the last one is seen the earlier ones would have been.
  ASSERT_TRUE(catcher_.waitForSuffix("[chat login time] 0: 2:  0"));
  EXPECT_TRUE(catcher_.has("[im login time] 0: 2:  0"));
  EXPECT_FALSE(catcher_.has("[retrieve token time] 0: 2:  0"));
  EXPECT_FALSE(catcher_.has("time spent :  0: 2:  0"));
  EXPECT_FALSE(catcher_.has("with time spent :  0: 0:  0"));
}

}  // namespace
}  // namespace quorvix
