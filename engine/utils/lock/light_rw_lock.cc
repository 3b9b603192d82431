/*
 * Counts readers in and out, and refuses new ones once a writer has set writer_pending_.
 */
#include "engine/utils/lock/light_rw_lock.h"

namespace kelto {
namespace utils {

void LightRWLock::AcquireWriterLock() {
  writer_mutex_.lock();
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    writer_pending_ = true;
  }
  // state_mutex_ must be free during this wait, as the remaining readers need it in
  // ReleaseReaderLock to bring the count to 0.
  readers_.WaitUntil(0, -1);
}

void LightRWLock::ReleaseWriterLock() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  writer_pending_ = false;
  writer_mutex_.unlock();
}

bool LightRWLock::AcquireReaderLock() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (writer_pending_) return false;
  readers_ += 1;
  return true;
}

void LightRWLock::ReleaseReaderLock() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  readers_ -= 1;
}

}  // namespace utils
}  // namespace kelto
