/*
 * Turns a fatal signal or a std::terminate call into a log report and then lets the process end
 * under the handlers that were there before. Installation saves those handlers and gathers in
 * advance what the crash path needs. Both entry points, SignalHandler and StdTerminateHandler,
 * restore the saved handlers first, then call default_crash_handler, then raise the failure again.
 * The present flag gates installing, handling and restoring, while the in-flight count lets a
 * single full report through per process.
 */
#include "engine/utils/tools/crash_handler.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <iterator>
#include <numeric>
#include <thread>

#include "engine/utils/log/log_backend.h"

namespace kelto {
namespace utils {
namespace {

// Installation order; restore goes by ascending signal number instead.
constexpr int kHandledSignals[] = {SIGABRT, SIGFPE, SIGILL, SIGSEGV, SIGTERM};
constexpr size_t kSignalCount = sizeof(kHandledSignals) / sizeof(kHandledSignals[0]);

// The process-wide record. It lives in static storage, so that dropping it in signal context frees nothing.
struct ProcessScopeHandler {
  std::atomic<bool> present{false};
  std::terminate_handler previous_terminate = nullptr;
  struct sigaction saved[kSignalCount];
  bool has_saved[kSignalCount] = {};
  // Indices into kHandledSignals by ascending signal number.
  size_t restore_order[kSignalCount] = {};
};

ProcessScopeHandler process_scope_handler;
std::function<void()> crash_handler_hook_;
std::function<void(void*, void*)> xdump_handler_hook_;
std::atomic<uint64_t> inflight_{0};

// Facts the crashing thread cannot ask for safely, gathered at installation.
unsigned g_cpu_count = 0;
// Stays at 4096 when sysconf cannot tell the page size at installation.
long g_page_size = 4096;

struct ImageBounds {
  std::atomic<bool> found{false};
  uint64_t begin = 0;
  uint64_t end = 0;
};
ImageBounds g_image;
// Only the one crash that passes the in-flight count fills it.
CrashStackText g_stack;

void LogFatal(const char* text) { commons::SignalLog::Write(commons::kLogFatal, text, std::strlen(text)); }

template <size_t kCapacity>
void LogFatal(const commons::SignalText<kCapacity>& text) {
  commons::SignalLog::Write(commons::kLogFatal, text);
}

// Resident pages of /proc/self/statm times the page size; 0 when it cannot be read.
uint64_t ResidentBytes() {
  int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  ssize_t length = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (length <= 0) return 0;
  // The first field is the total program size, so it is skipped to reach the second, the resident
  // pages. "5000 1200 ..." yields 1200, which at 4096 bytes a page is 4915200.
  ssize_t i = 0;
  while (i < length && text[i] != ' ') ++i;
  while (i < length && text[i] == ' ') ++i;
  uint64_t pages = 0;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) pages = pages * 10 + static_cast<uint64_t>(text[i] - '0');
  return pages * static_cast<uint64_t>(g_page_size);
}

int FindImage(struct dl_phdr_info* info, size_t, void* data) {
  // The address of a function defined here identifies the engine's image: whichever executable
  // segment contains it is the one wanted.
  auto self = reinterpret_cast<uint64_t>(&GetSdkAddrInfo);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD || (header.p_flags & PF_X) == 0) continue;
    uint64_t begin = info->dlpi_addr + header.p_vaddr;
    uint64_t end = begin + header.p_memsz;
    if (self > begin && self < end) {
      auto* bounds = static_cast<ImageBounds*>(data);
      bounds->begin = begin;
      bounds->end = end;
      // A non-zero result stops dl_iterate_phdr and becomes its return value, which is how
      // GetSdkAddrInfo tells a hit from a miss.
      return 1;
    }
  }
  return 0;
}

}  // namespace

void InstallPerProcessHandler() {
  if (process_scope_handler.present.load()) return;
  // The first backtrace loads the unwinder and the first image walk takes the loader lock: both happen here, not in
  // the crashing thread.
  void* warm[1];
  backtrace(warm, 1);
  uint64_t begin = 0, end = 0;
  GetSdkAddrInfo(begin, end);
  g_cpu_count = std::thread::hardware_concurrency();
  long page = sysconf(_SC_PAGESIZE);
  if (page > 0) g_page_size = page;

  // Sorts indices, not signals, so that saved and has_saved keep the order of kHandledSignals.
  // With the usual Linux numbers (ILL 4, ABRT 6, FPE 8, SEGV 11, TERM 15) the result is 2, 0, 1,
  // 3, 4.
  std::iota(std::begin(process_scope_handler.restore_order), std::end(process_scope_handler.restore_order), 0);
  std::sort(std::begin(process_scope_handler.restore_order), std::end(process_scope_handler.restore_order),
            [](size_t a, size_t b) { return kHandledSignals[a] < kHandledSignals[b]; });
  process_scope_handler.previous_terminate = std::set_terminate(StdTerminateHandler);
  struct sigaction action {};
  action.sa_sigaction = SignalHandler;
  action.sa_flags = SA_SIGINFO;
  // An empty mask blocks nothing extra during the handler. The signal being handled is still
  // blocked by the kernel, because SA_NODEFER is not set.
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kSignalCount; ++i) {
    process_scope_handler.has_saved[i] = sigaction(kHandledSignals[i], &action, &process_scope_handler.saved[i]) == 0;
  }
  // Set last, once the saved handlers are recorded; until then both handlers return without
  // reporting or restoring.
  process_scope_handler.present.store(true);
}

