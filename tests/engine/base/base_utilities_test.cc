/*
 * Pins small base helpers: alarm rearming, hex text, zip archives and CPU queries. RecordingAlarm
 * turns the platform hooks that Alarm calls into an ordered list of strings, so a test can assert
 * the exact set and cancel sequence as well as the deadline. The zip tests write through the
 * engine's functions and read back through minizip's own API, each in a fresh directory that the
 * fixture removes.
 */
#include <gtest/gtest.h>
#include <minizip/unzip.h>

#include <filesystem>
#include <fstream>

#include "engine/utils/tools/alarm.h"
#include "engine/utils/tools/cpu_info.h"
#include "engine/utils/tools/hex.h"
#include "engine/utils/tools/zip.h"
#include "testing/engine/recording_log.h"

namespace kelto {
namespace {

// Records the platform calls a derived alarm makes.
class RecordingAlarm : public base::Alarm {
 public:
  using Alarm::Alarm;
  std::vector<std::string> calls;

 protected:
  void SetImpl() override { calls.push_back("set " + std::to_string(deadline().ToMicroseconds())); }
  void CancelImpl() override { calls.push_back("cancel"); }
};

TEST(Alarm, UpdateComparesWholeMillisecondsAgainstTheGranularity) {
  RecordingAlarm alarm;
  alarm.Set(time::Time(10000));
  // The deadline would move by 999 us, which is zero whole milliseconds against a granularity of
  // one, so neither the deadline nor the platform timer changes.
  alarm.Update(time::Time(10999), time::Time::Delta(1000));
  EXPECT_EQ(alarm.deadline(), time::Time(10000));
  // 1500 us is one whole millisecond and reaches the granularity, so the old timer is cancelled
  // before the new one is set.
  alarm.Update(time::Time(11500), time::Time::Delta(1000));
  EXPECT_EQ(alarm.deadline(), time::Time(11500));
  EXPECT_EQ(alarm.calls, (std::vector<std::string>{"set 10000", "cancel", "set 11500"}));
  // A zero time means no deadline, so this update unsets the alarm.
  alarm.Update(time::Time(0), time::Time::Delta(1000));
  EXPECT_FALSE(alarm.IsSet());
  alarm.Update(time::Time(20000), time::Time::Delta(1000));
  EXPECT_EQ(alarm.calls.back(), "set 20000");
}

TEST(Alarm, CancelAndFireOnAnUnsetAlarmDoNothing) {
  int fired = 0;
  RecordingAlarm alarm([&] { ++fired; });
  alarm.Cancel();
  alarm.Fire();
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(alarm.calls.empty());
  EXPECT_FALSE(alarm.IsSet());
  // The deadline of an unset alarm is the largest signed 64-bit number cut to whole milliseconds:
  // 9223372036854775807 becomes 9223372036854775000.
  EXPECT_EQ(alarm.deadline().ToMicroseconds(), 9223372036854775000LL);
}

TEST(Alarm, FireClearsTheDeadlineBeforeTheDelegateSoItMayRearm) {
  RecordingAlarm alarm;
  // The callback rearms the alarm from inside Fire. Were the deadline cleared after the callback
  // instead of before it, the new 5000 would be lost.
  alarm.SetCallback([&] { alarm.Set(time::Time(5000)); });
  alarm.Set(time::Time(1000));
  alarm.Fire();
  EXPECT_TRUE(alarm.IsSet());
  EXPECT_EQ(alarm.deadline(), time::Time(5000));
  alarm.Cancel();
  EXPECT_EQ(alarm.calls, (std::vector<std::string>{"set 1000", "set 5000", "cancel"}));
}

TEST(BinaryToHexString, WritesTwoLowerCaseDigitsPerByte) {
  const uint8_t bytes[] = {0x00, 0xAB};
  EXPECT_EQ(base::BinaryToHexString(bytes, 2), "00ab");
  EXPECT_EQ(base::BinaryToHexString(std::vector<uint8_t>{0x0f, 0xf0}), "0ff0");
  // 0x80 is negative where char is signed, so this case fails if a byte is sign-extended before it
  // becomes digits.
  EXPECT_EQ(base::BinaryToHexString(std::string("\x7f\x80", 2)), "7f80");
  EXPECT_EQ(base::BinaryToHexString(std::string()), "");
}

class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override { directory_ = testing::make_temp_directory(); }
  void TearDown() override { std::filesystem::remove_all(directory_); }
  std::string directory_;
};

// Returns a marker text instead of failing, so a mismatch in the caller shows whether the archive
// or the entry was absent. The 1 passed to unzLocateFile makes the name match case-sensitive.
std::string read_entry(const std::string& archive, const std::string& entry) {
  unzFile file = unzOpen64(archive.c_str());
  if (!file) return "<no archive>";
  std::string content;
  if (unzLocateFile(file, entry.c_str(), 1) == UNZ_OK && unzOpenCurrentFile(file) == UNZ_OK) {
    char buffer[256];
    int n;
    while ((n = unzReadCurrentFile(file, buffer, sizeof(buffer))) > 0) content.append(buffer, n);
    unzCloseCurrentFile(file);
  } else {
    content = "<no entry>";
  }
  unzClose(file);
  return content;
}

TEST_F(ZipTest, AddsBuffersAndFilesAsEntries) {
  std::string archive = directory_ + "/logs.zip";
  EXPECT_EQ(commons::zip::add_to_zip_from_buffer(archive, "a.txt", "hello", 5), 0);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is added to the archive.
  std::ofstream(directory_ + "/b.log") << "file body";
  EXPECT_EQ(commons::zip::add_to_zip_from_file(archive, "b.log", directory_ + "/b.log"), 0);
  EXPECT_EQ(read_entry(archive, "a.txt"), "hello");
  EXPECT_EQ(read_entry(archive, "b.log"), "file body");
}

TEST_F(ZipTest, BadArgumentsGiveMinusOneAndLeaveNoArchive) {
  std::string archive = directory_ + "/none.zip";
  EXPECT_EQ(commons::zip::add_to_zip_from_buffer(archive, "a", "x", 0), -1);
  EXPECT_EQ(commons::zip::add_to_zip_from_buffer(archive, "a", nullptr, 1), -1);
  EXPECT_EQ(commons::zip::add_to_zip_from_buffer(archive, "", "x", 1), -1);
  EXPECT_EQ(commons::zip::add_to_zip_from_buffer("", "a", "x", 1), -1);
  std::ofstream(directory_ + "/empty.log").close();
  EXPECT_EQ(commons::zip::add_to_zip_from_file(archive, "e", directory_ + "/empty.log"), -1);
  EXPECT_EQ(commons::zip::add_to_zip_from_file(archive, "m", directory_ + "/missing.log"), -1);
  EXPECT_FALSE(std::filesystem::exists(archive));
}

TEST(CpuInfo, AnswersKnownFeaturesAndZeroForOthers) {
  EXPECT_EQ(GetCPUInfo(static_cast<CPUFeature>(7)), 0);
  int mhz = WebRtc_GetCPUInfo(kMaxFrequencyMHz);
  // -1 passes as well, so the test does not depend on the host giving a frequency.
  EXPECT_GE(mhz, -1);
  EXPECT_GT(commons::g_cpu_usage.processor_count(), 0);
  rtc::webrtc_logging_impl::EmptyLog(1, "two", 3.0);
}

}  // namespace
}  // namespace kelto
