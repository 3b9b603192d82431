#pragma once

// A default facility table over a run loop the test drives, with the host log lines recorded.

#include <cstdarg>
#include <cstdio>
#include <string>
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

inline void RecordLine(rte_facility_delegate_t*, rte_tp_log_level_t, const char* format, va_list args) {
  char line[1024];
  std::vsnprintf(line, sizeof(line), format, args);
  HostLog().push_back(line);
}

inline bool HostLogHas(const std::string& line) {
  for (auto& l : HostLog()) {
    if (l == line) return true;
  }
  return false;
}

class FacilityFixture {
 public:
  explicit FacilityFixture(const std::vector<uint16_t>& ports = {}, uint16_t range_min = 0, uint16_t range_max = 0)
      : loop_(rte_runloop_create(nullptr)), ports_(ports) {
    HostLog().clear();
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
