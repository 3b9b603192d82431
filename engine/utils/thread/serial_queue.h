#pragma once

// One named thread that runs posted tasks one at a time, in order. Made for owners that live until the process
// ends: the thread is detached and the queue must never be destroyed.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kelto {
namespace utils {

class SerialQueue {
 public:
  // Thread names keep their first 15 characters.
  explicit SerialQueue(const std::string& thread_name);
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void Post(std::function<void()> task);
  bool IsCurrent() const { return std::this_thread::get_id() == thread_id_; }

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::thread::id thread_id_;
};

}  // namespace utils
}  // namespace kelto
