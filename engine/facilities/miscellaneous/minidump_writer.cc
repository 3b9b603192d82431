/*
 * Writes a minidump file by hand, byte by byte, so that it can be done inside a signal handler.
 * Prepare must run beforehand, in normal context, and leaves the path, the system text and the
 * version numbers in fixed member buffers. Write then appends the blobs one after another through
 * DumpFile, noting the offset of each, and finally goes back to fill in the header and the stream
 * directory that point to them. A write error does not stop the sequence; it is remembered and
 * turns the result to false.
 */
#include "engine/facilities/miscellaneous/minidump_writer.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <thread>

#include "engine/utils/tools/crash_handler.h"

namespace kelto {
namespace rtc {
namespace {

// These sizes and the literal offsets further down are the minidump format's fixed layouts. They
// are written out as numbers, so a change to one must match the format, not a struct in this code.
constexpr size_t kHeaderSize = 32;
constexpr size_t kDirectoryEntrySize = 12;
constexpr size_t kStreamCount = 4;
constexpr size_t kSystemInfoSize = 56;
constexpr size_t kThreadSize = 48;
constexpr size_t kExceptionStreamSize = 168;

#if defined(__x86_64__)
constexpr size_t kContextSize = 1232;
constexpr uint32_t kContextFlags = 0x0010000B;  // AMD64: control, integer, floating point
constexpr uint16_t kArchitecture = MinidumpWriter::kArchitectureAmd64;
#elif defined(__aarch64__)
constexpr size_t kContextSize = 912;
constexpr uint32_t kContextFlags = 0x00400003;  // ARM64: control, integer
constexpr uint16_t kArchitecture = MinidumpWriter::kArchitectureArm64;
#else
#error "no minidump context for this architecture"
#endif

// The Put functions store little-endian bytes one at a time, so the target needs no alignment.
// Put32 of 0x504D444D gives 4D 44 4D 50, which reads MDMP.
void Put16(char* at, uint16_t value) {
  for (int i = 0; i < 2; ++i) at[i] = static_cast<char>(value >> (8 * i));
}
void Put32(char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>(value >> (8 * i));
}
void Put64(char* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<char>(value >> (8 * i));
}

// Appends blobs to the dump file, each at an 8-byte aligned offset, and remembers the first failure.
class DumpFile {
 public:
  // The descriptor stays the caller's: Write opens and closes it.
  explicit DumpFile(int fd) : fd_(fd) {}

  // The blob's offset.
  uint32_t Append(const void* data, size_t length) {
    Align();
    uint32_t at = offset_;
    WriteAll(data, length);
    return at;
  }
  // Copies from memory that may end early: write(2) stops at the first unmapped page instead of faulting, and the
  // raw system call keeps the sanitizers' interceptors from inspecting another frame's stack. Returns the bytes kept.
  uint32_t AppendMemory(uint64_t address, size_t length, uint32_t& at) {
    Align();
    at = offset_;
    // A short count is a normal result here, and a failure does not clear ok_: a dump without a
    // stack still counts as written.
    long written = syscall(SYS_write, fd_, reinterpret_cast<const void*>(address), length);
    if (written <= 0) return 0;
    offset_ += static_cast<uint32_t>(written);
    return static_cast<uint32_t>(written);
  }
  // Rewrites the start of the file; the offset stays at the end.
  void Patch(const void* data, size_t length) {
    uint32_t end = offset_;
    // Only offset_ is put back afterwards, not the descriptor's position, so Patch has to be the
    // last write to the file.
    if (lseek(fd_, 0, SEEK_SET) != 0) {
      ok_ = false;
      return;
    }
    WriteAll(data, length);
    offset_ = end;
  }
  uint32_t offset() const { return offset_; }
  bool ok() const { return ok_; }

  void WriteAll(const void* data, size_t length) {
    const char* bytes = static_cast<const char*>(data);
    // write may take fewer bytes than asked, so the rest is offered again until nothing is left or
    // a call makes no progress.
    while (length > 0) {
      ssize_t written = write(fd_, bytes, length);
      if (written <= 0) {
        ok_ = false;
        return;
      }
      bytes += written;
      length -= static_cast<size_t>(written);
      offset_ += static_cast<uint32_t>(written);
    }
  }

 private:
  void Align() {
    static const char kZeros[8] = {};
    // The outer remainder turns 8 into 0 for an offset that is already aligned: offset 13 gets 3
    // bytes, offset 16 gets none.
    size_t pad = (8 - offset_ % 8) % 8;
    if (pad != 0) WriteAll(kZeros, pad);
  }

