/*
 * Keeps a locked list of log sinks with the lowest severity they ask for, and turns WebRTC-style
 * messages into engine log lines. WebrtcLogSource is such a sink: its three-argument form prefixes
 * the tag and hands over to the two-argument form, which picks the engine filter by severity.
 */
#include "engine/utils/log/webrtc_log.h"

#include "engine/utils/log/log_service.h"

namespace rtc {

LoggingSeverity LogMessage::debug_severity_ = LS_NONE;
LoggingSeverity LogMessage::min_severity_ = LS_NONE;
bool LogMessage::log_to_stderr_ = true;

// The lock and the sinks are never destroyed: engine threads may still log while the process exits.
CriticalSection& LogMessage::lock() {
  static CriticalSection& cs = *new CriticalSection();
  return cs;
}

std::list<std::pair<LogSink*, LoggingSeverity>>& LogMessage::sinks() {
  static auto& list = *new std::list<std::pair<LogSink*, LoggingSeverity>>();
  return list;
}

void LogMessage::SetLogToStderr(bool enabled) { log_to_stderr_ = enabled; }

bool LogMessage::log_to_stderr() { return log_to_stderr_; }

// The loop must stop after the erase, which invalidates its iterator. The minimum is recomputed
// while the lock is still held, because UpdateMinLogSeverity walks the list without taking it.
void LogMessage::RemoveLogToStream(LogSink* sink) {
  CritScope scope(&lock());
  auto& list = sinks();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->first == sink) {
      list.erase(it);
      break;
    }
  }
  UpdateMinLogSeverity();
}

void LogMessage::UpdateMinLogSeverity() {
  // Lower values let more through, so the smallest one wins: sinks at LS_WARNING (3) and LS_ERROR
  // (4) give 3, and an empty list leaves debug_severity_.
  LoggingSeverity minimum = debug_severity_;
  for (const auto& entry : sinks()) {
    if (entry.second < minimum) minimum = entry.second;
  }
  min_severity_ = minimum;
}

LoggingSeverity LogMessage::min_severity() { return min_severity_; }

}  // namespace rtc

namespace kelto {
namespace rtc {

commons::log_filters log_severity_filter(int severity) {
  // Never destroyed: engine threads may still log while the process exits.
  static const std::map<int, commons::log_filters>& kMap = *new std::map<int, commons::log_filters>{
      {::rtc::LS_SENSITIVE, 0},           {::rtc::LS_VERBOSE, 0},          {::rtc::LS_INFO, commons::kLogDebug},
      {::rtc::LS_WARNING, commons::kLogInfo}, {::rtc::LS_ERROR, commons::kLogWarn}, {::rtc::LS_NONE, 0}};
  auto it = kMap.find(severity);
  return it == kMap.end() ? commons::kLogDebug : it->second;
}

void WebrtcLogSource::OnLogMessage(const std::string& message, ::rtc::LoggingSeverity severity, const char* tag) {
  OnLogMessage(std::string(tag ? tag : "") + ": " + message, severity);
}

void WebrtcLogSource::OnLogMessage(const std::string& message, ::rtc::LoggingSeverity severity) {
  // The message goes in as an argument, not as the format, so a percent sign in it is printed as
  // it stands.
  commons::log(log_severity_filter(severity), "%s", message.c_str());
}

}  // namespace rtc
}  // namespace kelto
