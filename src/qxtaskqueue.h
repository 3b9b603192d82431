#ifndef QUORVIX_SRC_QXTASKQUEUE_H_
#define QUORVIX_SRC_QXTASKQUEUE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvix {

// A named pool of worker threads, created on demand up to a maximum. With a maximum of
// one it is a serial executor.
class QXTaskQueue {
 public:
  // What the core's exit stop does with a worker: stop it after its task in hand; let it first finish what is
  // queued (work that must not be lost, such as saves); or leave it running (the logs, drained by their own hook).
  enum class AtExit { kStop, kFinishQueued, kKeepRunning };

  // One worker: one OS thread and one FIFO of tasks.
  class QXTaskQueueThread {
   public:
    // A thread that stops at exit (the default) ends with the core's other threads before static destruction.
    explicit QXTaskQueueThread(const std::string& name, AtExit atExit = AtExit::kStop);
    virtual ~QXTaskQueueThread();
    QXTaskQueueThread(const QXTaskQueueThread&) = delete;
    QXTaskQueueThread& operator=(const QXTaskQueueThread&) = delete;

    void executeTask(std::function<void()> task);
    // Queued tasks plus the running one.
    uint64_t taskCount();
    // Waits for a running task, then drops every queued one.
    void clearTask();
    const std::string& name() const { return name_; }
    // Run by the exit stop after the worker refuses new work, to cut short a task in hand that waits
    // (a timer's sleep). Set once, before the worker is shared.
    void setExitInterrupt(std::function<void()> interrupt);

   private:
    friend void stopCoreThreadsForExit();
    friend bool coreThreadsStopping();

    struct State;
    struct Registry;
    static void main(std::shared_ptr<State> state);
    static bool waitForEndAtExit(State& state);

    std::string name_;
    // Shared with the thread so a task may delete its own worker; it also holds the thread, which the destructor or
    // the exit stop, whichever comes first, joins or detaches.
    std::shared_ptr<State> state_;
  };

  QXTaskQueue(int maxThreads, const std::string& name, AtExit atExit = AtExit::kStop);
  virtual ~QXTaskQueue();
  QXTaskQueue(const QXTaskQueue&) = delete;
  QXTaskQueue& operator=(const QXTaskQueue&) = delete;

  void addTask(std::function<void()> task);
  QXTaskQueueThread* getThread();
  void clearTask();
  const std::string& name() const { return name_; }

  // Deleter for the shared pointers that hold queues; null is ignored.
  static void destroy(QXTaskQueue* queue);

 private:
  int maxThreads_;
  std::string name_;
  std::recursive_mutex listLock_;
  std::vector<QXTaskQueueThread*> workers_;
  bool destroying_ = false;
  AtExit atExit_;
};

bool compareTaskCount(QXTaskQueue::QXTaskQueueThread* a, QXTaskQueue::QXTaskQueueThread* b);

// How long the exit stop waits for the core's threads to end their task in hand. A thread still busy then (a
// callback that never returns) is left behind rather than holding the exit.
constexpr std::chrono::milliseconds kExitStopLimit{3000};

// Registers, once, the exit hook that stops the core's threads before static destruction. The crypto library and
// the logs are set up first, so their own exit clean-up is registered earlier and runs after the hook.
void registerCoreExitHook();

// The exit hook's work: every worker that stops at exit refuses new work and ends after its task in hand (or, for
// AtExit::kFinishQueued, after the tasks already queued), waited for within kExitStopLimit. The threads that ended are
// joined, those still busy then are detached, so no worker is left joinable whose owner lives on. Runs once; later
// calls return at once. Also run by an exit hook that must not find core threads running (the engine's).
void stopCoreThreadsForExit();

// True once the exit stop has begun: a task in hand that works through a long list leaves the rest.
bool coreThreadsStopping();

}  // namespace quorvix

#endif  // QUORVIX_SRC_QXTASKQUEUE_H_
