#ifndef QUORVIX_SRC_QXTASKQUEUE_H_
#define QUORVIX_SRC_QXTASKQUEUE_H_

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
  // One worker: one OS thread and one FIFO of tasks.
  class QXTaskQueueThread {
   public:
    explicit QXTaskQueueThread(const std::string& name);
    virtual ~QXTaskQueueThread();
    QXTaskQueueThread(const QXTaskQueueThread&) = delete;
    QXTaskQueueThread& operator=(const QXTaskQueueThread&) = delete;

    void executeTask(std::function<void()> task);
    // Queued tasks plus the running one.
    uint64_t taskCount();
    // Waits for a running task, then drops every queued one.
    void clearTask();
    const std::string& name() const { return name_; }

   private:
    struct State;
    static void main(std::shared_ptr<State> state);

    std::string name_;
    // Shared with the thread so a task may delete its own worker.
    std::shared_ptr<State> state_;
    std::thread thread_;
  };

  QXTaskQueue(int maxThreads, const std::string& name);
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
};

bool compareTaskCount(QXTaskQueue::QXTaskQueueThread* a, QXTaskQueue::QXTaskQueueThread* b);

}  // namespace quorvix

#endif  // QUORVIX_SRC_QXTASKQUEUE_H_
