/*
 * Checks the minidump written from a crash by parsing the file back with ReadMinidump. A forked
 * child prepares a writer, installs the crash handler and crashes; the dump hook first records the
 * instruction pointer, then writes the dump. The parent compares the two files with each other and
 * with the expected exception values. A second test calls the writer directly, without a crash,
 * for missing contexts and unusable paths.
 */
#include "engine/facilities/miscellaneous/minidump_writer.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <string>
#include <thread>

#include "testing/engine/recording_log.h"
#include "tests/engine/engine_crash/crash_test_support.h"

namespace kelto {
namespace rtc {
namespace {

using testing::read_whole_file;

class MinidumpWriterTest : public ::testing::Test {
 protected:
  // A child whose dump hook writes the dump and records the instruction pointer it was given.
  int CrashChild(MinidumpWriter::ExceptionCodes codes, void (*crash)()) {
    return testing::RunInChild([this, codes, crash] {
      testing::DefaultDispositionsNoCore();
      // Static because the hook captures nothing and still needs the writer and the path when the
      // signal arrives.
      static MinidumpWriter writer;
      static std::string ip_file;
      ip_file = ip_file_;
      writer.Prepare(dump_, codes);
      utils::InstallPerProcessHandler();
      utils::SetXdumpHandlerHook([](void* info, void* context) {
        // Recorded before the dump is written, through a separate path, so the parent has an
        // independent value to hold against the dump's context.
        commons::SignalText<32> ip;
        ip.AppendDecimal(utils::GetCrashAddr(context));
        testing::AppendMarker(ip_file.c_str(), ip.c_str());
        auto* signal = static_cast<siginfo_t*>(info);
        writer.Write(signal->si_signo, signal, static_cast<ucontext_t*>(context));
      });
      crash();
    });
  }

  std::string dir_ = testing::make_temp_directory();
  std::string dump_ = dir_ + "/crash.dmp";
  std::string ip_file_ = dir_ + "/ip";
};

TEST_F(MinidumpWriterTest, ACrashLeavesADumpOfTheCrashingThreadWithItsExceptionContextStackAndMaps) {
  struct Case {
    const char* name;
    MinidumpWriter::ExceptionCodes codes;
    void (*crash)();
    int signo;
    uint32_t code;
    uint32_t flags;
    bool address_is_ip;  // else the fault address 8
  };
  // With kLinux the exception code is the signal number and the flags are si_code; SI_TKILL is
  // negative, so the cast gives its unsigned 32-bit form. With kMac the same SIGSEGV is reported
  // as another pair, and the address becomes the instruction pointer instead of the faulting 8.
  const Case cases[] = {
      {"segv", MinidumpWriter::ExceptionCodes::kLinux, testing::CrashInsideImage, SIGSEGV, 11, SEGV_MAPERR, false},
      {"abort", MinidumpWriter::ExceptionCodes::kLinux, [] { abort(); }, SIGABRT, 6, static_cast<uint32_t>(SI_TKILL),
       true},
      {"other platform's codes", MinidumpWriter::ExceptionCodes::kMac, testing::CrashInsideImage, SIGSEGV, 5, 0x10002,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(dump_.c_str());
    // The marker file is appended to, so a leftover address would run together with the new one
    // into a single wrong number.
    std::remove(ip_file_.c_str());
    int status = CrashChild(c.codes, c.crash);
    ASSERT_TRUE(testing::KilledBy(status, c.signo)) << status;
    uint64_t ip = std::stoull(read_whole_file(ip_file_));
    testing::MinidumpView view = testing::ReadMinidump(read_whole_file(dump_));
    ASSERT_EQ("", view.error);
    EXPECT_EQ(0x504D444Du, view.signature);
    EXPECT_EQ(0xA793u, view.version);
    // ReadMinidump leaves the fields of an absent stream at their defaults without an error, so
    // the count is checked as well.
    EXPECT_EQ(4u, view.streams.size());
#if defined(__x86_64__)
    EXPECT_EQ(9, view.architecture);
#else
    EXPECT_EQ(12, view.architecture);
#endif
    EXPECT_EQ(0x8201u, view.platform);
    // The dump holds the processor count in one byte, hence the cap: a machine with 256 processors
    // is expected to show 255.
    EXPECT_EQ(std::min(255u, std::thread::hardware_concurrency()), view.cpu_count);
    EXPECT_EQ(0u, view.system_text.find("Linux ")) << view.system_text;
    // The child is single-threaded: its thread id is its process id.
    ASSERT_EQ(1u, view.thread_ids.size());
    EXPECT_EQ(view.exception_thread, view.thread_ids[0]);
    EXPECT_GT(view.thread_ids[0], 0u);
    EXPECT_EQ(c.code, view.exception_code);
    EXPECT_EQ(c.flags, view.exception_flags);
    // CrashInsideImage stores through address 8, which is the fault address expected when the case
    // does not ask for the instruction pointer.
    EXPECT_EQ(c.address_is_ip ? ip : 8u, view.exception_address);
    EXPECT_EQ(ip, view.context_ip);
    EXPECT_GT(view.stack_size, 0u);
    EXPECT_LE(view.stack_size, MinidumpWriter::kStackBytes);
    EXPECT_NE(0u, view.stack_start);
    // The kernel gives this label to the main thread's stack in the process maps, so finding it
    // shows that real map text was copied.
    EXPECT_NE(std::string::npos, view.maps.find("[stack]")) << view.maps;
  }
}

TEST(MinidumpWriterUnitTest, WithoutAContextTheDumpHoldsTheThreadAloneAndWithoutAPathNothingIsWritten) {
  std::string dir = testing::make_temp_directory();
  MinidumpWriter writer;
  writer.Prepare(dir + "/plain.dmp", MinidumpWriter::ExceptionCodes::kLinux);
  // With neither signal information nor context, the code comes from the signal argument (15 for
  // SIGTERM), while address, context and stack stay zero.
  ASSERT_TRUE(writer.Write(SIGTERM, nullptr, nullptr));
  testing::MinidumpView view = testing::ReadMinidump(read_whole_file(dir + "/plain.dmp"));
  ASSERT_EQ("", view.error);
  ASSERT_EQ(1u, view.thread_ids.size());
  // The writer ran on this thread without a crash, so the dump must name the calling thread.
  EXPECT_EQ(static_cast<uint32_t>(syscall(SYS_gettid)), view.thread_ids[0]);
  EXPECT_EQ(15u, view.exception_code);
  EXPECT_EQ(0u, view.exception_address);
  EXPECT_EQ(0u, view.context_size);
  EXPECT_EQ(0u, view.stack_size);

  MinidumpWriter unprepared;
  EXPECT_FALSE(unprepared.Write(SIGSEGV, nullptr, nullptr));
  // Preparing again replaces the earlier path: the writer that has just succeeded now refuses.
  writer.Prepare("", MinidumpWriter::ExceptionCodes::kLinux);
  EXPECT_FALSE(writer.Write(SIGSEGV, nullptr, nullptr));
  // The parent directory does not exist, so the file can't be created and the failure is reported
  // through the return value.
  writer.Prepare(dir + "/missing/dir.dmp", MinidumpWriter::ExceptionCodes::kLinux);
  EXPECT_FALSE(writer.Write(SIGSEGV, nullptr, nullptr));
}

}  // namespace
}  // namespace rtc
}  // namespace kelto
