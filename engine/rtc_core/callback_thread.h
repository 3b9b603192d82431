#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace kelto {
namespace zeb {

// The one thread per process on which every proxy observer callback runs, one task at a time in posting order.
class CallbackThread {
 public:
  // Starts the thread when none runs; returns 0.
  int Init();
  // Runs the tasks already queued, then ends and joins the thread.
  void Quit();
  // 0 when queued; -1 (task dropped) while the thread is not running.
  int PostTask(std::function<void()>&& task);

 private:
  void Run();

  std::list<std::function<void()>> tasks_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::unique_ptr<std::thread> thread_;
  std::atomic<bool> quit_{false};
};

CallbackThread& GetCallbackThread();

}  // namespace zeb
}  // namespace kelto
