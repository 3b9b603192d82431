#include "engine/rtc_core/callback_thread.h"

#include <pthread.h>

namespace kelto {
namespace zeb {

CallbackThread& GetCallbackThread() {
  static CallbackThread* thread = new CallbackThread();
  return *thread;
}

int CallbackThread::Init() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!thread_) {
    quit_ = false;
    thread_ = std::make_unique<std::thread>([this] { Run(); });
  }
  return 0;
}

void CallbackThread::Quit() {
  std::unique_ptr<std::thread> thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    wake_.notify_all();
    thread = std::move(thread_);
  }
  if (thread && thread->joinable()) thread->join();
}

int CallbackThread::PostTask(std::function<void()>&& task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!thread_) return -1;
  tasks_.push_back(std::move(task));
  wake_.notify_one();
  return 0;
}

void CallbackThread::Run() {
  pthread_setname_np(pthread_self(), "ZebCallback");
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return quit_ || !tasks_.empty(); });
    while (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
    if (quit_) return;
  }
}

}  // namespace zeb
}  // namespace kelto
