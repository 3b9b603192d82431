#pragma once
// The event reporter's kept items and next number, which its interface does not show.

#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/rtc_core/report/zeb_event_reporter.h"

namespace kelto {
namespace zeb {

class ZebEventReporterPeer {
 public:
  static std::vector<uint32_t> item_numbers(ZebEventReporter& reporter) {
    std::lock_guard<std::mutex> lock(reporter.mutex_);
    std::vector<uint32_t> numbers;
    for (const auto& item : reporter.items_) numbers.push_back(item.first);
    return numbers;
  }
  static uint32_t next_number(ZebEventReporter& reporter) {
    std::lock_guard<std::mutex> lock(reporter.mutex_);
    return reporter.seq_;
  }
};

}  // namespace zeb
}  // namespace kelto
