#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/utils/files/file_path.h"
#include "engine/utils/log/log_filters.h"

namespace spdlog {
class logger;
}

// The crash ring: 20 slots of 144 bytes, each "N: " and at most 127 characters of a line.
constexpr int kLogZombieSlots = 20;
constexpr int kLogZombieSlotSize = 144;
extern char kelto_log_zombie[kLogZombieSlots * kLogZombieSlotSize];

namespace kelto {
namespace commons {

// Set by the crash handler; the ring then stops recording for good.
extern std::atomic<bool> stop_record_log_zombie;
void append_to_log_zombie(const std::string& line);

// Implemented by the application: receives API-call lines.
class ILogWriter {
 public:
  virtual ~ILogWriter() = default;
  virtual void writeLog(LOG_LEVEL level, const char* text, uint16_t length) = 0;
};

class KeltoLogBackend : public std::enable_shared_from_this<KeltoLogBackend> {
 public:
  enum Kind : uint32_t { kFile = 0, kMemory = 1, kConsole = 2 };
  struct Config {
    uint32_t kind = kFile;
    std::string name;
    double ratio = 1.0;
  };

  virtual ~KeltoLogBackend() = default;
  virtual void SetName(const std::string& name) = 0;
  virtual void SetPath(const std::string& path) = 0;
  virtual void SetSize(unsigned long size) = 0;
  virtual void WriteLog(log_filters filter, const std::string& line) = 0;
  virtual void Flush() = 0;

  // A backend of the kind's class (any unknown kind gives the empty backend).
  static std::shared_ptr<KeltoLogBackend> CreateBuiltin(const Config& config);
};

// A rotating file through spdlog's asynchronous logger: at most 2 rotated files beside the current one.
class LogBackendFile : public KeltoLogBackend {
 public:
  static constexpr uint64_t kDefaultSize = 524288;
  static constexpr size_t kRotatedFiles = 2;

  explicit LogBackendFile(const Config& config);
  ~LogBackendFile() override;
  void SetName(const std::string& name) override;
  void SetPath(const std::string& path) override;
  void SetSize(unsigned long size) override;
  void WriteLog(log_filters filter, const std::string& line) override;
  void Flush() override;

  // Drops the spdlog logger for good; later lines are dropped.
  void Close();
  // Makes spdlog's process state now, so that whatever is registered for exit afterwards runs before it goes.
  static void PrepareLibrary();
  // For the rest of the process no backend opens a file (spdlog's state is about to go at exit); call Close on
  // the open ones after this.
  static void EndFiles();
  uint64_t limit() const;
  // The file the logger writes, or "" while it has none.
  std::string file() const;

 private:
  void Rebuild();
  // Takes the logger out of use; it stays alive with the backend, as a writer may still hold it.
  void Retire();

  Config config_;
  std::shared_ptr<spdlog::logger> logger_;
  // What writers use, without the mutex: the logger, or null without one (and after Close).
  std::atomic<spdlog::logger*> current_{nullptr};
  std::vector<std::shared_ptr<spdlog::logger>> retired_;
  std::string logger_name_;
  std::string file_name_;
  utils::FilePath directory_;
  uint64_t limit_ = 0;
  mutable std::mutex mutex_;
};

class LogBackendMemory : public KeltoLogBackend {
 public:
  void SetName(const std::string&) override {}
  void SetPath(const std::string&) override {}
  void SetSize(unsigned long) override {}
  void WriteLog(log_filters, const std::string& line) override { append_to_log_zombie(line); }
  void Flush() override {}
};

// Writes nothing on this platform.
class LogBackendConsole : public KeltoLogBackend {
 public:
  void SetName(const std::string&) override {}
  void SetPath(const std::string&) override {}
  void SetSize(unsigned long) override {}
  void WriteLog(log_filters, const std::string&) override {}
  void Flush() override {}
};

class LogBackendEmpty : public KeltoLogBackend {
 public:
  void SetName(const std::string&) override {}
  void SetPath(const std::string&) override {}
  void SetSize(unsigned long) override {}
  void WriteLog(log_filters, const std::string&) override {}
  void Flush() override {}
};

// Hands API lines (never debug lines) to the application's writer.
class LogBackendRouter : public KeltoLogBackend {
 public:
  void SetName(const std::string&) override {}
  void SetPath(const std::string&) override {}
  void SetSize(unsigned long) override {}
  void WriteLog(log_filters filter, const std::string& line) override;
  void Flush() override {}
  // The writer is not owned; null removes it.
  void SetWriter(ILogWriter* writer) { writer_.store(writer); }

 private:
  std::atomic<ILogWriter*> writer_{nullptr};
};

}  // namespace commons
}  // namespace kelto
