// Reconnect schedule, back-off and network changes of the session manager.
#include <utility>

#include "protocol/uid.h"
#include "src/only_push/chatclient.h"
#include "src/qxconfigmanager.h"
#include "src/qxconstants.h"
#include "src/qxdatareport.h"
#include "src/qxnetcallback.h"
#include "src/qxsessionmanager.h"
#include "src/utils/qxhttprequest.h"
#include "src/utils/qxlog.h"
#include "src/utils/qxutils.h"

namespace quorvix {

namespace {
QXLog& sdkLog() { return QXLog::getInstance(0); }
const char kRetryKept[] = "reconnect: the retry on its way keeps its deadline";
}  // namespace

int getNetworkType(QXNetworkListener::QXNetworkType type) {
  switch (static_cast<int>(type)) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 2;
    case 3: return 7;
    default: return -1;
  }
}

void QXSessionManager::scheduleReconnect(bool updateServer, bool updateToken) {
  scheduleReconnect(updateServer, updateToken, Failure::kNetwork);
}

bool QXSessionManager::retryLimitReached() {
  return isPrivateDeployment() && mReconnectAttempts.load() >= kPrivateRetryLimit;
}

QXSessionManager::RetryHold::RetryHold(QXSessionManager& session) : session_(session) {
  std::lock_guard<std::recursive_mutex> lock(session_.mRetryMutex);
  ++session_.mRetryHolds;
}

QXSessionManager::RetryHold::~RetryHold() {
  std::lock_guard<std::recursive_mutex> lock(session_.mRetryMutex);
  --session_.mRetryHolds;
}

bool QXSessionManager::retryOnItsWay() {
  std::lock_guard<std::recursive_mutex> lock(mRetryMutex);
  return mBackOffWaiting || connectComing();
}

bool QXSessionManager::armBackOff(const std::function<void()>& retry) {
  uint64_t mark = 0;
  int delay = 0;
  {
    // The look, the count and the mark are one step: of two reports at once only one arms.
    std::lock_guard<std::recursive_mutex> lock(mRetryMutex);
    if (mBackOffWaiting || connectComing()) return false;
    delay = getDelayedTime();
    mBackOffArmed = true;
    mBackOffWaiting = true;
    mark = ++mBackOffMark;
  }
  // Outside the lock: restarting the timer waits for a callback under way, which takes it.
  delayReconnect(
      [this, retry, mark](QXTimer::Result r) {
        if (r == QXTimer::Cancelled) return;
        backOffDue(mark);
        retry();
        // Cleared once the retry's connect is posted, or left to the back-off it re-armed.
        endBackOff(mark);
      },
      delay);
  return true;
}

void QXSessionManager::backOffDue(uint64_t mark) {
  std::lock_guard<std::recursive_mutex> lock(mRetryMutex);
  if (mBackOffMark == mark) mBackOffWaiting = false;
}

void QXSessionManager::endBackOff(uint64_t mark) {
  std::lock_guard<std::recursive_mutex> lock(mRetryMutex);
  if (mBackOffMark == mark) mBackOffArmed = false;
}

void QXSessionManager::scheduleReconnect(bool updateServer, bool updateToken, Failure failure) {
  // Until the back-off is armed (or the retries end) the failure counts as being decided.
  RetryHold hold(*this);
  sdkLog().getDebugLogStream() << "QXSessionManager::scheduleReconnect() updateServer: " << (updateServer ? 1 : 0)
                               << " updateToken: " << (updateToken ? 1 : 0);
  // Taken before the state checks: a logout racing with this call outdates what it arms.
  const uint64_t epoch = mSessionEpoch.load();
  if (mNetworkType.load() == 0) {
    sdkLog().getLogStream() << "QXSessionManager::scheduleReconnect() no network, break";
    return;
  }
  if (loginState() == 0) {
    sdkLog().getLogStream() << "QXSessionManager::scheduleReconnect() already logout, break";
    return;
  }
  // Another report of a loss already being retried (the same link told twice, or a re-check while the
  // delay runs) leaves that retry as it is: started over from now it would come past its band, and
  // one failure would count twice.
  if (retryOnItsWay()) {
    sdkLog().getDebugLogStream() << kRetryKept;
    return;
  }
  // Every failed attempt in a row counts the same way, whichever path it came from.
  if (failure == Failure::kNetwork && retryLimitReached()) {
    sdkLog().getErrorLogStream() << " exceed max attempt numbers, stop retry";
    return;
  }

  bool refreshToken = false;
  if (updateServer) {
    std::shared_ptr<QXDNSManager> dns = mConfigManager->getDnsManager();
    QXDNSManager::Host host;
    std::shared_ptr<QXError> result =
        dns ? dns->getNextAvailableHost(QXDNSManager::IM, host, true) : std::make_shared<QXError>(304, "");
    if (result->mErrorCode == 305) {
      sdkLog().getErrorLogStream() << "QXSessionManager::scheduleReconnect: Serving is disabled";
      endLoginForServer(305);
      return;
    }
    if (result->mErrorCode != 0) {
      sdkLog().getErrorLogStream() << "getNextAvailableHost get empty host, try later";
      if (!armBackOff([this, updateToken, failure, epoch] {
            if (epoch == mSessionEpoch.load()) scheduleReconnect(true, updateToken, failure);
          })) {
        sdkLog().getDebugLogStream() << kRetryKept;
      }
      return;
    }
    sdkLog().getDebugLogStream() << "setServer: " << host.address();
    mChatClient->setServer(host.address(), host.port);
    refreshToken = updateToken;
  } else if (updateToken) {
    const int code = fetchTokenForReconnect();
    if (code == 202 || code == 204 || code == QXConfigManager::kFetchCancelled) return;
    if (code != 0) {
      refreshToken = true;
    } else {
      protocol::JID address = ownAddress(mConfigManager->userName());
      mChatClient->setJid(address, TOKEN_PREFIX + mConfigManager->token(false, nullptr));
      refreshToken = false;
    }
  }

  if (!armBackOff([this, refreshToken, epoch] {
        if (epoch == mSessionEpoch.load()) doReconnect(refreshToken);
      })) {
    sdkLog().getDebugLogStream() << kRetryKept;
  }
}

