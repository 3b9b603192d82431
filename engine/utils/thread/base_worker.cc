/*
 * Runs a named thread with its own event loop and queue, and lets other threads post tasks to it
 * or call into it and wait. A synchronous call registers its caller with the target, so the
 * workers form a graph of who waits for whom. When a call would close a circle in that graph, its
 * task goes to the target's backlog, which the target's own waiting loop runs, instead of to the
 * queue it cannot reach while blocked. Cancelling and stopping wait for running tasks, and raise a
 * waiting state that synchronous calls check to skip their work. The loop's parts are shared with
 * the thread, so they outlive a worker destroyed by its own task.
 */
#include "engine/utils/thread/base_worker.h"

#include <cstring>
#include <queue>

#include "engine/utils/log/log_service.h"
#include "engine/utils/log/trace.h"
#include "engine/utils/thread/thread_control_block.h"
#include "engine/utils/tools/tools.h"

namespace kelto {

namespace utils {

// Potential invokers are callers whose synchronous task is registered but not yet finished; actual
// ones, kept as a stack, are those whose task is running now.
void ThreadInvoker::AddPotential(const std::shared_ptr<Invoker>& invoker) {
  std::lock_guard<std::mutex> lock(mutex_);
  potential_.insert(invoker);
}

void ThreadInvoker::RemovePotential(const std::shared_ptr<Invoker>& invoker) {
  std::lock_guard<std::mutex> lock(mutex_);
  potential_.erase(invoker);
}

// Returns a copy, so a caller can walk the list, and go on to other workers' lists, without
// holding this lock.
std::vector<std::shared_ptr<Invoker>> ThreadInvoker::Potential() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<std::shared_ptr<Invoker>>(potential_.begin(), potential_.end());
}

void ThreadInvoker::PushActual(const std::shared_ptr<Invoker>& invoker) {
  std::lock_guard<std::mutex> lock(mutex_);
  actual_.push_back(invoker);
}

void ThreadInvoker::PopActual() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!actual_.empty()) actual_.pop_back();
}

std::vector<std::shared_ptr<Invoker>> ThreadInvoker::Actual() {
  std::lock_guard<std::mutex> lock(mutex_);
  return actual_;
}

void ThreadInvoker::SetThreads(std::set<pthread_t> threads) {
  std::lock_guard<std::mutex> lock(mutex_);
  threads_ = std::move(threads);
}

std::set<pthread_t> ThreadInvoker::Threads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

}  // namespace utils

namespace base {

namespace {

const char kTag[] = "[BW]";
const int kLongTaskMs = 51;
const int kLongTaskLines = 3;
const int kSyncWaitPeriodMs = 15000;
const int kInflightPasses = 50;
const int kInflightWaitMs = 100;
const uint32_t kTaskBodyCategory = 0x40000;
const uint32_t kSyncCategory = 8;

std::atomic<uint64_t> g_next_task_id{0};
thread_local int t_long_tasks = 0;

// Turns "a/b.cc" into "b.cc", leaves a path without a slash as it is and gives an empty string for
// null.
const char* BaseName(const char* path) {
  if (path == nullptr) return "";
  const char* slash = strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

}  // namespace

// The result slot and wake-up of one synchronous call, shared by the caller and the task so a caller that gave up
// leaves nothing behind for the late task to touch.
struct BaseWorker::SyncState {
  std::mutex mutex;
  int result = 0;
  bool abandoned = false;
  utils::ManualResetEvent done;
  std::unique_ptr<utils::MultipleWaitEvent> wake;  // in the calling worker's factory

  void Finish(int value) {
    std::lock_guard<std::mutex> lock(mutex);
    // The wake event lives in the caller's factory, so a late task must not reach it once the
    // caller has given up. Both sides take the mutex, which makes giving up and finishing exclude
    // each other.
    if (abandoned) return;
    result = value;
    done.Set();
    if (wake) wake->Set();
  }
  // The caller's side: takes the result, or gives the call up.
  void Collect(bool ok, int* out) {
    std::lock_guard<std::mutex> lock(mutex);
    if (ok && out != nullptr) *out = result;
    if (!ok) abandoned = true;
    // Drops the wake event on success as well, so it is gone before the waiting call returns and
    // the caller's factory is no longer referred to.
    wake.reset();
  }
};

void BaseWorkerAuditor::Add(const utils::Location& location) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Assigning into the slot reuses its thread-name storage.
  history_[next_] = location;
  next_ = (next_ + 1) % kHistory;
  if (count_ < kHistory) ++count_;
}

std::string BaseWorkerAuditor::ToString() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  for (size_t i = 0; i < count_; ++i) {
    // Starts at the oldest entry. If kHistory were 4, with 2 entries and next_ at 2, the first
    // index is (2 + 4 - 2) % 4 = 0; once full, it is next_ itself. Adding kHistory first keeps the
    // unsigned subtraction from wrapping.
    text += history_[(next_ + kHistory - count_ + i) % kHistory].toString();
    text += '\n';
  }
  return text;
}

