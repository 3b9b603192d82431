#pragma once

#include <atomic>
#include <cstdint>

namespace kelto {
namespace commons {

// What kind of line a log line is; a backend's mask may hold any set of these bits.
using log_filters = uint32_t;
constexpr log_filters kLogInfo = 0x0001;
constexpr log_filters kLogWarn = 0x0002;
constexpr log_filters kLogError = 0x0004;
constexpr log_filters kLogFatal = 0x0008;
// Written only by the API-call logger.
constexpr log_filters kLogApi = 0x0010;
constexpr log_filters kLogDebug = 0x0800;
// Every bit except API and debug.
constexpr log_filters kDefaultLogMask = 0xF7EF;

// Level at the engine's public interface and for the external writer.
enum LOG_LEVEL : uint32_t { LOG_NONE = 0, LOG_INFO = 1, LOG_WARN = 2, LOG_ERROR = 4, LOG_FATAL = 8 };

// The public level of a line: its highest bit of fatal, error, warn, info; an API line alone gives 0.
inline LOG_LEVEL util_to_api_level(log_filters filter) {
  if (filter & kLogFatal) return LOG_FATAL;
  if (filter & kLogError) return LOG_ERROR;
  if (filter & kLogWarn) return LOG_WARN;
  if (filter & kLogInfo) return LOG_INFO;
  return LOG_NONE;
}

// The mask that writes a public level and everything above it; 0 for any other value.
inline log_filters api_to_util_level(uint32_t level) {
  switch (level) {
    case LOG_INFO:
      return 0x000F;
    case LOG_WARN:
      return 0x000E;
    case LOG_ERROR:
      return 0x000C;
    case LOG_FATAL:
      return 0x0008;
    default:
      return 0;
  }
}

// Codes of the process-wide last-error word.
constexpr int kLogOk = 0;
constexpr int kLogNoLogger = -1;
constexpr int kLogInvalid = -2;
constexpr int kLogNotStarted = -7;

// The process-wide last-error word, always stored by atomic exchange.
extern std::atomic<int> log_errno;
inline void set_log_errno(int code) { log_errno.exchange(code); }

}  // namespace commons
}  // namespace kelto
