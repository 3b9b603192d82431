/*
 * Keeps the deadline and its state, and leaves the platform timer to the hooks of the derived
 * class. The deadline is stored before SetImpl runs, so the hook can read it.
 */
#include "engine/utils/tools/alarm.h"

namespace kelto {
namespace base {

void Alarm::Set(time::Time deadline) {
  deadline_ = deadline;
  SetImpl();
}

void Alarm::Cancel() {
  if (!IsSet()) return;
  deadline_ = time::Time(kUnset);
  CancelImpl();
}

bool Alarm::IsSet() const { return deadline_.ToMicroseconds() > 0 && deadline_.ToMicroseconds() != kUnset; }

void Alarm::Update(time::Time deadline, time::Time::Delta granularity) {
  if (deadline.ToMicroseconds() <= 0) {
    Cancel();
    return;
  }
  // Measured from the stored deadline, so small shifts add up: with 5 ms granularity, 100 to 103
  // is ignored, but a later 106 differs by 6 and re-arms.
  int64_t difference_ms = (deadline - deadline_).ToMilliseconds();
  if (difference_ms < 0) difference_ms = -difference_ms;
  if (difference_ms < granularity.ToMilliseconds()) return;
  bool was_set = IsSet();
  deadline_ = deadline;
  if (was_set) {
    UpdateImpl();
  } else {
    SetImpl();
  }
}

void Alarm::Fire() {
  if (!IsSet()) return;
  deadline_ = time::Time(kUnset);
  if (delegate_) {
    delegate_();
  } else if (visitor_ != nullptr) {
    visitor_->OnAlarm();
  }
}

void Alarm::UpdateImpl() {
  time::Time deadline = deadline_;
  deadline_ = time::Time(kUnset);
  CancelImpl();
  deadline_ = deadline;
  SetImpl();
}

}  // namespace base
}  // namespace kelto
