#pragma once

#include <atomic>

#include "engine/utils/log/logging.h"

namespace kelto {
namespace kut {

// The transport's log gate: true while the process-wide log mode is 1 (the start value).
bool IsKutLoggingEnabled();
void SetKutLoggingMode(int mode);
// Plot records are written only while this is set; it starts false.
bool IsKutPlotEnabled();
void SetKutPlotEnabled(bool enabled);

}  // namespace kut
}  // namespace kelto

// One gated log line at the given severity (0 details, 1 state, 2 discards and failures, 4 errors).
#define KUT_LOG(severity)                                                                           \
  if (!(::kelto::kut::IsKutLoggingEnabled() && ::kelto::logging::IsLoggingEnabled(severity))) { \
  } else                                                                                            \
    ::kelto::logging::SafeLogger(__FILE__, __LINE__, severity).stream()

// The same, for the first n occurrences in the life of the process only.
// Each expansion is its own lambda, so each call site keeps its own count.
#define KUT_LOG_FIRST_N(severity, n)                                                                \
  if (!(::kelto::kut::IsKutLoggingEnabled() && ::kelto::logging::IsLoggingEnabled(severity)) || \
      ![] {                                                                                         \
        static std::atomic<int> occurrences{0};                                                     \
        return occurrences.fetch_add(1, std::memory_order_relaxed) < (n);                           \
      }()) {                                                                                        \
  } else                                                                                            \
    ::kelto::logging::SafeLogger(__FILE__, __LINE__, severity).stream()

// A violated internal condition: one ungated severity-4 line, then the caller carries on.
#define KUT_CHECK_FAILED(text) ::kelto::logging::SafeLogger(__FILE__, __LINE__, 4).stream() << "Check failed: " text

#define KUT_CHECK(condition) \
  if (condition) {           \
  } else                     \
    KUT_CHECK_FAILED(#condition)
