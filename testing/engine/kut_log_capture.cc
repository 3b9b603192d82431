/*
 * Registers itself as the log delegate for its lifetime: each line reaches Deliver, which filters
 * and formats it, then Record stores it. Lines may arrive on other threads while a test reads, so
 * one mutex guards the list.
 */
#include "testing/engine/kut_log_capture.h"

#include <cstdarg>
#include <cstdio>

#include "engine/utils/log/logging.h"

namespace kelto {
namespace testing {
namespace {

// The user pointer is the capture given to SetLogDelegate; severity is tested before any
// formatting is done.
void Deliver(logging::Severity severity, const char* format, va_list args, void* user) {
  auto* capture = static_cast<ScopedLogCapture*>(user);
  if (severity < capture->min_severity()) return;
  // Measuring consumes a va_list, so it runs on a copy and args stays fresh for the real write.
  // For "abc" n is 3, and the second call gets 4 bytes, the last for the terminator.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(&text[0], text.size() + 1, format, args);
  capture->Record(severity, std::move(text));
}

}  // namespace

ScopedLogCapture::ScopedLogCapture(int min_severity) : min_severity_(min_severity) {
  logging::LogGate gate;
  if (min_severity > 0) gate = [min_severity](logging::Severity severity) { return severity >= min_severity; };
  logging::SetLogDelegate(Deliver, this, std::move(gate));
}

// Waits for lines other threads are handing to this capture.
ScopedLogCapture::~ScopedLogCapture() { logging::RemoveLogDelegate(this); }

void ScopedLogCapture::Record(int severity, std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.emplace_back(severity, std::move(text));
}

// Returns a copy, so the caller can walk it while new lines are recorded.
std::vector<std::pair<int, std::string>> ScopedLogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

int ScopedLogCapture::Count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& line : lines_) n += line.second.find(text) != std::string::npos ? 1 : 0;
  return n;
}

void ScopedLogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

}  // namespace testing
}  // namespace kelto
