#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvix {

// The calls running now to one registration of a listener or delegate, so that its removal can wait
// for them before the caller frees what the calls use. A call begins only while the gate is open, and
// no lock of ours is held while it runs.
//
// close() ends the registration: no call begins after it returns, and it returns once no call through
// the gate runs. A thread that is itself inside a call through the gate (a listener removing itself,
// on its own thread) does not wait: it returns at once, and the calls already running, its own
// included, may finish. The wait has no bound of its own: it lasts as long as calls already running,
// and so ends unless such a call waits for the thread that closes the gate, which the callers'
// contracts forbid.
class QXCallGate {
public:
    // One call through the gate, from construction to destruction, on one thread; false, and counted
    // nowhere, when the gate was closed first.
    class Call {
    public:
        explicit Call(std::shared_ptr<QXCallGate> gate);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        explicit operator bool() const { return gate_ != nullptr; }

    private:
        std::shared_ptr<QXCallGate> gate_;
    };

    // `what` names the removal in the log line written when it has to wait.
    void close(const char* what);
    bool isOpen() const;

private:
    bool enter();
    void leave();

    mutable std::mutex mMutex;
    std::condition_variable mIdle;
    bool mOpen = true;
    size_t mCalls = 0;
};

// Listeners held by plain pointer, each registration with its gate, in pointer order. Once remove()
// or clear() has returned, no call to the listener runs (see QXCallGate::close), so the caller may
// free it.
template <typename Listener>
class QXGatedListeners {
public:
    // A second add of the same listener changes nothing.
    void add(Listener* listener) {
        std::lock_guard<std::mutex> lock(mMutex);
        mGates.try_emplace(listener, std::make_shared<QXCallGate>());
    }

    void remove(Listener* listener, const char* what) {
        std::shared_ptr<QXCallGate> gate;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            auto found = mGates.find(listener);
            if (found == mGates.end()) return;
            gate = std::move(found->second);
            mGates.erase(found);
        }
        gate->close(what);
    }

    void clear(const char* what) {
        std::map<Listener*, std::shared_ptr<QXCallGate>> all;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            all.swap(mGates);
        }
        for (auto& entry : all) entry.second->close(what);
    }

    size_t size() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mGates.size();
    }

    // Calls `call` with each listener registered now, in pointer order, one at a time and with no lock
    // held; one removed before its turn is skipped. Stops at the first turn `proceed` answers false.
    template <typename Proceed, typename Call>
    void forEach(const Proceed& proceed, const Call& call) {
        std::vector<std::pair<Listener*, std::shared_ptr<QXCallGate>>> now;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            now.assign(mGates.begin(), mGates.end());
        }
        for (auto& [listener, gate] : now) {
            if (!proceed()) return;
            QXCallGate::Call through(gate);
            if (through) call(listener);
        }
    }

private:
    mutable std::mutex mMutex;
    std::map<Listener*, std::shared_ptr<QXCallGate>> mGates;
};

}  // namespace quorvix
