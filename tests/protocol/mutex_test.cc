#include "protocol/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace quorvix {
namespace util {
namespace {

TEST(MutexTest, RecursiveLockIsFreeAfterMatchingUnlocks) {
    Mutex mutex;
    mutex.lock();
    mutex.lock();
    mutex.unlock();
    mutex.unlock();
    // Another thread can now take it; join bounds the wait.
    std::atomic<bool> took{false};
    std::thread other([&] {
        std::lock_guard<Mutex> guard(mutex);
        took = true;
    });
    other.join();
    EXPECT_TRUE(took);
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
