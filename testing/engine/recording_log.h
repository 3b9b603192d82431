#pragma once

// Stands in for the engine log's readers: a started log service in a temporary directory with a
// backend that records every line (filter and text) it is given, so tests assert exact log lines.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/utils/log/log_service.h"

namespace kelto {
namespace testing {

class RecordingLogBackend : public commons::KeltoLogBackend {
 public:
  void SetName(const std::string&) override {}
  void SetPath(const std::string&) override {}
  void SetSize(unsigned long) override {}
  void WriteLog(commons::log_filters filter, const std::string& line) override;
  void Flush() override {}

  std::vector<std::pair<commons::log_filters, std::string>> lines() const;
  // Texts of the lines carrying the filter bit.
  std::vector<std::string> texts(commons::log_filters filter) const;
  bool contains(const std::string& text) const;
  // Waits up to timeout_ms until `count` lines of that text are there; true when they are.
  bool wait_for(const std::string& text, size_t count = 1, int timeout_ms = 20000) const;
  // The same for lines starting with the prefix.
  bool wait_for_prefix(const std::string& prefix, size_t count = 1, int timeout_ms = 20000) const;
  void clear();

 private:
  bool wait_for_lines(const std::string& text, bool whole, size_t count, int timeout_ms) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::pair<commons::log_filters, std::string>> lines_;
};

// Installs a started process log service writing into a fresh temporary directory, with a
// recording backend for every filter bit; removes both when destroyed.
class ScopedRecordingLog {
 public:
  ScopedRecordingLog();
  ~ScopedRecordingLog();
  RecordingLogBackend& recorder() { return *recorder_; }
  commons::LogService& service() { return *service_; }
  const std::string& directory() const { return directory_; }

 private:
  std::string directory_;
  std::shared_ptr<commons::LogService> service_;
  std::shared_ptr<RecordingLogBackend> recorder_;
};

// A fresh empty directory below the system's temporary directory; it goes, with all it holds, when the process exits.
std::string make_temp_directory();
// Drains every queued file-log line to disk (spdlog's worker finishes its queue).
void drain_file_logs();
// The whole content of a file, "" when it cannot be read.
std::string read_whole_file(const std::string& path);

}  // namespace testing
}  // namespace kelto
