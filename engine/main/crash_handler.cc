#include "engine/main/crash_handler.h"

#include <fstream>

#include "engine/utils/log/log_service.h"
#include "engine/utils/storage/json_wrapper.h"
#include "engine/utils/tools/tools.h"

namespace kelto {
namespace utils {

void InstallPerProcessHandler() {}

}  // namespace utils

namespace base {
namespace {

constexpr const char* kCrashCountKey = "sdk_crash_count";

}  // namespace

std::unique_ptr<XdumpHandler> XdumpHandler::Create(BaseContext* context, utils::CrashGeneralContext&& crash_context) {
  return std::unique_ptr<XdumpHandler>(new XdumpHandler(context, std::move(crash_context)));
}

void XdumpHandler::Init() {
  commons::log(commons::kLogInfo, "%s: crash handler ready for %s build %u", "[XD]", crash_context_.sdkVersion.c_str(),
               crash_context_.buildNo);
}

std::unique_ptr<BookkeepingInfo> BookkeepingInfo::Create(std::shared_ptr<utils::Storage> storage,
                                                         const std::string& data_dir) {
  return std::unique_ptr<BookkeepingInfo>(new BookkeepingInfo(std::move(storage), data_dir));
}

int64_t BookkeepingInfo::SwapCrashCount(int64_t value) {
  std::string path = commons::join_path(data_dir_, "crash_context");
  std::string text;
  {
    std::ifstream in(path);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  commons::cjson::JsonWrapper document(text);
  if (!document.isObject()) document.assign(cJSON_CreateObject());
  cJSON* old = cJSON_GetObjectItemCaseSensitive(document.node(), kCrashCountKey);
  int64_t previous = cJSON_IsNumber(old) ? static_cast<int64_t>(old->valuedouble) : 0;
  cJSON_DeleteItemFromObjectCaseSensitive(document.node(), kCrashCountKey);
  cJSON_AddNumberToObject(document.node(), kCrashCountKey, static_cast<double>(value));
  std::ofstream out(path, std::ios::trunc);
  out << document.toString(false);
  return previous;
}

}  // namespace base
}  // namespace kelto
