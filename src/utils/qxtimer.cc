#include "src/utils/qxtimer.h"

#include <utility>

#include "src/utils/qxclock.h"

namespace quorvix {

QXTimer::QXTimer(int ms, Callback callback, bool repeat) : state_(std::make_shared<State>()), worker_("") {
  // At exit a waiting timer ends at once (its callback hears Cancelled) instead of sleeping out its delay.
  std::weak_ptr<State> weak = state_;
  worker_.setExitInterrupt([weak] {
    if (std::shared_ptr<State> state = weak.lock()) {
      state->running = false;
      state->semaphore.cancel();
    }
  });
  start(ms, std::move(callback), repeat);
}

QXTimer::~QXTimer() { cancel(); }

bool QXTimer::isRunning() const { return state_->running; }

void QXTimer::start(int ms, Callback callback, bool repeat) {
  cancel();
  if (ms <= 0) return;
  uint64_t generation = ++state_->generation;
  // The delay counts from this call, not from when the worker gets round to the loop.
  const int64_t firstDeadline = qxNowMs() + ms;
  state_->running = true;
  std::shared_ptr<State> state = state_;
  worker_.executeTask([state, generation, firstDeadline, ms, callback = std::move(callback), repeat] {
    loop(state, generation, firstDeadline, ms, callback, repeat);
  });
}

void QXTimer::cancel() {
  if (!state_->running.exchange(false)) return;
  state_->semaphore.cancel();
  // Waits for a loop that runs (it calls back Cancelled) and drops one that has not begun.
  worker_.clearTask();
}

void QXTimer::loop(const std::shared_ptr<State>& state, uint64_t generation, int64_t firstDeadline, int ms,
                   const Callback& callback, bool repeat) {
  auto current = [&] { return state->running.load() && state->generation.load() == generation; };
  int64_t deadline = firstDeadline;
  for (;;) {
    // The check and the start of the wait are one step under the semaphore's lock, so a
    // cancel that lands in between is never lost.
    int result = state->semaphore.waitWhileUntil(current, deadline);
    if (result == 1) {
      if (callback) callback(Expired);
      if (!current() || !repeat) {
        if (state->generation.load() == generation) state->running = false;
        return;
      }
      // The next period starts once the callback has returned.
      deadline = qxNowMs() + ms;
      continue;
    }
    if (callback) callback(Cancelled);
    if (state->generation.load() == generation) state->running = false;
    return;
  }
}

}  // namespace quorvix
