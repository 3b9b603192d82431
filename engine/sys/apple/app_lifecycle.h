#pragma once

// The host application's life-cycle notifications: observers are called on the notifier's own serial "main"
// executor. The host raises will-terminate itself, or lets a SIGTERM raise it through a self-pipe.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "engine/utils/thread/serial_queue.h"

namespace kelto {
namespace rtc {

class AppLifecycle {
 public:
  using Observer = std::function<void()>;

  // The process-wide notifier; it and its executor live until the process ends.
  static AppLifecycle& Default();

  // A token for RemoveObserver; never 0.
  uint64_t AddWillTerminateObserver(Observer observer);
  void RemoveObserver(uint64_t token);
  // Queues one will-terminate delivery to every observer registered when it runs.
  void PostWillTerminate();
  // From now on a SIGTERM raises will-terminate (once per signal) in place of ending the process.
  void WatchSigterm();
  // Runs the task on the main executor and waits for it; for hosts that need the main queue's order.
  void RunOnMain(std::function<void()> task);
  bool IsMainThread() const { return main_.IsCurrent(); }

 private:
  AppLifecycle() = default;

  utils::SerialQueue main_{"AppMainQueue"};
  std::mutex mutex_;
  std::map<uint64_t, Observer> observers_;
  uint64_t next_token_ = 1;
  int pipe_[2] = {-1, -1};
};

}  // namespace rtc
}  // namespace kelto
