#ifndef QUORVIX_TESTING_QXSESSIONMANAGER_PEER_H_
#define QUORVIX_TESTING_QXSESSIONMANAGER_PEER_H_

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "src/only_push/chatclient.h"
#include "src/qxsessionmanager.h"
#include "testing/release_gate.h"

namespace quorvix {

// Reaches into a session's login so tests can stand in the moment between a manual login's
// answer and its taking the session over, or hold its reconnects at their checks, and into its
// connection queue.
class QXSessionManagerPeer {
 public:
  // Held, a login that has its answer cannot take the session over; the holder's own
  // calls into the session still can take it (the mutex is recursive).
  static std::recursive_mutex& loginStateMutex(QXSessionManager& session) { return session.mLoginStateMutex; }
  // Held, no reconnect, login or logout of the session can run its checks.
  static std::recursive_mutex& loginMutex(QXSessionManager& session) { return session.mLoginMutex; }
  // True while a logout has begun and not finished.
  static bool logoutPending(QXSessionManager& session) { return session.logoutPending(); }
  // Answers the pending login's wait as an answered provision does.
  static bool answerLogin(QXSessionManager& session) {
    return session.mLoginWaits->notify(QXSessionManager::loginWaitKey(session.mChatClient->currentLogin()), 0);
  }
  // True once every task posted to the connection queue before the call has run.
  static bool drainConnectionQueue(QXSessionManager& session,
                                   std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    session.postToConnectionQueue([done] { done->set_value(); });
    return ran.wait_for(bound) == std::future_status::ready;
  }
  // True once every listener call posted before the call has been made.
  static bool drainCallbackThread(QXSessionManager& session,
                                  std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    session.postToCallbackThread([done] { done->set_value(); });
    return ran.wait_for(bound) == std::future_status::ready;
  }
  static void post(QXSessionManager& session, bool connectionQueue, std::function<void()> task) {
    if (connectionQueue) {
      session.postToConnectionQueue(std::move(task));
    } else {
      session.postToCallbackThread(std::move(task));
    }
  }
  // Whether the receive loop is meant to run.
  static bool receiving(QXSessionManager& session) { return session.mIsReceiving.load(); }

  // Holds one of the session's threads from construction (once held() is true the hold runs, and a
  // receive turn that was under way has ended) until release() or destruction, at most 30 s: what is
  // posted to it meanwhile waits behind the hold, in order.
  class Hold {
   public:
    enum Thread { kConnectionQueue, kCallbackThread };
    Hold(QXSessionManager& session, Thread thread) {
      post(session, thread == kConnectionQueue, gate_.waiter());
      held_ = gate_.reached();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    bool held() const { return held_; }
    void release() { gate_.release(); }

   private:
    test::ReleaseGate gate_;
    bool held_ = false;
  };
};

}  // namespace quorvix

#endif  // QUORVIX_TESTING_QXSESSIONMANAGER_PEER_H_
