#pragma once

#include <functional>
#include <memory>

#include "engine/kut/base/one_block_arena.h"
#include "engine/kut/network/clock.h"
#include "engine/utils/tools/alarm.h"
#include "engine/utils/tools/timer.h"

namespace kelto::kut {

class Random;

// Lets another thread make the platform's thread run a callback later.
class Sentinel {
 public:
  virtual ~Sentinel() = default;
  // Callable from any thread.
  virtual void Signal() = 0;
  void set_callback(std::function<void()> callback) { callback_ = std::move(callback); }

 protected:
  std::function<void()> callback_;
};

// What the transport needs of the platform that runs it: time, randomness, alarms and timers on the
// platform's one thread. Implemented by the transport framework; tests use their own.
class PlatformInterface {
 public:
  virtual ~PlatformInterface() = default;
  // Not owned.
  virtual const Clock* GetClock() const = 0;
  // The process's random source, not owned.
  virtual Random* GetRandom() const = 0;
  // A new alarm owned by the caller; the transport passes no visitor and sets the callback itself. An alarm set for
  // now runs in a later turn, after that turn has read the datagrams waiting on the platform's sockets.
  virtual base::Alarm* CreateAlarm(base::Alarm::Visitor* visitor) = 0;
  // An alarm placed in the arena; this base places it on the heap.
  virtual ArenaScopedPtr<base::Alarm> CreateArenaScopedAlarm(OneBlockArena<512>* arena, base::Alarm::Visitor* visitor);
  // A new timer owned by the caller.
  virtual base::Timer* CreateTimer() = 0;
  // None when the platform cannot wake its thread from another.
  virtual std::unique_ptr<Sentinel> CreateSentinel() { return nullptr; }
  virtual bool IsCryptoReady() const = 0;
};

inline ArenaScopedPtr<base::Alarm> PlatformInterface::CreateArenaScopedAlarm(OneBlockArena<512>*,
                                                                             base::Alarm::Visitor* visitor) {
  return ArenaScopedPtr<base::Alarm>(CreateAlarm(visitor));
}

}  // namespace kelto::kut
