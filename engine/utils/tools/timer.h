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
  // The same with the method fixed at compile time: the callback then holds only the object pointer, which a
  // std::function keeps inline, so (re)starting the timer and copying its callback allocate nothing.
  template <auto Method, typename Object>
  void Update(unsigned int interval_ms, Object* object) {
    UpdateInternal(interval_ms, [object]() { (object->*Method)(); });
  }
};

}  // namespace base
}  // namespace kelto
