/*
 * Takes tasks posted from other threads, keeps them in a FIFO under one lock and runs them from a
 * libevent callback on the loop's thread. A post that finds the queue empty activates the event,
 * and the callback then drains the queue, releasing the lock while a task runs. A pending count
 * and the running task's tag let other threads wait for work to finish. The promise queue adds
 * posts that block until a task hands back a result. Closing first refuses new posts, then runs
 * what is left on the closing thread, and last wakes blocked posters.
 */
#include "engine/utils/thread/async_queue.h"

#include <event2/event.h>

#include <chrono>
#include <vector>

#include "engine/utils/log/log_service.h"
#include "engine/utils/log/trace.h"
#include "engine/utils/net/event_engine.h"
#include "engine/utils/thread/thread_control_block.h"
#include "engine/utils/tools/tools.h"

namespace kelto {
namespace commons {

namespace {
const char kTag[] = "[EAQ]";
const uint64_t kCycleSampleMs = 1001;
const int kTimedOut = -60;
// Slots a queue keeps between bursts (about 14 MiB of tasks); a larger backlog's array is given back once drained.
const size_t kKeptSlots = 64 * 1024;
}  // namespace

void queue_perf_profiler::drop_oldest() {
  if (!enqueue_times_.empty()) enqueue_times_.take_front();
}

// Must be called once for each task taken off the queue, so that the front stamp stays the front
// task's. Without a stamp the pop still counts but adds no wait.
void queue_perf_profiler::pop() {
  uint64_t now = tick_ms();
  if (!enqueue_times_.empty()) {
    uint64_t stamp = enqueue_times_.take_front();
    // A poster may pass its own stamp, which can lie ahead of this clock: stamp 105 at time 100
    // counts as 0 instead of wrapping to a huge unsigned number.
    uint32_t wait = static_cast<uint32_t>(now > stamp ? now - stamp : 0);
    wait_sum_ms_ += wait;
    if (wait > max_wait_ms_) max_wait_ms_ = wait;
  }
  ++pop_count_;
  last_pop_ms_ = now;
  if (now - last_cycle_sample_ms_ >= kCycleSampleMs) {
    last_cycle_sample_ms_ = now;
    thread_cycles_ = utils::get_thread_cycles();
    thread_running_ms_ = utils::get_thread_running_time();
  }
}

void queue_perf_profiler::reset() {
  enqueue_times_.clear();
  wait_sum_ms_ = 0;
  pop_count_ = 0;
  max_wait_ms_ = 0;
}

// Reading ends the measuring window: waits of 3, 4 and 8 ms give 3 pops, an average of 15 / 3 = 5
// and a maximum of 8, and the next window starts from zero.
void queue_perf_profiler::fill(perf_counter_data& data, size_t queue_size) {
  data.queue_size = static_cast<int32_t>(queue_size);
  data.pop_count = static_cast<int32_t>(pop_count_);
  data.average_wait_ms = pop_count_ == 0 ? 0 : static_cast<int32_t>(wait_sum_ms_ / pop_count_);
  data.max_wait_ms = static_cast<int32_t>(max_wait_ms_);
  data.thread_cycles = static_cast<int64_t>(thread_cycles_);
  data.thread_running_time_ms = static_cast<int64_t>(thread_running_ms_);
  wait_sum_ms_ = 0;
  pop_count_ = 0;
  max_wait_ms_ = 0;
  thread_cycles_ = 0;
}

async_queue_base::async_queue_task::async_queue_task(async_queue_task&& other) noexcept { *this = std::move(other); }

async_queue_base::async_queue_task& async_queue_base::async_queue_task::operator=(async_queue_task&& other) noexcept {
  if (this == &other) return *this;
  fn = std::move(other.fn);
  // A moved-from std::function may still hold a target, so it is emptied by hand; the destructor
  // would otherwise warn about a task that merely moved.
  other.fn = nullptr;
  id = other.id;
  tag = other.tag;
  poster = other.poster;
  invoker_threads = std::move(other.invoker_threads);
  location = std::move(other.location);
  where = std::move(other.where);
  has_where = other.has_where;
  executed = other.executed;
  cancelled = other.cancelled;
  other.id = 0;
  other.tag = 0;
  other.poster = 0;
  other.has_where = other.executed = other.cancelled = false;
  return *this;
}

async_queue_base::async_queue_task::~async_queue_task() {
  if (fn && !executed && has_location()) {
    log(kLogWarn, "async_queue_task: destroying UNEXECUTED task: id: %lld, location: %s", static_cast<long long>(id),
        location_text().c_str());
  }
}

namespace libevent {

async_queue::async_queue(event_base* base, task_callback callback, const std::string& name)
    : callback_(std::move(callback)), name_(name) {
  // With descriptor -1 no I/O can trigger the event, so it fires through event_active in
  // async_call. EV_PERSIST keeps it added after each run.
  if (base != nullptr) event_ = event_new(base, -1, EV_READ | EV_PERSIST, &async_queue::on_event, this);
  if (event_ != nullptr && event_add(event_, nullptr) == 0) {
    // closed_ starts out true and is lowered only here, so a queue whose event could not be set up
    // answers every post with -1.
    closed_ = false;
    log(kLogDebug, "%s: event async queue created (%s): %p", kTag, name_.c_str(), static_cast<void*>(this));
  } else {
    log(kLogError, "%s: failed to create event async queue (%s)", kTag, name_.c_str());
  }
}

async_queue::~async_queue() {
  if (event_ != nullptr) {
    if (event_del(event_) != 0) log(kLogError, "%s: failed to delete event (%s)", kTag, name_.c_str());
    event_free(event_);
  }
}

int async_queue::async_call(callable fn, unsigned long long ts) { return async_call(async_queue_task(std::move(fn)), ts); }

int async_queue::async_call(async_queue_task&& task, unsigned long long ts) {
  if (closed_) {
    log(kLogError, "%s: failed to post queue task to event async queue since it has been closed (%s) - 1", kTag,
        name_.c_str());
    return -1;
  }
  async_queue_task dropped;  // destroyed after the lock is released
  bool was_empty;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // close() may have set closed_ since the unlocked test above. Testing again under the lock
    // means no task slips in after close() has raised the flag.
    if (closed_) {
      log(kLogError, "%s: failed to post queue task to event async queue since it has been closed (%s) - 2", kTag,
          name_.c_str());
      return -2;
    }
    // The test comes before the push, so with capacity 2 the queue levels off at 3 tasks, the
    // oldest giving way to the newest. Capacity 0 means no limit.
    if (capacity_ > 0 && tasks_.size() > capacity_) {
      ++drop_count_;
      // Logs the 1st, 1001st, 2001st drop and so on, so an overloaded queue does not flood the
      // log.
      if (drop_count_ % 1000 == 1) {
        log(kLogWarn,
            "%s: DROP task in event async queue (%s), capacity: %zu, drop task cnt: %llu, current thread: %s (%llu).",
            kTag, name_.c_str(), capacity_, static_cast<unsigned long long>(drop_count_), utils::CurrentThreadName().c_str(),
            static_cast<unsigned long long>(utils::CurrentThreadId()));
      }
      dropped = tasks_.take_front();
      profiler_.drop_oldest();
      pending_ -= 1;
    }
    was_empty = tasks_.empty();
    tasks_.push_back(std::move(task));
    profiler_.push(ts == 0 ? tick_ms() : ts);
    pending_ += 1;
  }
  // Only the post that found the queue empty wakes the loop. Later posts need no wake-up, because
  // run_all tests for emptiness under the same lock and keeps going until it sees none left.
  if (was_empty) event_active(event_, EV_READ, 0);
  return 0;
}

void async_queue::set_priority(int priority) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (event_ != nullptr) event_priority_set(event_, priority);
}

void async_queue::set_capacity(size_t capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  capacity_ = capacity;
}

size_t async_queue::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return tasks_.size();
}

