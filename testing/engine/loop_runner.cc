/*
 * Runs a libevent loop on the calling thread, one iteration at a time, testing a predicate and a
 * steady-clock deadline between iterations.
 */
#include "testing/engine/loop_runner.h"

#include <event2/event.h>

#include <chrono>

namespace kelto {
namespace testing {

bool run_until(commons::libevent::event_engine& engine, const std::function<bool()>& predicate, int max_ms) {
  // A short repeating wake-up keeps each loop iteration bounded.
  auto wake = engine.create_timer([](commons::timer_base*) {}, 5, true);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  // The predicate is tested before the clock, so a condition that already holds gives true without
  // running the loop.
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    event_base_loop(engine.base(), EVLOOP_ONCE);
  }
  return true;
}

void run_ready(commons::libevent::event_engine& engine) { event_base_loop(engine.base(), EVLOOP_NONBLOCK); }

namespace {

// Empty on purpose: firing is enough to make EVLOOP_ONCE return.
void wake(evutil_socket_t, short, void*) {}

}  // namespace

bool run_until(rte_runloop_t* loop, const std::function<bool()>& predicate, int max_ms) {
  auto* base = static_cast<event_base*>(rte_runloop_get_raw(loop));
  // With no descriptor this is a pure timer, re-armed by EV_PERSIST every 5 ms; on an idle base
  // the deadline would otherwise not be reached.
  event* tick = event_new(base, -1, EV_PERSIST, wake, nullptr);
  timeval interval{0, 5000};
  event_add(tick, &interval);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  bool held = true;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) {
      held = false;
      break;
    }
    event_base_loop(base, EVLOOP_ONCE);
  }
  // Both outcomes leave through here, so the tick does not stay on the caller's base.
  event_free(tick);
  return held;
}

void run_ready(rte_runloop_t* loop) {
  event_base_loop(static_cast<event_base*>(rte_runloop_get_raw(loop)), EVLOOP_NONBLOCK);
}

}  // namespace testing
}  // namespace kelto
