#pragma once

#include <functional>

#include "engine/utils/tools/time.h"

namespace kelto {
namespace base {

// A one-shot alarm with an absolute deadline. A derived alarm arms a platform timer in SetImpl,
// disarms it in CancelImpl and calls Fire when it expires.
class Alarm {
 public:
  using Delegate = std::function<void()>;
  static constexpr int64_t kUnset = time::Time::kInfiniteMicroseconds;

  // Hears an alarm that has no callback of its own.
  class Visitor {
   public:
    virtual ~Visitor() = default;
    virtual void OnAlarm() = 0;
  };

  Alarm() = default;
  explicit Alarm(Delegate delegate) : delegate_(std::move(delegate)) {}
  explicit Alarm(Visitor* visitor) : visitor_(visitor) {}
  virtual ~Alarm() = default;

  void SetCallback(Delegate delegate) { delegate_ = std::move(delegate); }
  template <typename T>
  void SetCallback(void (T::*method)(), T* object) {
    delegate_ = [method, object] { (object->*method)(); };
  }

  void Set(time::Time deadline);
  void Cancel();
  bool IsSet() const;
  // A deadline <= 0 cancels; a change of less than the granularity (whole ms) changes nothing.
  void Update(time::Time deadline, time::Time::Delta granularity);
  // Clears the deadline before running the callback (else the visitor), so either may set the alarm again.
  void Fire();
  time::Time deadline() const { return deadline_; }

 protected:
  virtual void SetImpl() = 0;
  virtual void CancelImpl() = 0;
  virtual void UpdateImpl();

 private:
  Delegate delegate_;
  Visitor* visitor_ = nullptr;
  time::Time deadline_{kUnset};
};

}  // namespace base
}  // namespace kelto
