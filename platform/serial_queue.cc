#include "platform/serial_queue.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace plat {

struct ThreadedQueue::State {
  explicit State(std::string text) : label(std::move(text)) {}
  const std::string label;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> work;
  bool stopping = false;
};

namespace {

// The queue whose work the thread runs (compared, never followed: it may have ended), and the
// label, kept by the thread's own state.
thread_local const Queue* tCurrent = nullptr;
thread_local const std::string* tLabel = nullptr;

constexpr size_t kOsNameLength = 15;

}  // namespace

ThreadedQueue::ThreadedQueue(std::string label, int threads) : state_(std::make_shared<State>(std::move(label))) {
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([state = state_, queue = static_cast<const Queue*>(this)] { run(state, queue); });
    pthread_setname_np(threads_.back().native_handle(), state_->label.substr(0, kOsNameLength).c_str());
  }
}

ThreadedQueue::~ThreadedQueue() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.get_id() == std::this_thread::get_id()) {
      // Ended by its own work: the thread finishes on the state it keeps, and no later queue at
      // this address passes for its own.
      thread.detach();
      tCurrent = nullptr;
    } else {
      thread.join();
    }
  }
}

const std::string& ThreadedQueue::label() const { return state_->label; }

void ThreadedQueue::async(std::function<void()> work) {
  if (!work) return;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->work.push_back(std::move(work));
  }
  state_->wake.notify_one();
}

void ThreadedQueue::run(const std::shared_ptr<State>& state, const Queue* queue) {
  tCurrent = queue;
  tLabel = &state->label;
  std::unique_lock<std::mutex> lock(state->mutex);
  for (;;) {
    state->wake.wait(lock, [&] { return state->stopping || !state->work.empty(); });
    if (state->work.empty()) break;
    std::function<void()> work = std::move(state->work.front());
    state->work.pop_front();
    lock.unlock();
    work();
    // What the work captured goes before the lock is taken again: its destructors may post to this
    // queue, or end it.
    work = nullptr;
    lock.lock();
  }
  tCurrent = nullptr;
  tLabel = nullptr;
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

std::string currentLabel() { return tLabel != nullptr ? *tLabel : std::string(); }

}  // namespace plat
