#ifndef QUORVIX_SRC_UTILS_QXCLOCK_H_
#define QUORVIX_SRC_UTILS_QXCLOCK_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace quorvix {

// The one time source of the core's timers, timed waits and rate checks. Production runs
// on the steady clock; a test installs a clock it moves by hand, and every timed wait
// that is due when it moves ends then, not after real time.
class QXClock {
 public:
  virtual ~QXClock() = default;

  // Milliseconds on a monotonic scale; only differences mean anything.
  virtual int64_t nowMs() = 0;
  // With `lock` held: waits on `signal` until `done` holds or the clock reaches
  // `deadlineMs`. Returns done(). `lock` is held again on return; like any condition
  // wait it may be released in between.
  virtual bool waitUntil(std::condition_variable& signal, std::unique_lock<std::mutex>& lock, int64_t deadlineMs,
                         const std::function<bool()>& done) = 0;

  // The installed clock, or the steady clock when none is.
  static std::shared_ptr<QXClock> current();
  // Installs `clock` for the whole process; null restores the steady clock.
  static void install(std::shared_ptr<QXClock> clock);
};

// The production clock: std::chrono::steady_clock.
class QXSteadyClock : public QXClock {
 public:
  int64_t nowMs() override;
  bool waitUntil(std::condition_variable& signal, std::unique_lock<std::mutex>& lock, int64_t deadlineMs,
                 const std::function<bool()>& done) override;
};

inline int64_t qxNowMs() { return QXClock::current()->nowMs(); }

// Waits on `signal` until `done` holds or `ms` have passed on the current clock; `ms`
// below 1 waits without limit. Returns done().
bool qxWaitFor(std::condition_variable& signal, std::unique_lock<std::mutex>& lock, long ms,
               const std::function<bool()>& done);

}  // namespace quorvix

#endif  // QUORVIX_SRC_UTILS_QXCLOCK_H_
