/*
 * Runs posted tasks in order on one detached thread: Post appends under the mutex and wakes Run,
 * which loops forever.
 */
#include "engine/utils/thread/serial_queue.h"

#include <pthread.h>

namespace kelto {
namespace utils {

SerialQueue::SerialQueue(const std::string& thread_name) {
  // Linux limits a thread name to 16 bytes including the terminator.
  std::string name = thread_name.substr(0, 15);
  std::thread thread([this, name] {
    pthread_setname_np(pthread_self(), name.c_str());
    Run();
  });
  thread_id_ = thread.get_id();
  thread.detach();
}

void SerialQueue::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void SerialQueue::Run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> guard(mutex_);
      cv_.wait(guard, [this] { return !tasks_.empty(); });
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs without the lock, so a task may itself call Post.
    task();
  }
}

}  // namespace utils
}  // namespace kelto
