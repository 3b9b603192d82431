/*
 * Checks the process-wide crash handler: what it logs, which hooks it runs, how the process ends,
 * and how it installs and restores handlers. Tests that crash or change dispositions run in a
 * forked child, which leaves a log and a marker file for the parent to compare with the wait
 * status. The log shows the order of the report's parts, the marker file the order of the hooks.
 * The last tests call the stack and address helpers directly in the test process.
 */
#include "engine/utils/tools/crash_handler.h"

#include <gnu/libc-version.h>
#include <gtest/gtest.h>

#include <exception>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/engine/recording_log.h"
#include "tests/engine/engine_crash/crash_test_support.h"

namespace kelto {
namespace utils {
namespace {

using testing::CountOf;
using testing::InOrder;
using testing::KilledBy;
using testing::read_whole_file;
using testing::RunInChild;

class CrashHandlerTest : public ::testing::Test {
 protected:
  // In the child: default dispositions, the log, the handlers, and hooks that leave markers in order.
  void StartCrashingChild() {
    // Runs before the install, because the handler found at that moment is the one saved as
    // previous. With the default disposition behind it, the child can still die by its original
    // signal, which the parent checks.
    testing::DefaultDispositionsNoCore();
    testing::StartLog(log_);
    InstallPerProcessHandler();
    // Static so that the hooks, which capture nothing, can reach the path; it is filled before the
    // crash because building a string in signal context could allocate.
    static std::string markers;
    markers = markers_;
    SetCrashHandlerHook([] { testing::AppendMarker(markers.c_str(), "crash hook\n"); });
    SetXdumpHandlerHook([](void* info, void* context) {
      commons::SignalText<64> text;
      text.Append("dump hook ").AppendDecimal(static_cast<siginfo_t*>(info)->si_signo);
      text.Append(context != nullptr ? " with context\n" : " without context\n");
      testing::AppendMarker(markers.c_str(), text.c_str());
    });
  }

  std::string dir_ = testing::make_temp_directory();
  std::string log_ = dir_ + "/kelto_zeb_sdk.log";
  std::string markers_ = dir_ + "/markers";
};

TEST_F(CrashHandlerTest, SegvInsideTheEngineLogsInOrderRunsTheCrashHookThenTheDumpHookAndDiesBySegv) {
  int status = RunInChild([this] {
    StartCrashingChild();
    testing::CrashInsideImage();
  });
  ASSERT_TRUE(KilledBy(status, SIGSEGV)) << status;

  std::string log = read_whole_file(log_);
  // InOrder looks for each text after the end of the one before, so this fixes the sequence
  // banner, frames, image verdict, system lines, and not just their presence.
  EXPECT_TRUE(
      InOrder(log, {"=== crash(signal 11) ===", "[crash_frame]: 0: ", "[crash_info]: crash in kelto module: 1",
                    "[sys_info]: Total CPU number: " + std::to_string(std::thread::hardware_concurrency()) + "\n",
                    "[sys_info]: Memory used by this process: "}));
  // Crash lines look like the file's other lines: "[date time:ms][thread][level]:text".
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\n?\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d:\d{3}\]\[\d+\]\[C\]:=== crash\(signal 11\) ===\n)")))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\]:\[sys_info\]: Memory used by this process: \d+ MB\n)"))) << log;
  // An exact comparison: each hook ran once, the crash hook first, and the dump hook received
  // signal 11 (SIGSEGV) with a context.
  EXPECT_EQ("crash hook\ndump hook 11 with context\n", read_whole_file(markers_));
}

