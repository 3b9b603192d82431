#include "testing/engine/loop_runner.h"

#include <chrono>

namespace kelto {
namespace testing {

bool run_until(commons::libevent::event_engine& engine, const std::function<bool()>& predicate, int max_ms) {
  // A short repeating wake-up keeps each loop iteration bounded.
  auto wake = engine.create_timer([](commons::timer_base*) {}, 5, true);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    event_base_loop(engine.base(), EVLOOP_ONCE);
  }
  return true;
}

void run_ready(commons::libevent::event_engine& engine) { event_base_loop(engine.base(), EVLOOP_NONBLOCK); }

}  // namespace testing
}  // namespace kelto
