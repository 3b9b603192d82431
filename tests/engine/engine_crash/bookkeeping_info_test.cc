/*
 * Checks two counters: a crash count kept as a record in a key/value file, and service-start
 * counts kept in a storage. For the first, forked children build the object, install the crash
 * handler and die of a real SIGSEGV; the parent then reads the file or swaps the count through a
 * fresh object on the same directory. For the second, the calls run in the test process against an
 * in-memory storage. The file tests pass a null storage, so the crash count has to work without
 * one.
 */
#include "engine/facilities/miscellaneous/bookkeeping_info.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>

#include "engine/utils/files/file_path.h"
#include "engine/utils/storage/storage.h"
#include "testing/engine/recording_log.h"
#include "tests/engine/engine_crash/crash_test_support.h"

namespace kelto {
namespace rtc {
namespace {

using testing::read_whole_file;

// A storage that keeps what it is given, for the counters' section.
class MapStorage : public utils::StorageEmpty {
 public:
  size_t Save(const std::string& key, const std::string& subkey, const void* data, size_t length,
              unsigned long long expire) override {
    values_[{key, subkey}] = std::string(static_cast<const char*>(data), length);
    expires_[{key, subkey}] = expire;
    return length;
  }
  // Follows a size-query convention: a null buffer asks for the stored length, a missing pair
  // gives 0, and a short buffer receives a cut copy. The expiry output is left unwritten.
  size_t Load(const std::string& key, const std::string& subkey, void* buffer, size_t length,
              unsigned long long*) override {
    auto it = values_.find({key, subkey});
    if (it == values_.end()) return 0;
    if (buffer == nullptr) return it->second.size();
    size_t count = std::min(length, it->second.size());
    std::memcpy(buffer, it->second.data(), count);
    return count;
  }
  // Starts from -1 so that a load which leaves the value alone can't pass for a stored zero.
  long long Number(const std::string& key, const std::string& subkey) {
    long long value = -1;
    utils::Storage::Load(key, subkey, value, nullptr);
    return value;
  }
  std::map<std::pair<std::string, std::string>, unsigned long long> expires_;

 private:
  std::map<std::pair<std::string, std::string>, std::string> values_;
};

class BookkeepingInfoTest : public ::testing::Test {
 protected:
  // A child that keeps a bookkeeping object (or drops it first) and crashes inside the engine.
  int CrashChild(bool destroy_first) {
    return testing::RunInChild([this, destroy_first] {
      testing::DefaultDispositionsNoCore();
      auto bookkeeping = BookkeepingInfo::Create(nullptr, dir_);
      // Has to happen before the crash: the test wants the object gone while the handler is still
      // installed, so the signal is handled but nothing is counted.
      if (destroy_first) bookkeeping.reset();
      utils::InstallPerProcessHandler();
      testing::CrashInsideImage();
    });
  }

  // Declared before file_, whose initialiser reads it; members are initialised in declaration
  // order.
  std::string dir_ = testing::make_temp_directory();
  std::string file_ = dir_ + "/crash_context";
};

TEST_F(BookkeepingInfoTest, WithoutAFileTheSwapReturnsZeroAndWritesTheZeroRecord) {
  auto bookkeeping = BookkeepingInfo::Create(nullptr, dir_);
  EXPECT_EQ(0, bookkeeping->SwapCrashCount(0));
  EXPECT_EQ("sdk_crash_count|0|", read_whole_file(file_));
}

TEST_F(BookkeepingInfoTest, CrashesInsideTheEngineRaiseTheCountInTheFileBesideItsOtherRecords) {
  // A foreign record placed first, to show that counting rewrites the file without losing it.
  ASSERT_TRUE(utils::WriteFile(file_, "crash_general_ctx", "{\"appId\":\"a\"}"));
  ASSERT_TRUE(testing::KilledBy(CrashChild(false), SIGSEGV));
  ASSERT_TRUE(testing::KilledBy(CrashChild(false), SIGSEGV));
  // The first child finds no count and stores 1, the second raises it to 2.
  EXPECT_EQ("crash_general_ctx|{\"appId\":\"a\"}|sdk_crash_count|2|", read_whole_file(file_));

  auto bookkeeping = BookkeepingInfo::Create(nullptr, dir_);
  // The swap returns the old count and stores its argument, so the second call sees the 0 written
  // by the first.
  EXPECT_EQ(2, bookkeeping->SwapCrashCount(0));
  EXPECT_EQ(0, bookkeeping->SwapCrashCount(0));
}

TEST_F(BookkeepingInfoTest, AfterDestructionACrashInsideTheEngineIsNotCounted) {
  ASSERT_TRUE(testing::KilledBy(CrashChild(true), SIGSEGV));
  EXPECT_EQ("", read_whole_file(file_));
}

TEST_F(BookkeepingInfoTest, StoredCountsReadAsTheirLeadingDigitsOnBothSides) {
  struct Case {
    const char* stored;
    long long read;
    const char* after_crash;
  };
  // The crash side parses the text, adds one and writes a plain number back: "12abc" reads as 12
  // and becomes "13" with the tail gone, "abc" reads as 0 and becomes "1", "-3" becomes "-2".
  const Case cases[] = {
      {"7", 7, "8"}, {"12abc", 12, "13"}, {"abc", 0, "1"}, {"-3", -3, "-2"}, {" 5", 5, "6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(utils::WriteFile(file_, "sdk_crash_count", c.stored));
    ASSERT_TRUE(testing::KilledBy(CrashChild(false), SIGSEGV));
    std::string text;
    ASSERT_TRUE(utils::ReadFile(file_, "sdk_crash_count", text));
    EXPECT_EQ(c.after_crash, text);
    // The crash has just replaced the text, so it is put back to give the swap the same input.
    ASSERT_TRUE(utils::WriteFile(file_, "sdk_crash_count", c.stored));
    EXPECT_EQ(c.read, BookkeepingInfo::Create(nullptr, dir_)->SwapCrashCount(4));
    ASSERT_TRUE(utils::ReadFile(file_, "sdk_crash_count", text));
    EXPECT_EQ("4", text);
  }
}

TEST_F(BookkeepingInfoTest, ServiceStartsAreCountedInTheStorageWithoutExpiry) {
  auto storage = std::make_shared<MapStorage>();
  auto bookkeeping = BookkeepingInfo::Create(storage, dir_);
  bookkeeping->OnServiceInitialize();
  bookkeeping->OnServiceInitialize();
  bookkeeping->AddNumber("other", -5);
  EXPECT_EQ(2, storage->Number("global/bookkeeping", "service_init"));
  EXPECT_EQ(-5, storage->Number("global/bookkeeping", "other"));
  // operator[] would also yield 0 for a pair that was never saved; the count of 2 checked above
  // rules that out.
  EXPECT_EQ(0u, (storage->expires_[{"global/bookkeeping", "service_init"}]));

  BookkeepingInfo::Create(nullptr, dir_)->OnServiceInitialize();  // without a storage: nothing, no fault
}

}  // namespace
}  // namespace rtc
}  // namespace kelto