// Signals raised from the C library: the instruction is outside the engine's image.
TEST_F(CrashHandlerTest, SignalsFromTheCLibraryCountAsOutsideSkipTheCrashHookAndStillRunTheDumpHook) {
  struct Case {
    const char* name;
    int signo;
    void (*raise_it)();
  };
  const Case cases[] = {
      {"abort", SIGABRT, [] { abort(); }},
      {"SIGTERM is handled as a crash", SIGTERM, [] { kill(getpid(), SIGTERM); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(log_.c_str());
    // AppendMarker opens with O_APPEND, so markers from the previous case would otherwise still be
    // there and break the exact comparison below.
    std::remove(markers_.c_str());
    int status = RunInChild([this, &c] {
      StartCrashingChild();
      c.raise_it();
    });
    ASSERT_TRUE(KilledBy(status, c.signo)) << status;
    std::string log = read_whole_file(log_);
    std::string banner = "=== crash(signal " + std::to_string(c.signo) + ") ===";
    EXPECT_TRUE(InOrder(log, {banner, "[crash_frame]: 0: ", "[crash_info]: crash in kelto module: 0", "[sys_info]: "}));
    // The crash hook's line must be absent: it is skipped when the interrupted instruction lies
    // outside the engine's image, while the dump hook runs either way.
    EXPECT_EQ("dump hook " + std::to_string(c.signo) + " with context\n", read_whole_file(markers_));
  }
}

TEST_F(CrashHandlerTest, TerminateLogsItsReasonAsOutsideRunsNoHookAndHandsOverToThePreviousHandler) {
  int status = RunInChild([this] {
    StartCrashingChild();
    std::terminate();
  });
  // The previous handler is the C++ library's, which aborts.
  ASSERT_TRUE(KilledBy(status, SIGABRT)) << status;
  std::string log = read_whole_file(log_);
  EXPECT_TRUE(InOrder(log, {"=== crash(std::terminate) ===", "[crash_frame]: 0: ",
                            "[crash_info]: crash in kelto module: 0", "[sys_info]: "}));
  // The previous handler aborts, which raises SIGABRT. No signal banner and an empty marker file
  // show that this abort did not produce a second report or reach the dump hook.
  EXPECT_EQ(std::string::npos, log.find("crash(signal")) << log;
  EXPECT_EQ("", read_whole_file(markers_));
}

TEST_F(CrashHandlerTest, AnEmptyReasonWritesNothingAndASecondReportEndsTheProcessWithSigkill) {
  int status = RunInChild([this] {
    testing::DefaultDispositionsNoCore();
    testing::StartLog(log_);
    // Null and empty reasons must not count as a report. If either did, "first" would already be
    // the second one and the child would be killed before logging its frames.
    default_crash_handler(nullptr, 0);
    default_crash_handler("", 0);
    // Written into the log file itself: finding it at offset 0 later proves that the two calls
    // above wrote nothing.
    testing::AppendMarker(log_.c_str(), "still counting\n");
    default_crash_handler("first", 0);
    default_crash_handler("second", 0);
  });
  ASSERT_TRUE(KilledBy(status, SIGKILL)) << status;
  std::string log = read_whole_file(log_);
  EXPECT_EQ(0u, log.find("still counting\n")) << log;
  EXPECT_TRUE(InOrder(log, {"=== crash(first) ===", "[crash_info]: crash in kelto module: 0",
                            "=== crash(second) ===", "[double_crash]: Double Error\n"}));
  // The second report stops after its banner and the double-error line, so the image verdict
  // appears for "first" alone.
  EXPECT_EQ(1u, CountOf(log, "[crash_info]"));
}

// Serves as a recognisable address to compare after the restore; it is not meant to run.
void MarkerAction(int) {}
// Aborts because a terminate handler must not return.
void MarkerTerminate() { abort(); }

TEST_F(CrashHandlerTest, InstallingTwiceSavesThePreviousHandlersOnceAndRestoreBringsThemBack) {
  // A failed gtest assertion in the child would not reach the parent, so each check has its own
  // exit code: 2 for the action or flags, 3 and 4 for the terminate handler, 10 plus the signal
  // number for a handler not restored, such as 21 for SIGSEGV.
  int status = RunInChild([] {
    const int signals[] = {SIGABRT, SIGFPE, SIGILL, SIGSEGV, SIGTERM};
    for (int signo : signals) signal(signo, MarkerAction);
    std::set_terminate(MarkerTerminate);
    InstallPerProcessHandler();
    // The second install must not save the engine's own handlers as the previous ones, or the
    // restore would bring back SignalHandler instead of MarkerAction.
    InstallPerProcessHandler();
    struct sigaction installed {};
    sigaction(SIGSEGV, nullptr, &installed);
    // The C library adds its own restorer flag; no other flag is set.
    constexpr int kOtherFlags = SA_NODEFER | SA_ONSTACK | SA_RESETHAND | SA_RESTART | SA_NOCLDSTOP;
    if (installed.sa_sigaction != SignalHandler || (installed.sa_flags & SA_SIGINFO) == 0 ||
        (installed.sa_flags & kOtherFlags) != 0) {
      _exit(2);
    }
    if (std::get_terminate() != StdTerminateHandler) _exit(3);
    RestorePerProcessHandler();
    // A repeated restore has to leave the already restored handlers in place.
    RestorePerProcessHandler();
    for (int signo : signals) {
      struct sigaction now {};
      sigaction(signo, nullptr, &now);
      if (now.sa_handler != MarkerAction) _exit(10 + signo);
    }
    if (std::get_terminate() != MarkerTerminate) _exit(4);
  });
  EXPECT_TRUE(testing::ExitedWith(status, 0)) << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// Builds a stack of known depth: a call with 100 puts 101 frames of this function below the
// capture and returns 100. The attribute and the addition after the call help keep those frames
// real.
__attribute__((noinline)) int CaptureAtDepth(int depth, CrashStackText& out) {
  if (depth == 0) {
    CaptureCallStack(out);
    return 0;
  }
  int below = CaptureAtDepth(depth - 1, out);
  asm volatile("" ::: "memory");  // keeps the recursion from becoming a loop
  return below + 1;
}

TEST(CrashStackTest, AStackDeeperThanSixtyFourFramesIsCutToItsSixtyFourInnermostFrames) {
  static CrashStackText stack;
  stack.Clear();
  EXPECT_EQ(100, CaptureAtDepth(100, stack));
  std::string text = stack.str();
  EXPECT_EQ(64u, CountOf(text, "[crash_frame]: "));
  EXPECT_EQ(0u, text.find("[crash_frame]: 0: "));
  // Frames are numbered from 0 at the innermost, so 63 is the last one kept; the leading newline
  // checks that it starts a line.
  EXPECT_NE(std::string::npos, text.find("\n[crash_frame]: 63: "));
  EXPECT_EQ('\n', text.back());
}

TEST(CrashAddressTest, TheEngineImageHoldsItsOwnCodeButNotTheCLibrarysAndTheAddressTextIsPrintfs) {
  uint64_t begin = 0, end = 0;
  ASSERT_TRUE(GetSdkAddrInfo(begin, end));
  auto own = reinterpret_cast<uint64_t>(&CaptureAtDepth);
  // A C library function no sanitizer wraps: a wrapper of abort would live in this image.
  auto libc = reinterpret_cast<uint64_t>(&gnu_get_libc_version);
  EXPECT_TRUE(own > begin && own < end);
  EXPECT_FALSE(libc > begin && libc < end);
  // Without a context there is no instruction pointer to read, and the result is 0.
  EXPECT_EQ(0u, GetCrashAddr(nullptr));

  // The C library prints a null pointer this way for %p, while other values are lowercase hex
  // without padding.
  EXPECT_EQ("(nil)", addr_to_string(nullptr));
  EXPECT_EQ("0x1a2b", addr_to_string(reinterpret_cast<void*>(0x1a2b)));
  EXPECT_EQ("0xffffffffffffffff", addr_to_string(reinterpret_cast<void*>(~uintptr_t{0})));
}

}  // namespace
}  // namespace utils
}  // namespace kelto