int QXSessionManager::getDelayedTime() {
  int n = ++mReconnectAttempts;
  if (n == 0 && isPrivateDeployment()) {
    sdkLog().getDebugLogStream() << "getDelayedTime(): "
                                 << "reconnect right now for private deploy for the first time";
    return 1000;
  }
  int seconds = 0;
  if (n <= 3) {
    seconds = 5 + QXUtil::getRandom(5);
  } else if (n <= 8) {
    seconds = 20 + QXUtil::getRandom(20);
  } else {
    seconds = 60 + QXUtil::getRandom(60);
  }
  sdkLog().getDebugLogStream() << "getDelayedTime(): " << seconds;
  return seconds * 1000;
}

void QXSessionManager::delayReconnect(const std::function<void(QXTimer::Result)>& callback, int milliseconds) {
  sdkLog().getDebugLogStream() << "QXSessionManager::delayReconnect()";
  if (connectState() != 0) doDisconnect(true);
  int delay = milliseconds < 1 ? getDelayedTime() : milliseconds;
  QXTimer* timer = nullptr;
  {
    std::lock_guard<std::mutex> lock(mTimerMutex);
    if (mDestroying.load()) return;
    if (!mReconnectTimer) {
      mReconnectTimer = new QXTimer(delay, callback, false);
      return;
    }
    timer = mReconnectTimer;
  }
  timer->start(delay, callback, false);
}

int QXSessionManager::fetchTokenForReconnect() {
  const int code = mConfigManager->fetchToken(mConfigManager->loginInfo(), nullptr, sessionRequests());
  if (code == QXConfigManager::kFetchCancelled) {
    sdkLog().getErrorLogStream() << "Fetch token ended by a logout";
  } else if (code == 202 || code == 204) {
    sdkLog().getErrorLogStream() << "Fetch token failed, force logout: " << code;
    endLoginForServer(code);
  } else if (code != 0) {
    sdkLog().getErrorLogStream() << "Fetch token failed, will retry later: " << code;
  } else {
    sdkLog().getDebugLogStream() << "Fetch token successed";
  }
  return code;
}

void QXSessionManager::doReconnect(bool updateToken) {
  sdkLog().getDebugLogStream() << "QXSessionManager::doReconnect()";
  if (updateToken) {
    const int code = fetchTokenForReconnect();
    if (code == 202 || code == 204 || code == QXConfigManager::kFetchCancelled) return;
    if (code != 0) {
      // A token service that fails keeps being retried with the back-off.
      scheduleReconnect(false, true, Failure::kOther);
      return;
    }
  }
  doConnect(nullptr, true);
}

void QXSessionManager::cancelReconnectschedule() { cancelReconnectTimer(); }

void QXSessionManager::onNetworkChanged(QXNetworkListener::QXNetworkType type, bool changed) {
  sdkLog().getLogStream() << "onNetworkChanged(): " << static_cast<int>(type);
  QXDataReport::get_instance()->setNetworkType(static_cast<int16_t>(getNetworkType(type)));

  std::lock_guard<std::recursive_mutex> loginLock(mLoginMutex);
  if (loginState() != 2) {
    mNetworkType = type;
    return;
  }
  mReconnectAttempts = -1;
  int previous = mNetworkType.load();
  bool moved = previous != 0 && connectState() == 2;
  // A connect posted here already dials the new network: one link per change.
  bool dialled = false;
  if (!moved && type != 0) {
    // Stored before the dial: a link that fails at once must find the network back, or its retry
    // is dropped as one without a network.
    mNetworkType = type;
    if (shortConnectionIdle()) {
      sdkLog().getDebugLogStream() << "network comes back, short connect state, do nothing";
    } else {
      sdkLog().getDebugLogStream() << "network comes back, retry to connect";
      sdkLog().getWarningLogStream() << "QXSessionManager::reconnect()";
      dialled = reconnectLink(std::shared_ptr<QXRequestReport>(), LiveLink::kKeepConnecting);
    }
  } else {
    mNetworkType = type;
    if (type == 0) {
      sdkLog().getDebugLogStream() << "notify network broken";
      sdkLog().getWarningLogStream() << "QXSessionManager::disconnect()";
      loseNetwork();
      if (shortConnectionIdle()) {
        sdkLog().getDebugLogStream() << "network broken, short connect state, keep reconnect schedule";
      } else {
        sdkLog().getDebugLogStream() << "network broken, try to cancel the reconnect schedule...";
        cancelReconnectTimer();
      }
      return;
    }
  }
  if (changed && !dialled) {
    sdkLog().getWarningLogStream() << "QXSessionManager::reconnect()";
    // A connect begun on the previous network is dialled again; one only posted dials the new one.
    reconnectLink(nullptr, LiveLink::kRestartConnecting);
  }
}

QXNetworkListener::QXNetworkType QXSessionManager::networkType() {
  std::shared_ptr<QXChatConfigs> options = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
  std::shared_ptr<QXNetCallback> callback = options ? options->netCallback() : nullptr;
  if (callback && callback->isOwnerAlive()) {
    return static_cast<QXNetworkListener::QXNetworkType>(callback->getNetState());
  }
  return static_cast<QXNetworkListener::QXNetworkType>(mNetworkType.load());
}

}  // namespace quorvix