TaskTimeRecord::TaskTimeRecord(const utils::Location& location, bool synchronous)
    : location_(location),
      synchronous_(synchronous),
      start_(static_cast<int64_t>(commons::now_ms())),
      pickup_(start_ - location.created) {}

TaskTimeRecord::~TaskTimeRecord() {
  int64_t now = static_cast<int64_t>(commons::now_ms());
  int64_t execute = now - start_;
  int64_t overall = now - location_.created;
  // The limit applies to the time since posting, not to the run alone. Created at 1000, started at
  // 1040 and ended at 1060, a task shows pickup 40, execute 20 and overall 60, and is logged
  // although it ran for only 20 ms.
  if (overall < kLongTaskMs) return;
  // Counted per thread: the first three long tasks get a full line, the fourth a note that more
  // are left out, and later ones nothing.
  ++t_long_tasks;
  if (t_long_tasks <= kLongTaskLines) {
    commons::log(commons::kLogInfo,
                 "%s: (long time task) [%s %s %s] %s:%lld: pickup time %lld, execute time %lld, overall time %lld", kTag,
                 location_.thread.c_str(), synchronous_ ? "==>" : "-->", utils::CurrentThreadName().c_str(),
                 BaseName(location_.file), static_cast<long long>(location_.line), static_cast<long long>(pickup_),
                 static_cast<long long>(execute), static_cast<long long>(overall));
  } else if (t_long_tasks == kLongTaskLines + 1) {
    commons::log(commons::kLogInfo, "%s: ... (ignore to avoid too many logs)", kTag);
  }
}

// Each failed step returns early and leaves thread_ null, so isValid() stays false and later calls
// are refused with -7 instead of the constructor throwing.
BaseWorker::BaseWorker(commons::io_engine_factory* factory, const std::string& name, int priorities, Task start,
                       Task stop)
    : factory_(factory), name_(name), stop_method_(std::move(stop)) {
  if (factory_ == nullptr) {
    commons::log(commons::kLogError, "%s: failed in ctor since IO engine factory is nullptr", kTag);
    return;
  }
  loop_ = std::make_shared<Loop>();
  loop_->engine = factory_->create_io_engine();
  if (!loop_->engine) return;
  loop_->engine->set_priorities(priorities);
  loop_->queue = commons::libevent::create_promise_async_queue(loop_->engine.get(), &BaseWorker::RunQueued, name_);
  if (!loop_->queue) return;
  backlog_event_ = std::make_unique<utils::MultipleWaitEvent>(wait_events_);
  // Raised before the thread starts, because the thread lowers it when its loop ends and that must
  // not be overwritten.
  loop_->valid = true;
  std::shared_ptr<Loop> loop = loop_;
  const void* self = this;
  // The thread holds its own reference to the loop, and the worker's address is only printed, so
  // the engine and queue stay alive even if the worker is destroyed first.
  thread_ = std::make_unique<std::thread>([loop, name, self] {
    commons::log(commons::kLogInfo, "%s: BaseWorker (%s) started: %p", kTag, name.c_str(), self);
    commons::set_thread_name(name.c_str());
    commons::apply_global_thread_priority();
    loop->engine->run();
    loop->valid = false;
    // A worker stopped without its ClearTcb task still lets go of its own thread's binding.
    utils::ClearTcb();
  });
  thread_handle_ = thread_->native_handle();
  thread_number_ = static_cast<uint64_t>(thread_handle_);
  // Posted rather than called, so the start method runs on the worker's thread, ahead of tasks
  // posted once construction is done.
  if (start && loop_->queue->async_call(std::move(start), 0) != 0) {
    commons::log(commons::kLogError, "%s: failed to post start method to async queue", kTag);
  }
}

