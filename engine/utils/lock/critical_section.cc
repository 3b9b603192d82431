/*
 * Implements a recursive lock that yields and retries before it sleeps on a semaphore. Each Enter
 * adds one to queue_count_ and each Leave takes one off, so the count covers nested holds as well
 * as waiters.
 */
#include "engine/utils/lock/critical_section.h"

#include <sched.h>

namespace rtc {

PlatformThreadRef CurrentThreadRef() { return pthread_self(); }

bool IsThreadRefEqual(const PlatformThreadRef& a, const PlatformThreadRef& b) { return pthread_equal(a, b) != 0; }

CriticalSection::CriticalSection() { sem_init(&semaphore_, 0, 0); }

CriticalSection::~CriticalSection() { sem_destroy(&semaphore_); }

void CriticalSection::Enter() const {
  PlatformThreadRef self = CurrentThreadRef();
  bool taken = false;
  for (int spin = 0; spin < kSpins; ++spin) {
    if (owned_.load(std::memory_order_acquire) && IsThreadRefEqual(owner_.load(std::memory_order_relaxed), self)) {
      queue_count_.fetch_add(1, std::memory_order_acq_rel);
      ++recursion_count_;
      return;
    }
    int expected = 0;
    if (queue_count_.load(std::memory_order_acquire) == 0 &&
        queue_count_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
      taken = true;
      break;
    }
    sched_yield();
  }
  if (!taken) {
    // A result of 1 means the lock came free after the last spin and is now held without sleeping.
    if (queue_count_.fetch_add(1, std::memory_order_acq_rel) + 1 >= 2) {
      while (sem_wait(&semaphore_) != 0) {
      }
    }
  }
  owner_.store(self, std::memory_order_relaxed);
  owned_.store(true, std::memory_order_release);
  ++recursion_count_;
}

void CriticalSection::Leave() const {
  if (--recursion_count_ == 0) owned_.store(false, std::memory_order_release);
  int remaining = queue_count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  // At depth 2 with one waiter the count is 3: the first Leave leaves 2 but depth 1, so no post;
  // the second leaves 1 at depth 0 and wakes the waiter.
  if (remaining >= 1 && recursion_count_ == 0) sem_post(&semaphore_);
}

}  // namespace rtc
