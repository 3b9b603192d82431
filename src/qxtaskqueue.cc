#include "src/qxtaskqueue.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <list>
#include <thread>
#include <utility>

#include "src/utils/qxclock.h"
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
  State(const std::string& n, AtExit exit)
      : name(n), stopsAtExit(exit != AtExit::kKeepRunning), finishesQueued(exit == AtExit::kFinishQueued) {}

  std::string name;
  const bool stopsAtExit;
  const bool finishesQueued;
  std::atomic<bool> running{true};
  // Set by the exit stop for a worker that finishes its queue: new work is refused, queued work still runs.
  std::atomic<bool> finishing{false};
  std::atomic<bool> ended{false};
  // Set by the exit stop when it lets the thread go still busy.
  bool leftBehind = false;  // under the registry's mutex
  std::function<void()> exitInterrupt;
  std::deque<Entry> tasks;
  uint64_t nextId = 0;
  bool hasRunning = false;
  uint64_t runningId = 0;  // the head entry being run, while hasRunning
  std::recursive_mutex queueLock;
  std::recursive_mutex executionLock;
  std::mutex wakeMutex;
  std::condition_variable wake;
  // Taken out under the lock by whoever ends the thread's life: the destructor or the exit stop.
  std::mutex threadMutex;
  std::thread thread;

  std::thread takeThread() {
    std::lock_guard<std::mutex> lock(threadMutex);
    return std::move(thread);
  }
};

// The workers that stop at exit and have not ended yet.
struct QXTaskQueue::QXTaskQueueThread::Registry {
  std::mutex mutex;
  std::condition_variable changed;
  std::list<std::shared_ptr<State>> live;
  // Set under the mutex; read without it by tasks that ask whether to go on.
  std::atomic<bool> stopped{false};
  // Tasks that were running when the exit stop came, with their captures.
  std::vector<std::function<void()>> keptAtExit;

  static Registry& get() {
    // Never destroyed: workers leave it while statics are torn down.
    static Registry* registry = new Registry();
    return *registry;
  }
};

// At exit a worker's task in hand either ends within the exit stop's limit, and the worker with it, or is left behind.
// False when it was left behind.
bool QXTaskQueue::QXTaskQueueThread::waitForEndAtExit(State& state) {
  Registry& registry = Registry::get();
  std::unique_lock<std::mutex> lock(registry.mutex);
  registry.changed.wait(lock, [&] { return state.ended || state.leftBehind; });
  return state.ended;
}

QXTaskQueue::QXTaskQueueThread::QXTaskQueueThread(const std::string& name, AtExit atExit)
    : name_(name), state_(std::make_shared<State>(name, atExit)) {
  const bool stopsAtExit = state_->stopsAtExit;
  // Held until the thread is stored, so the exit stop cannot look for it in between.
  std::lock_guard<std::mutex> threadLock(state_->threadMutex);
  bool madeAfterStop = false;
  if (stopsAtExit) {
    Registry& registry = Registry::get();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // A worker made by a task finishing at exit ends at once.
    if (registry.stopped) {
      state_->running = false;
      madeAfterStop = true;
    }
    registry.live.push_back(state_);
  }
  try {
    state_->thread = std::thread(&QXTaskQueueThread::main, state_);
  } catch (...) {
    if (stopsAtExit) {
      Registry& registry = Registry::get();
      std::lock_guard<std::mutex> lock(registry.mutex);
      registry.live.remove(state_);
    }
    throw;
  }
  // Its thread runs nothing and the exit stop has already passed it by: nobody is left to join it.
  if (madeAfterStop) state_->thread.detach();
}

void QXTaskQueue::QXTaskQueueThread::setExitInterrupt(std::function<void()> interrupt) {
  std::lock_guard<std::recursive_mutex> q(state_->queueLock);
  state_->exitInterrupt = std::move(interrupt);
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
  // Not joinable when the exit stop has already joined or detached it.
  std::thread thread = state_->takeThread();
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // a task deleting its own worker
  } else if (!state_->ended && state_->stopsAtExit && coreThreadsStopping()) {
    thread.detach();  // left behind by the exit stop: a join now could hold the exit for ever
  } else {
    thread.join();
  }
}

