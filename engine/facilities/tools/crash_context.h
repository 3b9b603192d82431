#pragma once

// What the engine records about a session and a crash, kept across the process's death in the crash context file.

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
};

struct CrashInfo {
  CrashContext crash;
  CrashGeneralContext general;
};

}  // namespace utils
}  // namespace kelto
