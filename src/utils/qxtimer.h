#ifndef QUORVIX_SRC_UTILS_QXTIMER_H_
#define QUORVIX_SRC_UTILS_QXTIMER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "src/qxsemaphoretracker.h"
#include "src/qxtaskqueue.h"

namespace quorvix {

// A one-shot or repeating timer whose callback runs on the timer's own thread.
class QXTimer {
 public:
  enum Result { Expired = 0, Cancelled = 1 };
  using Callback = std::function<void(Result)>;

  // A delay of 0 or below leaves the timer idle.
  QXTimer(int ms, Callback callback, bool repeat);
  virtual ~QXTimer();
  QXTimer(const QXTimer&) = delete;
  QXTimer& operator=(const QXTimer&) = delete;

  // Cancels a pending run, then starts a new one when ms is above 0.
  void start(int ms, Callback callback, bool repeat);
  void cancel();
  bool isRunning() const;

 private:
  struct State {
    QXSemaphoreTracker::QXSemaphore semaphore;
    std::atomic<bool> running{false};
    // Tells a run apart from a later one, so a run restarted from its own callback hands over.
    std::atomic<uint64_t> generation{0};
  };
  static void loop(const std::shared_ptr<State>& state, uint64_t generation, int64_t firstDeadline, int ms,
                   const Callback& callback, bool repeat);

  std::shared_ptr<State> state_;
  QXTaskQueue::QXTaskQueueThread worker_;
};

}  // namespace quorvix

#endif  // QUORVIX_SRC_UTILS_QXTIMER_H_
