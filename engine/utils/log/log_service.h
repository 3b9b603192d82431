#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/utils/files/file_path.h"
#include "engine/utils/log/kelto_logger.h"
#include "engine/utils/log/log_filters.h"

namespace kelto {
namespace commons {

// The engine's log: a main rotating file, the crash ring, an API-call file "kelto_zeb_api.log" in the
// same directory and a router to the application's writer. Lines are written from any thread;
// Start, Stop and the setters come from one control path at a time.
class LogService {
 public:
  static constexpr unsigned kMinLogSize = 0x20000;
  static constexpr unsigned kMaxLogSize = 0x1400000;
  static constexpr char kApiLogName[] = "kelto_zeb_api.log";

  LogService();

  // Does nothing for a null or empty path; a second Start needs a Stop in between.
  void Start(const char* path, unsigned size);
  void SetLogFile(const char* path);
  // Clamped to 128 KiB .. 20 MiB.
  void SetLogSize(unsigned size);
  // The API bit is always removed.
  void SetLogLevel(log_filters mask);
  void Flush();
  // The writer is not owned; null removes it.
  void SetExternalLogWriter(ILogWriter* writer);
  void Stop();
  // Flushes the file backends and closes them for good; the ring and the router go on. Stop and the exit use it.
  void CloseFiles();
  static std::string DefaultLogPath();

  bool started() const { return started_.load(); }
  log_filters mask() const { return mask_; }
  std::string log_directory() const { return directory_.value(); }
  std::string log_name() const { return name_.value(); }
  KeltoLogger& logger() { return logger_; }
  int64_t main_file_id() const { return main_file_id_; }
  int64_t api_file_id() const { return api_file_id_; }

  // Writes only while started; never touches log_errno.
  template <typename... Args>
  void Write(log_filters filter, const char* format, Args... args) {
    if (started_.load(std::memory_order_acquire)) logger_.WriteLog(filter, format, args...);
  }

 private:
  // Stores 0, or -7 when not started; true when started.
  bool Enter();

  int64_t main_file_id_ = -1;
  int64_t api_file_id_ = -1;
  int64_t router_id_ = -1;
  int64_t memory_id_ = -1;
  std::atomic<bool> started_{false};
  std::shared_ptr<LogBackendRouter> router_;
  KeltoLogger logger_;
  utils::FilePath directory_;
  utils::FilePath name_;
  log_filters mask_ = kDefaultLogMask;
};

// The process's service, empty before the utility start-up installs one. The holder is never destroyed, so a line
// logged from any thread while the process exits finds the service; its files close at exit once the engine's
// threads have stopped, and later lines are kept by the ring and the writer only.
std::shared_ptr<LogService> log_service();
// Installs (or with null removes) the process's service; called by the utility start-up.
void set_log_service(std::shared_ptr<LogService> service);

// Whether a line of this filter reaches a backend of the process's service: false without a service, while it is
// not started, and when no backend's mask shares a bit with the filter. Costs one load.
bool log_writes(log_filters filter);

// Writes through the process's service when there is one; else nothing. A line no backend takes is not formatted.
template <typename... Args>
void log(log_filters filter, const char* format, Args... args) {
  if (!log_writes(filter)) return;
  std::shared_ptr<LogService> service = log_service();
  if (service) service->Write(filter, format, args...);
}

// -7 without a service; else the log_errno the calls leave.
int set_log_file(const char* path, unsigned long size);
int set_log_filters(unsigned mask);
int flush_log();
std::string get_log_path();
std::string get_log_name();

// The short name of a compiler-printed function signature: "Class::method" for a member of a
// namespaced class; a text without "(" comes back unchanged.
std::string regular_name(const std::string& signature);

}  // namespace commons
}  // namespace kelto
