#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "engine/facilities/tools/crash_info.h"
#include "engine/facilities/tools/signal_safe_record_file.h"
#include "engine/utils/files/file_path.h"
#include "testing/engine/recording_log.h"

namespace kelto {
namespace utils {
namespace {

using kelto::testing::make_temp_directory;
using kelto::testing::read_whole_file;

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

CrashGeneralContext SampleGeneral() {
  CrashGeneralContext general;
  general.sessionId = "S1";
  general.channelName = "room \"7\"|east";
  general.networkType = 2;
  general.clientRole = 1;
  general.vid = -5;
  general.cid = 77;
  general.uid = 4000000000u;
  general.serviceId = "svc\\1";
  general.sdkVersion = "1.1.0";
  general.deviceId = "dev\n";
  general.appId = "app";
  general.clientType = 3;
  general.buildNo = 207938;
  general.channelMode = 4;
  return general;
}

TEST(CrashGeneralContextTest, WritesItsMembersInOrderWithStringsEscapedAndReadsThemBack) {
  const CrashGeneralContext general = SampleGeneral();
  EXPECT_EQ(R"({"serviceId":"svc\\1","sessionId":"S1","channelName":"room \"7\"\u007ceast","sdkVersion":"1.1.0",)"
            R"("deviceId":"dev\u000a","appId":"app","networkType":2,"channelMode":4,"clientType":3,"clientRole":1,)"
            R"("buildNo":207938,"vid":-5,"cid":77,"uid":4000000000})",
            general.ToJson());

  const CrashGeneralContext read = CrashGeneralContext::FromJson(general.ToJson());
  EXPECT_EQ(general.ToJson(), read.ToJson());
  EXPECT_EQ("room \"7\"|east", read.channelName);
  EXPECT_EQ(4000000000u, read.uid);
}

TEST(CrashContextTest, WritesAddressesAsStringsPathsWithSlashesAndWhetherTheDumpExistsNow) {
  const std::string dir = make_temp_directory();
  CrashContext crash;
  crash.crashTs = 1700000000123;
  crash.crashAddr = 18446744073709551615u;
  crash.loadAddrBegin = 4096;
  crash.loadAddrEnd = 8192;
  crash.crashId = "0A1B";
  crash.logFile = "C:\\logs";
  crash.dumpFile = dir + "/0A1B.dmp";
  crash.isDumpFile = true;
  const std::string absent = R"({"crashVer":0,"crashTs":"1700000000123","crashAddr":"18446744073709551615",)"
                             R"("loadAddrBegin":"4096","loadAddrEnd":"8192","crashId":"0A1B","logFile":"C:/logs",)"
                             R"("dumpFile":")" +
                             dir + R"(/0A1B.dmp","dmpType":0,"isDumpFile":"false"})";
  EXPECT_EQ(absent, crash.ToJson());
  WriteBytes(crash.dumpFile, "MDMP");
  std::string present = absent;
  present.replace(present.find("\"false\""), 7, "\"true\"");
  EXPECT_EQ(present, crash.ToJson());

  const CrashContext read = CrashContext::FromJson(present);
  EXPECT_EQ(crash.crashTs, read.crashTs);
  EXPECT_EQ(crash.crashAddr, read.crashAddr);
  EXPECT_EQ(4096u, read.loadAddrBegin);
  EXPECT_EQ(8192u, read.loadAddrEnd);
  EXPECT_EQ("0A1B", read.crashId);
  EXPECT_EQ("C:/logs", read.logFile);
  EXPECT_TRUE(read.isDumpFile);
}

