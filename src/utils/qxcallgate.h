#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvix {

// The calls running now to one registration of a listener (or into the owner of a callback handle),
// so that its removal can wait for them before the caller frees what the calls use. A call begins only while the gate is open, and
// no lock of ours is held while it runs.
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

    // Marks the calling thread, from construction to destruction, as running the application's code
    // on the library's behalf: a listener's call or a delegate's member. Such a thread may be waited
    // for by a call on another thread, so a removal made on it does not wait (kOutsideCallbacks).
    class Callback {
    public:
        Callback();
        ~Callback();
        Callback(const Callback&) = delete;
        Callback& operator=(const Callback&) = delete;
    };
    static bool insideCallback();

    enum class Wait {
        // For the calls on other threads, unless this thread is inside a call through this gate.
        kUnlessInside,
        // The same, and not at all from a thread running a callback (see Callback).
        kOutsideCallbacks,
        // Not at all.
        kNever,
    };

    // Ends the registration: no call begins after it returns. Then waits as told; a thread that does
    // not wait returns at once, and the calls already running, its own included, may finish. Every
    // closer that waits returns once no call through the gate runs, also when the gate was closed
    // before. The wait has no bound of its own: it lasts as long as calls already running, and so
    // ends unless such a call waits for the thread that closes the gate, which the callers'
    // contracts forbid. `what` names the closer in the log line written when it has to wait, and in
    // the one written when it returns at once while a call runs on another thread.
    void close(const char* what, Wait wait = Wait::kUnlessInside);
    bool isOpen() const;
    // Closed, and no call through it runs.
    bool isDone() const;

private:
    bool enter();
    void leave();

    mutable std::mutex mMutex;
    std::condition_variable mIdle;
    bool mOpen = true;
    size_t mCalls = 0;
};

// Listeners held by plain pointer, each registration with its gate, in pointer order.
//
// A removal (remove() or clear()) ends the registration: no call to the listener begins after it
// returns. Made on a thread that runs no callback, it returns once no call to the listener runs, so
// the caller may free it then; every such removal does, also one that comes while another removal of
// the listener is under way, or after one that returned while a call still ran (the listener added
// again meanwhile or not). Made from inside a callback (the listener's own call or any other), it
// returns at once: a call already running on another thread may still run, which the log says, and
// that call could be waiting for this thread.
template <typename Listener>
class QXGatedListeners {
public:
    // A second add of a registered listener changes nothing; one of a listener being removed
    // registers it anew.
    void add(Listener* listener) {
        std::lock_guard<std::mutex> lock(mMutex);
        Gates& gates = mGates[listener];
        prune(gates);
        if (gates.empty() || !gates.back()->isOpen()) gates.push_back(std::make_shared<QXCallGate>());
    }

    void remove(Listener* listener, const char* what) {
        Gates gates;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            auto found = mGates.find(listener);
            if (found == mGates.end()) return;
            gates = found->second;
        }
        for (auto& gate : gates) gate->close(what, QXCallGate::Wait::kOutsideCallbacks);
        forget(listener);
    }

    void clear(const char* what) {
        std::map<Listener*, Gates> all;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            all = mGates;
        }
        // Every registration ends before the first wait, so no listener begins a call meanwhile.
        for (auto& entry : all) {
            for (auto& gate : entry.second) gate->close(what, QXCallGate::Wait::kNever);
        }
        for (auto& entry : all) {
            for (auto& gate : entry.second) gate->close(what, QXCallGate::Wait::kOutsideCallbacks);
            forget(entry.first);
        }
    }

    // Listeners registered now.
    size_t size() const {
        std::lock_guard<std::mutex> lock(mMutex);
        size_t n = 0;
        for (const auto& entry : mGates) n += !entry.second.empty() && entry.second.back()->isOpen() ? 1 : 0;
        return n;
    }

    // Calls `call` with each listener registered now, in pointer order, one at a time and with no lock
    // held, as a callback (QXCallGate::Callback); one removed before its turn is skipped. Stops at the
    // first turn `proceed` answers false.
    template <typename Proceed, typename Call>
    void forEach(const Proceed& proceed, const Call& call) {
        std::vector<std::pair<Listener*, std::shared_ptr<QXCallGate>>> now;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            for (auto it = mGates.begin(); it != mGates.end();) {
                prune(it->second);
                if (it->second.empty()) {
                    it = mGates.erase(it);
                    continue;
                }
                if (it->second.back()->isOpen()) now.emplace_back(it->first, it->second.back());
                ++it;
            }
        }
        for (auto& [listener, gate] : now) {
            if (!proceed()) return;
            QXCallGate::Call through(gate);
            if (!through) continue;
            QXCallGate::Callback inside;
            call(listener);
        }
    }

private:
    // A listener's gates: its registration now, when it has one, last; before it those of ended
    // registrations through which a call still ran when last looked at, so a removal finds and waits
    // for that call.
    using Gates = std::vector<std::shared_ptr<QXCallGate>>;

    static void prune(Gates& gates) {
        gates.erase(std::remove_if(gates.begin(), gates.end(), [](const auto& gate) { return gate->isDone(); }),
                    gates.end());
    }

    void forget(Listener* listener) {
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mGates.find(listener);
        if (found == mGates.end()) return;
        prune(found->second);
        if (found->second.empty()) mGates.erase(found);
    }

    mutable std::mutex mMutex;
    std::map<Listener*, Gates> mGates;
};

}  // namespace quorvix
