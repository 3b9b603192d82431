#include "src/utils/qxcallgate.h"

#include <algorithm>

#include "src/utils/qxlog.h"

namespace quorvix {

namespace {

// The gates whose calls run on this thread, innermost last.
thread_local std::vector<const QXCallGate*> tInside;
// Callbacks running on this thread, nested ones included.
thread_local size_t tCallbacks = 0;

// Calls through the gate running on this thread, nested ones included.
size_t callsHere(const QXCallGate* gate) {
    return static_cast<size_t>(std::count(tInside.begin(), tInside.end(), gate));
}

}  // namespace

QXCallGate::Call::Call(std::shared_ptr<QXCallGate> gate) : gate_(std::move(gate)) {
    if (gate_ && !gate_->enter()) gate_.reset();
}

QXCallGate::Call::~Call() {
    if (gate_) gate_->leave();
}

QXCallGate::Callback::Callback() { ++tCallbacks; }

QXCallGate::Callback::~Callback() { --tCallbacks; }

bool QXCallGate::insideCallback() { return tCallbacks > 0; }

bool QXCallGate::enter() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mOpen) return false;
        ++mCalls;
    }
    tInside.push_back(this);
    return true;
}

void QXCallGate::leave() {
    auto mine = std::find(tInside.rbegin(), tInside.rend(), this);
    if (mine != tInside.rend()) tInside.erase(std::next(mine).base());
    std::lock_guard<std::mutex> lock(mMutex);
    if (--mCalls == 0) mIdle.notify_all();
}

void QXCallGate::close(const char* what, Wait wait) {
    std::unique_lock<std::mutex> lock(mMutex);
    mOpen = false;
    if (mCalls == 0 || wait == Wait::kNever) return;
    const size_t here = callsHere(this);
    // A call on this thread cannot end while this waits for it, and a call on another thread may be
    // waiting for this one. Leaving a call running elsewhere is logged, so a caller that frees what
    // that call uses can find out why it still ran.
    if (here > 0 || (wait == Wait::kOutsideCallbacks && insideCallback())) {
        const bool elsewhere = mCalls > here;
        lock.unlock();
        if (elsewhere) {
            QXLog::getInstance(0).getLogStream()
                << what << ": returns while a call is in progress, from inside a callback";
        }
        return;
    }
    lock.unlock();
    QXLog::getInstance(0).getLogStream() << what << ": waits for a call in progress";
    lock.lock();
    mIdle.wait(lock, [this] { return mCalls == 0; });
}

bool QXCallGate::isOpen() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOpen;
}

bool QXCallGate::isDone() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return !mOpen && mCalls == 0;
}

}  // namespace quorvix