BaseWorker::~BaseWorker() {
  // Has to come before stop(), which lowers valid and makes async_call refuse the task.
  async_call(KL_FROM_HERE, [] { utils::ClearTcb(); });
  stop();
  // Destroyed by its own task: the loop ends after that task, and the thread frees the loop's parts itself.
  if (thread_ && thread_->joinable()) thread_->detach();
}

commons::io_engine_base* BaseWorker::engine() const { return loop_ ? loop_->engine.get() : nullptr; }

commons::async_queue_base* BaseWorker::queue() const { return loop_ ? loop_->queue.get() : nullptr; }

bool BaseWorker::isValid() const { return loop_ && loop_->queue && loop_->valid && thread_ != nullptr; }

bool BaseWorker::is_same_thread() const { return thread_ != nullptr && pthread_equal(pthread_self(), thread_handle_); }

// Returns -2 for an empty task and -7 for a worker that is not running; otherwise the queue's own
// code, 0 when posted.
int BaseWorker::async_call(const utils::Location& location, Task task, long tag) {
  if (!task) {
    commons::log(commons::kLogError, "%s: failed to post async task since the task is empty", kTag);
    return -2;
  }
  if (!isValid()) {
    commons::log(commons::kLogInfo, "%s: failed to post async task since not valid", kTag);
    return -7;
  }
  auditor_.Add(location);
  // The task keeps the Location itself: RunQueued times and traces the body, and the text is made only when read.
  return loop_->queue->async_call(commons::async_queue_base::async_queue_task(std::move(task), tag, location), 0);
}

void BaseWorker::RunQueued(commons::async_queue_base::async_queue_task& task) {
  // Synchronous tasks carry their location as text and make their own time record, so running them
  // plainly here keeps them from being timed twice.
  if (!task.has_where) {
    task.fn();
    return;
  }
  TaskTimeRecord record(task.where, false);
  utils::KL_Trace_Object trace(kTaskBodyCategory, task.where.function);
  task.fn();
}

int BaseWorker::sync_call(const utils::Location& location, SyncTask task, int timeout_ms) {
  if (!task) {
    commons::log(commons::kLogError, "%s: failed to send sync task since the task is empty", kTag);
    return -2;
  }
  if (!isValid()) {
    commons::log(commons::kLogInfo, "%s: failed to send sync task since not valid", kTag);
    return -7;
  }
  utils::KL_Trace_Object trace(kSyncCategory, location.function);
  auto wrapper = [location, task = std::move(task)] {
    utils::KL_Trace_Object body(kTaskBodyCategory, location.function);
    return task();
  };
  int result = 0;
  int rc = await_async_call(location, wrapper, &result, timeout_ms);
  // The task's result and the call's failure share one return value, so a task that returns -1
  // looks like a timeout. Use await_async_call to tell them apart.
  return rc == 0 ? result : rc;
}

int BaseWorker::await_async_call(const utils::Location& location, SyncTask task, int* result, int timeout_ms) {
  // Posting to its own queue and waiting would block for good, as the loop is busy with the very
  // task that is calling.
  if (is_same_thread()) {
    int value = task();
    if (result != nullptr) *result = value;
    return 0;
  }
  std::shared_ptr<BaseWorker> caller = utils::current_worker();
  // A thread without a worker has no backlog to serve while it waits, so it takes the simpler
  // path.
  if (!caller || caller.get() == this) return await_from_external(location, std::move(task), result, timeout_ms);
  return await_from_worker(caller, location, std::move(task), result, timeout_ms);
}

void BaseWorker::log_sync_failure(const std::string& caller, uint64_t caller_number, const utils::Location& location) {
  commons::log(commons::kLogError,
               "%s: ===== %s (%llu) wait %s (%llu) for %us but FAILED (loc: %s) =====\n===== target thread's task "
               "history =====\n%s",
               kTag, caller.c_str(), static_cast<unsigned long long>(caller_number), name_.c_str(),
               static_cast<unsigned long long>(thread_number_), kSyncWaitPeriodMs / 1000, location.toString().c_str(),
               task_history_to_string().c_str());
}

