#include "platform/serial_queue.h"

#include <pthread.h>

namespace plat {
namespace {

thread_local const Queue* tCurrent = nullptr;

constexpr size_t kOsNameLength = 15;

}  // namespace

ThreadedQueue::ThreadedQueue(std::string label, int threads) : label_(std::move(label)) {
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { run(); });
    pthread_setname_np(threads_.back().native_handle(), label_.substr(0, kOsNameLength).c_str());
  }
}

ThreadedQueue::~ThreadedQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) {
    // A queue ended by its own work leaves that thread to finish by itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

void ThreadedQueue::async(std::function<void()> work) {
  if (!work) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    work_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void ThreadedQueue::run() {
  tCurrent = this;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !work_.empty(); });
    if (work_.empty()) return;
    std::function<void()> work = std::move(work_.front());
    work_.pop_front();
    lock.unlock();
    work();
    // What the work captured goes before the lock is taken again: its destructors may post to this queue.
    work = nullptr;
    lock.lock();
  }
}

void SerialQueue::sync(const std::function<void()>& work) {
  if (isCurrent()) {
    work();
    return;
  }
  std::mutex doneMutex;
  std::condition_variable doneCv;
  bool done = false;
  async([&] {
    work();
    std::lock_guard<std::mutex> lock(doneMutex);
    done = true;
    doneCv.notify_one();
  });
  std::unique_lock<std::mutex> lock(doneMutex);
  doneCv.wait(lock, [&] { return done; });
}

std::string SerialQueue::osName() const {
  char name[32] = {0};
  pthread_getname_np(const_cast<std::thread&>(threads_.front()).native_handle(), name, sizeof name);
  return name;
}

bool SerialQueue::isCurrent() const { return tCurrent == this; }

Queue& globalQueue() {
  // Kept for the process: work may still be queued while statics are torn down.
  static ConcurrentQueue* queue = new ConcurrentQueue("com.qxclient.global", 4);
  return *queue;
}

SerialQueue& mainQueue() {
  static SerialQueue* queue = new SerialQueue("main");
  return *queue;
}

bool isCurrent(const Queue& queue) { return tCurrent == &queue; }

std::string currentLabel() { return tCurrent != nullptr ? tCurrent->label() : std::string(); }

}  // namespace plat
