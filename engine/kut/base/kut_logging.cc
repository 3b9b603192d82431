/*
 * Holds two process-wide switches as relaxed atomics: threads may read and set them concurrently,
 * but a change orders no other memory. Modes other than 1 close the log gate.
 */
#include "engine/kut/base/kut_logging.h"

namespace kelto {
namespace kut {
namespace {

std::atomic<int> g_log_mode{1};
std::atomic<bool> g_plot_enabled{false};

}  // namespace

bool IsKutLoggingEnabled() { return g_log_mode.load(std::memory_order_relaxed) == 1; }
void SetKutLoggingMode(int mode) { g_log_mode.store(mode, std::memory_order_relaxed); }
bool IsKutPlotEnabled() { return g_plot_enabled.load(std::memory_order_relaxed); }
void SetKutPlotEnabled(bool enabled) { g_plot_enabled.store(enabled, std::memory_order_relaxed); }

}  // namespace kut
}  // namespace kelto
