/*
 * Records each played sound id in one process-wide, mutex-guarded list that callers can copy out
 * or clear.
 */
#include "platform/system_sound.h"

namespace plat {

namespace {

struct State {
  std::mutex mutex;
  std::vector<uint32_t> played;
};

State& state() {
  static State* s = new State();
  return *s;
}

}  // namespace

void SystemSound::play(uint32_t soundId, const std::function<void()>& completion) {
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().played.push_back(soundId);
  }
  // Runs after the lock is released, so a completion may call play, played or reset without
  // deadlock.
  if (completion) completion();
}

std::vector<uint32_t> SystemSound::played() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().played;
}

void SystemSound::reset() {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().played.clear();
}

}  // namespace plat
