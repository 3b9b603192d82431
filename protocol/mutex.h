#pragma once

namespace quorvix {
namespace util {

// Recursive lock: the same thread may lock again; every lock needs its unlock.
// Satisfies BasicLockable, so std::lock_guard<util::Mutex> works.
class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock();
    void unlock();

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace util
}  // namespace quorvix