int BaseWorker::await_from_external(const utils::Location& location, SyncTask task, int* result, int timeout_ms) {
  auditor_.Add(location);
  auto state = std::make_shared<SyncState>();
  auto fn = [state, location, task = std::move(task)] {
    TaskTimeRecord record(location, true);
    state->Finish(task());
  };
  int rc =
      loop_->queue->async_call(commons::async_queue_base::async_queue_task(fn, 0, location.toString()), 0);
  if (rc != 0) {
    commons::log(commons::kLogError, "%s: failed to post queue task to target's async queue (current is non-BaseWorker)",
                 kTag);
    return rc;
  }
  if (timeout_ms == -1) {
    rc = state->done.Wait(kSyncWaitPeriodMs);
    // With -1 the first 15 seconds only lead to a log entry with the target's task history; the
    // call then keeps waiting.
    if (rc != 0) {
      log_sync_failure(utils::CurrentThreadName(), utils::CurrentThreadId(), location);
      rc = state->done.Wait(-1);
    }
  } else {
    rc = state->done.Wait(timeout_ms);
  }
  state->Collect(rc == 0, result);
  return rc;
}

int BaseWorker::await_from_worker(const std::shared_ptr<BaseWorker>& caller, const utils::Location& location,
                                  SyncTask task, int* result, int timeout_ms) {
  auditor_.Add(location);
  // A caller being stopped or cancelled must not block.
  if (caller->queue() != nullptr && caller->queue()->is_waiting_inflight()) return 0;
  auto invoker = std::make_shared<utils::Invoker>(utils::Invoker{location, caller});
  auto state = std::make_shared<SyncState>();
  state->wake = std::make_unique<utils::MultipleWaitEvent>(caller->wait_events_);
  // Registered before the circle check below. If two workers call each other at the same moment,
  // both have registered before either looks, or the later one sees the earlier, so at least one
  // of them finds the circle.
  invokers_.AddPotential(invoker);
  // Carries the whole chain of waiting threads: when A calls B and B's task calls C, the task sent
  // to C lists A and B. poll_tasks uses the list to pick out tasks that a waiting thread depends
  // on.
  std::set<pthread_t> threads = caller->invokers_.Threads();
  threads.insert(caller->thread_handle_);
  uint64_t id = g_next_task_id.fetch_add(1);
  auto fn = [this, state, invoker, threads, location, task = std::move(task)] {
    TaskTimeRecord record(location, true);
    int value = 0;
    // Checked when the task's turn comes, as a cancel may have begun since it was posted. A
    // skipped task still finishes with 0, so its caller is released.
    if (!loop_->queue->is_waiting_inflight() && !invoker->worker->is_cancelling() && cancel_all_count_ < 1) {
      invokers_.SetThreads(threads);
      invokers_.PushActual(invoker);
      value = task();
      invokers_.PopActual();
      invokers_.SetThreads({});
    }
    invokers_.RemovePotential(invoker);
    state->Finish(value);
    // A task can reach the backlog after this worker's waiting loop has already ended. Draining it
    // here keeps such a task, and the caller blocked on it, from being left behind.
    BaseWorker::run_backlog();
  };
  commons::async_queue_base::async_queue_task queued(fn, id, threads, location.toString());
  if (caller->invoker_contains(thread_handle_)) {
    // This worker waits (directly or through others) for the caller, so only its waiting loop can run the task.
    backlog(std::move(queued));
  } else {
    int rc = loop_->queue->async_call(std::move(queued), 0);
    if (rc != 0) {
      commons::log(commons::kLogError, "%s: failed to post queue task to target's async queue (current is BaseWorker)",
                   kTag);
      // Normally the task removes its invoker. As it was never queued, that is undone here, or
      // invoker_contains would go on seeing a caller that no longer waits.
      invokers_.RemovePotential(invoker);
      state->Collect(false, nullptr);
      return rc;
    }
  }

  int backlog_index = caller->backlog_event_ ? caller->backlog_event_->index() : -1;
  int wake_index = state->wake ? state->wake->index() : -1;
  int indices[2];
  // Events without a valid index are left out. With none left, the waits below are skipped and
  // count as run out.
  int count = 0;
  if (backlog_index >= 0) indices[count++] = backlog_index;
  if (wake_index >= 0) indices[count++] = wake_index;
  // The bit number is the event's index, so index 3 is tested with 1 << 3 = 8. The test for a
  // negative index comes first because shifting by one is undefined.
  auto fired = [](uint64_t bits, int index) { return index >= 0 && (bits & (1ULL << index)) != 0; };
  auto finish = [&](int rc) {
    state->Collect(rc == 0, result);
    return rc;
  };

  if (timeout_ms == -1) {
    for (;;) {
      uint64_t bits = count == 0 ? 0 : caller->wait_events_.Wait(count, indices, false, kSyncWaitPeriodMs);
      if (bits == 0) {
        log_sync_failure(caller->name(), caller->thread_number(), location);
        // Leaves for the second loop, which goes on waiting with -1, so the log entry appears once
        // per call.
        break;
      }
      // Served before the wake-up is looked at: if both fired, returning first would leave
      // backlogged tasks, and the workers waiting for them, unattended.
      if (fired(bits, backlog_index)) caller->run_own_backlog();
      if (fired(bits, wake_index)) return finish(0);
    }
  }
  int remaining = timeout_ms;
  for (;;) {
    uint64_t start = commons::tick_ms();
    uint64_t bits = count == 0 ? 0 : caller->wait_events_.Wait(count, indices, false, remaining);
    if (bits == 0) return finish(-1);
    if (fired(bits, backlog_index)) {
      caller->run_own_backlog();
      if (timeout_ms != -1) {
        // Time spent on the backlog uses up the caller's limit: of 100 ms, a 30 ms wait and a 20
        // ms backlog run leave 50.
        remaining -= static_cast<int>(commons::tick_ms() - start);
        if (remaining < 0) return finish(-1);
      }
    }
    if (fired(bits, wake_index)) return finish(0);
  }
}

