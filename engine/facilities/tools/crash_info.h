#pragma once

// What the engine keeps about a crash across the process's death: the running session (CrashGeneralContext) and the
// crash itself (CrashContext), each stored as one JSON text in the crash context file. Strings are JSON-escaped with
// '|' written as \u007c, so no value can break the file's key|value| records. The crash record is written from the
// signal handler (XdumpHandler); here it is only read.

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

  // Members in any order; the four numbers are read from decimal strings, "isDumpFile" is true only for "true".
  static CrashContext FromJson(const std::string& text);
};

struct CrashInfo {
  CrashContext crash;
  CrashGeneralContext general;
};

}  // namespace utils
}  // namespace kelto
