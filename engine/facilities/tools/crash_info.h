#pragma once

// What the engine keeps about a crash across the process's death: the running session (CrashGeneralContext) and the
// crash itself (CrashContext), each stored as one JSON text in the crash context file. Strings are JSON-escaped with
// '|' written as \u007c, so no value can break the file's key|value| records.

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelto {
namespace utils {

struct ChannelContext {
  std::string sessionId;
  std::string channelName;
  int32_t networkType = 0;
  int32_t clientRole = 0;
  int64_t vid = 0;
  int64_t cid = 0;
  uint32_t uid = 0;
};

struct CrashGeneralContext : ChannelContext {
  std::string serviceId;
  std::string sdkVersion;
  std::string deviceId;
  std::string appId;
  int32_t clientType = 0;
  int32_t buildNo = 0;
  int32_t channelMode = 0;

  std::string ToJson() const;
  // Members in any order; missing or mistyped ones keep their defaults, text that is not JSON gives all defaults.
  // vid and cid are read as 32-bit numbers.
  static CrashGeneralContext FromJson(const std::string& text);
};

struct CrashContext {
  int32_t crashVer = 0;
  uint64_t crashTs = 0;  // wall-clock ms
  uint64_t crashAddr = 0;
  uint64_t loadAddrBegin = 0;
  uint64_t loadAddrEnd = 0;
  std::string crashId;
  std::string logFile;
  std::string dumpFile;
  bool isDumpFile = false;
  int32_t dmpType = 0;

  // "isDumpFile" says whether dumpFile can be opened now, whatever the field holds.
  std::string ToJson() const;
  static CrashContext FromJson(const std::string& text);
};

struct CrashInfo {
  CrashContext crash;
  CrashGeneralContext general;
};

// A crash context with its strings borrowed, so the JSON text can be written inside a signal handler.
struct CrashContextView {
  int32_t crashVer = 0;
  uint64_t crashTs = 0;
  uint64_t crashAddr = 0;
  uint64_t loadAddrBegin = 0;
  uint64_t loadAddrEnd = 0;
  const char* crashId = "";
  const char* logFile = "";
  const char* dumpFile = "";
  int32_t dmpType = 0;
};

// Writes the JSON text of the view and a closing NUL into out; the text's length, or 0 when it does not fit.
// Async-signal-safe: no allocation, only open/close to test the dump file.
size_t WriteCrashContextJson(const CrashContextView& view, char* out, size_t size);
// The longest text a JSON string member of `length` bytes can need (every byte escaped as \u00XX).
constexpr size_t JsonStringBound(size_t length) { return 6 * length + 2; }

// The process's crash id: 32 upper-case hex digits, made once on first use.
std::string GetCrashId();
// The log directory, "/", the crash id and ".dmp"; "" without a log directory.
std::string GetMinidumpFilePath();

}  // namespace utils
}  // namespace kelto
