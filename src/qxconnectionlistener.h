#pragma once

#include <memory>
#include <string>
#include <vector>

#include "src/qxerror.h"

namespace quorvix {

// Hears the session's connection state. Every call arrives on the session manager's
// "CallbackTaskQueue" thread, in the order the changes happened.
class QXConnectionListener {
 public:
  virtual ~QXConnectionListener() = default;
  virtual void onConnect(const std::string& reason) { (void)reason; }
  virtual void onDisconnect(std::shared_ptr<QXError> error) { (void)error; }
  virtual void onPong() {}
  virtual void onTokenNotification(std::shared_ptr<QXError> error) { (void)error; }
  // The login ended, by a logout here or by the server: what was told of its link holds no
  // longer, and the next login's link is told anew. Arrives in order with the calls above.
  virtual void onSessionEnded() {}
};

// Asked to vouch for the server's certificate chain (DER) during a TLS handshake.
class QXConnectionCallbackListener {
 public:
  virtual ~QXConnectionCallbackListener() = default;
  virtual bool onVerifyServerCert(const std::vector<std::string>& certificates, std::string domain) {
    (void)certificates;
    (void)domain;
    return false;
  }
};

}  // namespace quorvix
