#pragma once
// An observer of the proxy service whose first call waits until the test opens it (at most kRealWorkSeconds), then,
// when it was given one, runs a stop of the service from inside that call, on the callback thread. It records every
// call in order and marks each one that begins after the stop returned: the stop it ran, or one the test tells it of.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/rtc_core/zeb_proxy_types.h"
#include "tests/engine/zeb_proxy/zeb_proxy_test_support.h"

namespace kelto {
namespace zeb {

class GatedObserver : public IKeltoZebProxyServiceObserver {
 public:
  // `stop`, when given, runs in the first call once it is opened; its answer is kept for WaitStopped.
  explicit GatedObserver(std::function<int()> stop = nullptr) : stop_(std::move(stop)) {}

  void onAccelerationSuccess(const ZebProxyConnectionInfo&) override { Enter("success"); }
  void onConnected(const ZebProxyConnectionInfo&) override { Enter("connected"); }
  void onDisconnectedAndFallback(const ZebProxyConnectionInfo&, ZEB_FAILED_REASON_CODE) override { Enter("fallback"); }
  void onConnectionFailed(const ZebProxyConnectionInfo&, ZEB_FAILED_REASON_CODE) override { Enter("failed"); }

  // Waits at most kRealWorkSeconds for the first call; false when none came.
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(kRealWorkSeconds), [&] { return !calls_.empty(); });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // A stop made elsewhere returned: calls that begin from now on are marked.
  void StopReturned() {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_returned_ = true;
  }
  // Waits at most kRealWorkSeconds for the stop run in the first call to return; false when it did not.
  bool WaitStopped(int* answer) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(kRealWorkSeconds), [&] { return stop_returned_; })) return false;
    *answer = answer_;
    return true;
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  void Enter(const std::string& kind) {
    std::unique_lock<std::mutex> lock(mutex_);
    calls_.push_back(stop_returned_ ? kind + " after the stop" : kind);
    changed_.notify_all();
    if (calls_.size() != 1) return;
    changed_.wait_for(lock, std::chrono::seconds(kRealWorkSeconds), [&] { return open_; });
    if (!stop_) return;
    // The stop runs without our lock, as the service's own calls do.
    lock.unlock();
    const int answer = stop_();
    lock.lock();
    answer_ = answer;
    stop_returned_ = true;
    changed_.notify_all();
  }

  const std::function<int()> stop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  bool open_ = false;
  bool stop_returned_ = false;
  int answer_ = 1;
};

}  // namespace zeb
}  // namespace kelto
