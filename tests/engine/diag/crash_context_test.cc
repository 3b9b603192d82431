#include <gtest/gtest.h>

#include <string>

#include "engine/facilities/tools/crash_info.h"
#include "engine/utils/files/file_path.h"
#include "testing/engine/recording_log.h"

namespace kelto {
namespace utils {
namespace {

using kelto::testing::make_temp_directory;
using kelto::testing::read_whole_file;

// The values are chosen to be awkward: a quote and a bar in the channel name, a backslash, a
// newline, a negative vid, and a uid of 4000000000, which would turn negative in a signed 32-bit
// field.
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

  // Comparing the two JSON texts covers all written members at once; the direct checks show that
  // the escapes were really decoded.
  const CrashGeneralContext read = CrashGeneralContext::FromJson(general.ToJson());
  EXPECT_EQ(general.ToJson(), read.ToJson());
  EXPECT_EQ("room \"7\"|east", read.channelName);
  EXPECT_EQ(4000000000u, read.uid);
}

TEST(CrashContextTest, ReadsAddressesFromDecimalStringsAndTheDumpFlagOnlyFromTrue) {
  const CrashContext read = CrashContext::FromJson(
      R"({"crashVer":0,"crashTs":"1700000000123","crashAddr":"18446744073709551615","loadAddrBegin":"4096",)"
      R"("loadAddrEnd":"8192","crashId":"0A\u007c1B","logFile":"C:/logs","dumpFile":"C:/logs/0A.dmp","dmpType":0,)"
      R"("isDumpFile":"true"})");
  EXPECT_EQ(1700000000123u, read.crashTs);
  // This is 2^64 - 1. A decimal string keeps all 64 bits, while a JSON number read as a double
  // would lose the low ones.
  EXPECT_EQ(18446744073709551615u, read.crashAddr);
  EXPECT_EQ(4096u, read.loadAddrBegin);
  EXPECT_EQ(8192u, read.loadAddrEnd);
  EXPECT_EQ("0A|1B", read.crashId);
  EXPECT_EQ("C:/logs", read.logFile);
  EXPECT_EQ("C:/logs/0A.dmp", read.dumpFile);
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
  // A record cut short gives nothing, not even the address 12 that precedes the cut. In valid JSON
  // a bad member falls back alone: "x12" gives 0 but the id is kept, and "12x" gives its leading
  // 12.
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
    // The rows hold no member of the general context, so reading them as one must give its
    // defaults.
    EXPECT_EQ(CrashGeneralContext().ToJson(), CrashGeneralContext::FromJson(c.text).ToJson());
  }
}

TEST(CrashContextFileTest, ABarInsideAValueStaysInsideItsRecord) {
  const std::string path = make_temp_directory() + "/crash_context";
  CrashGeneralContext general = SampleGeneral();
  ASSERT_TRUE(WriteFile(path, "sdk_crash_count", "1"));
  ASSERT_TRUE(WriteFile(path, "crash_general_ctx", general.ToJson()));
  ASSERT_TRUE(WriteFile(path, "crash_ctx", R"({"crashId":"A\u007cB"})"));
  // The entries come out in key order, not in the order written, and each write keeps the entries
  // already present.
  EXPECT_EQ("crash_ctx|{\"crashId\":\"A\\u007cB\"}|crash_general_ctx|" + general.ToJson() + "|sdk_crash_count|1|",
            read_whole_file(path));
  std::string text;
  ASSERT_TRUE(ReadFile(path, "crash_general_ctx", text));
  EXPECT_EQ("room \"7\"|east", CrashGeneralContext::FromJson(text).channelName);
  ASSERT_TRUE(ReadFile(path, "crash_ctx", text));
  EXPECT_EQ("A|B", CrashContext::FromJson(text).crashId);
  ASSERT_TRUE(ReadFile(path, "sdk_crash_count", text));
  EXPECT_EQ("1", text);
}

}  // namespace
}  // namespace utils
}  // namespace kelto
