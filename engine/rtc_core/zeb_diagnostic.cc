/*
 * Gathers the current log file and a description of this installation into one upload. Two
 * triggers lead to uploadLogToTarget: the observed parameter, which makes a new request id each
 * time, and a single check during construction, which takes its id from remote configuration and
 * first consults the stored failure record. The uploader shares storage_ with that check, while
 * this class itself only reads the record. The target is built anew for each upload, so it carries
 * the settings and ids of that moment.
 */
#include "engine/rtc_core/zeb_diagnostic.h"

#include <set>

#include "engine/facilities/diag/result_uploader.h"
#include "engine/facilities/impl/ap/deployment_settings.h"
#include "engine/main/base_context.h"
#include "engine/main/facility.h"
#include "engine/main/kelto_service.h"
#include "engine/rtc_core/zeb_parameter_collection.h"
#include "engine/rtc_core/zeb_remote_config.h"
#include "engine/utils/log/log_service.h"
#include "engine/utils/storage/storage.h"
#include "engine/utils/tools/device.h"
#include "engine/utils/tools/tools.h"

namespace kelto {
namespace zeb {

std::unique_ptr<ZebDiagnostic> ZebDiagnostic::Create(ZebParameterCollection* parameters, rtc::ConfigService* config,
                                                     std::shared_ptr<utils::Storage> storage) {
  // Plain new, since std::make_unique cannot reach the private constructor.
  return std::unique_ptr<ZebDiagnostic>(new ZebDiagnostic(parameters, config, std::move(storage)));
}

ZebDiagnostic::ZebDiagnostic(ZebParameterCollection* parameters, rtc::ConfigService* config,
                             std::shared_ptr<utils::Storage> storage)
    : parameters_(parameters), config_(config) {
  base::BaseContext* context = facility::GetBaseContext();
  // Without a given storage or a base context storage_ stays null, and the offline check then
  // skips its failure limit.
  storage_ = storage ? std::move(storage) : (context ? context->storage() : nullptr);
  uploader_ = diag::ResultUploader::Create(storage_);
  if (parameters_ == nullptr) {
    commons::log(commons::kLogFatal, "[zeb-diag] zeb parameter pointer null");
  } else {
    parameters_->enable_upload_log.connect(this, [this](const bool& enable) { onCommandUploadLog(enable); }, false);
  }
  // Runs last because it may start an upload at once and needs config_, storage_ and uploader_ in
  // place.
  onCommandOfflineUploadLog();
}

// The observer is disconnected only after this body, by the base class destructor, which calls
// into the parameter: the parameter collection must outlive this object.
ZebDiagnostic::~ZebDiagnostic() {
  parameters_ = nullptr;
  config_ = nullptr;
  uploader_.reset();
  storage_.reset();
}

void ZebDiagnostic::onCommandUploadLog(bool enable) {
  // The parameter does not skip unchanged values, so setting true twice uploads twice, under two
  // request ids.
  if (!enable) return;
  std::string request_id = commons::uuid();
  commons::log(commons::kLogInfo, "[zeb-diag] enable upload log, requestId:%s", request_id.c_str());
  uploadLogToTarget(request_id);
}

void ZebDiagnostic::onCommandOfflineUploadLog() {
  if (config_ == nullptr) {
    commons::log(commons::kLogFatal, "[zeb-diag] config service pointer null");
    return;
  }
  std::string request_id = ReadRemoteValue(config_, kRequestKey);
  if (request_id.empty()) return;
  if (storage_) {
    uint32_t count = 0;
    unsigned long long expiry = 0;
    // A count of 3 stops the upload, and so does a count of 1 once its expiry lies behind
    // tick_ms(); a count of 1 with a later expiry lets it go ahead. A load that returns any size
    // but that of count is treated as no record, so the upload goes ahead too.
    size_t loaded = storage_->Load(diag::ResultUploader::kFailedSection, request_id, &count, sizeof(count),
                                             &expiry);
    // A count of 0 is no record: storage without one hands back zeroes.
    if (loaded == sizeof(count) && count != 0 && (count >= kMaxFailures || expiry < commons::tick_ms())) {
      commons::log(commons::kLogWarn, "[zeb-diag] offline log upload failed time exceed max allowed retry time");
      return;
    }
  }
  commons::log(commons::kLogInfo, "[zeb-diag] offline upload log, requestId:%s", request_id.c_str());
  uploadLogToTarget(request_id);
}

void ZebDiagnostic::uploadLogToTarget(const std::string& request_id) {
  if (!uploader_) {
    commons::log(commons::kLogFatal, "[zeb-diag] uploader pointer null");
    return;
  }
  std::set<std::string> files{commons::get_log_path() + "/" + commons::get_log_name()};
  uploader_->UploadFiles(request_id, getDiaglogTarget(), files);
}

diag::UploadTarget ZebDiagnostic::getDiaglogTarget() {
  const DeploymentSettings& settings = DeploymentSettings::Get();
  diag::UploadTarget target;
  target.uri.host = settings.log_upload_host;
  target.uri.port = settings.log_upload_port;
  target.uri.https = settings.log_upload_https;
  target.uri.path = kUploadPath;
  target.headers["token"] = settings.log_upload_token;
  target.headers["biz"] = "vlqs";
  target.headers["namespace"] = "vlqs";
  base::BaseContext* context = facility::GetBaseContext();
  std::string app_id = context ? context->app_id() : "";
  std::string install_id = facility::GetInstallId();
  std::string instance_id = facility::GetInstanceId();
  target.forms["ts"] = std::to_string(commons::now_ms());
  // All values are quoted strings, the platform number included: type 2 becomes "os":"2". Without
  // a base context the appid is an empty string.
  target.forms["meta"] = "{\"appid\":\"" + app_id + "\",\"installid\":\"" + install_id + "\",\"instanceid\":\"" +
                         instance_id + "\",\"version\":\"" + base::KeltoService::kVersion + "\",\"os\":\"" +
                         std::to_string(utils::get_platform_type()) + "\"}";
  target.file_field = "file";
  target.file_name = "zeb_log.zip";
  target.method = "POST";
  target.remove_after_zip = false;
  commons::log(commons::kLogInfo, "[zeb-diag] appid:%s, installid:%s, instanceid:%s", app_id.c_str(),
               install_id.c_str(), instance_id.c_str());
  return target;
}

}  // namespace zeb
}  // namespace kelto
