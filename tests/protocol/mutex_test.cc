#include "protocol/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quorvix {
namespace util {
namespace {

// Runs `step` on its own thread and waits at most `bound` for it. A step that never returns (a lock that stays held)
// is left behind detached, with the state it shares kept alive, and the caller reports a failure instead of hanging.
bool FinishesWithin(std::chrono::milliseconds bound, std::function<void()> step) {
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto shared = std::make_shared<Shared>();
    std::thread worker([shared, step = std::move(step)] {
        step();
        std::lock_guard<std::mutex> guard(shared->m);
        shared->done = true;
        shared->cv.notify_all();
    });
    bool done;
    {
        std::unique_lock<std::mutex> lock(shared->m);
        done = shared->cv.wait_for(lock, bound, [&] { return shared->done; });
    }
    if (done) {
        worker.join();
    } else {
        worker.detach();
    }
    return done;
}

TEST(MutexTest, RecursiveLockIsFreeAfterMatchingUnlocks) {
    // Shared with steps that may be left behind on a broken lock.
    auto mutex = std::make_shared<Mutex>();
    constexpr std::chrono::seconds kBound(10);
    // The owner may take it twice; every lock needs its unlock.
    ASSERT_TRUE(FinishesWithin(kBound, [mutex] {
        mutex->lock();
        mutex->lock();
        mutex->unlock();
        mutex->unlock();
    })) << "a second lock by the owner blocked";
    // Then another thread takes it at once.
    auto took = std::make_shared<std::atomic<bool>>(false);
    EXPECT_TRUE(FinishesWithin(kBound, [mutex, took] {
        std::lock_guard<Mutex> guard(*mutex);
        *took = true;
    })) << "the lock stayed held after matching unlocks";
    EXPECT_TRUE(*took);
}

TEST(MutexTest, ExcludesOtherThreads) {
    Mutex mutex;
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            std::lock_guard<Mutex> guard(mutex);
            ++counter;
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 40000);
}

}  // namespace
}  // namespace util
}  // namespace quorvix