void async_queue::on_event(int, short, void* arg) {
  utils::KL_Trace_Object trace(8, "async_queue::on_event");
  static_cast<async_queue*>(arg)->run_all();
}

void async_queue::run_all() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!tasks_.empty()) {
    async_queue_task task = tasks_.take_front();
    profiler_.pop();
    // Set before the lock is released: once clear(tag, false) has returned, a task with that tag
    // is either marked cancelled in the queue or visible here as running.
    if (task.tag != 0) running_tag_.Set(task.tag);
    lock.unlock();
    run_one(task);
    lock.lock();
  }
  tasks_.shrink_if_empty(kKeptSlots);
}

void async_queue::run_one(async_queue_task& task) {
  if (callback_ && !task.cancelled) {
    callback_(task);
    task.executed = true;
  }
  if (task.tag != 0) {
    running_tag_.Set(0);
    waiting_on_tag_ = false;
  }
  // Lowered for cancelled tasks too, and only after the callback has returned, so wait_empty also
  // covers the task that is running.
  pending_ -= 1;
}

bool async_queue::poll_tasks(pthread_t thread) {
  if (!callback_) return false;
  bool ran = false;
  fifo_ring<async_queue_task> kept;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!tasks_.empty()) {
    async_queue_task task = tasks_.take_front();
    profiler_.pop();
    if (task.invoker_threads.count(thread) == 0) {
      kept.push_back(std::move(task));
      continue;
    }
    lock.unlock();
    callback_(task);
    task.executed = true;
    pending_ -= 1;
    ran = true;
    lock.lock();
  }
  // The loop above popped the stamps of the kept tasks as well, so each gets a new one and its
  // measured wait starts over.
  for (size_t i = 0; i < kept.size(); ++i) profiler_.push(tick_ms());
  tasks_ = std::move(kept);
  return ran;
}

