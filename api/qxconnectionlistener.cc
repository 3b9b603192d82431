/*
 * Translates the core's connection events into calls on the application's delegates and decides
 * whether a server's certificate chain is accepted. Connects and ordinary disconnects go through
 * one remembered link state, so repeats are dropped, while codes that end the account become their
 * own delegate call and reset that state. One mutex guards the delegate list and the login-ended
 * callback, which are copied out before use where outside code runs. The other guards the
 * remembered state and is held across the sends that depend on it.
 */
#include "api/qxconnectionlistener.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>

#include <map>

#include "api/qxlog.h"
#include "platform/trust_store.h"

namespace qxsdk {

namespace {

// The codes that end the user's account on this device, each told as its delegate call rather than as a
// connection state. What ends the login is the core's end of it (onSessionEnded), not this table.
enum class AccountEnd { kForcedToLogout, kOtherDevice, kRemoved, kForbidden };
// Looked up by onDisconnect; a code that is absent, such as 0, counts as an ordinary disconnect.
// Example: 206 and 220 both map to kOtherDevice.
const std::map<int, AccountEnd>& accountEnds() {
  static const std::map<int, AccountEnd> ends = {
      {202, AccountEnd::kForcedToLogout}, {214, AccountEnd::kForcedToLogout}, {216, AccountEnd::kForcedToLogout},
      {217, AccountEnd::kForcedToLogout}, {206, AccountEnd::kOtherDevice},    {220, AccountEnd::kOtherDevice},
      {207, AccountEnd::kRemoved},        {305, AccountEnd::kForbidden},
  };
  return ends;
}

bool isIpLiteral(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

}  // namespace

void QXConnectionListener::addDelegate(const std::shared_ptr<QXClientDelegate>& delegate, plat::Queue* queue) {
  if (!delegate) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!delegates_) delegates_ = std::make_shared<QXMulticastDelegate<QXClientDelegate>>();
  delegates_->addDelegate(delegate, queue ? queue : &plat::mainQueue());
}

void QXConnectionListener::removeDelegate(const std::shared_ptr<QXClientDelegate>& delegate) {
  std::shared_ptr<QXMulticastDelegate<QXClientDelegate>> delegates;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The shared copy keeps the list alive, so the removal itself runs without mutex_ held.
    delegates = delegates_;
  }
  if (delegates && delegate) delegates->removeDelegate(delegate);
}

size_t QXConnectionListener::delegateCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegates_ ? delegates_->count() : 0;
}

void QXConnectionListener::tellState(State state) {
  // Held through the send, so two threads reporting different states issue their calls in the same
  // order as told_ changes. Connected, connected, disconnected sends 0, then 1.
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (told_ == state) return;
  told_ = state;
  send(&QXClientDelegate::connectionStateDidChange, state == State::kConnected ? 0 : 1);
}

void QXConnectionListener::onConnect(const std::string& /*reason*/) { tellState(State::kConnected); }

void QXConnectionListener::onSessionEnded() {
  std::function<void()> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied so that the callback runs unlocked; mutex_ is not recursive, and a callback that came
    // back to this listener's delegates would otherwise deadlock.
    ended = loginEnded_;
  }
  // Before anyone hears of the code it ended with: a login the application begins on hearing it finds
  // this one ended.
  if (ended) ended();
  std::lock_guard<std::mutex> lock(stateMutex_);
  // With the state unknown, the next login's connect is told even if connected was the last state
  // sent.
  told_ = State::kUnknown;
}

void QXConnectionListener::setLoginEnded(std::function<void()> ended) {
  std::lock_guard<std::mutex> lock(mutex_);
  loginEnded_ = std::move(ended);
}

void QXConnectionListener::onDisconnect(std::shared_ptr<quorvix::QXError> error) {
  const int code = error ? error->mErrorCode : 0;
  const auto end = accountEnds().find(code);
  if (end == accountEnds().end()) {
    tellState(State::kDisconnected);
    return;
  }
  // Taken only after the early return above, because tellState locks the same non-recursive mutex.
  std::lock_guard<std::mutex> lock(stateMutex_);
  // The login ends with it: what was told of its link holds no longer.
  told_ = State::kUnknown;
  switch (end->second) {
    case AccountEnd::kForcedToLogout:
      // Four codes share this call, so the error goes along with it; the other endings need no
      // argument.
      send(&QXClientDelegate::userAccountDidForcedToLogout, QXError::errorWithCoreError(error.get()));
      return;
    case AccountEnd::kOtherDevice:
      send(&QXClientDelegate::userAccountDidLoginFromOtherDevice);
      return;
    case AccountEnd::kRemoved:
      send(&QXClientDelegate::userAccountDidRemoveFromServer);
      return;
    case AccountEnd::kForbidden:
      send(&QXClientDelegate::userDidForbidByServer);
      return;
  }
}

void QXConnectionListener::onTokenNotification(std::shared_ptr<quorvix::QXError> error) {
  if (error && error->mErrorCode == 108) send(&QXClientDelegate::tokenDidExpire, 108);
}

bool QXConnectionListener::onVerifyServerCert(const std::vector<std::string>& certificates, std::string host) {
  std::vector<X509Ptr> chain;
  for (const std::string& der : certificates) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 moves p past what it parsed, so p short of the end means trailing bytes. One bad
    // certificate empties the chain and thereby rejects it all.
    if (!certificate || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
      chain.clear();
      break;
    }
    chain.push_back(std::move(certificate));
  }
  X509_STORE* store = chain.empty() ? nullptr : X509_STORE_new();
  bool loaded = false;
  if (store) {
    const std::string caFile = plat::TrustStore::caFile();
    // A configured CA file replaces the system's default locations rather than adding to them.
    loaded = caFile.empty() ? X509_STORE_set_default_paths(store) == 1
                            : X509_STORE_load_file(store, caFile.c_str()) == 1;
  }
  if (!loaded) {
    X509_STORE_free(store);
    QXLog::log("create trust management object fail . status : " + std::to_string(chain.empty() ? -1 : -2));
    return false;
  }
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The stack only borrows the certificates: chain still owns them, which is why it is later
  // released with sk_X509_free, not a call that frees its elements. Index 0, the server's own
  // certificate, is left out as the one being verified.
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i].get());
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  bool verified = context && X509_STORE_CTX_init(context, store, chain[0].get(), untrusted) == 1 &&
                  X509_verify_cert(context) == 1;
  // The context refers to both the stack and the store, so it goes first.
  X509_STORE_CTX_free(context);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  if (verified && !host.empty()) {
    // Addresses and DNS names are matched against different certificate entries, so each needs its
    // own check.
    verified = isIpLiteral(host) ? X509_check_ip_asc(chain[0].get(), host.c_str(), 0) == 1
                                 : X509_check_host(chain[0].get(), host.data(), host.size(), 0, nullptr) == 1;
  }
  QXLog::log(std::string("Evaluates trust for the specified certificate and policies. isVerify : ") +
             (verified ? "1" : "0"));
  return verified;
}

}  // namespace qxsdk
