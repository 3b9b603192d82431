#pragma once

// Keeps what the engine knows about a crash across the process's death and reports it on a later start. While the
// engine runs, the crash context file in the data directory holds the running session; a crash inside the engine
// writes a minidump and the crash record there from the signal handler. A later start, once remote configuration
// turns "rtc.enable_xdump" on and the crash counter says a crash happened, sends the crash event and uploads the
// zipped dump. Start-up and reports run on the major worker; the dump hook runs on the crashing thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/facilities/diag/result_uploader.h"
#include "engine/facilities/tools/crash_info.h"
#include "engine/facilities/tools/signal_safe_record_file.h"

namespace kelto {
namespace base {
class BaseContext;
}  // namespace base

namespace rtc {

class XdumpHandler {
 public:
  static constexpr const char* kTag = "[xdump]";
  static constexpr const char* kCrashContextKey = "crash_ctx";
  static constexpr const char* kGeneralContextKey = "crash_general_ctx";
  static constexpr const char* kUploadPath = "/upload/api/upload_offline";

  static std::unique_ptr<XdumpHandler> Create(base::BaseContext& context, utils::CrashGeneralContext&& general);
  ~XdumpHandler();
  XdumpHandler(const XdumpHandler&) = delete;
  XdumpHandler& operator=(const XdumpHandler&) = delete;

  // Sets the dump hook, follows configuration changes, reports a pending crash and records the session. Once.
  void Init();
  // Reads the three switches from remote configuration and reports a pending crash when "rtc.enable_xdump" is on.
  void CheckLastCrashEvent();
  // Writes the session record unless the file already holds one of this engine version.
  void InitCrashContext();
  // Sends the event and the dump of the recorded crash, then starts the file afresh.
  void DoReport();
  void ReportCrashEvent(const utils::CrashContext& crash, const utils::CrashGeneralContext& general);
  void UploadCrashDump(const utils::CrashContext& crash);
  // Signal context: writes the crash record with what was prepared in Init.
  void SaveCrashContext(void* info, void* context);
  // Signal context: writes the minidump of the crash at the prepared path and returns that path.
  const std::string& GenerateDump(void* info, void* context);
  std::string CrashCtxFile() const;

  bool xdump_enabled() const { return enable_xdump_.load(); }
  bool upload_enabled() const { return enable_xdump_upload_.load(); }
  bool file_enabled() const { return enable_xdump_file_.load(); }

 private:
  XdumpHandler(base::BaseContext& context, utils::CrashGeneralContext&& general);
  void OnCrash(void* info, void* context);
  // The session record of a fresh file: only what this engine knows of itself.
  utils::CrashGeneralContext OwnGeneralContext() const;

  base::BaseContext& context_;
  utils::CrashGeneralContext general_;
  int64_t observer_id_ = 0;
  // Written on the major worker, read by the dump hook on the crashing thread.
  std::atomic<bool> enable_xdump_{true};
  std::atomic<bool> enable_xdump_file_{true};
  std::atomic<bool> enable_xdump_upload_{true};
  std::unique_ptr<diag::ResultUploader> uploader_;

  // Prepared in Init for the signal handler, which may not allocate.
  std::string crash_id_;
  std::string log_path_;
  std::string dump_path_;
  utils::SignalSafeRecordFile crash_file_;
  std::vector<char> crash_json_;
};

}  // namespace rtc
}  // namespace kelto
