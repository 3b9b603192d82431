#include "engine/rtc_core/callback_thread.h"

#include <pthread.h>

namespace kelto {
namespace zeb {

namespace {

// The callback thread this thread runs, if any.
thread_local const CallbackThread* t_running = nullptr;

}  // namespace

CallbackThread& GetCallbackThread() {
  static CallbackThread* thread = new CallbackThread();
  return *thread;
}

int CallbackThread::Init() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (thread_ && !ended_) {
      // Whoever asked it to quit waits only for the tasks queued before, not for its end.
      quit_ = false;
      return 0;
    }
    if (!thread_) break;
    // Its loop is over: the join waits for no task.
    std::unique_ptr<std::thread> ended = std::move(thread_);
    lock.unlock();
    if (ended->joinable()) ended->join();
    lock.lock();
  }
  quit_ = false;
  ended_ = false;
  ++generation_;
  thread_ = std::make_unique<std::thread>([this] { Run(); });
  return 0;
}

CallbackThread::QuitMark CallbackThread::AskToQuit() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_ && !ended_) {
    quit_ = true;
    wake_.notify_all();
  }
  return QuitMark{posted_, generation_};
}

void CallbackThread::WaitForQuit(const QuitMark& mark) {
  if (IsCurrent()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  // Done once the marked tasks have run and the thread either ended, was taken back by an Init, or was replaced.
  progress_.wait(lock, [&] {
    return generation_ != mark.generation || !thread_ || ended_ || (done_ >= mark.tasks && !quit_);
  });
  if (generation_ != mark.generation || !thread_ || !ended_) return;
  std::unique_ptr<std::thread> ended = std::move(thread_);
  lock.unlock();
  if (ended->joinable()) ended->join();
}

int CallbackThread::PostTask(std::function<void()>&& task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!thread_ || ended_ || quit_) return -1;
  tasks_.push_back(std::move(task));
  ++posted_;
  wake_.notify_one();
  return 0;
}

bool CallbackThread::IsCurrent() const { return t_running == this; }

void CallbackThread::Run() {
  pthread_setname_np(pthread_self(), "ZebCallback");
  t_running = this;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return quit_ || !tasks_.empty(); });
    while (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      // Destroyed before the task counts as run: what it holds may belong to whoever waits for it.
      task = nullptr;
      lock.lock();
      ++done_;
      progress_.notify_all();
    }
    if (quit_) break;
  }
  ended_ = true;
  progress_.notify_all();
}

}  // namespace zeb
}  // namespace kelto
