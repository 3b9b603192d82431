/*
 * Provides crash hooks that do nothing, and a crash count kept in a file under the data directory.
 */
#include "engine/main/crash_handler.h"

#include <cstdlib>

#include "engine/utils/files/file_path.h"

namespace kelto {
namespace utils {

void InstallPerProcessHandler() {}

void SetXdumpHandlerHook(std::function<void(void*, void*)>&&) {}

uint64_t GetCrashAddr(void*) { return 0; }

// Both bounds stay untouched, so a caller must check the result before using them.
bool GetSdkAddrInfo(uint64_t&, uint64_t&) { return false; }

}  // namespace utils

namespace base {
namespace {

constexpr const char* kCrashCountKey = "sdk_crash_count";

}  // namespace

std::unique_ptr<BookkeepingInfo> BookkeepingInfo::Create(std::shared_ptr<utils::Storage> storage,
                                                         const std::string& data_dir) {
  return std::unique_ptr<BookkeepingInfo>(new BookkeepingInfo(std::move(storage), data_dir));
}

int64_t BookkeepingInfo::SwapCrashCount(int64_t value) {
  const std::string path = data_dir_ + "/crash_context";
  std::string text;
  // The old count has to be read before the write below replaces it; text that does not start with
  // a number counts as 0.
  const int64_t previous = utils::ReadFile(path, kCrashCountKey, text) ? std::atoll(text.c_str()) : 0;
  utils::WriteFile(path, kCrashCountKey, std::to_string(value));
  return previous;
}

}  // namespace base
}  // namespace kelto
