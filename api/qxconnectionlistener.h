#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/qxclientdelegate.h"
#include "api/qxmulticastdelegate.h"
#include "src/qxconnectionlistener.h"

namespace qxsdk {

// Turns the core's connection events into client-delegate calls, and vouches for the
// message-sync server's certificate chain. The core tells every failed attempt; the delegates hear
// the connection state only when it changes: one "disconnected" per outage, one "connected" for the
// link that ends it. A login that ends (onSessionEnded, however it ended) leaves the state unknown, so
// the next login's first state is told whatever the last one was.
class QXConnectionListener : public quorvix::QXConnectionListener, public quorvix::QXConnectionCallbackListener {
 public:
  void onConnect(const std::string& reason) override;
  // A code that ends the account is told as its delegate call, any other as "disconnected".
  void onDisconnect(std::shared_ptr<quorvix::QXError> error) override;
  void onPong() override {}
  void onTokenNotification(std::shared_ptr<quorvix::QXError> error) override;
  // Runs the login-ended step, whatever ended the core's login, before the code it ended with is told.
  void onSessionEnded() override;
  // True when the DER chain leads to a trusted CA (TrustStore's file, or the system store)
  // and the leaf names the host; an empty host skips the name check.
  bool onVerifyServerCert(const std::vector<std::string>& certificates, std::string host) override;

  // A null queue means the main queue.
  void addDelegate(const std::shared_ptr<QXClientDelegate>& delegate, plat::Queue* queue);
  // Returns at once; a call already under way may still run after (QXMulticastDelegate).
  void removeDelegate(const std::shared_ptr<QXClientDelegate>& delegate);
  size_t delegateCount();
  // Run on the core's callback thread each time the core's login ends (a logout, the server's end of it
  // with any code), before any delegate hears of it; null for none.
  void setLoginEnded(std::function<void()> ended);

  // Posts the operation to every delegate that implements it.
  template <typename Function, typename... Args>
  void send(Function QXClientDelegate::*operation, Args... args) {
    std::shared_ptr<QXMulticastDelegate<QXClientDelegate>> delegates;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      delegates = delegates_;
    }
    if (delegates) delegates->invoke(operation, args...);
  }

 private:
  enum class State { kUnknown, kConnected, kDisconnected };
  // Posts the state unless it is the one told last.
  void tellState(State state);

  std::mutex mutex_;
  std::shared_ptr<QXMulticastDelegate<QXClientDelegate>> delegates_;
  std::function<void()> loginEnded_;  // under mutex_
  // Held from the look at the state told last through the posting of a call, so calls from
  // different threads are posted in the order their changes were decided. Taken before mutex_.
  std::mutex stateMutex_;
  State told_ = State::kUnknown;  // under stateMutex_
};

}  // namespace qxsdk
