#pragma once

namespace kelto {
namespace base {

// The one process-wide T, built on first use (thread-safe) and never destroyed: engine threads may still use it
// while the process exits.
template <typename T>
class Singleton {
 public:
  static T* Instance() {
    static T* const instance = new T();
    return instance;
  }

  Singleton() = delete;
};

}  // namespace base
}  // namespace kelto
