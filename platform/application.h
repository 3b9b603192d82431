#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace plat {

// The running application as the system sees it: its icon badge, the URLs it is asked to open
// and the background time it is granted. The host decides what opening a URL does; the system
// (or a test) decides when granted background time runs out.
class Application {
 public:
  using BackgroundTaskId = uint64_t;
  static constexpr BackgroundTaskId kInvalidBackgroundTask = 0;
  using OpenURLHandler = std::function<void(const std::string& url)>;

  static Application& shared();

  int64_t applicationIconBadgeNumber() const;
  void setApplicationIconBadgeNumber(int64_t number);

  void setOpenURLHandler(OpenURLHandler handler);
  // Hands the URL to the host's handler; without one nothing happens.
  void openURL(const std::string& url);

  // The handler runs when the granted time runs out, unless the task ended before.
  BackgroundTaskId beginBackgroundTaskWithExpirationHandler(std::function<void()> handler);
  void endBackgroundTask(BackgroundTaskId task);
  size_t backgroundTaskCount() const;
  size_t backgroundTasksBegun() const;
  // The granted time ran out: every running task's handler runs, on the calling thread.
  void expireBackgroundTasks();

  // Badge 0, no handler, no tasks.
  void reset();

 private:
  mutable std::mutex mutex_;
  int64_t badge_ = 0;
  OpenURLHandler openURL_;
  std::map<BackgroundTaskId, std::function<void()>> tasks_;
  BackgroundTaskId next_ = 1;
  size_t begun_ = 0;
};

}  // namespace plat
