#pragma once

#include <memory>
#include <string>

#include "engine/rtc_core/zeb_parameter_helpers.h"

namespace kelto {
namespace diag {
class ResultUploader;
struct UploadTarget;
}  // namespace diag
namespace rtc {
class ConfigService;
}  // namespace rtc
namespace utils {
class Storage;
}  // namespace utils

namespace zeb {
class ZebParameterCollection;

// Uploads the engine's current log file to the log-upload service when "zeb.enable_upload_log" turns true, and once
// at start for a request id that remote configuration carries under "zeb.log_upload_request". Lives on the major
// worker with the service; the upload runs on the uploader's worker.
class ZebDiagnostic : public base::ParameterHasSlots {
 public:
  static constexpr const char* kUploadPath = "/api/v3/upload";
  static constexpr const char* kRequestKey = "zeb.log_upload_request";
  static constexpr uint32_t kMaxFailures = 3;

  // Either pointer may be null: the matching feature is then off and a fatal line says so. The failure records live
  // in `storage`; null means the base context's.
  static std::unique_ptr<ZebDiagnostic> Create(ZebParameterCollection* parameters, rtc::ConfigService* config,
                                               std::shared_ptr<utils::Storage> storage = nullptr);
  ~ZebDiagnostic() override;
  ZebDiagnostic(const ZebDiagnostic&) = delete;
  ZebDiagnostic& operator=(const ZebDiagnostic&) = delete;

  // Slot of "zeb.enable_upload_log": true uploads the log under a new request id.
  void onCommandUploadLog(bool enable);
  // Uploads the log for the remotely requested id unless its earlier uploads failed 3 times or long ago.
  void onCommandOfflineUploadLog();
  diag::UploadTarget getDiaglogTarget();

 private:
  ZebDiagnostic(ZebParameterCollection* parameters, rtc::ConfigService* config,
                std::shared_ptr<utils::Storage> storage);
  void uploadLogToTarget(const std::string& request_id);

  std::shared_ptr<utils::Storage> storage_;
  std::unique_ptr<diag::ResultUploader> uploader_;
  ZebParameterCollection* parameters_;
  rtc::ConfigService* config_;
};

}  // namespace zeb
}  // namespace kelto