// Enters and leaves with the lock held but destroys the tasks without it, since their destructors
// log and release captured objects. pending_ drops only afterwards, so wait_empty does not return
// while those captures are still alive.
void async_queue::drop_all_locked(std::unique_lock<std::mutex>& lock) {
  fifo_ring<async_queue_task> dropped = std::move(tasks_);
  lock.unlock();
  size_t count = dropped.size();
  dropped.clear();
  if (count > 0) log(kLogWarn, "%s: DROP %zu task(s) in do_clear() (%s)", kTag, count, name_.c_str());
  lock.lock();
  pending_ -= static_cast<long long>(count);
  profiler_.reset();
}

void async_queue::clear(long tag, bool run) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (tag == 0 && !run) {
    drop_all_locked(lock);
    return;
  }
  if (tag == 0) {
    lock.unlock();
    // Runs the tasks on the calling thread, not through the event.
    run_all();
    lock.lock();
    profiler_.reset();
    return;
  }
  for (size_t i = 0; i < tasks_.size(); ++i) {
    if (tasks_[i].tag == tag) tasks_[i].cancelled = true;
  }
}

void async_queue::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  clear(0, true);
  on_closed();
}

bool async_queue::get_perf_counter_data(perf_counter_data& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  profiler_.fill(data, tasks_.size());
  return true;
}

uint64_t async_queue::last_pop_ts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return profiler_.last_pop_ts();
}

int async_queue::wait_empty(long long ms) {
  int rc = pending_.WaitUntil(
      [this](int pending) {
        // The predicate also publishes the wait through is_waiting_inflight(), which running work
        // can check in order to end early.
        waiting_for_empty_ = pending != 0;
        return pending == 0;
      },
      static_cast<int>(ms));
  return rc == 0 ? 0 : -1;
}

bool async_queue::should_wait_inflight(long tag) { return running_tag_.Get() == tag; }

int async_queue::wait_inflight_invoker(long tag, long long ms) {
  int rc = running_tag_.WaitUntil(
      [this, tag](const long& running) {
        waiting_on_tag_ = running == tag;
        return running != tag;
      },
      ms < 0 ? -1 : static_cast<int>(ms));
  return rc == 0 || rc == 1 ? 0 : -1;
}

