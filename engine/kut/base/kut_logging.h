#pragma once

#include <atomic>
#include <ostream>

#include "engine/utils/log/logging.h"

namespace kelto {
namespace kut {

// The transport's log gate: true while the process-wide log mode is 1 (the start value).
bool IsKutLoggingEnabled();
void SetKutLoggingMode(int mode);
// Plot records are written only while this is set; it starts false.
bool IsKutPlotEnabled();
void SetKutPlotEnabled(bool enabled);

// Lets a streamed log statement stand in a conditional expression.
struct KutLogVoidify {
  void operator&(std::ostream&) {}
};

}  // namespace kut
}  // namespace kelto

// One gated log line at the given severity (0 details, 1 state, 2 discards and failures, 4 errors). A line that
// the installed delegate would drop is never built: its operands are not evaluated.
#define KUT_LOG(severity)                                                                             \
  !(::kelto::kut::IsKutLoggingEnabled() && ::kelto::logging::IsLoggingEnabled(severity) &&         \
    ::kelto::logging::WillLog(severity))                                                              \
      ? (void)0                                                                                       \
      : ::kelto::kut::KutLogVoidify() & ::kelto::logging::SafeLogger(__FILE__, __LINE__, severity).stream()

// The same, for the first n occurrences in the life of the process only. Each expansion is its own lambda, so each
// call site keeps its own count. A dropped occurrence still counts, so the same occurrences are written whatever
// the log's level.
#define KUT_LOG_FIRST_N(severity, n)                                                                  \
  !(::kelto::kut::IsKutLoggingEnabled() && ::kelto::logging::IsLoggingEnabled(severity) && [] {    \
    static std::atomic<int> occurrences{0};                                                           \
    return occurrences.fetch_add(1, std::memory_order_relaxed) < (n);                                 \
  }() && ::kelto::logging::WillLog(severity))                                                         \
      ? (void)0                                                                                       \
      : ::kelto::kut::KutLogVoidify() & ::kelto::logging::SafeLogger(__FILE__, __LINE__, severity).stream()

// A violated internal condition: one ungated severity-4 line, then the caller carries on.
#define KUT_CHECK_FAILED(text) \
  ::kelto::kut::KutLogVoidify() & ::kelto::logging::SafeLogger(__FILE__, __LINE__, 4).stream() << "Check failed: " text
