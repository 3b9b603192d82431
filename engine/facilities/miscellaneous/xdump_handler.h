#pragma once

// Crash capture of the engine: at a crash, on the crashing thread in signal context, writes the minidump and the
// "crash_ctx" record of the crash context file. Init prepares every path and buffer that the crash path needs, so
// that path only formats into fixed buffers and writes with write(2). On a later start, once remote configuration
// turns "rtc.enable_xdump" on and the crash counter says a crash happened, it sends the crash event and uploads the
// zipped dump. Created by the base service on the major worker after the configuration service, destroyed at
// shut-down; reports run on the major worker.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/facilities/diag/result_uploader.h"
#include "engine/facilities/miscellaneous/minidump_writer.h"
#include "engine/facilities/tools/crash_info.h"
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
  static constexpr const char* kUploadPath = "/upload/api/upload_offline";

  static std::unique_ptr<XdumpHandler> Create(base::BaseContext& context, utils::CrashGeneralContext&& general);
  ~XdumpHandler();
  XdumpHandler(const XdumpHandler&) = delete;
  XdumpHandler& operator=(const XdumpHandler&) = delete;

  // Prepares the crash path's paths and buffers, sets the dump hook, follows configuration changes, reports a pending
  // crash and records the session. Once.
  void Init();
  // Reads the three switches from remote configuration and reports a pending crash when "rtc.enable_xdump" is on.
  void CheckLastCrashEvent();
  // Writes the session record unless the file already holds one of this engine version.
  void InitCrashContext();
  // Sends the event and the dump of the recorded crash, then starts the file afresh.
  void DoReport();
  // Hands event 345 to the facility's event reporter, which holds it until a reporter is installed.
  void ReportCrashEvent(const utils::CrashContext& crash, const utils::CrashGeneralContext& general);
  void UploadCrashDump(const utils::CrashContext& crash);
  // In signal context: writes the minidump; returns its path ("" when none is prepared).
  const char* GenerateDump(void* info, void* context);
  // In signal context: writes the crash's "crash_ctx" record (info is not used).
  void SaveCrashContext(void* info, void* context);
  std::string CrashCtxFile() const;

  const utils::CrashGeneralContext& general_context() const { return general_; }
  bool xdump_enabled() const { return enable_xdump_.load(); }
  bool upload_enabled() const { return enable_xdump_upload_.load(); }
  bool file_enabled() const { return enable_xdump_file_.load(); }

 private:
  XdumpHandler(base::BaseContext& context, utils::CrashGeneralContext&& general);
  // The dump hook: nothing with "rtc.enable_xdump" off; the dump only with "rtc.enable_xdump_file" on.
  void OnCrash(void* info, void* context);
  // The session record of a fresh file: only what this engine knows of itself.
  utils::CrashGeneralContext OwnGeneralContext() const;

  base::BaseContext& context_;
  utils::CrashGeneralContext general_;
  int64_t observer_id_ = 0;
  // Written by the configuration's observer, read by the crashing thread.
  std::atomic<bool> enable_xdump_{true};
  std::atomic<bool> enable_xdump_file_{true};
  std::atomic<bool> enable_xdump_upload_{true};
  std::unique_ptr<diag::ResultUploader> uploader_;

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