bool promise_async_queue2::enter_post(int timeout_ms) {
  std::unique_lock<std::mutex> lock(post_mutex_);
  auto free = [this] { return !posting_; };
  if (timeout_ms < 0) {
    post_cv_.wait(lock, free);
  } else if (!post_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), free)) {
    return false;
  }
  posting_ = true;
  return true;
}

void promise_async_queue2::leave_post() {
  {
    std::lock_guard<std::mutex> lock(post_mutex_);
    posting_ = false;
  }
  post_cv_.notify_one();
}

int promise_async_queue2::await_async_call(callable fn, int* result, int timeout_ms) {
  if (timeout_ms == 0) return async_call(std::move(fn), 0);
  // The deadline is fixed before the gate, so time spent there counts: with 100 ms allowed and 70
  // spent at the gate, 30 remain for the result.
  uint64_t deadline = timeout_ms < 0 ? 0 : tick_ms() + static_cast<uint64_t>(timeout_ms);
  if (!enter_post(timeout_ms)) return kTimedOut;
  struct Leave {
    promise_async_queue2* queue;
    ~Leave() { queue->leave_post(); }
  } leave{this};
  if (timeout_ms < 0) return promised_post(std::move(fn), result, false, 0);
  if (tick_ms() >= deadline) return kTimedOut;
  return promised_post(std::move(fn), result, true, deadline);
}

int promise_async_queue2::promised_post(callable fn, int* result, bool has_deadline, uint64_t deadline_ms) {
  // Held across the post: the task may run at once on the loop's thread, and its
  // set_promise_result must block until the promise is in the list.
  std::unique_lock<std::mutex> lock(promise_mutex_);
  int rc = async_call(std::move(fn), 0);
  if (rc != 0) return rc;
  auto promise = std::make_shared<promise_type>();
  promise->id = next_promise_id_++;
  promises_.push_back(promise);
  // A promise missing from the list has been answered. One still listed ends the wait only if the
  // queue has closed.
  auto settled = [&] {
    for (const auto& weak : promises_) {
      if (weak.lock() == promise) return closed();
    }
    return true;
  };
  bool in_time = true;
  if (has_deadline) {
    uint64_t now = tick_ms();
    in_time = now < deadline_ms &&
              promise_cv_.wait_for(lock, std::chrono::milliseconds(deadline_ms - now), settled);
  } else {
    promise_cv_.wait(lock, settled);
  }
  bool taken = true;
  for (auto it = promises_.begin(); it != promises_.end(); ++it) {
    if (it->lock() == promise) {
      // Forget an unanswered promise so a later result goes to the caller it belongs to.
      promises_.erase(it);
      taken = false;
      break;
    }
  }
  // A queue that closed without an answer also ends here, since the promise was still listed.
  if (!in_time || !taken) return kTimedOut;
  if (result != nullptr) *result = promise->result;
  return 0;
}

void promise_async_queue2::set_promise_result(int&& value) {
  std::lock_guard<std::mutex> lock(promise_mutex_);
  if (promises_.empty()) return;
  // Results are matched to waiting posts by order, oldest first, not by id.
  std::shared_ptr<promise_type> promise = promises_.front().lock();
  promises_.pop_front();
  if (promise) {
    promise->result = value;
    promise_cv_.notify_all();
  }
}

void promise_async_queue2::on_closed() {
  // Taking the lock keeps the wake-up from falling between a waiter's check of closed() and its
  // going to sleep.
  std::lock_guard<std::mutex> lock(promise_mutex_);
  promise_cv_.notify_all();
}

std::unique_ptr<promise_async_queue2> create_promise_async_queue(io_engine_base* engine,
                                                                 async_queue::task_callback callback,
                                                                 const std::string& name) {
  auto* events = dynamic_cast<event_engine*>(engine);
  if (events == nullptr) return nullptr;
  auto queue = std::make_unique<promise_async_queue2>(events->base(), std::move(callback), name);
  if (queue->closed()) return nullptr;
  return queue;
}

}  // namespace libevent
}  // namespace commons
}  // namespace kelto