TEST(CrashContextTest, GarbageAndWrongMembersGiveDefaults) {
  struct Case {
    const char* name;
    std::string text;
    uint64_t crash_addr;
    std::string crash_id;
    bool is_dump_file;
  };
  const Case cases[] = {
      {"empty", "", 0, "", false},
      {"garbage", "\x01\xff|{", 0, "", false},
      {"cut at a '|'", R"({"crashVer":0,"crashAddr":"12","crashId":"AB)", 0, "", false},
      {"array", R"(["crashAddr","12"])", 0, "", false},
      {"numbers where strings belong", R"({"crashAddr":12,"crashId":5,"isDumpFile":true})", 0, "", false},
      {"address not a number", R"({"crashAddr":"x12","crashId":"AB","isDumpFile":"TRUE"})", 0, "AB", false},
      {"address with trailing text", R"({"crashAddr":"12x","isDumpFile":"true"})", 12, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CrashContext crash = CrashContext::FromJson(c.text);
    EXPECT_EQ(c.crash_addr, crash.crashAddr);
    EXPECT_EQ(c.crash_id, crash.crashId);
    EXPECT_EQ(c.is_dump_file, crash.isDumpFile);
    EXPECT_EQ(0u, crash.crashTs);
    EXPECT_EQ(CrashGeneralContext().ToJson(), CrashGeneralContext::FromJson(c.text).ToJson());
  }
}

TEST(CrashContextFileTest, AFullFileHoldsTheThreeRecordsInKeyOrderAndEachReadsBack) {
  const std::string path = make_temp_directory() + "/crash_context";
  const CrashGeneralContext general = SampleGeneral();
  CrashContext crash;
  crash.crashId = "ID|1";
  SignalSafeRecordFile file;
  file.Prepare(path);
  ASSERT_TRUE(WriteFile(path, "sdk_crash_count", "1"));
  ASSERT_TRUE(file.Write("crash_ctx", crash.ToJson().c_str()));
  ASSERT_TRUE(WriteFile(path, "crash_general_ctx", general.ToJson()));
  EXPECT_EQ("crash_ctx|" + crash.ToJson() + "|crash_general_ctx|" + general.ToJson() + "|sdk_crash_count|1|",
            read_whole_file(path));
  std::string text;
  ASSERT_TRUE(ReadFile(path, "crash_ctx", text));
  EXPECT_EQ("ID|1", CrashContext::FromJson(text).crashId);
  ASSERT_TRUE(ReadFile(path, "crash_general_ctx", text));
  EXPECT_EQ(general.ToJson(), CrashGeneralContext::FromJson(text).ToJson());
}

// The signal-side writer leaves every file exactly as WriteFile does.
TEST(SignalSafeRecordFileTest, RewritesEveryFileByteForByteAsWriteFileDoes) {
  struct Case {
    const char* name;
    std::string before;  // "<absent>" for no file
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"no file", "<absent>", "crash_ctx", "{}"},
      {"empty file", "", "sdk_crash_count", "1"},
      {"insert between", "a|1|c|3|", "b", "2"},
      {"replace", "a|1|b|2|", "a", "9"},
      {"remove with an empty value", "a|1|b|2|", "a", ""},
      {"remove what is absent", "a|1|", "z", ""},
      {"unsorted with a duplicate", "z|1|a|2|z|3|", "m", "4"},
      {"last value without its bar", "a|1|b|2", "c", "3"},
      {"key without its bar", "a|1|dangling", "c", "3"},
      {"key with its bar and nothing after", "a|1|b|", "c", "3"},
      {"empty key and value records", "||a|1|", "b", "2"},
      {"prefix keys", "ab|1|a|2|", "abc", "3"},
      {"binary bytes", std::string("k\0|v\xff|", 6), "k", "x"},
  };
  const std::string dir = make_temp_directory();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected_path = dir + "/expected";
    const std::string actual_path = dir + "/actual";
    std::remove(expected_path.c_str());
    std::remove(actual_path.c_str());
    if (c.before != "<absent>") {
      WriteBytes(expected_path, c.before);
      WriteBytes(actual_path, c.before);
    }
    ASSERT_TRUE(WriteFile(expected_path, c.key, c.value));
    SignalSafeRecordFile file;
    file.Prepare(actual_path);
    ASSERT_TRUE(file.Write(c.key, c.value));
    EXPECT_EQ(read_whole_file(expected_path), read_whole_file(actual_path));
  }
}

TEST(SignalSafeRecordFileTest, RefusesWhatItCannotHoldAndLeavesTheFileUntouched) {
  const std::string path = make_temp_directory() + "/crash_context";
  std::string many;
  for (size_t i = 0; i < SignalSafeRecordFile::kMaxRecords; ++i) many += "k" + std::to_string(100 + i) + "|v|";
  WriteBytes(path, many);
  SignalSafeRecordFile file;
  file.Prepare(path);
  EXPECT_FALSE(file.Write("new", "v"));
  EXPECT_TRUE(file.Write("k100", "w"));
  EXPECT_FALSE(file.Write("", "v"));

  SignalSafeRecordFile small;
  small.Prepare(path, 16);
  EXPECT_FALSE(small.Write("k101", "w"));
  SignalSafeRecordFile unprepared;
  EXPECT_FALSE(unprepared.Write("k101", "w"));
  std::string value;
  ASSERT_TRUE(ReadFile(path, "k100", value));
  EXPECT_EQ("w", value);
  ASSERT_TRUE(ReadFile(path, "k101", value));
  EXPECT_EQ("v", value);
}

}  // namespace
}  // namespace utils
}  // namespace kelto