void QXTaskQueue::QXTaskQueueThread::executeTask(std::function<void()> task) {
  if (!task) return;
  {
    // Appending under the wake mutex means a worker about to sleep cannot miss the task. The stop flags are read
    // under the same locks the exit stop sets them with, so no task is queued behind a worker that has stopped.
    std::lock_guard<std::mutex> w(state_->wakeMutex);
    std::lock_guard<std::recursive_mutex> q(state_->queueLock);
    // A stopped worker refuses work: the task is destroyed without running when this call returns, outside the
    // locks, since its captures may post again.
    if (!state_->running || state_->finishing) return;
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
    // Waits for a running task to return; at exit only as long as the exit stop waits, since a task still running
    // then is left behind.
    std::unique_lock<std::recursive_mutex> e(state_->executionLock, std::defer_lock);
    if (!e.try_lock()) {
      if (state_->stopsAtExit && coreThreadsStopping() && !waitForEndAtExit(*state_)) return;
      e.lock();
    }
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
      bool finished = false;
      state->wake.wait(w, [&] {
        std::lock_guard<std::recursive_mutex> q(state->queueLock);
        finished = state->finishing && state->tasks.empty();
        return !state->running || !state->tasks.empty() || finished;
      });
      if (!state->running || finished) break;
    }
    // The execution lock is taken before the head is copied, so a clearTask holding it
    // keeps the worker from starting anything.
    std::lock_guard<std::recursive_mutex> e(state->executionLock);
    State::Entry current;
    {
      std::lock_guard<std::recursive_mutex> q(state->queueLock);
      if (state->tasks.empty()) continue;  // cleared meanwhile: nothing to run in this pass
      // Taken out, not copied: the head stays only as a marker of the running task, and a copy of
      // the task's captures would cost an allocation per task.
      current.id = state->tasks.front().id;
      current.task = std::move(state->tasks.front().task);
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
    if (!state->running && Registry::get().stopped) {
      // Stopped at exit: the captures are kept, not freed. Freeing a large batch could hold the thread past the exit
      // stop's limit, and their destructors could reach what the exit is tearing down.
      Registry& registry = Registry::get();
      std::lock_guard<std::mutex> lock(registry.mutex);
      registry.keptAtExit.push_back(std::move(current.task));
    }
    current.task = nullptr;  // release captures before the task leaves the FIFO
    {
      std::lock_guard<std::recursive_mutex> q(state->queueLock);
      state->hasRunning = false;
      // The head may have been cleared (and replaced) while the task ran.
      if (!state->tasks.empty() && state->tasks.front().id == current.id) state->tasks.pop_front();
    }
  }
  // The crypto library's per-thread state goes now, not concurrently with its process-wide clean-up at exit.
  OPENSSL_thread_stop();
  state->ended = true;
  if (state->stopsAtExit) {
    Registry& registry = Registry::get();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.live.remove(state);
    registry.changed.notify_all();
  }
}

QXTaskQueue::QXTaskQueue(int maxThreads, const std::string& name, AtExit atExit)
    : maxThreads_(maxThreads < 1 ? 1 : maxThreads), name_(name), atExit_(atExit) {}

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
    auto* worker = new QXTaskQueueThread(name_, atExit_);  // a thread-start failure propagates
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

void stopCoreThreadsForExit() {
  using Thread = QXTaskQueue::QXTaskQueueThread;
  Thread::Registry& registry = Thread::Registry::get();
  std::vector<std::shared_ptr<Thread::State>> live;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (registry.stopped) return;
    registry.stopped = true;
    live.assign(registry.live.begin(), registry.live.end());
  }
  for (const std::shared_ptr<Thread::State>& state : live) {
    std::function<void()> interrupt;
    {
      // Queued tasks stay where they are and never run: destroying them here could run destructors that wait for
      // the very threads being stopped.
      std::lock_guard<std::mutex> w(state->wakeMutex);
      std::lock_guard<std::recursive_mutex> q(state->queueLock);
      if (state->finishesQueued) {
        state->finishing = true;
      } else {
        state->running = false;
        interrupt = state->exitInterrupt;
      }
    }
    state->wake.notify_all();
    if (interrupt) interrupt();
  }
  std::vector<std::string> left;
  {
    std::shared_ptr<QXClock> clock = QXClock::current();
    const int64_t deadline = clock->nowMs() + kExitStopLimit.count();
    std::unique_lock<std::mutex> lock(registry.mutex);
    if (!clock->waitUntil(registry.changed, lock, deadline, [&] { return registry.live.empty(); })) {
      for (const std::shared_ptr<Thread::State>& state : registry.live) left.push_back(state->name);
    }
  }
  // Their owners may live on to the end of the process: the threads that ended are joined here, and those still busy
  // are let go, so the exit never waits on them again. A worker whose owner was destroyed meanwhile has been dealt
  // with already.
  for (const std::shared_ptr<Thread::State>& state : live) {
    std::thread thread = state->takeThread();
    if (!thread.joinable()) continue;
    // Past `ended` the thread only leaves the registry, whose lock is not held here.
    if (state->ended && thread.get_id() != std::this_thread::get_id()) {
      thread.join();
    } else {
      thread.detach();
    }
  }
  {
    // Whoever waits for one of them at exit (a clearTask) waits no longer.
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (const std::shared_ptr<Thread::State>& state : live) state->leftBehind = !state->ended;
  }
  registry.changed.notify_all();
  for (const std::string& name : left) {
    QXLog::getInstance(0).getErrorLogStream() << "thread of queue \"" << name << "\" still busy at exit";
  }
}

bool coreThreadsStopping() { return QXTaskQueue::QXTaskQueueThread::Registry::get().stopped; }

void registerCoreExitHook() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Exit handlers run in the reverse order of their registration: whatever the core's threads use at exit
    // registers its own clean-up first. With no option the crypto call returns before registering anything.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    QXLog::getInstance(0);
    QXLog::getInstance(1);
    std::atexit(stopCoreThreadsForExit);
  });
}

}  // namespace quorvix
