#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plat {

// Where work is handed to run later, on threads the queue owns.
class Queue {
 public:
  virtual ~Queue() = default;
  virtual void async(std::function<void()> work) = 0;
  virtual const std::string& label() const = 0;
};

// Runs work on threads of its own; the destructor runs what is queued, then joins them.
// Each thread's OS name is the label cut to 15 characters (the kernel's limit).
// A queue may end on its own thread (its last owner let go inside its work). The destructor then
// joins its other threads only; the running item finishes, what was queued still runs (on a serial
// queue, on that thread and in order), and the thread leaves by itself. From the end on, that
// thread's work is current to no queue (isCurrent is false; currentLabel still gives the label).
class ThreadedQueue : public Queue {
 public:
  ~ThreadedQueue() override;
  ThreadedQueue(const ThreadedQueue&) = delete;
  ThreadedQueue& operator=(const ThreadedQueue&) = delete;

  void async(std::function<void()> work) override;
  const std::string& label() const override;

 protected:
  ThreadedQueue(std::string label, int threads);
  std::vector<std::thread> threads_;

 private:
  // What the threads use, kept by each of them: a thread may outlive the queue.
  struct State;
  static void run(const std::shared_ptr<State>& state, const Queue* queue);

  std::shared_ptr<State> state_;
};

// Runs its work one item at a time, in the order given, on one thread; label() keeps the
// full text.
class SerialQueue : public ThreadedQueue {
 public:
  explicit SerialQueue(std::string label) : ThreadedQueue(std::move(label), 1) {}

  // Runs the work on the queue and returns when it has run; on the queue itself it runs inline.
  void sync(const std::function<void()>& work);
  // The name the OS shows for the queue's thread.
  std::string osName() const;
  bool isCurrent() const;
};

// Runs work on a small fixed pool, in no promised order between items.
class ConcurrentQueue : public ThreadedQueue {
 public:
  ConcurrentQueue(std::string label, int threads) : ThreadedQueue(std::move(label), threads) {}
};

// The default-priority global queue, made on first use and kept for the process.
Queue& globalQueue();
// The queue that stands for the application's main thread ("main").
SerialQueue& mainQueue();
// True when the calling thread runs work of that queue.
bool isCurrent(const Queue& queue);
// Label of the queue running the calling thread; "" on a thread of no queue.
std::string currentLabel();

}  // namespace plat
