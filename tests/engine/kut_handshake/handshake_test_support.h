#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/kut/crypto/server/key_exchange_manager.h"
#include "testing/engine/kut/sim_platform.h"

namespace kelto::testing {

// A clock that any thread may read; each reading moves it on by a fixed step, so a reading on another thread
// lands at a known time.
class SharedClock : public kut::Clock {
 public:
  time::Time Now() const override { return time::Time::FromMicroseconds(now_us_.fetch_add(step_us_)); }
  time::Time::Delta MaxDeviation() const override { return time::Time::Delta::FromMilliseconds(1); }
  void set_step_ms(int64_t ms) { step_us_ = ms * 1000; }

 private:
  mutable std::atomic<int64_t> now_us_{1000000};
  std::atomic<int64_t> step_us_{0};
};

// Collects sentinel signals from calculator threads; the test runs the callbacks on its own thread.
class SentinelHub {
 public:
  class HubSentinel : public kut::Sentinel {
   public:
    explicit HubSentinel(SentinelHub* hub) : hub_(hub) {}
    void Signal() override { hub_->Signalled(this); }
    void Run() { callback_(); }

   private:
    SentinelHub* hub_;
  };

  std::unique_ptr<kut::Sentinel> Create() { return std::make_unique<HubSentinel>(this); }

  void Signalled(HubSentinel* sentinel) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(sentinel);
    ++signals_;
    cv_.notify_all();
  }
  // Bounded: false when fewer signals came within 10 s.
  bool WaitForSignals(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return signals_ >= count; });
  }
  // Runs each signalled sentinel's callback once.
  void Pump() {
    std::vector<HubSentinel*> pending;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending.swap(pending_);
    }
    for (HubSentinel* sentinel : pending) sentinel->Run();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<HubSentinel*> pending_;
  int signals_ = 0;
};

// A platform that offers sentinels, so key-exchange calculators run on their own threads.
class ThreadedPlatform : public SimPlatform {
 public:
  explicit ThreadedPlatform(SimScheduler* scheduler) : SimPlatform(scheduler) {}
  const kut::Clock* GetClock() const override { return &clock_; }
  std::unique_ptr<kut::Sentinel> CreateSentinel() override { return hub_.Create(); }
  SharedClock& clock() { return clock_; }
  SentinelHub& hub() { return hub_; }

 private:
  SharedClock clock_;
  SentinelHub hub_;
};

// Records each answer in order; counts destructions to show dropped callbacks.
struct SharedKeyLog {
  std::vector<std::pair<bool, std::string>> answers;
  std::vector<std::string> names;
  int destroyed = 0;
};

class RecordingSharedKeyCallback : public kut::KeyExchangeManager::SharedKeyCallback {
 public:
  RecordingSharedKeyCallback(SharedKeyLog* log, std::string name) : log_(log), name_(std::move(name)) {}
  ~RecordingSharedKeyCallback() override { ++log_->destroyed; }
  void OnSharedKeyCalculated(bool ok, std::string shared_key) override {
    log_->answers.emplace_back(ok, std::move(shared_key));
    log_->names.push_back(name_);
  }

 private:
  SharedKeyLog* log_;
  std::string name_;
};

}  // namespace kelto::testing
