#pragma once

// The process's handler for fatal signals and std::terminate. At a crash it writes a banner, the call stack and a few
// system facts into the engine log, tells whether the faulting instruction lies in the engine's image, runs the
// registered hooks, puts the previous dispositions back and re-raises, so the process dies as it would have without
// the engine. Everything on the crash path is async-signal-safe: fixed buffers, write(2) and facts gathered at
// installation.

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/utils/log/signal_log.h"

namespace kelto {
namespace utils {

// The call-stack text of one crash: "[crash_frame]: N: text" lines.
using CrashStackText = commons::SignalText<16384>;

constexpr size_t kMaxCrashFrames = 64;

// Installs the handlers for SIGABRT, SIGFPE, SIGILL, SIGSEGV and SIGTERM and for std::terminate, once until the next
// restore; a signal whose sigaction fails keeps its disposition.
void InstallPerProcessHandler();
// Puts back what the installation replaced; nothing when not installed.
void RestorePerProcessHandler();
// Runs for crashes inside the engine's image only, on the crashing thread in signal context; empty clears it.
void SetCrashHandlerHook(std::function<void()>&& hook);
// Runs for every handled signal with its siginfo_t and ucontext_t, in signal context; empty clears it.
void SetXdumpHandlerHook(std::function<void(void*, void*)>&& hook);

void StdTerminateHandler();
void SignalHandler(int sig, siginfo_t* info, void* context);
// The common crash report; an empty reason writes nothing. A second report in the process ends it with SIGKILL.
void default_crash_handler(const char* reason, uint64_t crash_addr);

// The instruction pointer saved in a ucontext_t; 0 for null.
uint64_t GetCrashAddr(void* context);
// The bounds of the executable segment of the image holding the engine; found once, then kept.
bool GetSdkAddrInfo(uint64_t& begin, uint64_t& end);
// Appends the calling thread's stack, at most kMaxCrashFrames innermost frames, one line a frame.
void CaptureCallStack(CrashStackText& out);
// The address as "%p" prints it, at most 18 characters.
std::string addr_to_string(void* addr);

}  // namespace utils
}  // namespace kelto
