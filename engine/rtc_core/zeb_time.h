#pragma once

// The clock and alarms of the controller and the edge client: the engine clock and timers on the major worker,
// unless a test hands in its own.

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/utils/net/io_engine.h"

namespace kelto {
namespace zeb {

class ZebTime {
 public:
  virtual ~ZebTime() = default;
  // Steady milliseconds.
  virtual uint64_t NowMs() = 0;
  // Runs the task on the major worker every ms (once without repeat) until the timer is destroyed; null on failure.
  virtual std::unique_ptr<commons::timer_base> CreateTimer(std::function<void()> task, uint64_t ms, bool repeat) = 0;

  // The engine's clock and the major worker's timers.
  static ZebTime& Engine();
};

}  // namespace zeb
}  // namespace kelto
