#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>

namespace rtc {

using PlatformThreadRef = pthread_t;

PlatformThreadRef CurrentThreadRef();
bool IsThreadRefEqual(const PlatformThreadRef& a, const PlatformThreadRef& b);

// A recursive lock that spins before it sleeps on a semaphore.
class CriticalSection {
 public:
  CriticalSection();
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter() const;
  void Leave() const;

 private:
  static constexpr int kSpins = 3000;

  // Holders plus waiters.
  mutable std::atomic<int> queue_count_{0};
  // Written only by the holder.
  mutable int recursion_count_ = 0;
  mutable sem_t semaphore_;
  mutable std::atomic<bool> owned_{false};
  // Read by every thread that enters, so atomic like owned_.
  mutable std::atomic<PlatformThreadRef> owner_{};
};

class CritScope {
 public:
  explicit CritScope(const CriticalSection* cs) : cs_(cs) { cs_->Enter(); }
  ~CritScope() { cs_->Leave(); }
  CritScope(const CritScope&) = delete;
  CritScope& operator=(const CritScope&) = delete;

 private:
  const CriticalSection* cs_;
};

}  // namespace rtc
