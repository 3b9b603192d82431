#include "engine/utils/tools/tools.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "engine/utils/tools/clock.h"
#include "engine/utils/log/random.h"
#include "engine/utils/tools/device.h"
#include "engine/utils/tools/string_piece.h"
#include "engine/utils/tools/time.h"

namespace kelto {
namespace {

TEST(Time, StreamsWholeMillisecondsTruncated) {
  std::ostringstream os;
  os << time::Time(12999) << " " << time::Time::Delta(-1500) << " " << time::Time::Delta::FromSeconds(2);
  EXPECT_EQ(os.str(), "12 -1 2000");
  EXPECT_EQ(time::Time(5000) - time::Time(2000), time::Time::Delta(3000));
  EXPECT_EQ(time::Time::Infinite().ToMicroseconds(), 9223372036854775000LL);
  EXPECT_TRUE(time::Time::Delta::Infinite().IsInfinite());
  EXPECT_FALSE(time::Time().IsInitialized());
}

TEST(Clock, EveryTimeReadFollowsTheInstalledClock) {
  commons::ManualClock fake(1700000000123ULL, 42000ULL);
  commons::ScopedClock scope(&fake);
  EXPECT_EQ(commons::now_ms(), 1700000000123ULL);
  EXPECT_EQ(commons::now_seconds(), 1700000000U);
  EXPECT_EQ(commons::tick_ms(), 42000ULL);
  EXPECT_EQ(commons::tick_seconds(), 42U);
  EXPECT_EQ(base::TickInMilliSeconds(), 1700000000123LL);
  fake.advance_ms(1000);
  EXPECT_EQ(commons::tick_seconds(), 43U);
}

TEST(SmallUtilities, FormatAsTheirCallersExpect) {
  EXPECT_EQ(utos(4294967295U), "4294967295");
  EXPECT_EQ(base::CatString("a", 1, '-', 2.5, std::string("z")), "a1-2.5z");
  EXPECT_EQ(base::MakeString({1, 22, 333}, ", "), "1, 22, 333");
  EXPECT_EQ(base::MakeString({}, ","), "");
  EXPECT_EQ(utils::get_platform_type(), 2);
  EXPECT_EQ(utils::get_cpu_arch_type(), 6);
  EXPECT_EQ(utils::get_thread_cycles(), 0U);
  EXPECT_GT(utils::get_process_memory(), 0U);
  EXPECT_EQ(utils::SystemStatus::GetCurrent(), utils::SystemStatus::GetCurrent());
}

TEST(ThreadAndErrorFacts, NamesAreCutTo15BytesAndErrorsReadAsText) {
  commons::set_thread_name("a-thread-name-longer-than-fifteen");
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  EXPECT_STREQ(name, "a-thread-name-l");
  errno = ECONNREFUSED;
  EXPECT_EQ(commons::socket_error(), ECONNREFUSED);
  EXPECT_EQ(commons::socket_error_to_string(ECONNREFUSED), "Connection refused");
  EXPECT_EQ(commons::apply_global_thread_priority(), 0);
}

TEST(JoinPath, PutsOneSeparatorBetweenDirectoryAndName) {
  struct Case {
    const char* directory;
    const char* name;
    const char* joined;
  } cases[] = {{"", "a.log", "a.log"}, {"/var", "", "/var"}, {"/var", "a", "/var/a"},
               {"/var/", "a", "/var/a"}, {"c:\\x\\", "a", "c:\\x\\a"}};
  for (const auto& c : cases) EXPECT_EQ(commons::join_path(c.directory, c.name), c.joined) << c.directory;
}

TEST(UuidNormalize, KeepsHexDigitsAndRebuildsAnythingElseFromTheClocks) {
  std::string dashed = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
  EXPECT_EQ(commons::uuid_normalize(dashed), "0A1B2C3D4E5F6A7B8C9D0E1F2A3B4C5D");

  commons::ManualClock fake(5000ULL, 7ULL);
  commons::ScopedClock scope(&fake);
  std::string short_text(31, 'a');
  std::string rebuilt = commons::uuid_normalize(short_text);
  ASSERT_EQ(rebuilt.size(), 32U);
  EXPECT_EQ(rebuilt.substr(0, 7), "7F5000F");
}

TEST(Uuid, Gives32UpperCaseHexDigits) {
  std::string id = commons::uuid();
  ASSERT_EQ(id.size(), 32U);
  for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << id;
  EXPECT_NE(id, commons::uuid());
}

// A connection of the proxy takes a UUID as it begins, in whatever state the process is: with no descriptor left, the
// ids and the process-wide generator's first seed still come, and nothing throws. In a new process, so that the
// generator is seeded there.
TEST(UuidDeathTest, ComesInAProcessOutOfDescriptors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto out_of_descriptors = [] {
    // The sanitizer's runtime needs a descriptor the first time it checks a kind of object: the clock's, here.
    commons::tick_ms();
    rlimit none{};
    if (setrlimit(RLIMIT_NOFILE, &none) != 0) std::_Exit(2);
    const std::string first = commons::uuid();
    const std::string second = commons::uuid();
    const uint64_t drawn = commons::getUniformRandomNum(1, 6);
    std::_Exit(first.size() == 32 && second.size() == 32 && first != second && drawn >= 1 && drawn <= 6 ? 0 : 1);
  };
  EXPECT_EXIT(out_of_descriptors(), ::testing::ExitedWithCode(0), "");
}

// The errno the kernel's random call fails with while a test stands for a kernel without it (0: the kernel's call).
std::atomic<int> g_random_call_error{0};
std::atomic<int> g_random_calls{0};

ssize_t MissingRandomCall(void*, size_t, unsigned int) {
  ++g_random_calls;
  errno = g_random_call_error.load();
  return -1;
}

bool WellFormedUuid(const std::string& id) {
  if (id.size() != 32 || id[12] != '4' || std::string("89AB").find(id[16]) == std::string::npos) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// Where the kernel lacks its random call (too old: ENOSYS) or a filter refuses it (EPERM), ids and the process-wide
// generator's first seed still come in a process out of descriptors, all different and nothing thrown: from the bytes
// the kernel handed the process at its start. In a new process each, so that the generator is seeded there.
TEST(UuidDeathTest, ComesOutOfDescriptorsWhereTheKernelLacksItsRandomCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int error : {ENOSYS, EPERM}) {
    SCOPED_TRACE(error);
    const auto without_the_call = [error] {
      g_random_call_error = error;
      commons::internal::SetRandomCallForTesting(&MissingRandomCall);
      // The sanitizer's runtime needs a descriptor the first time it checks a kind of object: the clock's, here.
      commons::tick_ms();
      std::vector<std::string> ids;
      ids.reserve(64);
      rlimit none{};
      if (setrlimit(RLIMIT_NOFILE, &none) != 0) std::_Exit(2);
      for (int i = 0; i < 64; ++i) ids.push_back(commons::uuid());
      const uint64_t drawn = commons::getUniformRandomNum(1, 6);
      std::sort(ids.begin(), ids.end());
      const bool distinct = std::adjacent_find(ids.begin(), ids.end()) == ids.end();
      const bool formed = std::all_of(ids.begin(), ids.end(), WellFormedUuid);
      std::_Exit(distinct && formed && drawn >= 1 && drawn <= 6 && g_random_calls >= 64 ? 0 : 1);
    };
    EXPECT_EXIT(without_the_call(), ::testing::ExitedWithCode(0), "");
  }
}

TEST(DeviceFacts, JoinTheirPartsWithSlashes) {
  std::string id = commons::device_id();
  EXPECT_EQ(std::count(id.begin(), id.end(), '/'), 3) << id;
  EXPECT_LE(id.size(), 255U);
  EXPECT_NE(commons::system_info().find('/'), std::string::npos);
  EXPECT_FALSE(commons::get_data_dir().empty());
}

TEST(StringPiece, ViewsFindsAndCuts) {
  using utils::StringPiece;
  EXPECT_EQ(StringPiece(static_cast<const char*>(nullptr)).size(), 0U);
  StringPiece piece("abcabc");
  EXPECT_EQ(utils::internal::find(piece, 'c', 3), 5U);
  EXPECT_EQ(utils::internal::find(piece, 'c', 6), StringPiece::npos);
  EXPECT_EQ(utils::internal::find(piece, 'z', 0), StringPiece::npos);
  EXPECT_EQ(utils::internal::substr(piece, 4, 10).as_string(), "bc");
  EXPECT_EQ(utils::internal::substr(piece, 9, 1).as_string(), "");
  std::string target = "old";
  utils::internal::CopyToString(StringPiece(), &target);
  EXPECT_EQ(target, "");
  utils::internal::AppendToString(piece, &target);
  EXPECT_EQ(target, "abcabc");
  std::string ab = "ab", abc = "abc";
  strings::StringPiece a(ab), b(abc);
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(a != b);
  EXPECT_EQ(strings::StringPiece().as_string(), "");
}

}  // namespace
}  // namespace kelto