  int fd_;
  uint32_t offset_ = 0;
  bool ok_ = true;
};

// The stack grows downwards, so the bytes from this address upwards are the frames in use, which
// is the range Write copies.
uint64_t StackPointer(const ucontext_t* context) {
#if defined(__x86_64__)
  return static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RSP]);
#else
  return static_cast<uint64_t>(context->uc_mcontext.sp);
#endif
}

void FillContext(const ucontext_t* context, char* out) {
  // Fields that are not set below, such as the debug registers, read as zero.
  std::memset(out, 0, kContextSize);
#if defined(__x86_64__)
  const greg_t* regs = context->uc_mcontext.gregs;
  Put32(out + 48, kContextFlags);
  // The kernel packs three selectors into one 64-bit slot, 16 bits each from the low end: cs, gs,
  // fs.
  auto segments = static_cast<uint64_t>(regs[REG_CSGSFS]);
  Put16(out + 56, static_cast<uint16_t>(segments));        // cs
  Put16(out + 62, static_cast<uint16_t>(segments >> 32));  // fs
  Put16(out + 64, static_cast<uint16_t>(segments >> 16));  // gs
  Put32(out + 68, static_cast<uint32_t>(regs[REG_EFL]));
  // The order in which the format stores the registers, 8 bytes each from offset 120: RSP is entry
  // 4 and lands at 152, RIP is entry 16 and lands at 248.
  const int order[] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI, REG_R8,
                       REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
  for (size_t i = 0; i < sizeof(order) / sizeof(order[0]); ++i) {
    Put64(out + 120 + 8 * i, static_cast<uint64_t>(regs[order[i]]));
  }
  if (context->uc_mcontext.fpregs != nullptr) {
    Put32(out + 52, context->uc_mcontext.fpregs->mxcsr);
    // The 512 bytes are the FXSAVE area, which both the kernel and the minidump context use
    // unchanged.
    std::memcpy(out + 256, context->uc_mcontext.fpregs, 512);
  }
#else
  Put32(out, kContextFlags);
  Put32(out + 4, static_cast<uint32_t>(context->uc_mcontext.pstate));
  // x0 to x30 fill offsets 8 to 255; sp follows at 256 and pc at 264.
  for (int i = 0; i < 31; ++i) Put64(out + 8 + 8 * i, context->uc_mcontext.regs[i]);
  Put64(out + 8 + 8 * 31, context->uc_mcontext.sp);
  Put64(out + 8 + 8 * 32, context->uc_mcontext.pc);
#endif
}

// The signals for which the kernel fills si_addr with the faulting address or instruction.
bool IsFaultSignal(int signo) { return signo == SIGSEGV || signo == SIGBUS || signo == SIGFPE || signo == SIGILL; }

// Leading decimal digits of text at *at, moving past them and one following separator.
uint32_t NextNumber(const char*& at) {
  uint32_t value = 0;
  while (*at >= '0' && *at <= '9') value = value * 10 + static_cast<uint32_t>(*at++ - '0');
  if (*at == '.' || *at == '-') ++at;
  return value;
}

}  // namespace

void MinidumpWriter::Prepare(const std::string& dump_path, ExceptionCodes codes) {
  codes_ = codes;
  // Strictly less, because the copy takes the terminating NUL as well: the longest path is 4095
  // characters.
  if (dump_path.size() < kPathCapacity) {
    std::memcpy(dump_path_, dump_path.c_str(), dump_path.size() + 1);
  } else {
    dump_path_[0] = '\0';
  }
  cpu_count_ = std::thread::hardware_concurrency();
  struct utsname names {};
  std::string text;
  if (uname(&names) == 0) {
    text = std::string(names.sysname) + " " + names.release + " " + names.version + " " + names.machine;
    // Release 5.15.0-91 gives 5, 15 and 0. Where no digits are left the number is 0.
    const char* at = names.release;
    os_major_ = NextNumber(at);
    os_minor_ = NextNumber(at);
    os_build_ = NextNumber(at);
  }
  // The text is ASCII; each byte becomes one UTF-16 unit.
  size_t units = text.size() < 1024 ? text.size() : 1024;
  // The length counts bytes without the closing NUL: 10 characters give 20 here and a total size
  // of 26. If uname failed, the text is empty and the size 6.
  Put32(system_text_, static_cast<uint32_t>(units * 2));
  for (size_t i = 0; i < units; ++i) Put16(system_text_ + 4 + 2 * i, static_cast<uint8_t>(text[i]));
  Put16(system_text_ + 4 + 2 * units, 0);
  system_text_size_ = 4 + 2 * units + 2;
}

