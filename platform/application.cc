/*
 * Keeps the process-wide application state: a badge number, one URL handler and a table of running
 * background tasks. One mutex guards all of it, and the handlers are copied out under the lock but
 * run after it is released, so they may call back into the object. Beginning a task adds a table
 * entry and ending it removes the entry; expiry only runs the handlers and leaves the removal to
 * them.
 */
#include "platform/application.h"

#include <vector>

namespace plat {

Application& Application::shared() {
  static Application* application = new Application();
  return *application;
}

int64_t Application::applicationIconBadgeNumber() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return badge_;
}

void Application::setApplicationIconBadgeNumber(int64_t number) {
  std::lock_guard<std::mutex> lock(mutex_);
  badge_ = number;
}

void Application::setOpenURLHandler(OpenURLHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  openURL_ = std::move(handler);
}

void Application::openURL(const std::string& url) {
  OpenURLHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler = openURL_;
  }
  if (handler) handler(url);
}

Application::BackgroundTaskId Application::beginBackgroundTaskWithExpirationHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ids count up from 1, so kInvalidBackgroundTask (0) is not handed out at the start.
  const BackgroundTaskId id = next_++;
  tasks_[id] = std::move(handler);
  ++begun_;
  return id;
}

void Application::endBackgroundTask(BackgroundTaskId task) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ending an unknown or already ended task changes nothing.
  tasks_.erase(task);
}

size_t Application::backgroundTaskCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tasks_.size();
}

size_t Application::backgroundTasksBegun() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return begun_;
}

void Application::expireBackgroundTasks() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& task : tasks_) handlers.push_back(task.second);
  }
  // A handler ends its own task, which takes the lock.
  for (auto& handler : handlers) {
    if (handler) handler();
  }
}

void Application::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  badge_ = 0;
  openURL_ = nullptr;
  tasks_.clear();
  // next_ is kept, so an id from before the reset does not match a task begun after it.
  begun_ = 0;
}

}  // namespace plat
