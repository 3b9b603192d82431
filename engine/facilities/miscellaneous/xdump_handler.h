#pragma once

// Crash capture of the engine: at a crash, on the crashing thread in signal context, writes the minidump and the
// "crash_ctx" record of the crash context file. Init prepares every path and buffer that the crash path needs, so
// that path only formats into fixed buffers and writes with write(2). Created by the base service on the major
// worker after the configuration service, destroyed at shut-down.

#include <atomic>
#include <memory>
#include <string>

#include "engine/facilities/miscellaneous/minidump_writer.h"
#include "engine/facilities/tools/crash_context.h"
#include "engine/utils/files/signal_key_value_file.h"
#include "engine/utils/log/signal_log.h"

namespace kelto {
namespace base {
class BaseContext;
}  // namespace base

namespace utils {
// The process's crash id: 32 upper-case hexadecimal characters, made once.
std::string GetCrashId();
// The log directory, "/", the crash id and ".dmp"; "" without a log directory.
std::string GetMinidumpFilePath();
}  // namespace utils

namespace rtc {

class XdumpHandler {
 public:
  static constexpr const char* kTag = "[xdump]";
  static constexpr const char* kCrashContextKey = "crash_ctx";
  static constexpr const char* kCrashGeneralContextKey = "crash_general_ctx";

  static std::unique_ptr<XdumpHandler> Create(base::BaseContext& context, utils::CrashGeneralContext&& general);
  ~XdumpHandler();
  XdumpHandler(const XdumpHandler&) = delete;
  XdumpHandler& operator=(const XdumpHandler&) = delete;

  // Prepares the crash path's paths and buffers and sets the dump hook.
  void Init();
  // In signal context: writes the minidump; returns its path ("" when none is prepared).
  const char* GenerateDump(void* info, void* context);
  // In signal context: writes the crash's "crash_ctx" record (info is not used).
  void SaveCrashContext(void* info, void* context);
  std::string CrashCtxFile() const;

  const utils::CrashGeneralContext& general_context() const { return general_; }

 private:
  XdumpHandler(base::BaseContext& context, utils::CrashGeneralContext&& general);
  // The dump hook: nothing with "rtc.enable_xdump" off; the dump only with "rtc.enable_xdump_file" on.
  void OnCrash(void* info, void* context);

  base::BaseContext& context_;
  utils::CrashGeneralContext general_;
  // Written by the configuration's observer, read by the crashing thread.
  std::atomic<bool> enable_xdump_{true};
  std::atomic<bool> enable_xdump_file_{true};

  MinidumpWriter dump_writer_;
  utils::SignalKeyValueFile context_file_;
  // Texts of the crash record that are known before the crash.
  std::string crash_id_;
  std::string log_dir_;
  std::string dump_path_;
  commons::SignalText<32768> record_;
};

}  // namespace rtc
}  // namespace kelto
