/*
 * Delivers finished log lines to a rotating file through spdlog or to an external writer, and
 * keeps recent lines in a fixed ring in memory. In the file backend each change of name, path or
 * size goes through Rebuild, which retires the old logger and publishes a new one in current_;
 * WriteLog reads only that pointer and takes no lock. Once g_files_ended is set, no new file
 * logger is opened.
 */
#include "engine/utils/log/log_backend.h"

#include <spdlog/async.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

char kelto_log_zombie[kLogZombieSlots * kLogZombieSlotSize] = {};

namespace kelto {
namespace commons {

std::atomic<int> log_errno{0};
std::atomic<bool> stop_record_log_zombie{false};

namespace {

constexpr size_t kZombieLineChars = 127;
constexpr size_t kZombieNumberLimit = 16;
constexpr char kLogPattern[] = "[%D %H:%M:%S:%e][%t][%L]:%v";

std::atomic<uint32_t> g_zombie_counter{0};
std::atomic<bool> g_zombie_slot_busy[kLogZombieSlots] = {};
std::atomic<int> g_file_logger_id{0};
// Set at exit: spdlog's state goes next, so nothing may reach it any more.
std::atomic<bool> g_files_ended{false};

// Creates a missing log directory (and its parents); true when it exists afterwards.
bool ensure_directory(const std::string& directory) {
  std::error_code error;
  if (std::filesystem::is_directory(directory, error)) return true;
  // The result is ignored because the test below decides, so a directory that someone else creates
  // at the same moment still counts.
  std::filesystem::create_directories(directory, error);
  return std::filesystem::is_directory(directory, error);
}

// Tests the most severe bit first, so a filter with both error and debug bits gives err; one with
// none of the four gives info.
spdlog::level::level_enum spdlog_level(log_filters filter) {
  if (filter & kLogFatal) return spdlog::level::critical;
  if (filter & kLogError) return spdlog::level::err;
  if (filter & kLogWarn) return spdlog::level::warn;
  if (filter & kLogDebug) return spdlog::level::debug;
  return spdlog::level::info;
}

}  // namespace

void append_to_log_zombie(const std::string& line) {
  if (stop_record_log_zombie.load() || line.empty()) return;
  uint32_t i = g_zombie_counter.fetch_add(1);
  // Lines from many threads wrap the ring: two writers meeting in one slot take turns.
  std::atomic<bool>& busy = g_zombie_slot_busy[i % kLogZombieSlots];
  while (busy.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  char* slot = kelto_log_zombie + (i % kLogZombieSlots) * kLogZombieSlotSize;
  // "%d: " of the running number, written by hand: the ring is on every line's path.
  char number[kZombieNumberLimit];
  size_t digits = 0;
  int32_t value = static_cast<int32_t>(i);
  // Negated as unsigned, so the lowest int32_t does not overflow. The number turns negative after
  // 2147483647: a counter of 4294967295 prints as -1.
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  do {
    number[digits++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  size_t start = 0;
  if (value < 0) slot[start++] = '-';
  while (digits) slot[start++] = number[--digits];
  slot[start++] = ':';
  slot[start++] = ' ';
  size_t count = line.size() < kZombieLineChars ? line.size() : kZombieLineChars;
  std::memcpy(slot + start, line.data(), count);
  // Zeroes the tail so that nothing of a longer, older line remains. The prefix takes up to 13
  // bytes and the text 127, so a slot must have at least 140 or this size wraps around.
  std::memset(slot + start + count, 0, kLogZombieSlotSize - start - count);
  busy.store(false, std::memory_order_release);
}

// An unknown kind gets the empty backend, so the result is never null.
std::shared_ptr<KeltoLogBackend> KeltoLogBackend::CreateBuiltin(const Config& config) {
  switch (config.kind) {
    case kFile:
      return std::make_shared<LogBackendFile>(config);
    case kMemory:
      return std::make_shared<LogBackendMemory>();
    case kConsole:
      return std::make_shared<LogBackendConsole>();
    default:
      return std::make_shared<LogBackendEmpty>();
  }
}

// Constructs spdlog's registry now. Statics are destroyed in reverse order, so exit handlers
// registered after this call run while the registry still exists.
void LogBackendFile::PrepareLibrary() { spdlog::details::registry::instance(); }

// Only sets the flag; an open logger stays published until its backend retires it.
void LogBackendFile::EndFiles() { g_files_ended.store(true); }

LogBackendFile::LogBackendFile(const Config& config) : config_(config) {
  if (!config_.name.empty()) file_name_ = config_.name;
  limit_ = static_cast<uint64_t>(config_.ratio * kDefaultSize);
  // spdlog refuses a second logger of the same name, so each backend takes its own: SDK0, SDK1 and
  // so on.
  logger_name_ = "SDK" + std::to_string(g_file_logger_id.fetch_add(1));
  // Once the files ended at exit, spdlog's state may be gone: such a backend opens nothing.
  if (g_files_ended.load()) return;
  // These settings are process-wide in spdlog. The trace level lets all lines through, and the
  // periodic flush bounds how long a line stays buffered.
  spdlog::set_pattern(kLogPattern, spdlog::pattern_time_type::local);
  spdlog::set_level(spdlog::level::trace);
  spdlog::flush_every(std::chrono::seconds(1));
  std::lock_guard<std::mutex> lock(mutex_);
  Rebuild();
}

LogBackendFile::~LogBackendFile() {
  Close();
  std::lock_guard<std::mutex> lock(mutex_);
  retired_.clear();
}

// Called with mutex_ held. Dropping the name lets Rebuild register it again. The old logger moves
// to retired_ instead of being freed, because a WriteLog on another thread may still use the raw
// pointer it loaded; the list is emptied only in the destructor, which must not run during a
// write.
void LogBackendFile::Retire() {
  if (!logger_) return;
  if (!g_files_ended.load()) spdlog::drop(logger_name_);
  current_.store(nullptr, std::memory_order_release);
  retired_.push_back(std::move(logger_));
  logger_.reset();
}

void LogBackendFile::SetName(const std::string& name) {
  if (name.empty()) {
    set_log_errno(kLogInvalid);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  file_name_ = name;
  Rebuild();
}

void LogBackendFile::SetPath(const std::string& path) {
  if (path.empty()) {
    set_log_errno(kLogInvalid);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  directory_ = utils::FilePath(path);
  Rebuild();
}

void LogBackendFile::SetSize(unsigned long size) {
  if (size == 0) {
    set_log_errno(kLogInvalid);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  limit_ = static_cast<uint64_t>(size * config_.ratio);
  Rebuild();
}

// Called with mutex_ held. On failure no logger is left: WriteLog then drops its lines silently,
// and Flush reports kLogNoLogger.
void LogBackendFile::Rebuild() {
  Retire();
  if (g_files_ended.load() || limit_ == 0 || directory_.empty() || file_name_.empty() ||
      !ensure_directory(directory_.value())) {
    set_log_errno(kLogInvalid);
    return;
  }
  std::string file = directory_.Append(file_name_).value();
  try {
    // The nb variant never blocks the caller: when the queue is full the oldest messages are
    // overwritten. The final false keeps an existing file and appends to it instead of rotating on
    // open.
    logger_ = spdlog::create_async_nb<spdlog::sinks::rotating_file_sink_mt>(logger_name_, file, limit_,
                                                                            kRotatedFiles, false);
    current_.store(logger_.get(), std::memory_order_release);
  } catch (const spdlog::spdlog_ex&) {
    logger_.reset();
    set_log_errno(kLogInvalid);
  }
}

void LogBackendFile::WriteLog(log_filters filter, const std::string& line) {
  spdlog::logger* logger = current_.load(std::memory_order_acquire);
  if (!logger) return;
  try {
    // Passed as a string view, so braces in the line are not taken as format fields.
    logger->log(spdlog_level(filter), spdlog::string_view_t(line.data(), line.size()));
  } catch (const spdlog::spdlog_ex&) {
    // A write that took the logger just before the files closed at exit, and found spdlog's thread pool gone.
  }
}

void LogBackendFile::Flush() {
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The shared copy keeps the logger alive while it is flushed outside the lock.
    if (limit_ != 0) logger = logger_;
  }
  if (logger) {
    logger->flush();
  } else {
    set_log_errno(kLogNoLogger);
  }
}

void LogBackendFile::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  Retire();
  // With a zero limit, later SetName and SetPath calls open nothing; a SetSize that gives a
  // nonzero limit can open the file again.
  limit_ = 0;
}

uint64_t LogBackendFile::limit() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return limit_;
}

std::string LogBackendFile::file() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return logger_ ? directory_.Append(file_name_).value() : std::string();
}

void LogBackendRouter::WriteLog(log_filters filter, const std::string& line) {
  // A line with the debug bit is not forwarded, whatever other bits it has.
  if (filter & kLogDebug) return;
  // Loaded once, so a change to null after the test cannot affect this call; the writer must
  // outlive calls in progress.
  ILogWriter* writer = writer_.load();
  if (writer) writer->writeLog(util_to_api_level(filter), line.data(), static_cast<uint16_t>(line.size()));
}

}  // namespace commons
}  // namespace kelto
