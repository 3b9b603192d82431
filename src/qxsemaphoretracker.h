#ifndef QUORVIX_SRC_QXSEMAPHORETRACKER_H_
#define QUORVIX_SRC_QXSEMAPHORETRACKER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "src/utils/qxstl.h"

namespace quorvix {

class QXTimer;

// Keyed one-shot waits. Results: 0 notified, 1 timed out, 2 cancelled.
class QXSemaphoreTracker {
 public:
  class QXSemaphore {
   public:
    QXSemaphore() = default;
    virtual ~QXSemaphore();
    QXSemaphore(const QXSemaphore&) = delete;
    QXSemaphore& operator=(const QXSemaphore&) = delete;

    // ms below 1 waits without limit.
    int wait(long ms);
    int wait(int& value, long ms);
    int wait(int& value, std::string& text, long ms);

    void notify();
    void notify(int value);
    void notify(int value, const std::string& text);
    void cancel();
    void cancel(int value);

   private:
    friend class QXSemaphoreTracker;
    friend class QXTimer;

    enum State : int32_t { kIdle = -1, kNotified = 0, kWaiting = 1, kCancelled = 2 };

    // Sets the state to waiting, unless `stillWanted` (checked under the lock) says no,
    // in which case the wait ends at once as cancelled.
    bool beginLocked(const std::function<bool()>& stillWanted);
    int waitBegun(std::unique_lock<std::mutex>& lock, long ms, int* value, std::string* text);
    // As waitBegun, up to a deadline on the core's clock; a negative deadline waits without limit.
    int waitBegunUntil(std::unique_lock<std::mutex>& lock, int64_t deadlineMs, int* value, std::string* text,
                       const std::atomic<bool>* leave = nullptr);
    int waitWhileUntil(const std::function<bool()>& stillWanted, int64_t deadlineMs);
    void signal(int32_t state, const int* value, const std::string* text);

    std::mutex lock_;
    std::condition_variable signal_;
    int32_t state_ = kIdle;
    int32_t value_ = 0;
    std::string text_;
    int32_t waiters_ = 0;  // of a wait by key; the key stays registered while one waits undecided
  };

  QXSemaphoreTracker();
  virtual ~QXSemaphoreTracker();
  QXSemaphoreTracker(const QXSemaphoreTracker&) = delete;
  QXSemaphoreTracker& operator=(const QXSemaphoreTracker&) = delete;

  int wait(const std::string& key, long ms);
  int wait(const std::string& key, int& value, long ms);
  int wait(const std::string& key, int& value, std::string& text, long ms);
  // As wait(key, value, ms), but this waiter also leaves, cancelled (2) with the value untouched, once
  // `leave` is set and wake(key) has been called; the other waiters of the key keep waiting.
  int wait(const std::string& key, int& value, long ms, const std::atomic<bool>& leave);
  // Has the waiters of the key look at their leave flags; decides nothing.
  void wake(const std::string& key);

  bool isWaiting(const std::string& key);

  bool notify(const std::string& key);
  bool notify(const std::string& key, int value);
  bool notify(const std::string& key, int value, const std::string& text);
  bool cancel(const std::string& key);
  bool cancel(const std::string& key, int value);

  // Notifies every wait whose key occurs in `text`.
  bool filter(const std::string& text);
  uint64_t count();

  void removeAll();
  void removeAll(int value);

 private:
  using Registry = QXMap<std::string, std::shared_ptr<QXSemaphore>>;

  int waitImpl(const std::string& key, long ms, int* value, std::string* text,
               const std::atomic<bool>* leave = nullptr);
  bool signalKey(const std::string& key, int32_t state, const int* value, const std::string* text);
  void cancelAll(const int* value);

  // Shared with the waiters so that a tracker destroyed during a wait leaves them a valid registry.
  std::shared_ptr<Registry> waits_;
};

}  // namespace quorvix

#endif  // QUORVIX_SRC_QXSEMAPHORETRACKER_H_