void RestorePerProcessHandler() {
  // The exchange lets one caller through, so two threads crashing together cannot both put the
  // handlers back.
  if (!process_scope_handler.present.exchange(false)) return;
  for (size_t i : process_scope_handler.restore_order) {
    // Where sigaction failed at installation, saved holds no disposition to put back, so that
    // signal is left alone.
    if (process_scope_handler.has_saved[i]) sigaction(kHandledSignals[i], &process_scope_handler.saved[i], nullptr);
    process_scope_handler.has_saved[i] = false;
  }
  std::set_terminate(process_scope_handler.previous_terminate);
}

void SetCrashHandlerHook(std::function<void()>&& hook) { crash_handler_hook_ = std::move(hook); }

void SetXdumpHandlerHook(std::function<void(void*, void*)>&& hook) { xdump_handler_hook_ = std::move(hook); }

void SignalHandler(int sig, siginfo_t* info, void* context) {
  if (!process_scope_handler.present.load()) return;
  // Comes before the report, so that a fault while reporting goes to the previous handler instead
  // of entering this one again.
  RestorePerProcessHandler();
  uint64_t crash_addr = GetCrashAddr(context);
  commons::SignalText<32> reason;
  reason.Append("signal ").AppendSigned(sig);
  default_crash_handler(reason.c_str(), crash_addr);
  if (xdump_handler_hook_) xdump_handler_hook_(info, context);
  // The signal is blocked while its handler runs, so this one stays pending and is delivered on
  // return, under the restored disposition.
  raise(sig);
}

void StdTerminateHandler() {
  if (!process_scope_handler.present.load()) return;
  RestorePerProcessHandler();
  default_crash_handler("std::terminate", 0);
  // Now reaches the previous terminate handler. If that one aborts, SIGABRT already has its old
  // disposition, so no second report starts.
  std::terminate();
}

void default_crash_handler(const char* reason, uint64_t crash_addr) {
  if (reason == nullptr || reason[0] == '\0') return;
  commons::stop_record_log_zombie.exchange(true);
  kelto_log_zombie[0] = 'A';
  commons::SignalText<128> line;
  line.Append("=== crash(").Append(reason).Append(") ===");
  LogFatal(line);
  // The count is not lowered again, so one report passes for the life of the process and g_stack
  // has a single writer. The banner comes before this check, so a second crash still logs its
  // reason before SIGKILL.
  if (inflight_.fetch_add(1) != 0) {
    LogFatal("[double_crash]: Double Error");
    kill(getpid(), SIGKILL);
    return;
  }
  g_stack.Clear();
  CaptureCallStack(g_stack);
  LogFatal(g_stack);

  uint64_t begin = 0, end = 0;
  bool inside = false;
  if (GetSdkAddrInfo(begin, end)) {
    // Zero, which StdTerminateHandler passes, is not above any begin, so a terminate counts as
    // outside the module and skips the crash hook. The same holds when the bounds are unknown.
    inside = crash_addr > begin && crash_addr < end;
  } else {
    LogFatal("[crash_info]: failed to get kelto module information");
  }
  line.Clear();
  line.Append("[crash_info]: crash in kelto module: ").AppendDecimal(inside ? 1 : 0);
  LogFatal(line);
  if (inside && crash_handler_hook_) crash_handler_hook_();
  line.Clear();
  line.Append("[sys_info]: Total CPU number: ").AppendDecimal(g_cpu_count);
  LogFatal(line);
  line.Clear();
  line.Append("[sys_info]: Memory used by this process: ")
      .AppendDecimal(static_cast<uint32_t>(ResidentBytes() / 1048576))
      .Append(" MB");
  LogFatal(line);
}

uint64_t GetCrashAddr(void* context) {
  if (context == nullptr) return 0;
  const auto* machine = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<uint64_t>(machine->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uint64_t>(machine->uc_mcontext.pc);
#else
#error "no instruction pointer for this architecture"
#endif
}

bool GetSdkAddrInfo(uint64_t& begin, uint64_t& end) {
  if (!g_image.found.load(std::memory_order_acquire)) {
    if (dl_iterate_phdr(FindImage, &g_image) == 0) return false;
    // The release store pairs with the acquire load above: a thread that sees found set also sees
    // both bounds.
    g_image.found.store(true, std::memory_order_release);
  }
  begin = g_image.begin;
  end = g_image.end;
  return true;
}

void CaptureCallStack(CrashStackText& out) {
  void* frames[kMaxCrashFrames];
  int count = backtrace(frames, static_cast<int>(kMaxCrashFrames));
  for (int i = 0; i < count; ++i) {
    auto address = reinterpret_cast<uint64_t>(frames[i]);
    out.Append("[crash_frame]: ").AppendDecimal(static_cast<uint64_t>(i)).Append(": ");
    Dl_info info{};
    if (dladdr(frames[i], &info) != 0) {
      if (info.dli_sname != nullptr) {
        out.Append(info.dli_sname);
      } else {
        auto base = reinterpret_cast<uint64_t>(info.dli_fbase);
        // Without a symbol name the offset into the image is written, which does not depend on
        // where the image was loaded: 0x7f0000001234 in an image based at 0x7f0000000000 gives
        // 0x1234.
        out.AppendPointer(base <= address ? address - base : address);
      }
    } else {
      out.AppendPointer(address);
    }
    out.Append("\n");
  }
}

std::string addr_to_string(void* addr) {
  // Room for "0x" and the 16 hex digits of a 64-bit address.
  commons::SignalText<18> text;
  text.AppendPointer(reinterpret_cast<uint64_t>(addr));
  return text.str();
}

}  // namespace utils
}  // namespace kelto
