/*
 * Runs crash_child as a real process, first to crash and then to restart, against peers living in
 * the test process. The first run dies by a signal and leaves a log, a context file and a dump;
 * the second gets the same directories and must decide from them whether to report and upload. The
 * fixture prepares the peers before a child starts and owns them across both runs. A run has to be
 * reaped with Finish before its files are judged, and a reporting restart may be released only
 * after its upload and event have arrived.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "engine/facilities/tools/crash_info.h"
#include "engine/utils/files/file_path.h"
#include "testing/engine/access_point_peer.h"
#include "testing/engine/http_test_peer.h"
#include "testing/engine/multipart_reader.h"
#include "testing/engine/recording_log.h"
#include "testing/engine/report_edge_peer.h"
#include "testing/engine/test_ca.h"
#include "testing/engine/zip_reader.h"
#include "tests/engine/engine_crash/crash_test_support.h"

// POSIX leaves this declaration to the program.
extern char** environ;

namespace kelto {
namespace {

using kelto::testing::HttpReply;
using kelto::testing::read_whole_file;

// The same limit in the two forms the waiting calls take, so both must change together. It exceeds
// the 20 seconds the child waits for its configuration.
constexpr auto kWait = std::chrono::seconds(60);
constexpr int kWaitMs = 60000;

// One run of crash_child: its standard input and output are pipes of the test.
struct Child {
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;

  // True once the child wrote "ready".
  bool WaitReady() const {
    pollfd readable{from_child, POLLIN, 0};
    // A child that dies early also wakes poll, because its end of the pipe closes. The read then
    // returns 0 and the result is false without waiting out the limit.
    if (poll(&readable, 1, kWaitMs) != 1) return false;
    char text[6] = {};
    return read(from_child, text, 5) == 5 && std::string(text) == "ready";
  }
  // Lets a restart end and returns its wait status.
  int Finish() {
    if (to_child >= 0) {
      // The pipe holds the byte until the child reads it, so it may be sent early. The crash and
      // abort modes end before reading it.
      const ssize_t written = write(to_child, "x", 1);
      (void)written;
      close(to_child);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    // Closed only after the child has ended, so its output never meets a pipe without a reader.
    // The descriptors are not reset, so Finish is to be called once per child.
    if (from_child >= 0) close(from_child);
    return status;
  }
};

// P-AP answering the remote configuration with the three crash switches on and naming P-RE as the reporting edge,
// P-RE over kut and P-UP on plain HTTP; each run of crash_child gets their ports and the test's directories.
class CrashEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary stream closes at the end of this statement, so the certificate file is
    // complete before any child reads it.
    std::ofstream(ca_file_) << testing::TestCa::Shared().cert_pem();
    // The child waits for "rtc.enable_xdump" before it crashes or reports ready, and exits with
    // its own error code if the value never arrives.
    ap_.set_remote_configuration(
        {{"T",
          R"(["C",{"rtc.enable_xdump":"true","rtc.enable_xdump_upload":"true","rtc.enable_xdump_file":"true"}])"}});
    ASSERT_TRUE(edge_.serve_kut());
    ap_.set_report_edge(edge_.port(), "77");
  }

  Child Spawn(const std::string& mode) {
    // Owns the strings that argv points into, so it must outlive the spawn. The path and six
    // arguments make up the seven entries the child checks for, in its order.
    const std::vector<std::string> args = {
        KELTO_CRASH_CHILD,         mode, data_, logs_, std::to_string(ap_.port()), std::to_string(edge_.port()),
        std::to_string(up_.port())};
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int input[2];
    int output[2];
    // Close-on-exec keeps the test's pipe ends out of the child. The copies made by dup2 below
    // lack the flag, so the child's standard input and output stay open.
    EXPECT_EQ(0, pipe2(input, O_CLOEXEC));
    EXPECT_EQ(0, pipe2(output, O_CLOEXEC));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    // The child trusts the authority of this process's TLS peers.
    std::vector<std::string> variables = {"SSL_CERT_FILE=" + ca_file_};
    // An inherited SSL_CERT_FILE is left out, so that the entry placed first is the only one the
    // child can find.
    for (char** variable = environ; *variable != nullptr; ++variable) {
      if (std::string(*variable).rfind("SSL_CERT_FILE=", 0) != 0) variables.push_back(*variable);
    }
    std::vector<char*> envp;
    // The pointers are taken once the vector has stopped growing, because a reallocation would
    // leave them dangling.
    for (std::string& variable : variables) envp.push_back(&variable[0]);
    envp.push_back(nullptr);
    Child child;
    EXPECT_EQ(0, posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data()));
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends; if it kept the write end of the output, the child's
    // death would not show as end of file.
    close(input[0]);
    close(output[1]);
    child.to_child = input[1];
    child.from_child = output[0];
    return child;
  }

  std::string Record(const std::string& key) {
    std::string value;
    utils::ReadFile(data_ + "/crash_context", key, value);
    return value;
  }

  // The restart after a crash: the child's packets at P-RE that carry event 345.
  std::vector<testing::ReportEnvelope> CrashEvents() const {
    std::vector<testing::ReportEnvelope> events;
    for (const auto& packet : edge_.packets()) {
      if (packet.envelope.id == 345) events.push_back(packet.envelope);
    }
    return events;
  }

  // Both runs in a test share these directories, which is how the restart finds the crash. Each
  // test gets a new fixture and therefore empty ones.
  std::string data_ = testing::make_temp_directory();
  std::string logs_ = testing::make_temp_directory();
  std::string ca_file_ = testing::make_temp_directory() + "/authority.pem";
  testing::AccessPointPeer ap_{testing::AccessPointPeer::Tcp::kTls, true};
  testing::ReportEdgePeer edge_{testing::ReportEdgePeer::Tcp::kPlain, false};
  testing::HttpTestPeer up_{testing::HttpTestPeer::Mode::kPlain};
};

TEST_F(CrashEndToEndTest, ACrashInTheEngineIsReportedAndItsDumpUploadedOnTheNextStart) {
  Child crash = Spawn("crash");
  // There is no wait for "ready" here, as this mode dies before printing it.
  const int status = crash.Finish();
  ASSERT_TRUE(testing::KilledBy(status, SIGSEGV)) << status << read_whole_file(logs_ + "/kelto_zeb_sdk.log");

  EXPECT_TRUE(testing::InOrder(read_whole_file(logs_ + "/kelto_zeb_sdk.log"),
                               {"=== crash(signal 11) ===", "[crash_frame]: 0: ",
                                "[crash_info]: crash in kelto module: 1", "[sys_info]: Total CPU number: "}));
  // The pattern [^|]* can match a whole record because bars inside values are escaped. The count
  // of 1 marks a crash that is to be reported.
  const std::string file = read_whole_file(data_ + "/crash_context");
  EXPECT_TRUE(
      std::regex_match(file, std::regex(R"(crash_ctx\|\{[^|]*\}\|crash_general_ctx\|\{[^|]*\}\|sdk_crash_count\|1\|)")))
      << file;
  const utils::CrashContext crashed = utils::CrashContext::FromJson(Record("crash_ctx"));
  EXPECT_EQ(32u, crashed.crashId.size());
  EXPECT_TRUE(crashed.isDumpFile);
  EXPECT_EQ(logs_ + "/" + crashed.crashId + ".dmp", crashed.dumpFile);
  // Read now because the restart deletes the file; the copy is later compared with the uploaded
  // one.
  const std::string dump = read_whole_file(crashed.dumpFile);
  const testing::MinidumpView view = testing::ReadMinidump(dump);
  ASSERT_EQ("", view.error);
  // 11 is SIGSEGV, the signal named in the log and in the wait status.
  EXPECT_EQ(11u, view.exception_code);
  ASSERT_EQ(1u, view.thread_ids.size());
  EXPECT_EQ(view.thread_ids[0], view.exception_thread);
  EXPECT_EQ(crashed.crashAddr, view.context_ip);

  // Queued before the restart, so an answer is ready whenever the upload arrives.
  up_.enqueue(HttpReply::ok(""));
  Child restart = Spawn("restart");
  ASSERT_TRUE(restart.WaitReady());
  ASSERT_TRUE(up_.wait_for_requests(1, kWait));
  // Other packets may arrive before event 345, so each pass asks for one packet more, up to 16,
  // until the event is among them.
  for (size_t count = 1; CrashEvents().empty() && count <= 16; ++count) ASSERT_TRUE(edge_.wait_packets(count, kWaitMs));
  EXPECT_TRUE(testing::ExitedWith(restart.Finish(), 0));

  const testing::HttpRecord upload = up_.requests()[0];
  EXPECT_EQ("POST /upload/api/upload_offline HTTP/1.1", upload.request_line);
  EXPECT_EQ("multipart/form-data; boundary=----------------KeltoLab", upload.header("Content-Type"));
  auto parts = testing::read_multipart("----------------KeltoLab", upload.body);
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(5u, parts->size());
  // The install id cannot be known beforehand, so its form is checked and the value is then used
  // to build the expected body.
  const std::string install_id = (*parts)[1].data;
  EXPECT_TRUE(std::regex_match(install_id, std::regex("[0-9A-F]{32}"))) << install_id;
  // In the body each delimiter is the header's boundary preceded by two more dashes, and the last
  // one also ends in two.
  const auto field = [](const std::string& name) {
    return "------------------KeltoLab\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
  };
  const std::string& zip = parts->back().data;
  EXPECT_EQ(field("collectType") + "dmp\r\n" + field("installId") + install_id + "\r\n" + field("lstCrashUid") +
                crashed.crashId + "\r\n" + field("requestId") + crashed.crashId + "\r\n" +
                "------------------KeltoLab\r\nContent-Disposition: form-data; name=\"log\"; "
                "filename=\"kelto_dump.zip\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                zip + "\r\n------------------KeltoLab--\r\n",
            upload.body);
  auto entries = testing::unzip_entries(zip);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{crashed.crashId + ".dmp", dump}}), *entries);

  const std::vector<testing::ReportEnvelope> events = CrashEvents();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(crashed.crashId, events[0].field("lstCrashUid"));
  EXPECT_EQ(std::to_string(crashed.crashAddr), events[0].field("lstCrashAddr"));
  EXPECT_EQ("true", events[0].field("isDumpFile"));

  // After a successful report the crash record and the count are gone, and so is the dump.
  EXPECT_TRUE(
      std::regex_match(read_whole_file(data_ + "/crash_context"), std::regex(R"(crash_general_ctx\|\{[^|]*\}\|)")));
  EXPECT_FALSE(utils::FilePath::IsFileExist(crashed.dumpFile));
}

TEST_F(CrashEndToEndTest, AnAbortOutsideTheEngineWritesTheDumpButTheNextStartReportsNothing) {
  Child crash = Spawn("abort");
  ASSERT_TRUE(testing::KilledBy(crash.Finish(), SIGABRT));
  EXPECT_TRUE(testing::InOrder(read_whole_file(logs_ + "/kelto_zeb_sdk.log"),
                               {"=== crash(signal 6) ===", "[crash_info]: crash in kelto module: 0"}));
  const utils::CrashContext crashed = utils::CrashContext::FromJson(Record("crash_ctx"));
  EXPECT_TRUE(crashed.isDumpFile);
  EXPECT_EQ(6u, testing::ReadMinidump(read_whole_file(crashed.dumpFile)).exception_code);
  // The dump and the crash record exist, but the count stays at 0 because the instruction pointer
  // lay outside the engine.
  EXPECT_EQ("0", Record("sdk_crash_count"));

  Child restart = Spawn("restart");
  ASSERT_TRUE(restart.WaitReady());
  EXPECT_TRUE(testing::ExitedWith(restart.Finish(), 0));
  EXPECT_EQ(std::string::npos, read_whole_file(logs_ + "/kelto_zeb_sdk.log").find("crash found and need report"));
  // No connection at all was made to the upload peer. The child has already exited, so none can
  // follow.
  EXPECT_EQ(0, up_.accepted());
  EXPECT_TRUE(CrashEvents().empty());
  // Unlike after a reported crash, the record stays in the file.
  EXPECT_NE("", Record("crash_ctx"));
}

}  // namespace
}  // namespace kelto
