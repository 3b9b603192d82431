#pragma once

#include <cstdarg>
#include <functional>
#include <sstream>
#include <string>

namespace kelto {
namespace logging {

// Severities reach the delegate unchanged: 0 details, 1 state changes, 2 refusals, 3 errors,
// 4 failed checks.
using Severity = int;
using Level = int;
using LogDelegate = std::function<void(Severity, const char* format, va_list args, void* user)>;
// Whether a delegate writes lines of a severity; asked before a statement builds its text, from any thread. It is
// kept for the life of the process, so it must reach nothing that its delegate's owner frees.
using LogGate = std::function<bool(Severity)>;

// Replaces every installed delegate with this one and its user pointer; an empty delegate switches transport
// logging off. Safe from any thread: a line being written meanwhile finishes on the delegate it started with.
// Without a gate every severity is built and handed over.
void SetLogDelegate(LogDelegate delegate, void* user, LogGate gate = nullptr);
// Installs the delegate over those installed before; the newest one present receives the lines. For owners that
// come and go independently (one per facility table): each removes only its own.
void AddLogDelegate(LogDelegate delegate, void* user, LogGate gate = nullptr);
// Removes the delegates installed with this user pointer; the newest remaining one takes over. Returns once lines
// other threads were writing through them have finished, so the owner may then free what they reach.
void RemoveLogDelegate(void* user);
// Hands the format and its arguments to the delegate; nothing without one.
void Log(Severity severity, const char* format, ...);
bool IsLoggingEnabled(Severity severity);
// False when no delegate is installed or the installed one's gate drops the severity: a statement need not be built.
bool WillLog(Severity severity);
void SetLogLevel(Level level);

// Collects one statement; its destructor writes Log(severity, "%s", text).
class SafeLogger {
 public:
  SafeLogger(const char* file, int line, Severity severity);
  ~SafeLogger();
  SafeLogger(const SafeLogger&) = delete;
  SafeLogger& operator=(const SafeLogger&) = delete;

  std::ostream& stream() { return stream_; }
  template <typename T>
  SafeLogger& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }

 private:
  Severity severity_;
  std::ostringstream stream_;
};

}  // namespace logging
}  // namespace kelto
