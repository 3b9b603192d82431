#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "engine/utils/log/log_backend.h"

namespace kelto {
namespace commons {

namespace internal {
// Recomputes what the process's log service writes; every logger calls it when its masks change.
void log_filters_changed();
}  // namespace internal

// Fans each line out to every backend whose mask shares a bit with the line's filter.
class KeltoLogger {
 public:
  KeltoLogger();

  // The new id (at least 1), or -1 for a null or already registered backend.
  int64_t AddLogBackend(const std::shared_ptr<KeltoLogBackend>& backend, log_filters mask);
  void SetFilter(int64_t id, log_filters mask);
  void SetName(int64_t id, const std::string& name);
  void SetPath(const std::string& path);
  void SetSize(unsigned long size);
  std::shared_ptr<KeltoLogBackend> GetBackendById(int64_t id) const;
  std::vector<std::shared_ptr<KeltoLogBackend>> GetAllBackends() const;
  void RemoveAllLogBackend();
  // printf-style; a line that cannot be formatted is dropped.
  void WriteLog(log_filters filter, const char* format, ...);
  void VWriteLog(log_filters filter, const char* format, va_list args);
  void Flush();
  // Every filter bit that some backend's mask holds: a line sharing none reaches no backend.
  log_filters filters() const { return filters_.load(std::memory_order_acquire); }

  static log_filters ApiLevelToUtilLevel(LOG_LEVEL level) { return api_to_util_level(level); }
  static LOG_LEVEL UtilLevelToApiLevel(log_filters mask) { return util_to_api_level(mask); }

 private:
  using Snapshot = std::vector<std::pair<std::shared_ptr<KeltoLogBackend>, log_filters>>;
  // Rebuilds the copy of backend -> mask that writers take; called under the mutex.
  void Republish();
  // The current copy, cached per thread until a newer one is published.
  const Snapshot* CachedSnapshot() const;

  std::unordered_map<int64_t, std::shared_ptr<KeltoLogBackend>> backends_;
  std::unordered_map<std::shared_ptr<KeltoLogBackend>, log_filters> masks_;
  mutable std::mutex mutex_;
  std::shared_ptr<const Snapshot> snapshot_;
  std::atomic<uint64_t> version_;
  std::atomic<log_filters> filters_{0};
};

}  // namespace commons
}  // namespace kelto
