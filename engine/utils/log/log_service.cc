#include "engine/utils/log/log_service.h"

#include <cstdlib>
#include <mutex>

#include "engine/utils/log/signal_log.h"
#include "engine/utils/tools/device.h"

namespace kelto {
namespace commons {

constexpr char LogService::kApiLogName[];

namespace {

void CloseFilesAtExit();

// Never destroyed: threads the engine does not own (a host's run loop, a peer in the same process) may still log
// while static destructors run at exit. The engine's exit hook reaches this before it registers itself, so the file
// closing registered here runs after that hook has stopped the engine's threads, and before the file library's own
// state, made just before, goes.
std::shared_ptr<LogService>& Installed() {
  static auto* service = [] {
    LogBackendFile::PrepareLibrary();
    std::atexit(CloseFilesAtExit);
    return new std::shared_ptr<LogService>();
  }();
  return *service;
}

// What the files still hold is written; later lines reach the ring and the application's writer only.
void CloseFilesAtExit() {
  LogBackendFile::EndFiles();
  if (std::shared_ptr<LogService> service = std::atomic_load(&Installed())) service->CloseFiles();
}

// The filters the installed service writes, 0 while there is none or it is not started; kept current under the
// mutex so that the last change always wins.
std::mutex g_written_mutex;
std::atomic<log_filters> g_written{0};
}  // namespace

namespace internal {
void log_filters_changed() {
  std::lock_guard<std::mutex> lock(g_written_mutex);
  std::shared_ptr<LogService> service = std::atomic_load(&Installed());
  g_written.store(service && service->started() ? service->logger().filters() : 0, std::memory_order_release);
}
}  // namespace internal

bool log_writes(log_filters filter) { return (g_written.load(std::memory_order_acquire) & filter) != 0; }

LogService::LogService() = default;

bool LogService::Enter() {
  bool started = started_.load();
  set_log_errno(started ? kLogOk : kLogNotStarted);
  return started;
}

void LogService::Start(const char* path, unsigned size) {
  if (!path || !*path) return;
  log_filters mask = mask_ & ~kLogApi;
  main_file_id_ = logger_.AddLogBackend(KeltoLogBackend::CreateBuiltin({KeltoLogBackend::kFile, "", 1.0}), mask);
  memory_id_ = logger_.AddLogBackend(KeltoLogBackend::CreateBuiltin({KeltoLogBackend::kMemory, "", 1.0}), mask);
  api_file_id_ = logger_.AddLogBackend(KeltoLogBackend::CreateBuiltin({KeltoLogBackend::kFile, "", 2.0}), kLogApi);
  router_ = std::make_shared<LogBackendRouter>();
  router_id_ = logger_.AddLogBackend(router_, kLogApi);
  started_.store(true, std::memory_order_release);
  internal::log_filters_changed();
  SetLogFile(path);
  SetLogSize(size);
}

void LogService::SetLogFile(const char* path) {
  if (!Enter()) return;
  if (!path || !*path) {
    set_log_errno(kLogInvalid);
    return;
  }
  utils::FilePath file(path);
  directory_ = file.DirName();
  utils::FilePath name = file.BaseName();
  logger_.SetPath(directory_.value());
  if (main_file_id_ != -1) {
    logger_.SetName(main_file_id_, name.value());
    name_ = name;
  }
  if (api_file_id_ != -1) logger_.SetName(api_file_id_, kApiLogName);
  if (!name_.empty()) SignalLog::Publish(directory_.Append(name_.value()).value(), mask_);
}

void LogService::SetLogSize(unsigned size) {
  if (!Enter()) return;
  unsigned clamped = size < kMinLogSize ? kMinLogSize : (size > kMaxLogSize ? kMaxLogSize : size);
  logger_.SetSize(clamped);
}

void LogService::SetLogLevel(log_filters mask) {
  if (!Enter()) return;
  mask &= ~kLogApi;
  logger_.SetFilter(main_file_id_, mask);
  logger_.SetFilter(memory_id_, mask);
  mask_ = mask;
  if (!name_.empty()) SignalLog::Publish(directory_.Append(name_.value()).value(), mask_);
}

void LogService::Flush() {
  if (!Enter()) return;
  logger_.Flush();
}

void LogService::SetExternalLogWriter(ILogWriter* writer) {
  if (!Enter()) return;
  if (router_) router_->SetWriter(writer);
}

void LogService::Stop() {
  if (!Enter()) return;
  started_.store(false, std::memory_order_release);
  internal::log_filters_changed();
  SignalLog::Publish("", 0);
  // Writers may still hold the last copy of the backends: the files close now all the same.
  CloseFiles();
  logger_.RemoveAllLogBackend();
  router_.reset();
  mask_ = kDefaultLogMask;
}

void LogService::CloseFiles() {
  logger_.Flush();
  for (const auto& backend : logger_.GetAllBackends()) {
    if (auto* file = dynamic_cast<LogBackendFile*>(backend.get())) file->Close();
  }
}

std::string LogService::DefaultLogPath() { return get_data_dir(); }

std::shared_ptr<LogService> log_service() { return std::atomic_load(&Installed()); }

void set_log_service(std::shared_ptr<LogService> service) {
  std::atomic_store(&Installed(), std::move(service));
  internal::log_filters_changed();
}

int set_log_file(const char* path, unsigned long size) {
  std::shared_ptr<LogService> service = log_service();
  if (!service) return kLogNotStarted;
  service->SetLogFile(path);
  service->SetLogSize(size > LogService::kMaxLogSize ? LogService::kMaxLogSize : static_cast<unsigned>(size));
  return log_errno.load();
}

int set_log_filters(unsigned mask) {
  std::shared_ptr<LogService> service = log_service();
  if (!service) return kLogNotStarted;
  service->SetLogLevel(mask);
  return log_errno.load();
}

int flush_log() {
  std::shared_ptr<LogService> service = log_service();
  if (!service) return kLogNotStarted;
  service->Flush();
  return log_errno.load();
}

std::string get_log_path() {
  std::shared_ptr<LogService> service = log_service();
  return service ? service->log_directory() : std::string();
}

std::string get_log_name() {
  std::shared_ptr<LogService> service = log_service();
  return service ? service->log_name() : std::string();
}

std::string regular_name(const std::string& signature) {
  size_t paren = signature.find('(');
  if (paren == std::string::npos) return signature;
  std::string prefix = signature.substr(0, paren);
  size_t last = prefix.rfind("::");
  if (last == std::string::npos) return prefix;
  size_t before = last >= 2 ? prefix.rfind("::", last - 2) : last;
  return before == std::string::npos ? prefix : prefix.substr(before + 2);
}

}  // namespace commons
}  // namespace kelto
