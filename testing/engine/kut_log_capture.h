#pragma once

// Stands in for the process's log delegate while a test runs: records every line (severity and formatted text) that
// the engine log hands to the delegate, so tests assert exact transport log lines. Removes itself when destroyed.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kelto {
namespace testing {

class ScopedLogCapture {
 public:
  // Lines below the severity are neither built nor kept, so busy peers on other threads are not slowed by details.
  explicit ScopedLogCapture(int min_severity = 0);
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  int min_severity() const { return min_severity_; }
  std::vector<std::pair<int, std::string>> lines() const;
  // Lines containing the text.
  int Count(const std::string& text) const;
  bool Contains(const std::string& text) const { return Count(text) > 0; }
  void Clear();

  void Record(int severity, std::string text);

 private:
  const int min_severity_;
  mutable std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};

}  // namespace testing
}  // namespace kelto
