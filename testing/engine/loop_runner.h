#pragma once

// Drives an engine's event loop from the test thread until a condition holds, so tests never
// sleep; the wait is bounded in case the condition never comes.

#include <functional>

#include "engine/runtime/rte_runloop.h"
#include "engine/utils/net/event_engine.h"

namespace kelto {
namespace testing {

// Runs loop iterations until the predicate holds or max_ms pass; returns the predicate's value.
bool run_until(commons::libevent::event_engine& engine, const std::function<bool()>& predicate, int max_ms = 5000);
// Runs the events that are ready now, without waiting.
void run_ready(commons::libevent::event_engine& engine);
// The same over the event base of a run loop.
bool run_until(rte_runloop_t* loop, const std::function<bool()>& predicate, int max_ms = 5000);
void run_ready(rte_runloop_t* loop);

}  // namespace testing
}  // namespace kelto
