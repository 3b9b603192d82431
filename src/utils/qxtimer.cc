#include "src/utils/qxtimer.h"

#include <utility>

namespace quorvix {

QXTimer::QXTimer(int ms, Callback callback, bool repeat) : state_(std::make_shared<State>()), worker_("") {
  start(ms, std::move(callback), repeat);
}

QXTimer::~QXTimer() { cancel(); }

bool QXTimer::isRunning() const { return state_->running; }

void QXTimer::start(int ms, Callback callback, bool repeat) {
  cancel();
  if (ms <= 0) return;
  uint64_t generation = ++state_->generation;
  state_->running = true;
  std::shared_ptr<State> state = state_;
  worker_.executeTask([state, generation, ms, callback = std::move(callback), repeat] {
    loop(state, generation, ms, callback, repeat);
  });
}

void QXTimer::cancel() {
  if (!state_->running.exchange(false)) return;
  state_->semaphore.cancel();
  // Waits for a loop that runs (it calls back Cancelled) and drops one that has not begun.
  worker_.clearTask();
}

void QXTimer::loop(const std::shared_ptr<State>& state, uint64_t generation, int ms, const Callback& callback,
                   bool repeat) {
  auto current = [&] { return state->running.load() && state->generation.load() == generation; };
  for (;;) {
    // The check and the start of the wait are one step under the semaphore's lock, so a
    // cancel that lands in between is never lost.
    int result = state->semaphore.waitWhile(current, ms);
    if (result == 1) {
      if (callback) callback(Expired);
      if (!current() || !repeat) {
        if (state->generation.load() == generation) state->running = false;
        return;
      }
      continue;
    }
    if (callback) callback(Cancelled);
    if (state->generation.load() == generation) state->running = false;
    return;
  }
}

}  // namespace quorvix
