#pragma once

// A default facility table over a run loop the test drives, with the host log lines recorded.

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/runtime/rte_runloop.h"
#include "engine/transport/facility_default.h"
#include "testing/engine/loop_runner.h"

namespace kelto {
namespace transport {
namespace testsupport {

inline std::vector<std::string>& HostLog() {
  static std::vector<std::string> lines;
  return lines;
}

// Each host line with the level it came with.
inline std::vector<std::pair<int, std::string>>& HostLevelLog() {
  static std::vector<std::pair<int, std::string>> lines;
  return lines;
}

// Reads the level as the host would: a value outside the C levels stops the sanitizer build here.
inline void RecordLine(rte_facility_delegate_t*, rte_tp_log_level_t level, const char* format, va_list args) {
  char line[1024];
  std::vsnprintf(line, sizeof(line), format, args);
  const int read = level;
  HostLevelLog().emplace_back(read, line);
  HostLog().push_back(line);
}

inline bool HostLogHas(const std::string& line) {
  for (auto& l : HostLog()) {
    if (l == line) return true;
  }
  return false;
}

// A host table made the newest, so the engine's transport lines of every thread reach its writer, which keeps those
// of warning level and above with the level each came with. One at a time.
class ScopedLevelHost {
 public:
  explicit ScopedLevelHost(rte_runloop_t* loop) {
    Clear();
    rte_facility_default_config_t config{};
    config.log_write = Write;
    config.log_would_write = WouldWrite;
    table_ = rte_facility_delegate_create_default(loop, &config);
  }
  ~ScopedLevelHost() { rte_facility_delegate_destroy(table_); }
  ScopedLevelHost(const ScopedLevelHost&) = delete;
  ScopedLevelHost& operator=(const ScopedLevelHost&) = delete;

  // The levels of the kept lines that contain `text`, in order.
  std::vector<int> LevelsOf(const std::string& text) const {
    std::lock_guard<std::mutex> lock(state().mutex);
    std::vector<int> levels;
    for (const auto& line : state().lines) {
      if (line.second.find(text) != std::string::npos) levels.push_back(line.first);
    }
    return levels;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;
  };
  // Never freed: a line may still be on its way while the process exits.
  static State& state() {
    static State* instance = new State();
    return *instance;
  }
  static void Clear() {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().lines.clear();
  }
  static int WouldWrite(rte_tp_log_level_t level) { return level >= RTE_TP_LOG_WARNING ? 1 : 0; }
  // Reads the level as a host would: a value outside the C levels stops the sanitizer build here.
  static void Write(rte_facility_delegate_t*, rte_tp_log_level_t level, const char* format, va_list args) {
    const int read = level;
    char line[1024];
    std::vsnprintf(line, sizeof(line), format, args);
    std::lock_guard<std::mutex> lock(state().mutex);
    state().lines.emplace_back(read, line);
  }

  rte_facility_delegate_t* table_ = nullptr;
};

class FacilityFixture {
 public:
  explicit FacilityFixture(const std::vector<uint16_t>& ports = {}, uint16_t range_min = 0, uint16_t range_max = 0)
      : loop_(rte_runloop_create(nullptr)), ports_(ports) {
    HostLog().clear();
    HostLevelLog().clear();
    rte_facility_default_config_t config{};
    config.log_write = RecordLine;
    config.appid = "app";
    config.install_id = "install";
    config.sdk_version = "1.0";
    config.area = nullptr;
    config.port_list = ports_.empty() ? nullptr : ports_.data();
    config.port_count = ports_.size();
    config.port_range_min = range_min;
    config.port_range_max = range_max;
    table_ = rte_facility_delegate_create_default(loop_, &config);
  }
  ~FacilityFixture() {
    rte_facility_delegate_destroy(table_);
    rte_runloop_destroy(loop_);
  }

  rte_runloop_t* loop() const { return loop_; }
  rte_facility_delegate_t* table() const { return table_; }
  bool RunUntil(const std::function<bool()>& done, int max_ms = 5000) {
    return kelto::testing::run_until(loop_, done, max_ms);
  }
  void RunReady() { kelto::testing::run_ready(loop_); }

 private:
  rte_runloop_t* loop_;
  std::vector<uint16_t> ports_;
  rte_facility_delegate_t* table_ = nullptr;
};

}  // namespace testsupport
}  // namespace transport
}  // namespace kelto
