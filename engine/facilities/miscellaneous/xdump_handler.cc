#include "engine/facilities/miscellaneous/xdump_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

#include "engine/facilities/impl/ap/deployment_settings.h"
#include "engine/main/base_context.h"
#include "engine/utils/log/log_service.h"
#include "engine/utils/tools/crash_handler.h"
#include "engine/utils/tools/device.h"

namespace kelto {
namespace utils {

std::string GetCrashId() {
  static std::once_flag once;
  static std::string id;
  std::call_once(once, [] { id = commons::uuid(); });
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
      out.Append("\\\"");
    } else if (c == '|' || static_cast<unsigned char>(c) < 0x20) {
      out.Append("\\u00").Append(&"0123456789abcdef"[(c >> 4) & 0xF], 1).Append(&"0123456789abcdef"[c & 0xF], 1);
    } else {
      out.Append(&c, 1);
    }
  }
  out.Append("\"");
}

void AppendQuotedNumber(RecordText& out, const char* name, uint64_t value) {
  out.Append(",\"").Append(name).Append("\":\"").AppendDecimal(value).Append("\"");
}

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

XdumpHandler::~XdumpHandler() {
  commons::log(commons::kLogInfo, "XdumpHandler: ~XdumpHandler");
  utils::SetXdumpHandlerHook({});
}

void XdumpHandler::Init() {
  crash_id_ = utils::GetCrashId();
  log_dir_ = commons::get_log_path();
  dump_path_ = utils::GetMinidumpFilePath();
  dump_writer_.Prepare(dump_path_, DeploymentSettings::Get().crash_dump_mac_exception_codes
                                       ? MinidumpWriter::ExceptionCodes::kMac
                                       : MinidumpWriter::ExceptionCodes::kLinux);
  context_file_.Prepare(CrashCtxFile());
  utils::SetXdumpHandlerHook([this](void* info, void* context) { OnCrash(info, context); });
}

void XdumpHandler::OnCrash(void* info, void* context) {
  if (!enable_xdump_.load()) return;
  if (enable_xdump_file_.load()) GenerateDump(info, context);
  SaveCrashContext(info, context);
}

const char* XdumpHandler::GenerateDump(void* info, void* context) {
  const auto* signal = static_cast<const siginfo_t*>(info);
  dump_writer_.Write(signal != nullptr ? signal->si_signo : 0, signal, static_cast<const ucontext_t*>(context));
  return dump_writer_.dump_path();
}

void XdumpHandler::SaveCrashContext(void*, void* context) {
  uint64_t crash_addr = 0, begin = 0, end = 0;
  bool found = false;
  if (context != nullptr) {
    crash_addr = utils::GetCrashAddr(context);
    found = utils::GetSdkAddrInfo(begin, end);
    if (!found) LogLine(commons::kLogInfo, ": failed to get kelto module information");
  }
  if (!found || crash_addr <= begin || crash_addr >= end) LogLine(commons::kLogInfo, ": crash not in kelto module");
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t crash_ts = static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec / 1000000);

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
  record_.Append(!dump_path_.empty() && CanRead(dump_path_.c_str()) ? "\"true\"}" : "\"false\"}");
  if (!context_file_.Write(kCrashContextKey, record_.c_str())) {
    LogLine(commons::kLogWarn, ": save crash context to file failed");
  }
}

std::string XdumpHandler::CrashCtxFile() const { return context_.data_dir() + "/crash_context"; }

}  // namespace rtc
}  // namespace kelto
