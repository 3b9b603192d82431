/*
 * Runs callbacks at deadlines, on a real or a hand-driven time line, and builds queue timers on
 * top. Clock keeps the timer table; RealClock empties it from its own thread and ManualClock from
 * inside advance(). Both take a timer out under the lock and run it unlocked, so a callback may
 * schedule or cancel timers. TimerSource hands its runs to a queue and uses a generation number to
 * discard runs that were already on their way when it was cancelled.
 */
#include "platform/clock.h"

#include <openssl/rand.h>
#include <time.h>

#include "platform/serial_queue.h"

namespace plat {

Clock::TimerId Clock::schedule(Time deadline, std::function<void()> fire) {
  TimerId id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = next_++;
    // The id in the key breaks ties between equal deadlines in scheduling order; deadlines_ lets
    // cancel() rebuild the key from the id alone. Both tables must change together.
    timers_[Key(deadline, id)] = std::move(fire);
    deadlines_[id] = deadline;
  }
  // Called after the lock is released, so the thread it wakes can take the mutex at once.
  scheduled();
  return id;
}

bool Clock::cancel(TimerId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = deadlines_.find(id);
  if (it == deadlines_.end()) return false;
  timers_.erase(Key(it->second, id));
  deadlines_.erase(it);
  return true;
}

bool Clock::takeDue(Time at, std::function<void()>& fire) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The map is sorted by deadline, so if its first entry is not due, none is.
  if (timers_.empty() || timers_.begin()->first.first > at) return false;
  auto first = timers_.begin();
  fire = std::move(first->second);
  deadlines_.erase(first->first.second);
  timers_.erase(first);
  return true;
}

Clock& Clock::real() {
  static RealClock* clock = new RealClock();
  return *clock;
}

// Started in the constructor body, once the members that run() uses have been built.
RealClock::RealClock() { thread_ = std::thread([this] { run(); }); }

RealClock::~RealClock() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  // The flag was set under the mutex, so run() either sees it before waiting or is woken by this;
  // the join then waits for a callback still running.
  wake_.notify_all();
  thread_.join();
}

Time RealClock::now() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Time(static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

Time RealClock::wallTime() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time(static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

void RealClock::scheduled() { wake_.notify_all(); }

void RealClock::run() {
  for (;;) {
    std::function<void()> fire;
    while (takeDue(now(), fire)) fire();
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) return;
    if (timers_.empty()) {
      wake_.wait(lock);
    } else {
      // The earliest deadline, on the steady clock the condition variable waits on.
      Delta wait = timers_.begin()->first.first - now();
      // A timer that fell due since the sweep gives a wait of zero or less, which returns at once
      // and leads back to takeDue().
      wake_.wait_for(lock, wait);
    }
  }
}

ManualClock::ManualClock(Time start) : now_(start) {}

Time ManualClock::now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

void ManualClock::advance(Delta delta) {
  Time target;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    target = now_ + delta;
  }
  // Looks at the table afresh each round, so a timer that a callback schedules at or before the
  // target fires in the same call. From 100, advance(30) with timers at 90 and 120 fires the first
  // at 100, the second at 120, and ends at 130.
  for (;;) {
    Time deadline;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (timers_.empty() || timers_.begin()->first.first > target) break;
      deadline = timers_.begin()->first.first;
      if (deadline > now_) now_ = deadline;
    }
    std::function<void()> fire;
    if (takeDue(deadline, fire)) fire();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  now_ = target;
}

// Held by the source and only weakly by pending runs, so a scheduled timer does not keep a
// destroyed source's state alive. The mutex guards the fields below it; clock and queue are set
// once in the constructor.
struct TimerSource::State {
  Clock* clock = nullptr;
  Queue* queue = nullptr;
  std::mutex mutex;
  uint64_t generation = 0;
  Clock::TimerId timer = 0;
  Delta interval{0};
  std::function<void()> handler;
};

namespace {

// Schedules the next run; a run whose generation is stale (cancelled or restarted) does nothing.
void arm(const std::shared_ptr<TimerSource::State>& state, Time deadline) {
  std::weak_ptr<TimerSource::State> weak = state;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    generation = state->generation;
  }
  Queue* queue = state->queue;
  Clock::TimerId id = state->clock->schedule(deadline, [weak, generation, queue, deadline] {
    queue->async([weak, generation, deadline] {
      std::shared_ptr<TimerSource::State> state = weak.lock();
      if (!state) return;
      std::function<void()> handler;
      Delta interval;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        // The check is made on the queue, just before running, because cancelling the clock's
        // timer cannot recall work already queued.
        if (state->generation != generation) return;
        handler = state->handler;
        interval = state->interval;
        if (interval.count() == 0) state->timer = 0;
      }
      // Re-armed before the handler runs, so the handler can cancel the next run. Counting from
      // the old deadline avoids drift: due at 100 with interval 50 but run at 107, the next is due
      // at 150.
      if (interval.count() > 0) arm(state, deadline + interval);
      if (handler) handler();
    });
  });
  std::lock_guard<std::mutex> lock(state->mutex);
  // After a cancel or restart in the meantime, the id must not overwrite the newer schedule's; the
  // stale run drops itself by its generation.
  if (state->generation == generation) state->timer = id;
}

}  // namespace

TimerSource::TimerSource(Clock& clock, Queue& queue) : state_(std::make_shared<State>()) {
  state_->clock = &clock;
  state_->queue = &queue;
}

TimerSource::~TimerSource() { cancel(); }

void TimerSource::start(Delta delay, Delta interval, std::function<void()> handler) {
  cancel();
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->interval = interval;
    state_->handler = std::move(handler);
  }
  arm(state_, state_->clock->now() + delay);
}

void TimerSource::cancel() {
  Clock::TimerId timer;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->generation;
    timer = state_->timer;
    state_->timer = 0;
  }
  // The clock is called with the state's lock released, so the two mutexes are not nested here.
  if (timer != 0) state_->clock->cancel(timer);
}

void asyncAfter(Clock& clock, Queue& queue, Delta delay, std::function<void()> work) {
  // Only a pointer is kept, so the queue must still exist when the delay ends.
  Queue* target = &queue;
  clock.schedule(clock.now() + delay, [target, work = std::move(work)]() mutable { target->async(std::move(work)); });
}

bool Random::bytes(void* out, size_t length) {
  if (length == 0) return true;
  return RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(length)) == 1;
}

uint32_t Random::uniform(uint32_t upperBound) {
  if (upperBound == 0) return 0;
  // Rejects the top values that would bias the remainder.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % upperBound;
  uint32_t value = 0;
  // For a bound of 10 the limit is 4294967290: the six values from there up are drawn again, and
  // those below it hold each remainder equally often.
  do {
    if (!bytes(&value, sizeof value)) return 0;
  } while (value >= limit);
  return value % upperBound;
}

}  // namespace plat
