/*
 * Carries a crash record from the crashing thread to a later start through one context file with
 * two keys, one for the session and one for the crash. Init prepares the paths and the buffer,
 * installs the hook, then looks for a record left by an earlier run before it refreshes the
 * session entry. The hook fills the crash entry; CheckLastCrashEvent, run at Init and on
 * configuration changes, turns both entries into an event and an optional upload. The atomic
 * switches are the state shared between the two sides.
 */
#include "engine/main/xdump_handler.h"

#include <time.h>

#include <set>
#include <utility>

#include "engine/facilities/impl/ap/deployment_settings.h"
#include "engine/main/base_context.h"
#include "engine/main/config_service.h"
#include "engine/main/crash_handler.h"
#include "engine/main/facility.h"
#include "engine/main/kelto_service.h"
#include "engine/rtc_core/report/zeb_event.h"
#include "engine/utils/files/file_path.h"
#include "engine/utils/log/log_service.h"
#include "engine/utils/storage/storage.h"
#include "engine/utils/tools/device.h"
#include "engine/utils/tools/tools.h"

namespace kelto {
namespace rtc {
namespace {

constexpr const char* kSwitchXdump = "rtc.enable_xdump";
constexpr const char* kSwitchUpload = "rtc.enable_xdump_upload";
constexpr const char* kSwitchFile = "rtc.enable_xdump_file";
constexpr const char* kInstallIdKey = "install_id";
constexpr const char* kDumpFileField = "log";
constexpr const char* kDumpZipName = "kelto_dump.zip";
// Member names, punctuation and numbers of the crash record.
constexpr size_t kCrashJsonFixedBytes = 512;

// Wall-clock milliseconds without leaving signal safety.
uint64_t SignalSafeNowMs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Whole milliseconds, with the rest cut off: 5 s and 250999999 ns give 5000 + 250 = 5250.
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

}  // namespace

std::unique_ptr<XdumpHandler> XdumpHandler::Create(base::BaseContext& context, utils::CrashGeneralContext&& general) {
  return std::unique_ptr<XdumpHandler>(new XdumpHandler(context, std::move(general)));
}

XdumpHandler::XdumpHandler(base::BaseContext& context, utils::CrashGeneralContext&& general)
    : context_(context), general_(std::move(general)) {}

XdumpHandler::~XdumpHandler() {
  commons::log(commons::kLogInfo, "XdumpHandler: ~XdumpHandler");
  base::ConfigService* config = context_.service().getConfigService();
  // Id 0 means that no observer was registered, as when Init found no configuration service. The
  // observer and the hook both capture this, so both are withdrawn here.
  if (config != nullptr && observer_id_ != 0) config->UnregisterConfigChangeObserver(observer_id_);
  utils::SetXdumpHandlerHook(nullptr);
  uploader_.reset();
}

std::string XdumpHandler::CrashCtxFile() const { return context_.data_dir() + "/crash_context"; }

// The order matters. The hook reads the strings, file and buffer, so they are filled before it is
// installed. The check for an old crash comes before InitCrashContext, which may overwrite the
// session entry that the report still needs.
void XdumpHandler::Init() {
  crash_id_ = utils::GetCrashId();
  log_path_ = commons::get_log_path();
  dump_path_ = utils::GetMinidumpFilePath();
  crash_file_.Prepare(CrashCtxFile());
  // Sized for the three strings at their longest JSON form plus the fixed part, so the crash path
  // can write into memory that already exists.
  crash_json_.assign(kCrashJsonFixedBytes + utils::JsonStringBound(crash_id_.size()) +
                         utils::JsonStringBound(log_path_.size()) + utils::JsonStringBound(dump_path_.size()),
                     '\0');
  utils::SetXdumpHandlerHook([this](void* info, void* context) { OnCrash(info, context); });
  if (base::ConfigService* config = context_.service().getConfigService()) {
    observer_id_ = config->RegisterConfigChangeObserver([this] { CheckLastCrashEvent(); });
  }
  CheckLastCrashEvent();
  InitCrashContext();
}

void XdumpHandler::OnCrash(void* info, void* context) {
  // With xdump off nothing is recorded. The file switch governs just the dump step, and the upload
  // switch is not consulted until the report.
  if (!enable_xdump_.load()) return;
  if (enable_xdump_file_.load()) GenerateDump(info, context);
  SaveCrashContext(info, context);
}

const std::string& XdumpHandler::GenerateDump(void*, void*) { return dump_path_; }

void XdumpHandler::SaveCrashContext(void*, void* context) {
  utils::CrashContextView crash;
  bool inside = false;
  if (context != nullptr) {
    crash.crashAddr = utils::GetCrashAddr(context);
    if (utils::GetSdkAddrInfo(crash.loadAddrBegin, crash.loadAddrEnd)) {
      // Both bounds are exclusive: for a module at 0x1000 to 0x2000, 0x1800 is inside and 0x2000
      // is not. The result only selects a log line; the record is written for a crash outside the
      // module as well. A null context leaves the addresses at their defaults.
      inside = crash.crashAddr > crash.loadAddrBegin && crash.crashAddr < crash.loadAddrEnd;
    } else {
      commons::log(commons::kLogInfo, "%s: failed to get kelto module information", kTag);
    }
  }
  if (!inside) commons::log(commons::kLogInfo, "%s: crash not in kelto module", kTag);
  crash.crashTs = SignalSafeNowMs();
  crash.logFile = log_path_.c_str();
  crash.dumpFile = dump_path_.c_str();
  crash.crashId = crash_id_.c_str();
  // A zero from the JSON writer skips the file write, so a record that could not be built is not
  // stored.
  const bool written = utils::WriteCrashContextJson(crash, crash_json_.data(), crash_json_.size()) != 0 &&
                       crash_file_.Write(kCrashContextKey, crash_json_.data());
  if (!written) commons::log(commons::kLogWarn, "%s: save crash context to file failed", kTag);
}

void XdumpHandler::CheckLastCrashEvent() {
  base::ConfigService* config = context_.service().getConfigService();
  // Without a configuration service the switches keep their values, which start as true. Otherwise
  // only the exact text "true" turns one on; an empty value turns it off.
  if (config == nullptr) return;
  enable_xdump_.store(config->GetTdsValue(kSwitchXdump) == "true");
  enable_xdump_upload_.store(config->GetTdsValue(kSwitchUpload) == "true");
  enable_xdump_file_.store(config->GetTdsValue(kSwitchFile) == "true");
  commons::log(commons::kLogInfo, "%s: xdump setting, enabled:%d, upload enabled:%d, save enabled:%d", kTag,
               enable_xdump_.load() ? 1 : 0, enable_xdump_upload_.load() ? 1 : 0, enable_xdump_file_.load() ? 1 : 0);
  if (enable_xdump_.load() && context_.needReportCrash()) DoReport();
}

void XdumpHandler::InitCrashContext() {
  std::string text;
  utils::CrashGeneralContext general;
  if (utils::ReadFile(CrashCtxFile(), kGeneralContextKey, text)) general = utils::CrashGeneralContext::FromJson(text);
  // A record of the running version stays as it is. A missing or unreadable one has an empty
  // version and is written anew. For another version the four fields below are replaced, while the
  // session fields read from the file are carried over.
  if (!general.sdkVersion.empty() && general.sdkVersion == getKeltoSdkVersion(nullptr)) return;
  general.sdkVersion = general_.sdkVersion;
  general.buildNo = general_.buildNo;
  general.deviceId = general_.deviceId;
  general.appId = general_.appId;
  if (!utils::WriteFile(CrashCtxFile(), kGeneralContextKey, general.ToJson())) {
    commons::log(commons::kLogWarn, "%s: save crash context to file failed, path: %s", kTag, CrashCtxFile().c_str());
  }
}

utils::CrashGeneralContext XdumpHandler::OwnGeneralContext() const {
  // Session, channel and user ids are left at their defaults, so the fresh record does not inherit
  // those of the crashed session.
  utils::CrashGeneralContext own;
  own.sdkVersion = general_.sdkVersion;
  own.buildNo = general_.buildNo;
  own.deviceId = general_.deviceId;
  own.appId = general_.appId;
  return own;
}

// Needs both entries. If either is missing it returns early and leaves the file untouched, so a
// later check can read it again.
void XdumpHandler::DoReport() {
  commons::log(commons::kLogInfo, "%s: crash found and need report", kTag);
  std::string general_text;
  if (!utils::ReadFile(CrashCtxFile(), kGeneralContextKey, general_text)) {
    commons::log(commons::kLogWarn, "%s: crash call context not found", kTag);
    return;
  }
  std::string crash_text;
  if (!utils::ReadFile(CrashCtxFile(), kCrashContextKey, crash_text)) {
    commons::log(commons::kLogWarn, "%s: crash context not found", kTag);
    return;
  }
  const utils::CrashContext crash = utils::CrashContext::FromJson(crash_text);
  ReportCrashEvent(crash, utils::CrashGeneralContext::FromJson(general_text));
  UploadCrashDump(crash);
  // Done after both entries have been copied into memory and reported. Dropping the crash entry
  // makes a repeated call stop at "crash context not found" instead of sending the same crash
  // twice.
  utils::RemoveFile(CrashCtxFile());
  utils::WriteFile(CrashCtxFile(), kGeneralContextKey, OwnGeneralContext().ToJson());
}

void XdumpHandler::ReportCrashEvent(const utils::CrashContext& crash, const utils::CrashGeneralContext& general) {
  auto event = std::make_unique<zeb::CrashEvent>();
  event->crashInfo.crash = crash;
  // Looked up on disk now rather than taken from the record, because the dump may not exist by the
  // time of the report.
  event->crashInfo.crash.isDumpFile = diag::ResultUploader::FileExists(crash.dumpFile);
  event->crashInfo.general = general;
  event->id = zeb::CrashEvent::kId;
  event->sid = general.sessionId;
  // The time of the report; the time of the crash travels separately in the crash record.
  event->lts = static_cast<int64_t>(commons::now_ms());
  event->vid = general.vid;
  event->cid = general.cid;
  event->uid = general.uid;
  event->cname = general.channelName;
  zeb::facility::SendOrHoldReportItem(std::move(event));
}

void XdumpHandler::UploadCrashDump(const utils::CrashContext& crash) {
  if (!enable_xdump_upload_.load()) return;
  if (!diag::ResultUploader::FileExists(crash.dumpFile)) {
    commons::log(commons::kLogWarn, "%s: last crash dump file not generated, expected path:%s", kTag,
                 crash.dumpFile.c_str());
    return;
  }
  std::shared_ptr<utils::Storage> storage = context_.storage();
  if (!storage) return;
  // The app id "abc" gives "abc/configs/general"; an empty one gives "global/configs/general".
  const std::string section = (general_.appId.empty() ? std::string("global") : general_.appId) + "/configs/general";
  std::string install_id;
  if (!storage->Load(section, kInstallIdKey, install_id, nullptr) || install_id.empty()) {
    commons::log(commons::kLogWarn, "%s: installId not found in cache db", kTag);
    // The substitute id serves this upload only and is not written back to the storage.
    install_id = commons::uuid();
  }
  const DeploymentSettings& settings = DeploymentSettings::Get();
  diag::UploadTarget target;
  target.uri = commons::HttpUri{settings.crash_upload_host, kUploadPath, settings.crash_upload_port,
                                settings.crash_upload_https};
  target.forms = {
      {"installId", install_id}, {"requestId", crash.crashId}, {"lstCrashUid", crash.crashId}, {"collectType", "dmp"}};
  target.file_field = kDumpFileField;
  target.file_name = kDumpZipName;
  target.method = "POST";
  target.remove_after_zip = true;
  // Created at the first upload and held in a member, so later uploads reuse it and it outlives
  // this call.
  if (!uploader_) uploader_ = diag::ResultUploader::Create(storage);
  uploader_->UploadFiles(crash.crashId, target, {crash.dumpFile});
}

}  // namespace rtc
}  // namespace kelto
