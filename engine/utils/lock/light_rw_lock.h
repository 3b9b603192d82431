#pragma once

#include <mutex>

#include "engine/utils/lock/waitable.h"

namespace kelto {
namespace utils {

// A reader/writer lock whose readers never block: a reader is refused while a writer is pending or
// holding and must skip its work. Acquire and release of the writer run on the same thread.
class LightRWLock {
 public:
  void AcquireWriterLock();
  void ReleaseWriterLock();
  bool AcquireReaderLock();
  void ReleaseReaderLock();

 private:
  bool writer_pending_ = false;
  WaitableNumber readers_;
  std::mutex writer_mutex_;
  std::mutex state_mutex_;
};

// Releases a successful reader acquisition at the end of the scope.
class LightRWLockReadGuard {
 public:
  explicit LightRWLockReadGuard(LightRWLock& lock) : lock_(lock), acquired_(lock.AcquireReaderLock()) {}
  ~LightRWLockReadGuard() {
    if (acquired_) lock_.ReleaseReaderLock();
  }
  bool acquired() const { return acquired_; }
  LightRWLockReadGuard(const LightRWLockReadGuard&) = delete;
  LightRWLockReadGuard& operator=(const LightRWLockReadGuard&) = delete;

 private:
  LightRWLock& lock_;
  bool acquired_;
};

}  // namespace utils
}  // namespace kelto
