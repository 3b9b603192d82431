#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/utils/lock/waitable.h"
#include "engine/utils/thread/location.h"

struct event;
struct event_base;

namespace kelto {
namespace commons {

class io_engine_base;

struct perf_counter_data {
  int32_t queue_size = 0;
  int32_t pop_count = 0;
  int32_t average_wait_ms = 0;
  int32_t max_wait_ms = 0;
  int64_t thread_cycles = 0;
  int64_t thread_running_time_ms = 0;
};

// A FIFO over one power-of-two array of raw slots. Taking from the front keeps the array, so a queue that fills and
// drains again reuses it instead of allocating and freeing per element (and touching fresh pages as the backlog
// grows). Only occupied slots hold constructed elements.
template <typename T>
class fifo_ring {
 public:
  fifo_ring() = default;
  fifo_ring(fifo_ring&& other) noexcept { *this = std::move(other); }
  fifo_ring& operator=(fifo_ring&& other) noexcept {
    if (this == &other) return *this;
    release();
    slots_ = other.slots_;
    capacity_ = other.capacity_;
    head_ = other.head_;
    count_ = other.count_;
    other.slots_ = nullptr;
    other.capacity_ = other.head_ = other.count_ = 0;
    return *this;
  }
  fifo_ring(const fifo_ring&) = delete;
  fifo_ring& operator=(const fifo_ring&) = delete;
  // Elements are destroyed in FIFO order, so their destructors run (and warn) in that order.
  ~fifo_ring() { release(); }

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  size_t capacity() const { return capacity_; }
  T& front() { return slots_[head_]; }
  T& operator[](size_t i) { return slots_[(head_ + i) & (capacity_ - 1)]; }
  void push_back(T&& value) {
    if (count_ == capacity_) grow();
    new (&slots_[(head_ + count_) & (capacity_ - 1)]) T(std::move(value));
    ++count_;
  }
  void push_back(const T& value) { push_back(T(value)); }
  T take_front() {
    T& slot = slots_[head_];
    T value = std::move(slot);
    slot.~T();
    head_ = (head_ + 1) & (capacity_ - 1);
    --count_;
    return value;
  }
  void clear() {
    if constexpr (std::is_trivially_destructible<T>::value) {
      head_ = count_ = 0;
    } else {
      while (count_ > 0) take_front();
    }
  }
  // Gives the array back once a burst has drained, when it has more than `max_slots` slots.
  void shrink_if_empty(size_t max_slots) {
    if (count_ == 0 && capacity_ > max_slots) release();
  }

 private:
  void grow() {
    size_t capacity = capacity_ == 0 ? 16 : capacity_ * 2;
    T* slots = std::allocator<T>().allocate(capacity);
    for (size_t i = 0; i < count_; ++i) {
      T& old = (*this)[i];
      new (&slots[i]) T(std::move(old));
      old.~T();
    }
    if (slots_ != nullptr) std::allocator<T>().deallocate(slots_, capacity_);
    slots_ = slots;
    capacity_ = capacity;
    head_ = 0;
  }
  void release() {
    clear();
    if (slots_ != nullptr) std::allocator<T>().deallocate(slots_, capacity_);
    slots_ = nullptr;
    capacity_ = head_ = 0;
  }

  T* slots_ = nullptr;
  size_t capacity_ = 0;
  size_t head_ = 0;
  size_t count_ = 0;
};

// How long tasks wait before they are picked up; guarded by its queue's lock.
class queue_perf_profiler {
 public:
  void push(uint64_t enqueue_ms) { enqueue_times_.push_back(enqueue_ms); }
  // Drops the oldest stamp without counting it as a pop.
  void drop_oldest();
  // Counts the oldest task as picked up now.
  void pop();
  void reset();
  void fill(perf_counter_data& data, size_t queue_size);
  uint64_t last_pop_ts() const { return last_pop_ms_; }

 private:
  fifo_ring<uint64_t> enqueue_times_;
  uint32_t wait_sum_ms_ = 0;
  uint32_t pop_count_ = 0;
  uint32_t max_wait_ms_ = 0;
  uint64_t last_pop_ms_ = 0;
  uint64_t thread_cycles_ = 0;
  uint64_t thread_running_ms_ = 0;
  uint64_t last_cycle_sample_ms_ = 0;
};

// The shared interface of the engine's task queues.
class async_queue_base {
 public:
  using callable = std::function<void()>;

  // One queued task with what cancelling and wait cycles need.
  struct async_queue_task {
    async_queue_task() = default;
    explicit async_queue_task(callable fn) : fn(std::move(fn)), poster(pthread_self()) {}
    async_queue_task(callable fn, std::string location)
        : fn(std::move(fn)), poster(pthread_self()), location(std::move(location)) {}
    async_queue_task(callable fn, int64_t tag, std::string location)
        : fn(std::move(fn)), tag(tag), poster(pthread_self()), location(std::move(location)) {}
    // Keeps the poster's Location as it is; its text is made only when somebody reads it.
    async_queue_task(callable fn, int64_t tag, const utils::Location& where)
        : fn(std::move(fn)), tag(tag), poster(pthread_self()), where(where), has_where(true) {}
    async_queue_task(callable fn, uint64_t id, std::set<pthread_t> invoker_threads, std::string location)
        : fn(std::move(fn)),
          id(id),
          poster(pthread_self()),
          invoker_threads(std::move(invoker_threads)),
          location(std::move(location)) {}
    async_queue_task(async_queue_task&& other) noexcept;
    async_queue_task& operator=(async_queue_task&& other) noexcept;
    async_queue_task(const async_queue_task&) = delete;
    async_queue_task& operator=(const async_queue_task&) = delete;
    // Warns about a task that never ran and carries a location.
    ~async_queue_task();

