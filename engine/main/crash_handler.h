#pragma once

// The least forms of crash capture and bookkeeping that the base service starts: a handler that captures nothing on
// this platform, and a bookkeeping record of service starts and the crash count.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/facilities/tools/crash_info.h"

namespace kelto {
namespace utils {
class Storage;

// Installs the process's crash signal handlers once; none on this platform.
void InstallPerProcessHandler();
// Replaces the hook run with (siginfo_t*, ucontext_t*) for every handled crash signal; empty clears it.
void SetXdumpHandlerHook(std::function<void(void*, void*)>&& hook);
// The instruction pointer saved in a ucontext_t; 0 for null.
uint64_t GetCrashAddr(void* context);
// The bounds of the engine's code section; false when they cannot be found.
bool GetSdkAddrInfo(uint64_t& begin, uint64_t& end);
}  // namespace utils

namespace base {

class BaseContext;

class BookkeepingInfo {
 public:
  static std::unique_ptr<BookkeepingInfo> Create(std::shared_ptr<utils::Storage> storage, const std::string& data_dir);
  // Adds 1 to "service_init".
  void OnServiceInitialize() { ++service_init_; }
  // Reads "sdk_crash_count" of data_dir + "/crash_context" (0 when absent), writes value in its place, returns the old.
  int64_t SwapCrashCount(int64_t value);
  int64_t service_init() const { return service_init_; }

 private:
  BookkeepingInfo(std::shared_ptr<utils::Storage> storage, std::string data_dir)
      : storage_(std::move(storage)), data_dir_(std::move(data_dir)) {}

  std::shared_ptr<utils::Storage> storage_;
  std::string data_dir_;
  int64_t service_init_ = 0;
};

}  // namespace base
}  // namespace kelto
