#include "src/qxtaskqueue.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <utility>

#include "src/utils/qxlog.h"

namespace quorvix {

namespace {
// Linux keeps at most 15 characters of a thread name.
constexpr size_t kMaxThreadNameLength = 15;
}  // namespace

struct QXTaskQueue::QXTaskQueueThread::State {
  struct Entry {
    uint64_t id;
    std::function<void()> task;
  };
  explicit State(const std::string& n) : name(n) {}

  std::string name;
  std::atomic<bool> running{true};
  std::deque<Entry> tasks;
  uint64_t nextId = 0;
  bool hasRunning = false;
  uint64_t runningId = 0;  // the head entry being run, while hasRunning
  std::recursive_mutex queueLock;
  std::recursive_mutex executionLock;
  std::mutex wakeMutex;
  std::condition_variable wake;
};

QXTaskQueue::QXTaskQueueThread::QXTaskQueueThread(const std::string& name)
    : name_(name), state_(std::make_shared<State>(name)) {
  thread_ = std::thread(&QXTaskQueueThread::main, state_);
}

QXTaskQueue::QXTaskQueueThread::~QXTaskQueueThread() {
  std::deque<State::Entry> dropped;
  {
    std::lock_guard<std::mutex> w(state_->wakeMutex);
    std::lock_guard<std::recursive_mutex> q(state_->queueLock);
    dropped.swap(state_->tasks);
    state_->running = false;
  }
  dropped.clear();
  state_->wake.notify_all();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // a task deleting its own worker
    } else {
      thread_.join();
    }
  }
}

void QXTaskQueue::QXTaskQueueThread::executeTask(std::function<void()> task) {
  if (!task) return;
  {
    // Appending under the wake mutex means a worker about to sleep cannot miss the task.
    std::lock_guard<std::mutex> w(state_->wakeMutex);
    std::lock_guard<std::recursive_mutex> q(state_->queueLock);
    state_->tasks.push_back(State::Entry{state_->nextId++, std::move(task)});
  }
  state_->wake.notify_one();
}

uint64_t QXTaskQueue::QXTaskQueueThread::taskCount() {
  std::lock_guard<std::recursive_mutex> q(state_->queueLock);
  return state_->tasks.size();
}

void QXTaskQueue::QXTaskQueueThread::clearTask() {
  std::deque<State::Entry> dropped;
  {
    // Drop the queued tasks first, so the worker cannot start them while we wait below.
    std::lock_guard<std::recursive_mutex> q(state_->queueLock);
    while (!state_->tasks.empty() && !(state_->hasRunning && state_->tasks.front().id == state_->runningId)) {
      dropped.push_back(std::move(state_->tasks.front()));
      state_->tasks.pop_front();
    }
    if (!state_->tasks.empty()) {
      // Keep the running head; everything behind it goes.
      while (state_->tasks.size() > 1) {
        dropped.push_back(std::move(state_->tasks.back()));
        state_->tasks.pop_back();
      }
    }
  }
  {
    // Waits for a running task to return.
    std::lock_guard<std::recursive_mutex> e(state_->executionLock);
    std::lock_guard<std::recursive_mutex> q(state_->queueLock);
    for (auto& entry : state_->tasks) dropped.push_back(std::move(entry));
    state_->tasks.clear();
  }
}

void QXTaskQueue::QXTaskQueueThread::main(std::shared_ptr<State> state) {
  if (!state->name.empty()) {
    std::string osName = state->name.substr(0, kMaxThreadNameLength);
    pthread_setname_np(pthread_self(), osName.c_str());
  }
  while (state->running) {
    {
      std::unique_lock<std::mutex> w(state->wakeMutex);
      state->wake.wait(w, [&] {
        std::lock_guard<std::recursive_mutex> q(state->queueLock);
        return !state->running || !state->tasks.empty();
      });
      if (!state->running) break;
    }
    // The execution lock is taken before the head is copied, so a clearTask holding it
    // keeps the worker from starting anything.
    std::lock_guard<std::recursive_mutex> e(state->executionLock);
    State::Entry current;
    {
      std::lock_guard<std::recursive_mutex> q(state->queueLock);
      if (state->tasks.empty()) continue;  // cleared meanwhile: nothing to run in this pass
      current = state->tasks.front();
      state->hasRunning = true;
      state->runningId = current.id;
    }
    try {
      current.task();
    } catch (const std::exception& ex) {
      QXLog::getInstance(0).getErrorLogStream()
          << "task of queue \"" << state->name << "\" threw an exception: " << ex.what();
    } catch (...) {
      QXLog::getInstance(0).getErrorLogStream() << "task of queue \"" << state->name << "\" threw an unknown exception";
    }
    current.task = nullptr;  // release captures before the task leaves the FIFO
    {
      std::lock_guard<std::recursive_mutex> q(state->queueLock);
      state->hasRunning = false;
      // The head may have been cleared (and replaced) while the task ran.
      if (!state->tasks.empty() && state->tasks.front().id == current.id) state->tasks.pop_front();
    }
  }
}

QXTaskQueue::QXTaskQueue(int maxThreads, const std::string& name)
    : maxThreads_(maxThreads < 1 ? 1 : maxThreads), name_(name) {}

QXTaskQueue::~QXTaskQueue() {
  std::vector<QXTaskQueueThread*> workers;
  {
    std::lock_guard<std::recursive_mutex> g(listLock_);
    destroying_ = true;
    workers.swap(workers_);
  }
  // Joined outside the list lock: a running task that posts to this queue must not block the join.
  for (QXTaskQueueThread* worker : workers) delete worker;
}

bool compareTaskCount(QXTaskQueue::QXTaskQueueThread* a, QXTaskQueue::QXTaskQueueThread* b) {
  return a->taskCount() < b->taskCount();
}

QXTaskQueue::QXTaskQueueThread* QXTaskQueue::getThread() {
  std::lock_guard<std::recursive_mutex> g(listLock_);
  if (destroying_) return nullptr;
  if (workers_.size() >= 2) {
    // Counts are read once so the sort sees a consistent order.
    std::vector<std::pair<uint64_t, QXTaskQueueThread*>> counted;
    counted.reserve(workers_.size());
    for (QXTaskQueueThread* w : workers_) counted.emplace_back(w->taskCount(), w);
    std::stable_sort(counted.begin(), counted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < counted.size(); ++i) workers_[i] = counted[i].second;
  }
  if (!workers_.empty() && workers_.front()->taskCount() == 0) return workers_.front();
  if (static_cast<int>(workers_.size()) < maxThreads_) {
    auto* worker = new QXTaskQueueThread(name_);  // a thread-start failure propagates
    workers_.insert(workers_.begin(), worker);
    return worker;
  }
  return workers_.front();
}

void QXTaskQueue::addTask(std::function<void()> task) {
  if (!task) return;
  std::lock_guard<std::recursive_mutex> g(listLock_);
  if (destroying_) return;  // the queue is going away; its pending work is dropped anyway
  getThread()->executeTask(std::move(task));
}

void QXTaskQueue::clearTask() {
  // The list lock is not held while waiting: the running task may post to this queue.
  std::vector<QXTaskQueueThread*> workers;
  {
    std::lock_guard<std::recursive_mutex> g(listLock_);
    workers = workers_;
  }
  for (QXTaskQueueThread* worker : workers) worker->clearTask();
}

void QXTaskQueue::destroy(QXTaskQueue* queue) { delete queue; }

}  // namespace quorvix