bool MinidumpWriter::Write(int signo, const siginfo_t* info, const ucontext_t* context) {
  if (dump_path_[0] == '\0') return false;
  int fd = open(dump_path_, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  DumpFile file(fd);
  char head[kHeaderSize + kStreamCount * kDirectoryEntrySize] = {};
  static_assert(sizeof(head) % 8 == 0 && kSystemInfoSize % 8 == 0, "the blobs after the head stay aligned");
  // Zeros hold the place until the offsets are known; until Patch runs the file has no signature.
  file.Append(head, sizeof(head));

  char system_info[kSystemInfoSize] = {};
  Put16(system_info, kArchitecture);
  // The field is one byte wide, so larger counts are capped.
  system_info[6] = static_cast<char>(cpu_count_ > 255 ? 255 : cpu_count_);
  Put32(system_info + 8, os_major_);
  Put32(system_info + 12, os_minor_);
  Put32(system_info + 16, os_build_);
  Put32(system_info + 20, kPlatformLinux);
  // The head is 8-byte aligned in size, and so is the system information: the text follows it directly.
  Put32(system_info + 24, static_cast<uint32_t>(file.offset() + kSystemInfoSize));
  uint32_t system_info_at = file.Append(system_info, sizeof(system_info));
  file.Append(system_text_, system_text_size_);

  uint32_t thread_id = static_cast<uint32_t>(syscall(SYS_gettid));
  uint32_t context_at = 0, context_size = 0, stack_at = 0, stack_size = 0;
  uint64_t stack_start = 0, instruction = 0;
  // Without a context the sizes and offsets stay 0, which marks both blobs as absent in the thread
  // and exception records.
  if (context != nullptr) {
    FillContext(context, scratch_);
    context_at = file.Append(scratch_, kContextSize);
    context_size = static_cast<uint32_t>(kContextSize);
    instruction = utils::GetCrashAddr(const_cast<ucontext_t*>(context));
    stack_start = StackPointer(context);
    stack_size = file.AppendMemory(stack_start, kStackBytes, stack_at);
  }

  char threads[4 + kThreadSize] = {};
  Put32(threads, 1);
  char* thread = threads + 4;
  Put32(thread, thread_id);
  Put64(thread + 24, stack_start);
  Put32(thread + 32, stack_size);
  Put32(thread + 36, stack_at);
  Put32(thread + 40, context_size);
  Put32(thread + 44, context_at);
  uint32_t threads_at = file.Append(threads, sizeof(threads));

  char exception[kExceptionStreamSize] = {};
  Put32(exception, thread_id);
  if (codes_ == ExceptionCodes::kMac) {
    Put32(exception + 8, kMacExceptionSoftware);
    Put32(exception + 12, kMacExceptionAbort);
    Put64(exception + 24, instruction);
  } else {
    Put32(exception + 8, static_cast<uint32_t>(signo));
    Put32(exception + 12, info != nullptr ? static_cast<uint32_t>(info->si_code) : 0);
    // For other signals si_addr shares its storage with fields such as the sender's pid, so the
    // instruction pointer is used instead.
    bool fault = info != nullptr && IsFaultSignal(signo);
    Put64(exception + 24, fault ? reinterpret_cast<uint64_t>(info->si_addr) : instruction);
  }
  Put32(exception + 160, context_size);
  Put32(exception + 164, context_at);
  uint32_t exception_at = file.Append(exception, sizeof(exception));

  // An empty append writes nothing but the padding and returns the aligned offset where the maps
  // will start.
  uint32_t maps_at = file.Append(nullptr, 0);
  int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  // The length of the maps is not known in advance, so it is measured from the offsets afterwards.
  // scratch_ may be reused because the context in it is already in the file. If the open fails,
  // the stream is empty.
  if (maps >= 0) {
    ssize_t got;
    while ((got = read(maps, scratch_, sizeof(scratch_))) > 0) file.WriteAll(scratch_, static_cast<size_t>(got));
    close(maps);
  }
  uint32_t maps_size = file.offset() - maps_at;

  Put32(head, kSignature);
  Put32(head + 4, kVersion);
  Put32(head + 8, static_cast<uint32_t>(kStreamCount));
  Put32(head + 12, static_cast<uint32_t>(kHeaderSize));
  Put32(head + 20, static_cast<uint32_t>(time(nullptr)));
  const uint32_t streams[kStreamCount][3] = {
      {kSystemInfoStream, static_cast<uint32_t>(kSystemInfoSize), system_info_at},
      {kThreadListStream, static_cast<uint32_t>(sizeof(threads)), threads_at},
      {kExceptionStream, static_cast<uint32_t>(kExceptionStreamSize), exception_at},
      {kLinuxMapsStream, maps_size, maps_at},
  };
  // A directory entry is type, size, offset: entry 1 starts at 32 + 12 = 44 and keeps its offset
  // at 52.
  for (size_t i = 0; i < kStreamCount; ++i) {
    for (size_t j = 0; j < 3; ++j) Put32(head + kHeaderSize + i * kDirectoryEntrySize + 4 * j, streams[i][j]);
  }
  file.Patch(head, sizeof(head));
  bool ok = file.ok();
  // close stands first so that it runs even after a failed write.
  return close(fd) == 0 && ok;
}

}  // namespace rtc
}  // namespace kelto
