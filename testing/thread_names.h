#pragma once

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace quorvix {
namespace testing {

// The process's threads whose OS name is `name` (names are cut to 15 characters).
inline int threadsNamed(const std::string& name) {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string text;
    std::getline(comm, text);
    count += text == name;
  }
  closedir(dir);
  return count;
}

// Called on a thread, once: the future is ready once that thread's routine has returned (its thread-local objects go
// then), which a detached thread signals in no other way.
inline std::future<void> whenThisThreadEnds() {
  struct Signal {
    std::promise<void> ended;
    ~Signal() { ended.set_value(); }
  };
  thread_local Signal signal;
  return signal.ended.get_future();
}

// A thread of the engine's leaves the task list a moment after its join returned, and nobody signals that.
inline bool noThreadNamedWithin(const std::string& name, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (threadsNamed(name) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace testing
}  // namespace quorvix
