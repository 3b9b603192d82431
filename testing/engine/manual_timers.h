#pragma once
// Timers on a clock of the test's own: they fire only when the test advances it, in deadline order (creation order
// on ties), on the thread that calls Advance. Hand Create to code that takes a timer source.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/utils/net/io_engine.h"

namespace kelto {
namespace testing {

class ManualTimers {
 public:
  struct Info {
    uint64_t period_ms;
    bool repeat;
    bool armed;
  };

  ManualTimers() = default;
  ManualTimers(const ManualTimers&) = delete;
  ManualTimers& operator=(const ManualTimers&) = delete;

  // Armed at once for ms from now; a repeating timer fires every ms.
  std::unique_ptr<commons::timer_base> Create(std::function<void()> task, uint64_t ms, bool repeat);
  void Advance(uint64_t ms);
  uint64_t now_ms() const;
  // Every live timer in creation order.
  std::vector<Info> timers() const;

 private:
  class Timer;
  friend class Timer;

  mutable std::mutex mutex_;
  uint64_t now_ms_ = 0;
  uint64_t next_id_ = 0;
  std::vector<Timer*> live_;
};

}  // namespace testing
}  // namespace kelto
