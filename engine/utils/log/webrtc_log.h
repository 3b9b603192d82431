#pragma once

#include <list>
#include <map>
#include <string>
#include <utility>

#include "engine/utils/lock/critical_section.h"
#include "engine/utils/log/log_filters.h"

namespace rtc {

enum LoggingSeverity { LS_SENSITIVE = 0, LS_VERBOSE = 1, LS_INFO = 2, LS_WARNING = 3, LS_ERROR = 4, LS_NONE = 5 };

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void OnLogMessage(const std::string& message, LoggingSeverity severity, const char* tag) = 0;
  virtual void OnLogMessage(const std::string& message, LoggingSeverity severity) = 0;
};

// The process-wide front of WebRTC-style log messages; nothing in this system adds a sink, so its
// minimum severity stays "none".
class LogMessage {
 public:
  static void SetLogToStderr(bool enabled);
  static bool log_to_stderr();
  // Removes the first entry of the sink and recomputes the minimum severity.
  static void RemoveLogToStream(LogSink* sink);
  static void UpdateMinLogSeverity();
  static LoggingSeverity min_severity();

 private:
  static CriticalSection& lock();
  static std::list<std::pair<LogSink*, LoggingSeverity>>& sinks();
  static LoggingSeverity debug_severity_;
  static LoggingSeverity min_severity_;
  static bool log_to_stderr_;
};

}  // namespace rtc

namespace kelto {
namespace rtc {

// Carries WebRTC-style messages into the engine log, mapped by severity.
class WebrtcLogSource : public ::rtc::LogSink {
 public:
  // Writes tag + ": " + message through the two-argument form.
  void OnLogMessage(const std::string& message, ::rtc::LoggingSeverity severity, const char* tag) override;
  void OnLogMessage(const std::string& message, ::rtc::LoggingSeverity severity) override;
};

// Severity to log filter: info -> debug, warning -> info, error -> warn, other known ones -> none;
// unknown values -> debug.
commons::log_filters log_severity_filter(int severity);

}  // namespace rtc
}  // namespace kelto
