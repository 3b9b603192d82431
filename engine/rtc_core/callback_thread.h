#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace kelto {
namespace zeb {

// The one thread per process on which every proxy observer callback runs, one task at a time in posting order. At
// most one such thread runs at a time: a new one starts only once the previous one has run its last task.
class CallbackThread {
 public:
  // What a quit waits for: the tasks queued before it was asked.
  struct QuitMark {
    uint64_t tasks = 0;
    uint64_t generation = 0;
  };

  // Starts the thread when none runs; a thread asked to quit that still runs is kept running instead. Never waits
  // for a task. Returns 0.
  int Init();
  // Runs the tasks already queued, then ends and joins the thread. From a task on the thread itself it returns at
  // once, and the thread ends once that task and those queued before have run.
  void Quit() { WaitForQuit(AskToQuit()); }
  // The first half of Quit: later posts are dropped and the thread ends after the tasks queued so far.
  QuitMark AskToQuit();
  // The second half: waits, without bound, until the tasks queued before the mark have run, also the one running
  // now, and joins the thread when it ended. Returns at once on the thread itself, which cannot wait for its own task.
  void WaitForQuit(const QuitMark& mark);
  // 0 when queued; -1 (task dropped) while the thread is not running or is asked to quit.
  int PostTask(std::function<void()>&& task);
  // True on the callback thread itself.
  bool IsCurrent() const;

 private:
  void Run();

  std::list<std::function<void()>> tasks_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Told when a task has run or the thread ended.
  std::condition_variable progress_;
  std::unique_ptr<std::thread> thread_;
  std::atomic<bool> quit_{false};
  // The thread of thread_ has left its loop; it only remains to be joined.
  bool ended_ = false;
  uint64_t generation_ = 0;
  uint64_t posted_ = 0;
  uint64_t done_ = 0;
};

CallbackThread& GetCallbackThread();

}  // namespace zeb
}  // namespace kelto