// The queue is FIFO, so once the empty task has run through it, tasks posted earlier have been
// handled. On the worker's own thread this returns at once without waiting for them.
void BaseWorker::wait_for_all(const utils::Location& location) {
  sync_call(location, [] { return 0; }, -1);
}

int BaseWorker::invoke(const utils::Location& location, Task task) {
  if (is_same_thread()) {
    if (task) task();
    return 0;
  }
  return async_call(location, std::move(task), 0);
}

void BaseWorker::backlog(commons::async_queue_base::async_queue_task task) {
  std::lock_guard<std::mutex> lock(backlog_mutex_);
  // Goes to the front, so of several waiting tasks the newest runs first.
  backlog_.push_front(std::move(task));
  if (backlog_event_) backlog_event_->Set();
}

void BaseWorker::run_backlog() {
  std::shared_ptr<BaseWorker> worker = utils::current_worker();
  if (worker) worker->run_own_backlog();
}

void BaseWorker::run_own_backlog() {
  std::list<commons::async_queue_base::async_queue_task> tasks;
  {
    std::lock_guard<std::mutex> lock(backlog_mutex_);
    // Emptied under the lock but run without it, since a task may itself wait for another worker
    // and cause new entries to be added here.
    tasks.swap(backlog_);
  }
  for (auto& task : tasks) {
    if (!task.fn) continue;
    task.fn();
    task.executed = true;
  }
}

// Walks the graph of waiting callers breadth first. If A waits for B and B for C, then C finds B
// directly and A through B. The set of seen threads ends the walk when the graph has a circle.
bool BaseWorker::invoker_contains(pthread_t thread) {
  std::set<pthread_t> seen = {thread_handle_};
  std::queue<std::shared_ptr<BaseWorker>> pending;
  for (const auto& invoker : invokers_.Potential()) {
    if (pthread_equal(invoker->worker->thread_handle_, thread)) return true;
    pending.push(invoker->worker);
  }
  while (!pending.empty()) {
    std::shared_ptr<BaseWorker> worker = pending.front();
    pending.pop();
    if (!seen.insert(worker->thread_handle_).second) continue;
    for (const auto& invoker : worker->invokers_.Potential()) {
      if (pthread_equal(invoker->worker->thread_handle_, thread)) return true;
      pending.push(invoker->worker);
    }
  }
  return false;
}

bool BaseWorker::is_cancelling() {
  if (loop_ && loop_->queue && loop_->queue->is_waiting_inflight()) return true;
  // Looks one step up as well: a task running for a caller that is itself being waited on should
  // end early too.
  for (const auto& invoker : invokers_.Actual()) {
    commons::async_queue_base* queue = invoker->worker->queue();
    if (queue != nullptr && queue->is_waiting_inflight()) return true;
  }
  return false;
}

