#pragma once

namespace kelto {
namespace base {

// The one process-wide T, built on first use (thread-safe) and destroyed at process exit.
template <typename T>
class Singleton {
 public:
  static T* Instance() {
    static T instance;
    return &instance;
  }

  Singleton() = delete;
};

}  // namespace base
}  // namespace kelto
