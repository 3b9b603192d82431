#include "engine/utils/log/logging.h"

namespace kelto {
namespace logging {
namespace {

LogDelegate g_delegate;
void* g_user = nullptr;

}  // namespace

void SetLogDelegate(LogDelegate delegate, void* user) {
  g_delegate = std::move(delegate);
  g_user = user;
}

void Log(Severity severity, const char* format, ...) {
  if (!g_delegate) return;
  va_list args;
  va_start(args, format);
  g_delegate(severity, format, args, g_user);
  va_end(args);
}

bool IsLoggingEnabled(Severity) { return true; }

void SetLogLevel(Level) {}

SafeLogger::SafeLogger(const char*, int, Severity severity) : severity_(severity) {}

SafeLogger::~SafeLogger() { Log(severity_, "%s", stream_.str().c_str()); }

}  // namespace logging
}  // namespace kelto
