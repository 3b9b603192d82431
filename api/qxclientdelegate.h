#pragma once

#include <functional>
#include <memory>

#include "api/qxerror.h"

namespace qxsdk {

// What the application hears about its connection and account. Every member is optional:
// an empty one is not called.
struct QXClientDelegate {
  std::function<void(int state)> connectionStateDidChange;  // 0 connected, 1 disconnected
  std::function<void(std::shared_ptr<QXError>)> autoLoginDidCompleteWithError;
  std::function<void()> userAccountDidLoginFromOtherDevice;
  std::function<void()> userAccountDidRemoveFromServer;
  std::function<void()> userDidForbidByServer;
  std::function<void(std::shared_ptr<QXError>)> userAccountDidForcedToLogout;
  std::function<void(int code)> tokenWillExpire;
  std::function<void(int code)> tokenDidExpire;
};

}  // namespace qxsdk
