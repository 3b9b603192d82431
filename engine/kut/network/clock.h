#pragma once

#include "engine/utils/tools/time.h"

namespace kelto::kut {

// The platform's time source. The framework's clock is monotonic and advances in whole milliseconds.
class Clock {
 public:
  virtual ~Clock() = default;
  // The current time in microseconds.
  virtual time::Time Now() const = 0;
  // The clock's worst-case error.
  virtual time::Time::Delta MaxDeviation() const = 0;
};

}  // namespace kelto::kut
