#pragma once

#include <functional>

namespace kelto {
namespace base {

// A repeating timer whose platform arms it; owned by its user, destroying it stops it.
class Timer {
 public:
  virtual ~Timer() = default;
  // True while the timer is not running.
  virtual bool Empty() const = 0;
  // Stops the timer.
  virtual void Clear() = 0;
  // (Re)starts a repeating call of fn every interval_ms, replacing any earlier one.
  virtual void UpdateInternal(unsigned int interval_ms, std::function<void()>&& fn) = 0;

  template <typename Method, typename Object>
  void Update(unsigned int interval_ms, Method method, Object* object) {
    UpdateInternal(interval_ms, [method, object]() { (object->*method)(); });
  }
};

}  // namespace base
}  // namespace kelto