void BaseWorker::cancel(long tag) {
  if (!loop_ || !loop_->queue) return;
  if (tag == 0) {
    // Raised before the queue is cleared, so a synchronous task picked up meanwhile skips its
    // body. A count rather than a flag lets overlapping cancels each undo only their own.
    ++cancel_all_count_;
    loop_->queue->clear(0, false);
    wait_inflights("cancel", 0);
    --cancel_all_count_;
    return;
  }
  // Tagged tasks are only marked and stay queued until the loop discards them; the wait below
  // concerns just the one that may be running.
  loop_->queue->clear(tag, false);
  wait_inflights("cancel", tag);
}

void BaseWorker::wait_inflights(const char* caller_name, long tag) {
  if (tag != 0 && !loop_->queue->should_wait_inflight(tag)) return;
  // A worker cannot wait for the task it is running itself.
  if (is_same_thread()) return;
  std::shared_ptr<BaseWorker> caller = utils::current_worker();
  bool failed_poll = false;
  for (int pass = 0; pass < kInflightPasses; ++pass) {
    bool skip_wait = false;
    // The target is waiting for this caller, so its running task cannot end until the caller
    // handles what the target sent it. Those tasks are run here, out of turn, before waiting.
    if (caller && caller.get() != this && caller->invoker_contains(thread_handle_)) {
      bool ran = false;
      while (caller->queue()->poll_tasks(thread_handle_)) ran = true;
      if (!ran) {
        failed_poll = true;
        skip_wait = pass > 0;
      }
    }
    if (skip_wait) continue;
    // A tag waits until that task is no longer the running one; tag 0 waits until nothing is
    // queued or running.
    int rc = tag != 0 ? loop_->queue->wait_inflight_invoker(tag, kInflightWaitMs) : loop_->queue->wait_empty(kInflightWaitMs);
    if (rc == 0) return;
  }
  if (failed_poll) {
    commons::log(commons::kLogWarn,
                 "%s: POLL_FAILED: unable to wait self inflight task(s) to finish running in %d seconds in %s()", kTag,
                 kInflightPasses * kInflightWaitMs / 1000, caller_name);
  } else {
    commons::log(commons::kLogError,
                 "%s: WAIT_TIMEOUT: failed to wait target inflight task(s) to finish running in %d seconds in %s()", kTag,
                 kInflightPasses * kInflightWaitMs / 1000, caller_name);
  }
}

void BaseWorker::stop() {
  if (!loop_ || !loop_->queue) {
    commons::log(commons::kLogDebug, "%s: exit from stop since async queue is nullptr", kTag);
    return;
  }
  // Lowered first, so that posts through the worker are refused while the running tasks are waited
  // for.
  loop_->valid = false;
  if (!loop_->queue->closed()) {
    wait_inflights("stop", 0);
    // The closing task holds the loop, not the worker, because a worker stopped from its own
    // thread may be gone before the task runs.
    std::shared_ptr<Loop> loop = loop_;
    Task stop_method = stop_method_;
    // Posted straight to the queue, as async_call would refuse it now that valid is false.
    int rc = loop_->queue->async_call(
        [loop, stop_method] {
          // A stop method replaces break_loop, so it has to make engine->run() return itself;
          // otherwise the join below never ends.
          if (stop_method) {
            stop_method();
          } else {
            loop->engine->break_loop();
          }
          loop->queue->close();
        },
        0);
    if (rc != 0) {
      commons::log(commons::kLogError,
                   stop_method_ ? "%s: failed to post stop method tasks to async queue"
                                : "%s: failed to post break loop tasks to async queue",
                   kTag);
    }
  }
  // On its own thread the worker is inside a task of that loop: it can neither join itself nor free the queue.
  if (is_same_thread()) return;
  // Repeated calls are harmless: the queue is closed by then and thread_ is null after the first
  // join.
  if (thread_ && thread_->joinable()) thread_->join();
  thread_.reset();
}

std::unique_ptr<commons::timer_base> BaseWorker::createTimer(Task task, unsigned long long ms, bool repeat) {
  if (!loop_ || !loop_->engine) return nullptr;
  std::unique_ptr<commons::timer_base> timer;
  commons::io_engine_base* engine = loop_->engine.get();
  // Creates the timer on the loop's thread. Capturing locals by reference relies on the -1 wait,
  // which keeps this frame in place while the task runs. If the call is refused or skipped, the
  // result is null.
  sync_call(
      KL_FROM_HERE,
      [&] {
        timer = engine->create_timer([task](commons::timer_base*) { task(); }, ms, repeat);
        return 0;
      },
      -1);
  return timer;
}

}  // namespace base
}  // namespace kelto
