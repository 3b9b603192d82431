/*
 * Crashes a child process on purpose inside the engine and then checks, from the parent, what the
 * crash handler left on disk. The child starts the log, creates the service, the context and the
 * handler in that order, and then faults. The parent learns the outcome only from the wait status
 * and from the files in a directory both sides know. Log, crash record and minidump are also held
 * against one another, so the crash id and crash address must agree across them.
 */
#include "engine/facilities/miscellaneous/xdump_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "engine/main/base_context.h"
#include "engine/main/kelto_service.h"
#include "engine/utils/files/file_path.h"
#include "engine/utils/storage/json_wrapper.h"
#include "testing/engine/recording_log.h"
#include "tests/engine/engine_crash/crash_test_support.h"

namespace kelto {
namespace rtc {
namespace {

using testing::InOrder;
using testing::read_whole_file;

// A base context without a configuration service keeps every switch on: a crash inside the engine leaves the crash
// lines, the minidump, the crash record and the raised count.
TEST(XdumpHandlerTest, ACrashInsideTheEngineLeavesItsRecordItsDumpAndTheRaisedCount) {
  struct Case {
    const char* name;
    const char* directory;
  };
  const Case cases[] = {
      {"plain directory", "plain"},
      {"quote and bar in the directory stay inside their JSON string", "odd|dir\"x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = testing::make_temp_directory() + "/" + c.directory;
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    int status = testing::RunInChild([&dir] {
      testing::DefaultDispositionsNoCore();
      testing::StartLog(dir + "/kelto_zeb_sdk.log");
      base::KeltoService* service = base::KeltoService::Create();
      base::KeltoServiceConfigEx config;
      config.appId = "app";
      config.dataDir = dir.c_str();
      auto* context = new base::BaseContext(*service, config);
      utils::CrashGeneralContext general;
      general.sdkVersion = "1.1.0";
      static std::unique_ptr<XdumpHandler> handler = XdumpHandler::Create(*context, std::move(general));
      handler->Init();
      testing::CrashInsideImage();
    });
    // The child must still die of the signal itself: a handler that wrote its files and then
    // exited normally would fail here.
    ASSERT_TRUE(testing::KilledBy(status, SIGSEGV)) << status;

    std::string log = read_whole_file(dir + "/kelto_zeb_sdk.log");
    EXPECT_TRUE(InOrder(log, {"=== crash(signal 11) ===", "[crash_frame]: 0: ",
                              "[crash_info]: crash in kelto module: 1", "[sys_info]: Total CPU number: "}));
    EXPECT_EQ(std::string::npos, log.find("[xdump]: crash not in kelto module")) << log;

    std::string file = dir + "/crash_context";
    std::string content = read_whole_file(file);
    // Position 0 means the record is the first entry of the file, with the bar parting its key
    // from its value.
    EXPECT_EQ(0u, content.find("crash_ctx|{\"crashVer\":0,\"crashTs\":\"")) << content;
    std::string count;
    ASSERT_TRUE(utils::ReadFile(file, "sdk_crash_count", count)) << content;
    EXPECT_EQ("1", count);
    std::string record;
    ASSERT_TRUE(utils::ReadFile(file, "crash_ctx", record)) << content;
    // The bar separates key and value in this file, so the record may not hold a bare one. The
    // second directory name does contain a bar, yet logFile must read back equal to it below, so
    // it has to be escaped within the JSON.
    EXPECT_EQ(std::string::npos, record.find('|'));
    commons::cjson::JsonWrapper json(record);
    ASSERT_TRUE(json.isObject()) << record;
    std::string id = json.getStringValue("crashId", "");
    EXPECT_EQ(32u, id.size());
    EXPECT_EQ(dir, json.getStringValue("logFile", ""));
    EXPECT_EQ(dir + "/" + id + ".dmp", json.getStringValue("dumpFile", ""));
    EXPECT_STREQ("true", json.getStringValue("isDumpFile", ""));
    EXPECT_EQ(0, json.getIntValue("dmpType", -1));
    // Addresses are stored as decimal strings. A missing crashAddr reads as 0, which is never
    // above the start of the range, so it fails the check below instead of throwing.
    uint64_t crash_addr = std::stoull(json.getStringValue("crashAddr", "0"));
    uint64_t begin = std::stoull(json.getStringValue("loadAddrBegin", "0"));
    uint64_t end = std::stoull(json.getStringValue("loadAddrEnd", "0"));
    EXPECT_TRUE(crash_addr > begin && crash_addr < end) << record;
    // The bound is in milliseconds since 1970; a time written in seconds has about ten digits and
    // would fail.
    EXPECT_GT(std::stoull(json.getStringValue("crashTs", "0")), 1600000000000u);

    testing::MinidumpView view = testing::ReadMinidump(read_whole_file(dir + "/" + id + ".dmp"));
    ASSERT_EQ("", view.error);
    // 11 is SIGSEGV, the same number the log line above carries.
    EXPECT_EQ(11u, view.exception_code);
    ASSERT_EQ(1u, view.thread_ids.size());
    EXPECT_EQ(view.exception_thread, view.thread_ids[0]);
    EXPECT_EQ(crash_addr, view.context_ip);
  }
}

}  // namespace
}  // namespace rtc
}  // namespace kelto
