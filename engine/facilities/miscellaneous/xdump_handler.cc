/*
 * Records a crash of the engine while it happens and reports it later from the file it left. Init
 * prepares the paths, sets the crash hook and reads the switches; OnCrash then writes the dump and
 * a crash record on the crashing thread. CheckLastCrashEvent runs at start and on configuration
 * changes, and through DoReport sends the stored record as an event and uploads the dump. Both
 * sides meet in the crash context file, which holds the crash record and a general record under
 * separate keys.
 */
#include "engine/facilities/miscellaneous/xdump_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "engine/facilities/impl/ap/deployment_settings.h"
#include "engine/facilities/miscellaneous/config_service.h"
#include "engine/main/base_context.h"
#include "engine/main/facility.h"
#include "engine/main/kelto_service.h"
#include "engine/rtc_core/report/zeb_event.h"
#include "engine/utils/files/file_path.h"
#include "engine/utils/log/log_service.h"
#include "engine/utils/storage/storage.h"
#include "engine/utils/tools/crash_handler.h"
#include "engine/utils/tools/device.h"
#include "engine/utils/tools/tools.h"

namespace kelto {
namespace utils {

// The dump's file name and the crash record both use this id, so it must stay the same for the
// whole process.
std::string GetCrashId() {
  // Never destroyed: a crash or a report on an engine thread may still ask for it while the process exits.
  static const std::string& id = *new std::string(commons::uuid());
  return id;
}

std::string GetMinidumpFilePath() {
  std::string directory = commons::get_log_path();
  return directory.empty() ? std::string() : directory + "/" + GetCrashId() + ".dmp";
}

}  // namespace utils

namespace rtc {
namespace {

using RecordText = commons::SignalText<32768>;

constexpr const char* kSwitchXdump = "rtc.enable_xdump";
constexpr const char* kSwitchUpload = "rtc.enable_xdump_upload";
constexpr const char* kSwitchFile = "rtc.enable_xdump_file";
constexpr const char* kInstallIdKey = "install_id";
constexpr const char* kDumpFileField = "log";
constexpr const char* kDumpZipName = "kelto_dump.zip";

// Logging for the crash path: the line is built in a buffer on the stack and handed to the signal
// log instead of the ordinary one.
void LogLine(commons::log_filters filter, const char* message) {
  commons::SignalText<256> line;
  line.Append(XdumpHandler::kTag).Append(message);
  commons::SignalLog::Write(filter, line);
}

// A JSON string with every backslash turned into '/' (paths of either platform read alike), quotes and control
// characters escaped, and '|' written as \u007c so the text never splits a record of the crash context file.
void AppendJsonString(RecordText& out, const std::string& text) {
  out.Append("\"");
  for (char c : text) {
    if (c == '\\') {
      out.Append("/");
    } else if (c == '"') {
      // The outer quotes are added around the text, so a quote inside it has to be escaped or it
      // would end the JSON string early.
      out.Append("\\\"");
    } else if (c == '|' || static_cast<unsigned char>(c) < 0x20) {
      out.Append("\\u00").Append(&"0123456789abcdef"[(c >> 4) & 0xF], 1).Append(&"0123456789abcdef"[c & 0xF], 1);
    } else {
      out.Append(&c, 1);
    }
  }
  out.Append("\"");
}

// Starts with a comma, so it can only follow an earlier member of the object. The number goes out
// as a JSON string, which keeps all 64 bits for readers that hold numbers as doubles.
void AppendQuotedNumber(RecordText& out, const char* name, uint64_t value) {
  out.Append(",\"").Append(name).Append("\":\"").AppendDecimal(value).Append("\"");
}

// Uses just open and close, which POSIX allows in a signal handler.
bool CanRead(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace

std::unique_ptr<XdumpHandler> XdumpHandler::Create(base::BaseContext& context, utils::CrashGeneralContext&& general) {
  return std::unique_ptr<XdumpHandler>(new XdumpHandler(context, std::move(general)));
}

XdumpHandler::XdumpHandler(base::BaseContext& context, utils::CrashGeneralContext&& general)
    : context_(context), general_(std::move(general)) {}

// The observer and the hook both capture this, so they are removed here, before the members they
// use are destroyed.
XdumpHandler::~XdumpHandler() {
  commons::log(commons::kLogInfo, "XdumpHandler: ~XdumpHandler");
  ConfigService* config = context_.service().getConfigService();
  if (config != nullptr && observer_id_ != 0) config->UnregisterConfigChangeObserver(observer_id_);
  utils::SetXdumpHandlerHook({});
  uploader_.reset();
}

void XdumpHandler::Init() {
  crash_id_ = utils::GetCrashId();
  log_dir_ = commons::get_log_path();
  dump_path_ = utils::GetMinidumpFilePath();
  // The writers get their paths before the hook is set, because a crash can arrive as soon as the
  // hook is in place.
  dump_writer_.Prepare(dump_path_, DeploymentSettings::Get().crash_dump_mac_exception_codes
                                       ? MinidumpWriter::ExceptionCodes::kMac
                                       : MinidumpWriter::ExceptionCodes::kLinux);
  context_file_.Prepare(CrashCtxFile());
  utils::SetXdumpHandlerHook([this](void* info, void* context) { OnCrash(info, context); });
  if (ConfigService* config = context_.service().getConfigService()) {
    observer_id_ = config->RegisterConfigChangeObserver([this] { CheckLastCrashEvent(); });
  }
  // The last crash is handled before InitCrashContext, which may overwrite the version and device
  // fields that the report still needs from the previous run.
  CheckLastCrashEvent();
  InitCrashContext();
}

// The dump comes first because the record then tests whether the dump file can be read. With the
// file switch off, the record is still written.
void XdumpHandler::OnCrash(void* info, void* context) {
  if (!enable_xdump_.load()) return;
  if (enable_xdump_file_.load()) GenerateDump(info, context);
  SaveCrashContext(info, context);
}

const char* XdumpHandler::GenerateDump(void* info, void* context) {
  const auto* signal = static_cast<const siginfo_t*>(info);
  // A missing signal info gives signal number 0 rather than a null access.
  dump_writer_.Write(signal != nullptr ? signal->si_signo : 0, signal, static_cast<const ucontext_t*>(context));
  return dump_writer_.dump_path();
}

// Builds the record as JSON text in the member buffer record_. Without a context the address and
// the module range stay 0, and the record is written all the same.
void XdumpHandler::SaveCrashContext(void*, void* context) {
  uint64_t crash_addr = 0, begin = 0, end = 0;
  bool found = false;
  if (context != nullptr) {
    crash_addr = utils::GetCrashAddr(context);
    found = utils::GetSdkAddrInfo(begin, end);
    if (!found) LogLine(commons::kLogInfo, ": failed to get kelto module information");
  }
  // The range check excludes both ends and decides only what is logged; a crash outside the module
  // is recorded too.
  if (!found || crash_addr <= begin || crash_addr >= end) LogLine(commons::kLogInfo, ": crash not in kelto module");
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  // Whole milliseconds: 1700000000 s and 123456789 ns give 1700000000123.
  uint64_t crash_ts = static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec / 1000000);

  // The buffer is a member and keeps its former content, so it is emptied before a new record is
  // built.
  record_.Clear();
  record_.Append("{\"crashVer\":0");
  AppendQuotedNumber(record_, "crashTs", crash_ts);
  AppendQuotedNumber(record_, "crashAddr", crash_addr);
  AppendQuotedNumber(record_, "loadAddrBegin", begin);
  AppendQuotedNumber(record_, "loadAddrEnd", end);
  record_.Append(",\"crashId\":");
  AppendJsonString(record_, crash_id_);
  record_.Append(",\"logFile\":");
  AppendJsonString(record_, log_dir_);
  record_.Append(",\"dumpFile\":");
  AppendJsonString(record_, dump_path_);
  record_.Append(",\"dmpType\":0,\"isDumpFile\":");
  // Tests the file itself, so a dump that was switched off or could not be opened is recorded as
  // "false". This append also closes the object.
  record_.Append(!dump_path_.empty() && CanRead(dump_path_.c_str()) ? "\"true\"}" : "\"false\"}");
  if (!context_file_.Write(kCrashContextKey, record_.c_str())) {
    LogLine(commons::kLogWarn, ": save crash context to file failed");
  }
}

std::string XdumpHandler::CrashCtxFile() const { return context_.data_dir() + "/crash_context"; }

// Reloads the three switches, then reports a pending crash if the context asks for it. Without a
// configuration service the switches keep their present values and nothing is reported.
void XdumpHandler::CheckLastCrashEvent() {
  ConfigService* config = context_.service().getConfigService();
  if (config == nullptr) return;
  // Any value but the exact text "true" turns a switch off, an absent or empty one included.
  enable_xdump_.store(config->GetTdsValue(kSwitchXdump) == "true");
  enable_xdump_upload_.store(config->GetTdsValue(kSwitchUpload) == "true");
  enable_xdump_file_.store(config->GetTdsValue(kSwitchFile) == "true");
  commons::log(commons::kLogInfo, "%s: xdump setting, enabled:%d, upload enabled:%d, save enabled:%d", kTag,
               enable_xdump_.load() ? 1 : 0, enable_xdump_upload_.load() ? 1 : 0, enable_xdump_file_.load() ? 1 : 0);
  if (enable_xdump_.load() && context_.needReportCrash()) DoReport();
}

// Brings the general record up to date for this run. A record that already carries the running
// version is left alone; otherwise four fields are replaced and the others read from the file are
// kept.
void XdumpHandler::InitCrashContext() {
  std::string text;
  utils::CrashGeneralContext general;
  if (utils::ReadFile(CrashCtxFile(), kCrashGeneralContextKey, text))
    general = utils::CrashGeneralContext::FromJson(text);
  if (!general.sdkVersion.empty() && general.sdkVersion == getKeltoSdkVersion(nullptr)) return;
  general.sdkVersion = general_.sdkVersion;
  general.buildNo = general_.buildNo;
  general.deviceId = general_.deviceId;
  general.appId = general_.appId;
  if (!utils::WriteFile(CrashCtxFile(), kCrashGeneralContextKey, general.ToJson())) {
    commons::log(commons::kLogWarn, "%s: save crash context to file failed, path: %s", kTag, CrashCtxFile().c_str());
  }
}

// Copies just the fields that describe the installation. Session, channel and user fields are left
// at their defaults, so the next crash does not inherit them from here.
utils::CrashGeneralContext XdumpHandler::OwnGeneralContext() const {
  utils::CrashGeneralContext own;
  own.sdkVersion = general_.sdkVersion;
  own.buildNo = general_.buildNo;
  own.deviceId = general_.deviceId;
  own.appId = general_.appId;
  return own;
}

// Needs both records; if one is missing it stops before sending anything and leaves the file as it
// is.
void XdumpHandler::DoReport() {
  commons::log(commons::kLogInfo, "%s: crash found and need report", kTag);
  std::string general_text;
  if (!utils::ReadFile(CrashCtxFile(), kCrashGeneralContextKey, general_text)) {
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
  // Removing the file drops the crash record, so the same crash is not found again. The general
  // record is then written back because a later report needs it.
  utils::RemoveFile(CrashCtxFile());
  utils::WriteFile(CrashCtxFile(), kCrashGeneralContextKey, OwnGeneralContext().ToJson());
}

void XdumpHandler::ReportCrashEvent(const utils::CrashContext& crash, const utils::CrashGeneralContext& general) {
  auto event = std::make_unique<zeb::CrashEvent>();
  event->crashInfo.crash = crash;
  // Looks for the dump again now, since the file may have gone since the crash; this result
  // replaces the recorded one.
  event->crashInfo.crash.isDumpFile = diag::ResultUploader::FileExists(crash.dumpFile);
  event->crashInfo.general = general;
  event->id = zeb::CrashEvent::kId;
  // The session, user and channel come from the stored general record, so the event belongs to the
  // run that crashed and not to the present one.
  event->sid = general.sessionId;
  // This is the time of reporting. The time of the crash stays in the crash record.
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
  // An appId of "abc" gives "abc/configs/general", an empty one "global/configs/general". It is
  // the appId of this run, not the one stored with the crash.
  const std::string section = (general_.appId.empty() ? std::string("global") : general_.appId) + "/configs/general";
  std::string install_id;
  if (!storage->Load(section, kInstallIdKey, install_id, nullptr) || install_id.empty()) {
    commons::log(commons::kLogWarn, "%s: installId not found in cache db", kTag);
    // A fresh id lets the upload go ahead; it serves this upload and is not saved.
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
  // Created at the first upload and then kept as a member, so it outlives this call.
  if (!uploader_) uploader_ = diag::ResultUploader::Create(storage);
  uploader_->UploadFiles(crash.crashId, target, {crash.dumpFile});
}

}  // namespace rtc
}  // namespace kelto
