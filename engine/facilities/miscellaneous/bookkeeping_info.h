#pragma once

// The engine's counters: named 64-bit counters in the storage section "global/bookkeeping", and the crash count
// "sdk_crash_count" in the crash context file, raised by the crash hook on the crashing thread and read back (and
// reset) by the next start. Built by the base context on the major worker.

#include <cstdint>
#include <memory>
#include <string>

#include "engine/utils/files/signal_key_value_file.h"

namespace kelto {
namespace utils {
class Storage;
}  // namespace utils

namespace rtc {

class BookkeepingInfo {
 public:
  static constexpr const char* kSection = "global/bookkeeping";
  static constexpr const char* kServiceInit = "service_init";
  static constexpr const char* kCrashCountKey = "sdk_crash_count";

  // Registers the crash hook, which counts crashes inside the engine until this object is destroyed.
  static std::unique_ptr<BookkeepingInfo> Create(std::shared_ptr<utils::Storage> storage, const std::string& data_dir);
  ~BookkeepingInfo();
  BookkeepingInfo(const BookkeepingInfo&) = delete;
  BookkeepingInfo& operator=(const BookkeepingInfo&) = delete;

  void OnServiceInitialize();
  // Nothing without a storage; a missing counter counts as 0.
  void AddNumber(const char* key, long long delta);
  // The current crash count; value takes its place (the file is created when missing).
  long long SwapCrashCount(long long value);

 private:
  BookkeepingInfo(std::shared_ptr<utils::Storage> storage, std::string data_dir);
  static long long GetCrashCount(const std::string& path);
  static void SetCrashCount(const std::string& path, long long value);
  // In signal context: the count read and written through the pre-opened file buffer.
  void CountCrash();
  std::string CrashContextPath() const;

  std::shared_ptr<utils::Storage> storage_;
  std::string data_dir_;
  utils::SignalKeyValueFile crash_file_;
};

}  // namespace rtc
}  // namespace kelto