    // The location text: the kept Location's toString(), else the text given at construction.
    std::string location_text() const { return has_where ? where.toString() : location; }
    bool has_location() const { return has_where || !location.empty(); }

    callable fn;
    uint64_t id = 0;
    int64_t tag = 0;
    pthread_t poster = 0;
    std::set<pthread_t> invoker_threads;
    std::string location;
    utils::Location where;
    bool has_where = false;
    bool executed = false;
    bool cancelled = false;
  };

  virtual ~async_queue_base() = default;
  virtual int async_call(callable fn, unsigned long long ts) = 0;
  // 0 posted, -1 closed (seen before locking), -2 closed (seen under the lock).
  virtual int async_call(async_queue_task&& task, unsigned long long ts) = 0;
  virtual int await_async_call(callable fn, int* result, int timeout_ms) = 0;
  virtual void set_priority(int priority) = 0;
  virtual void set_capacity(size_t capacity) = 0;
  virtual size_t size() = 0;
  virtual bool empty() = 0;
  // Runs the queued tasks whose invoker threads contain the thread; true when any ran.
  virtual bool poll_tasks(pthread_t thread) = 0;
  // Tag 0: drop (run false) or run (run true) everything; other tags: mark those tasks cancelled.
  virtual void clear(long tag, bool run) = 0;
  virtual void close() = 0;
  virtual bool closed() = 0;
  virtual bool get_perf_counter_data(perf_counter_data& data) = 0;
  virtual uint64_t last_pop_ts() = 0;
  // 0 once nothing is queued or running, -1 when the time ran out.
  virtual int wait_empty(long long ms) = 0;
  virtual bool should_wait_inflight(long tag) = 0;
  // 0 once the running tag differs from the tag, -1 when the time ran out.
  virtual int wait_inflight_invoker(long tag, long long ms) = 0;
  virtual bool is_waiting_inflight() = 0;
  virtual void set_promise_result(int&& value) = 0;
};

namespace libevent {

// A task queue bound to one event base: a post to an empty queue activates one persistent event whose handler runs
// every queued task on the loop's thread.
class async_queue : public async_queue_base {
 public:
  // Runs one task; it gets the whole task so a poster's Location can wrap the run without a second callable.
  using task_callback = std::function<void(async_queue_task&)>;

  async_queue(event_base* base, task_callback callback, const std::string& name);
  ~async_queue() override;

  int async_call(callable fn, unsigned long long ts) override;
  int async_call(async_queue_task&& task, unsigned long long ts) override;
  int await_async_call(callable, int*, int) override { return -1; }
  void set_priority(int priority) override;
  void set_capacity(size_t capacity) override;
  size_t size() override;
  bool empty() override { return size() == 0; }
  bool poll_tasks(pthread_t thread) override;
  void clear(long tag, bool run) override;
  void close() override;
  bool closed() override { return closed_; }
  bool get_perf_counter_data(perf_counter_data& data) override;
  uint64_t last_pop_ts() override;
  int wait_empty(long long ms) override;
  bool should_wait_inflight(long tag) override;
  int wait_inflight_invoker(long tag, long long ms) override;
  bool is_waiting_inflight() override { return waiting_on_tag_ || waiting_for_empty_; }
  void set_promise_result(int&&) override {}

  const std::string& name() const { return name_; }

 protected:
  // Called once close() has run the remaining tasks.
  virtual void on_closed() {}

 private:
  static void on_event(int fd, short what, void* arg);
  void run_all();
  // Runs one task taken off the list, without the lock.
  void run_one(async_queue_task& task);
  void drop_all_locked(std::unique_lock<std::mutex>& lock);

  event* event_ = nullptr;
  std::atomic<bool> closed_{true};
  std::mutex mutex_;
  fifo_ring<async_queue_task> tasks_;
  task_callback callback_;
  std::string name_;
  size_t capacity_ = 0;
  uint64_t drop_count_ = 0;
  utils::WaitableNumber pending_;
  std::atomic<bool> waiting_on_tag_{false};
  std::atomic<bool> waiting_for_empty_{false};
  utils::WaitableObject<long> running_tag_{0};
  queue_perf_profiler profiler_;
};

// Adds a blocking post that waits for the result the task hands to set_promise_result.
class promise_async_queue2 : public async_queue {
 public:
  struct promise_type {
    uint32_t id = 0;
    int32_t result = 0;
  };

  using async_queue::async_queue;

  // 0 with the result stored; the post's failure; -60 when the time ran out first (0 ms only posts).
  int await_async_call(callable fn, int* result, int timeout_ms) override;
  void set_promise_result(int&& value) override;

 protected:
  void on_closed() override;

 private:
  int promised_post(callable fn, int* result, bool has_deadline, uint64_t deadline_ms);
  // Lets one blocking post at a time through; false when the wait ran out first (negative: no limit).
  bool enter_post(int timeout_ms);
  void leave_post();

  // A gate of a mutex and a condition variable stands in for a timed mutex: its steady-clock wait is
  // one the thread checker follows, where the timed mutex's is not.
  std::mutex post_mutex_;
  std::condition_variable post_cv_;
  bool posting_ = false;
  std::mutex promise_mutex_;
  std::condition_variable promise_cv_;
  std::list<std::weak_ptr<promise_type>> promises_;
  uint32_t next_promise_id_ = 0;
};

// A promise queue on the engine's event base, or null when its event could not be set up.
std::unique_ptr<promise_async_queue2> create_promise_async_queue(io_engine_base* engine,
                                                                 async_queue::task_callback callback,
                                                                 const std::string& name);

}  // namespace libevent
}  // namespace commons
}  // namespace kelto
