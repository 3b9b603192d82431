#include "platform/serial_queue.h"

#include <pthread.h>

namespace plat {
namespace {

thread_local const Queue* tCurrent = nullptr;

constexpr size_t kOsNameLength = 15;

// Runs queued work until the queue stops and is empty.
void drain(std::mutex& mutex, std::condition_variable& wake, std::deque<std::function<void()>>& queue,
           const bool& stopping) {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    wake.wait(lock, [&] { return stopping || !queue.empty(); });
    if (queue.empty()) return;
    std::function<void()> work = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    work();
    lock.lock();
  }
}

}  // namespace

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  thread_ = std::thread([this] { run(); });
  pthread_setname_np(thread_.native_handle(), label_.substr(0, kOsNameLength).c_str());
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void SerialQueue::async(std::function<void()> work) {
  if (!work) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    work_.push_back(std::move(work));
  }
  wake_.notify_one();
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
  pthread_getname_np(const_cast<std::thread&>(thread_).native_handle(), name, sizeof name);
  return name;
}

bool SerialQueue::isCurrent() const { return tCurrent == this; }

void SerialQueue::run() {
  tCurrent = this;
  drain(mutex_, wake_, work_, stopping_);
}

ConcurrentQueue::ConcurrentQueue(std::string label, int threads) : label_(std::move(label)) {
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { run(); });
    pthread_setname_np(threads_.back().native_handle(), label_.substr(0, kOsNameLength).c_str());
  }
}

ConcurrentQueue::~ConcurrentQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void ConcurrentQueue::async(std::function<void()> work) {
  if (!work) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    work_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void ConcurrentQueue::run() {
  tCurrent = this;
  drain(mutex_, wake_, work_, stopping_);
}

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
