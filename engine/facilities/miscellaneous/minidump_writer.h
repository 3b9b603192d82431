#pragma once

// Writes a minidump of the crashing thread from a signal handler: header, system information, the thread with its
// CPU context and up to 32 KiB of its stack, the exception and the process's memory map (the Linux maps stream).
// Prepare gathers everything that needs the C library; Write uses only open, write, lseek, read, close, time and
// syscall(SYS_gettid) over buffers owned by the writer.

#include <signal.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelto {
namespace rtc {

class MinidumpWriter {
 public:
  static constexpr uint32_t kSignature = 0x504D444D;  // "MDMP"
  static constexpr uint32_t kVersion = 0xA793;
  static constexpr uint32_t kThreadListStream = 3;
  static constexpr uint32_t kExceptionStream = 6;
  static constexpr uint32_t kSystemInfoStream = 7;
  static constexpr uint32_t kLinuxMapsStream = 0x47670009;
  static constexpr uint32_t kPlatformLinux = 0x8201;
  static constexpr uint16_t kArchitectureAmd64 = 9;
  static constexpr uint16_t kArchitectureArm64 = 12;
  static constexpr size_t kStackBytes = 32768;
  static constexpr size_t kPathCapacity = 4096;
  // The exception record for collection services that expect the other platform's codes.
  static constexpr uint32_t kMacExceptionSoftware = 5;
  static constexpr uint32_t kMacExceptionAbort = 0x10002;

  enum class ExceptionCodes {
    kLinux,  // code = signal, flags = si_code, address = fault address or instruction pointer
    kMac,    // code 5, flags 0x10002, address = instruction pointer, whatever the signal
  };

  // Not signal safe. Copies the dump path and reads the system facts; an empty path (or one too long) makes Write
  // write nothing.
  void Prepare(const std::string& dump_path, ExceptionCodes codes);
  // Async-signal-safe. Writes the dump of the calling thread; info and context may be null. True when every byte was
  // written; a stack that is shorter than kStackBytes is copied as far as it is mapped.
  bool Write(int signo, const siginfo_t* info, const ucontext_t* context);

  const char* dump_path() const { return dump_path_; }

 private:
  char dump_path_[kPathCapacity] = {};
  ExceptionCodes codes_ = ExceptionCodes::kLinux;
  // uname's text as a minidump string: u32 byte length, UTF-16LE characters, a NUL character.
  char system_text_[4 + 2 * 1024 + 2] = {};
  size_t system_text_size_ = 0;
  uint32_t cpu_count_ = 0;
  uint32_t os_major_ = 0;
  uint32_t os_minor_ = 0;
  uint32_t os_build_ = 0;
  char scratch_[8192];
};

}  // namespace rtc
}  // namespace kelto
