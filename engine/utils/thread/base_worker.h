#pragma once

#include <pthread.h>

#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/utils/lock/events.h"
#include "engine/utils/mgnt/io_engine_factory.h"
#include "engine/utils/thread/async_queue.h"
#include "engine/utils/thread/location.h"

namespace kelto {
namespace base {
class BaseWorker;
}  // namespace base

namespace utils {

// A synchronous call now waiting for a worker: where it was made and the worker that waits.
struct Invoker {
  Location location;
  std::shared_ptr<base::BaseWorker> worker;
};

// Who waits for a worker, and the chain of waiting threads handed in by the task it runs now.
class ThreadInvoker {
 public:
  void AddPotential(const std::shared_ptr<Invoker>& invoker);
  void RemovePotential(const std::shared_ptr<Invoker>& invoker);
  std::vector<std::shared_ptr<Invoker>> Potential();
  void PushActual(const std::shared_ptr<Invoker>& invoker);
  void PopActual();
  std::vector<std::shared_ptr<Invoker>> Actual();
  void SetThreads(std::set<pthread_t> threads);
  std::set<pthread_t> Threads();

 private:
  std::mutex mutex_;
  std::set<std::shared_ptr<Invoker>> potential_;
  std::vector<std::shared_ptr<Invoker>> actual_;
  std::set<pthread_t> threads_;
};

}  // namespace utils

namespace base {

// The last five tasks posted to a worker, kept as Locations in a fixed ring and formatted only when read.
class BaseWorkerAuditor {
 public:
  void Add(const utils::Location& location);
  // toString() of each, oldest first, each followed by a line break.
  std::string ToString();

 private:
  static constexpr size_t kHistory = 5;
  std::mutex mutex_;
  utils::Location history_[kHistory];
  size_t next_ = 0;   // slot the next Location goes to
  size_t count_ = 0;  // slots in use, at most kHistory
};

// Logs a task whose queue wait plus run time reaches 51 ms, at most three lines per thread.
class TaskTimeRecord {
 public:
  // The Location must outlive the record: it is the running task's own.
  TaskTimeRecord(const utils::Location& location, bool synchronous);
  ~TaskTimeRecord();
  TaskTimeRecord(const TaskTimeRecord&) = delete;
  TaskTimeRecord& operator=(const TaskTimeRecord&) = delete;

 private:
  const utils::Location& location_;
  bool synchronous_;
  int64_t start_;
  int64_t pickup_;
};

// A named thread running one event loop and a task queue on it. Tasks are posted asynchronously, synchronously with
// an int result, or run at once when already on the worker's thread.
class BaseWorker {
 public:
  using Task = std::function<void()>;
  using SyncTask = std::function<int()>;

  BaseWorker(commons::io_engine_factory* factory, const std::string& name, int priorities, Task start = nullptr,
             Task stop = nullptr);
  ~BaseWorker();
  BaseWorker(const BaseWorker&) = delete;
  BaseWorker& operator=(const BaseWorker&) = delete;

  // 0 posted; -2 empty task; -7 not valid; else the queue's result.
  int async_call(const utils::Location& location, Task task, long tag = 0);
  // The task's result; -2 empty task, -7 not valid, else the wait's failure (-1 timed out). -1 = no limit.
  int sync_call(const utils::Location& location, SyncTask task, int timeout_ms = -1);
  // 0 done with the result stored, -1 timed out, or a posting failure.
  int await_async_call(const utils::Location& location, SyncTask task, int* result, int timeout_ms);
  // Returns when every task posted before it has run.
  void wait_for_all(const utils::Location& location);
  // Runs the task at once on the worker's thread, else posts it.
  int invoke(const utils::Location& location, Task task);
  // Tag 0 drops all queued tasks; another tag skips the queued tasks carrying it. Then waits for in-flight ones.
  void cancel(long tag);
  // A timer on the worker's loop, owned by the caller; null without an engine.
  std::unique_ptr<commons::timer_base> createTimer(Task task, unsigned long long ms, bool repeat);
  void stop();

  bool isValid() const;
  bool is_same_thread() const;
  bool is_cancelling();
  bool invoker_contains(pthread_t thread);
  std::string task_history_to_string() { return auditor_.ToString(); }

  const std::string& name() const { return name_; }
  uint64_t thread_number() const { return thread_number_; }
  commons::io_engine_base* engine() const;
  commons::async_queue_base* queue() const;

  void backlog(commons::async_queue_base::async_queue_task task);
  // Runs the backlog of the worker of the calling thread.
  static void run_backlog();

 private:
  // What the loop thread needs after the worker object may be gone.
  struct Loop {
    std::unique_ptr<commons::io_engine_base> engine;
    std::unique_ptr<commons::libevent::promise_async_queue2> queue;
    std::atomic<bool> valid{false};
  };
  struct SyncState;

  // The queue's callback: a task posted by async_call runs inside its long-task record and trace scope.
  static void RunQueued(commons::async_queue_base::async_queue_task& task);
  int await_from_external(const utils::Location& location, SyncTask task, int* result, int timeout_ms);
  int await_from_worker(const std::shared_ptr<BaseWorker>& caller, const utils::Location& location, SyncTask task,
                        int* result, int timeout_ms);
  void wait_inflights(const char* caller_name, long tag);
  void log_sync_failure(const std::string& caller, uint64_t caller_number, const utils::Location& location);
  void run_own_backlog();

  commons::io_engine_factory* factory_;
  std::string name_;
  Task stop_method_;
  std::shared_ptr<Loop> loop_;
  std::unique_ptr<std::thread> thread_;
  uint64_t thread_number_ = 0;
  pthread_t thread_handle_ = 0;
  BaseWorkerAuditor auditor_;
  utils::ThreadInvoker invokers_;
  utils::MultipleWaitEventFactory wait_events_;
  std::unique_ptr<utils::MultipleWaitEvent> backlog_event_;
  std::list<commons::async_queue_base::async_queue_task> backlog_;
  std::mutex backlog_mutex_;
  std::atomic<int> cancel_all_count_{0};
};

}  // namespace base
}  // namespace kelto
