#include "src/qxsessionmanager.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <utility>

#include "protocol/statistics.h"
#include "protocol/statisticsbody.h"
#include "protocol/uid.h"
#include "src/only_push/chatclient.h"
#include "src/qxcollector.h"
#include "src/qxconfigmanager.h"
#include "src/qxconstants.h"
#include "src/qxdatareport.h"
#include "src/qxreportevent.h"
#include "src/utils/qxclock.h"
#include "src/utils/qxencryptutils.h"
#include "src/utils/qxhttprequest.h"
#include "src/utils/qxlog.h"
#include "src/utils/qxutils.h"

namespace quorvix {

namespace {

// Key of the connect-result wait.
const std::string kConnectWaitKey = "connectSemaphore";
// The code of a login that a logout ended, and of a wait that finds no login.
constexpr int kUserNotLogin = 201;
// Bound of every login wait and of checkConnect's wait.
constexpr long kLoginWaitMs = 50000;
// A link that has not finished its provision after this long is treated as lost.
constexpr int64_t kNoAnswerMs = 10000;
constexpr int kReceiveTurnMicros = 1000000;
// Redirects followed in a row; the next one is refused and the session backs off.
constexpr int kMaxRedirectsInRow = 3;
// A link up this long after its login was answered has settled: when it ends, the back-off and
// the redirect count start over. Below the 20 s a long session may be cut after, so every such cut
// is retried within the first bands; well above the instant a hostile server cuts or redirects
// after answering, so that answer-and-cut climbs the bands. At most one link per 11 s (private)
// can come from a server that cuts just after the mark.
constexpr int64_t kSettledLinkMs = 10000;

QXLog& sdkLog() { return QXLog::getInstance(0); }

// Durations the session reports are read on the core clock, like its timers.
int64_t steadyMs() { return qxNowMs(); }

timespec monotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

}  // namespace

struct QXSessionManager::DisconnectRule {
  std::string logLine;
  int code;
  bool networkClass;
  bool logout;
  bool refetch;
  bool auth;
};

// ---------------------------------------------------------------------------------------
// QXSessionWaits

void QXSessionWaits::prepare(const std::string& key) {
  std::lock_guard<std::mutex> lock(mMutex);
  auto it = mEntries.find(key);
  if (it == mEntries.end() || it->second->state != -1) mEntries[key] = std::make_shared<Entry>();
}

void QXSessionWaits::discard(const std::string& key) {
  std::lock_guard<std::mutex> lock(mMutex);
  auto it = mEntries.find(key);
  if (it != mEntries.end() && it->second->waiters == 0) mEntries.erase(it);
}

int QXSessionWaits::wait(const std::string& key, int& value, long ms) {
  std::unique_lock<std::mutex> lock(mMutex);
  // A finished entry still in the map was answered after prepare() and before this wait.
  auto it = mEntries.find(key);
  if (it == mEntries.end()) it = mEntries.emplace(key, std::make_shared<Entry>()).first;
  std::shared_ptr<Entry> entry = it->second;
  ++entry->waiters;
  qxWaitFor(mChanged, lock, ms, [&] { return entry->state != -1; });
  --entry->waiters;
  int result = entry->state == -1 ? TIMED_OUT : entry->state;
  value = entry->value;
  auto current = mEntries.find(key);
  if (current != mEntries.end() && current->second == entry && (entry->state != -1 || entry->waiters == 0)) {
    mEntries.erase(current);
  }
  return result;
}

bool QXSessionWaits::isWaiting(const std::string& key) {
  std::lock_guard<std::mutex> lock(mMutex);
  auto it = mEntries.find(key);
  return it != mEntries.end() && it->second->state == -1;
}

bool QXSessionWaits::finish(const std::string& key, int32_t state, int value) {
  std::lock_guard<std::mutex> lock(mMutex);
  auto it = mEntries.find(key);
  if (it == mEntries.end() || it->second->state != -1) return false;
  it->second->state = state;
  it->second->value = value;
  // An answer nobody waits for yet stays until the waiter comes.
  if (it->second->waiters > 0) mEntries.erase(it);
  mChanged.notify_all();
  return true;
}

bool QXSessionWaits::notify(const std::string& key, int value) { return finish(key, NOTIFIED, value); }

bool QXSessionWaits::cancel(const std::string& key, int value) { return finish(key, CANCELLED, value); }

void QXSessionWaits::removeAll(int value) {
  std::lock_guard<std::mutex> lock(mMutex);
  for (auto& entry : mEntries) {
    if (entry.second->state == -1) {
      entry.second->state = CANCELLED;
      entry.second->value = value;
    }
  }
  mEntries.clear();
  mChanged.notify_all();
}

// ---------------------------------------------------------------------------------------
// Construction and destruction

QXSessionManager::QXSessionManager(std::shared_ptr<QXConfigManager> configManager)
    : mConfigManager(std::move(configManager)) {
  mConnectionQueue = std::shared_ptr<QXTaskQueue>(new QXTaskQueue(1, "ConnectionTaskQueue"), QXTaskQueue::destroy);
  mCallbackThread = std::make_shared<QXTaskQueue::QXTaskQueueThread>("CallbackTaskQueue");
  mChatClient = new protocol::ChatClient();

  std::shared_ptr<QXChatConfigs> options = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
  if (options) {
    mChatClient->setDeviceID(options->deviceId.load());
    protocol::Provision& provision = mChatClient->provision();
    provision.setOsType(static_cast<protocol::Provision::OsType>(options->osType.load()));
    provision.setVersion(mConfigManager->sdkVersion());
    provision.setActionVersion(ACTION_VERSION);
    if (!options->deviceUuid().empty()) provision.setDeviceUuid(options->deviceUuid());
    if (!options->deviceName().empty()) provision.setDeviceName(options->deviceName());
    if (!options->appId().empty()) provision.setAppId(options->appId());
    if (!options->serviceId().empty()) provision.setServiceId(options->serviceId());
  }

  mLoginWaits = std::make_shared<QXSessionWaits>();
  mPingWaits = std::make_shared<QXSessionWaits>();
  mConnectSemaphore = std::make_shared<QXSessionWaits>();
  mIsReceiving = false;
  mNetworkType = 1;

  protocol::LogLevel level = options ? static_cast<protocol::LogLevel>(options->logLevel()) : protocol::kLogDebug;
  mChatClient->logSink().registerLogHandler(level, 0xffffff, this);
  if (mConfigManager) {
    std::shared_ptr<QXDNSManager> dns = mConfigManager->getDnsManager();
    if (dns) dns->setLogInstance(&mChatClient->logSink());
  }
  mChatClient->registerConnectionListener(this);
  mEncryptUtils = QXEncryptUtils::createInstance();
}

QXSessionManager::~QXSessionManager() {
  // From here on nothing arms the reconnect timer again.
  mDestroying = true;
  cancelReconnectTimer();
  std::shared_ptr<QXTaskQueue> queue;
  {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    queue.swap(mConnectionQueue);
  }
  mIsReceiving = false;
  queue.reset();  // joins the connection thread
  QXTimer* timer = nullptr;
  {
    std::lock_guard<std::mutex> lock(mTimerMutex);
    timer = mReconnectTimer;
    mReconnectTimer = nullptr;
  }
  // Outside the mutex: deleting waits for a running callback, which may want it.
  delete timer;

  mChatClient->removeConnectionListener(this);
  mChatClient->logSink().removeLogHandler(this);

  mLoginWaits->removeAll(0);
  mPingWaits->removeAll(0);
  mConnectSemaphore->cancel(kConnectWaitKey, -1);

  std::shared_ptr<QXTaskQueue::QXTaskQueueThread> callbacks;
  {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    callbacks.swap(mCallbackThread);
  }
  callbacks.reset();  // joins the callback thread

  // The server-list manager outlives this object; it must not keep the sink that dies here.
  std::shared_ptr<QXDNSManager> dns = mConfigManager ? mConfigManager->getDnsManager() : nullptr;
  if (dns) dns->setLogInstance(nullptr);
  mEncryptUtils.reset();
  delete mChatClient;
  mChatClient = nullptr;
}

// ---------------------------------------------------------------------------------------
// Small helpers

std::string QXSessionManager::loginWaitKey(uint64_t login) { return "login " + std::to_string(login); }

int64_t QXSessionManager::nowMs() const { return qxNowMs(); }

bool QXSessionManager::postToConnectionQueue(std::function<void()> task, bool wakeReceive) {
  std::shared_ptr<QXTaskQueue> queue;
  {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    queue = mConnectionQueue;
  }
  if (!queue) return false;
  queue->addTask(std::move(task));
  // The receive loop waits on the same queue; wake it so the task does not wait out a receive turn.
  if (wakeReceive && mChatClient) mChatClient->wakeReceive();
  return true;
}

void QXSessionManager::postToCallbackThread(std::function<void()> task) {
  std::shared_ptr<QXTaskQueue::QXTaskQueueThread> thread;
  {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    thread = mCallbackThread;
  }
  if (thread) thread->executeTask(std::move(task));
}

int QXSessionManager::loginState() {
  std::lock_guard<std::recursive_mutex> lock(mLoginStateMutex);
  return mLoginState;
}

int QXSessionManager::connectState() {
  std::lock_guard<std::recursive_mutex> lock(mConnectStateMutex);
  return mConnectState;
}

void QXSessionManager::setLoginState(int state) {
  std::lock_guard<std::recursive_mutex> lock(mLoginStateMutex);
  mLoginState = state;
}

void QXSessionManager::setConnectState(int state) {
  std::lock_guard<std::recursive_mutex> lock(mConnectStateMutex);
  mConnectState = state;
}

std::string QXSessionManager::currentLoginUser() {
  std::lock_guard<std::recursive_mutex> lock(mLoginStateMutex);
  return mLoginUser;
}

void QXSessionManager::setLoginUser(const std::string& user) {
  std::lock_guard<std::recursive_mutex> lock(mLoginStateMutex);
  mLoginUser = user;
}

bool QXSessionManager::dnsSwitchOn() {
  std::shared_ptr<QXChatConfigs> options = mConfigManager->getChatConfigs();
  std::shared_ptr<QXChatPrivateConfigs> priv = options ? options->privateConfigs() : nullptr;
  return !priv || priv->enableDnsConfig.load();
}

bool QXSessionManager::isPrivateDeployment() {
  if (!dnsSwitchOn()) return true;
  std::shared_ptr<QXDNSManager> dns = mConfigManager->getDnsManager();
  return dns && dns->isCustomDns();
}

void QXSessionManager::resetServingConfig() {
  std::shared_ptr<QXDNSManager> dns = mConfigManager->getDnsManager();
  if (!dns) return;
  std::lock_guard<std::recursive_mutex> lock(dns->servingConfig.mutex);
  dns->servingConfig.servingType = 0;
  dns->servingConfig.idleSeconds = 180;
  dns->servingConfig.delaySeconds = 180;
}

bool QXSessionManager::shortConnectionIdle() {
  std::shared_ptr<QXDNSManager> dns = mConfigManager->getDnsManager();
  if (!dns) return false;
  int32_t type = 0;
  int32_t idle = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(dns->servingConfig.mutex);
    type = dns->servingConfig.servingType;
    idle = dns->servingConfig.idleSeconds;
  }
  return type == 1 && mChatClient->hasFreeForSeconds(idle);
}

protocol::JID QXSessionManager::ownAddress(const std::string& user) {
  return protocol::JID(user, mConfigManager->appKey(), mConfigManager->chatDomain(),
                       mConfigManager->clientResource());
}

void QXSessionManager::updateDeviceResource() {
  std::string resource = DEFAULT_RESOURCE;
  std::string given = mChatClient->provisionResource();
  if (!given.empty()) resource = given;
  if (!resource.empty()) mConfigManager->setDeviceResource(resource);
}

void QXSessionManager::cancelReconnectTimer() {
  {
    // The back-off ends with its timer; a callback under way finds its mark replaced.
    std::lock_guard<std::recursive_mutex> lock(mRetryMutex);
    ++mBackOffMark;
    mBackOffArmed = false;
    mBackOffWaiting = false;
  }
  QXTimer* timer = nullptr;
  {
    std::lock_guard<std::mutex> lock(mTimerMutex);
    timer = mReconnectTimer;
  }
  // Not under the timer mutex: cancel waits for a running callback, which may re-arm.
  if (timer) timer->cancel();
}

// ---------------------------------------------------------------------------------------
// Listeners

void QXSessionManager::addConnectionListener(QXConnectionListener* listener) {
  sdkLog().getDebugLogStream() << "addConnectionListener";
  mConnectionListeners.add(listener);
}

void QXSessionManager::removeConnectionListener(QXConnectionListener* listener) {
  sdkLog().getDebugLogStream() << "removeConnectionListener";
  mConnectionListeners.remove(listener, "removeConnectionListener");
}

void QXSessionManager::addConnectionCallbackListener(QXConnectionCallbackListener* listener) {
  sdkLog().getDebugLogStream() << "addConnectionCallbackListener";
  mCallbackListeners.add(listener);
}

void QXSessionManager::removeConnectionCallbackListener(QXConnectionCallbackListener* listener) {
  sdkLog().getDebugLogStream() << "removeConnectionCallbackListener";
  mCallbackListeners.remove(listener, "removeConnectionCallbackListener");
}

void QXSessionManager::notifyListeners(const std::function<void(QXConnectionListener*)>& call) {
  mConnectionListeners.forEach([] { return true; }, call);
}

void QXSessionManager::notifyStateChange(int code) { notifyStateChange(code, mSessionEpoch.load()); }

void QXSessionManager::notifyStateChange(int code, uint64_t epoch) {
  postToCallbackThread([this, code, epoch] {
    sdkLog().getErrorLogStream() << "notify state change to connection listener error code : " << code;
    if (epoch != mSessionEpoch.load()) {
      sdkLog().getDebugLogStream() << "state change of an ended session not told";
      return;
    }
    if (code == 0) {
      if (loginState() <= 0) return;
      mConnectSemaphore->cancel(kConnectWaitKey, -2);
      updateDeviceResource();
      QXLog::getInstance(1).getMsgLogStream() << "onConnected";
      notifyListeners([](QXConnectionListener* listener) { listener->onConnect(""); });
    } else if (code == 108) {
      sdkLog().getDebugLogStream() << " qxsessionmanager notifyStateChange onTokenNotification: code: " << code;
      notifyListeners([](QXConnectionListener* listener) {
        listener->onTokenNotification(std::make_shared<QXError>(108, ""));
      });
    } else {
      mConnectSemaphore->cancel(kConnectWaitKey, -3);
      QXLog::getInstance(1).getMsgLogStream() << "onDisconnect: error: " << code;
      notifyListeners([code](QXConnectionListener* listener) {
        listener->onDisconnect(std::make_shared<QXError>(code, ""));
      });
    }
  });
}

void QXSessionManager::notifyConnectResult(QXConnectResult result) {
  int value = result == CONNECT_FAILED ? -3 : (result == LOGGED_OUT ? -1 : -2);
  mConnectSemaphore->cancel(kConnectWaitKey, value);
}

QXSessionManager::QXConnectResult QXSessionManager::waitConnectToServer(int seconds) {
  int value = 0;
  long ms = seconds < 1 ? 0 : static_cast<long>(seconds) * 1000;
  int result = mConnectSemaphore->wait(kConnectWaitKey, value, ms);
  if (result == QXSessionWaits::TIMED_OUT) return CONNECT_TIMEOUT;
  if (value == -3) return CONNECT_FAILED;
  if (value == -1) return LOGGED_OUT;
  return CONNECTED;
}

bool QXSessionManager::checkConnect(QXError& error, std::shared_ptr<QXRequestReport> report) {
  if (connectState() == 2) return true;
  if (loginState() == 0) {
    // Nobody would ever bring the link up.
    error.setErrorCode(kUserNotLogin);
    return false;
  }
  // Armed before the reconnect is posted, so its result cannot slip past the wait.
  mConnectSemaphore->prepare(kConnectWaitKey);
  if (connectState() == 0) reconnect(std::shared_ptr<QXRequestReport>());
  int64_t start = steadyMs();
  std::string server = mChatClient->getDomain();
  int port = mChatClient->getPort();

  QXConnectResult result = CONNECTED;
  if (connectState() == 2) {
    mConnectSemaphore->discard(kConnectWaitKey);
  } else {
    int value = 0;
    int waited = mConnectSemaphore->wait(kConnectWaitKey, value, kLoginWaitMs);
    if (waited == QXSessionWaits::TIMED_OUT) {
      result = connectState() == 2 ? CONNECTED : CONNECT_TIMEOUT;
    } else if (value == -3) {
      result = CONNECT_FAILED;
    } else if (value == -1) {
      result = LOGGED_OUT;
    }
  }
  if (result == LOGGED_OUT) {
    error.setErrorCode(kUserNotLogin);
  } else if (result == CONNECT_FAILED || result == CONNECT_TIMEOUT) {
    error.setErrorCode(300);
  }
  bool ok = error.mErrorCode == 0;
  if (report) {
    report->requestCollectMsyncEvent("Msync_Connection", 1, steadyMs() - start, ok ? 0 : -1,
                                     ok ? "" : "conn_im_fail", server, port, "");
  }
  return ok;
}

bool QXSessionManager::checkSessionStatusValid(QXError& error, std::shared_ptr<QXRequestReport> report) {
  if (loginState() != 2) {
    error.setErrorCode(kUserNotLogin);
    return false;
  }
  if (networkType() == 0) {
    error.setErrorCode(300);
    return false;
  }
  return checkConnect(error, report);
}

// ---------------------------------------------------------------------------------------
// Login and logout

std::shared_ptr<QXError> QXSessionManager::login(const std::string& user, const std::string& secret,
                                                 LoginType type) {
  auto report = std::make_shared<QXRequestReport>(QXReportEvent::USER_LOGIN);
  int64_t start = steadyMs();
  std::shared_ptr<QXError> result = login(user, secret, type, false, report);
  report->reportOperationInfo(steadyMs() - start, result->mErrorCode, result->mDescription);
  return result;
}

std::shared_ptr<QXError> QXSessionManager::autoLogin(const std::string& user, const std::string& secret,
                                                     bool isToken) {
  sdkLog().getErrorLogStream() << "autoLogin";
  auto report = std::make_shared<QXRequestReport>(QXReportEvent::USER_AUTOLOGIN);
  int64_t start = steadyMs();
  std::shared_ptr<QXError> result = login(user, secret, isToken ? TOKEN : PASSWORD, true, report);
  report->reportOperationInfo(steadyMs() - start, result->mErrorCode, result->mDescription);
  return result;
}

void QXSessionManager::clearLogin() {
  mChatClient->endLogin();
  mConfigManager->clearLoginInfo();
  std::lock_guard<std::recursive_mutex> lock(mLoginStateMutex);
  mLoginUser.clear();
  mLoginState = 0;
}

std::shared_ptr<QXError> QXSessionManager::login(const std::string& user, const std::string& secret,
                                                 LoginType type, bool isAutoLogin,
                                                 std::shared_ptr<QXRequestReport> report) {
  auto result = std::make_shared<QXError>(0, "");

  // 1-2
  sdkLog().getErrorLogStream() << "QXSessionManager::login(): is autoLogin? " << (isAutoLogin ? 1 : 0)
                               << " type: " << static_cast<int>(type) << ", id: " << user;
  QXLog::getInstance(1).getMsgLogStream() << "QXSessionManager::login(): is autoLogin? " << (isAutoLogin ? 1 : 0)
                                          << ", id: " << user;

  // 3-5: input checks change no state.
  std::string appKey = mConfigManager->appKey();
  size_t hash = appKey.find('#', 1);
  if (appKey.empty() || hash == std::string::npos) {
    result->setErrorCode(100);
    return result;
  }
  if (user.empty() || !QXStringUtil::regexUsername(user)) {
    result->setErrorCode(101);
    return result;
  }
  if (secret.empty()) {
    result->setErrorCode(type == TOKEN ? 104 : 102);
    return result;
  }

  // 6: held through the wait.
  std::lock_guard<std::recursive_mutex> loginLock(mLoginMutex);

  // 7
  if (loginState() != 0) {
    if (user == currentLoginUser()) {
      sdkLog().getErrorLogStream() << mConfigManager->userName() << " same user has already login";
      result->setErrorCode(200);
    } else {
      sdkLog().getErrorLogStream() << mConfigManager->userName() << " another user has already login";
      result->setErrorCode(218);
    }
    return result;
  }
  // Published before the look below, so a logout either finds these requests or is seen here.
  std::shared_ptr<QXHttpCancel> requests = beginSessionRequests();
  if (logoutPending()) {
    sdkLog().getErrorLogStream() << "login ended by a logout";
    result->setErrorCode(kUserNotLogin);
    return result;
  }

  mLoginType = type;
  mIsAutoLogin = isAutoLogin;
  mReconnectAttempts = -1;
  mDnsRefetchCount = 0;
  std::string encryptKey;
  int encryptType = 0;

  // 8-10: what is set from here on belongs to this login, and so does every attempt it posts.
  const std::string waitKey = loginWaitKey(mChatClient->beginLogin());
  setLoginUser(user);
  mSessionEnded = false;
  mConfigManager->beginLoginInfo([&](QXConfigManager::LoginInfo& info) {
    info.mUserName = user;
    if (type == TOKEN) {
      info.mToken = secret;
    } else {
      info.mPassword = secret;
    }
  });
  QXDataReport::get_instance()->setUid(user);
  mChatClient->setIsManualLogin(false);

  std::shared_ptr<QXDNSManager> dns = mConfigManager->getDnsManager();
  if (!dns) {
    result->setErrorCode(304);
    clearLogin();
    return result;
  }

  // The server-list fetches this login runs, its host choice's included, end with its requests.
  QXDNSManager::FetchCancelScope fetchesEndWithLogout(requests);

  // 11: manual login only.
  if (!isAutoLogin) {
    setLoginState(1);
    resetServingConfig();
    if (dnsSwitchOn() && type == PASSWORD) {
      result = dns->getDnsListFromServer(report);
      if (result->mErrorCode == 0 && dns->servingType() == 2) result = std::make_shared<QXError>(305, "");
      if (result->mErrorCode != 0) {
        sdkLog().getErrorLogStream() << "getDnsListFromServer failed";
        clearLogin();
        return result;
      }
    }
    if (type == PASSWORD && !dns->dnsFromTcpServer.load()) {
      int code = mConfigManager->fetchToken(user, secret, report, requests);
      if (code != 0) {
        result = std::make_shared<QXError>(code, "");
        clearLogin();
        return result;
      }
      int status = mConfigManager->fetchEncryptionInfo(encryptKey, encryptType, report, requests);
      if (status != 0) {
        sdkLog().getErrorLogStream() << "fetch encryption info from server failed status: " << status;
      }
    }
    mChatClient->setIsManualLogin(true);
  }

  // 12: only the backup's answer decides.
  QXDNSManager::Host mainHost;
  QXDNSManager::Host backupHost;
  result = dns->getCurrentHost(QXDNSManager::IM, mainHost, true);
  result = dns->getHostWithPriority(2, QXDNSManager::IM, backupHost, true);
  if (result->mErrorCode != 0) {
    // A fetch the logout ended leaves no list, whatever code the choice made of that.
    if (requests->cancelled()) result = std::make_shared<QXError>(kUserNotLogin, "");
    clearLogin();
    return result;
  }

  // 13
  if (encryptKey.empty()) mConfigManager->encryptionInfo(encryptKey, encryptType);
  mChatClient->setEncryptPublicKey(encryptKey);
  mChatClient->setEncryptType(static_cast<protocol::EncryptType>(encryptType));

  // 14-15
  protocol::JID address = ownAddress(user);
  if (type == TOKEN) {
    mChatClient->setJid(address, TOKEN_PREFIX + secret);
  } else if (dns->dnsFromTcpServer.load()) {
    mChatClient->setPassword(address, secret);
  } else {
    std::string token;
    std::shared_ptr<QXError> status = mConfigManager->token(token, false, nullptr, requests);
    sdkLog().getErrorLogStream() << "token status:  " << status->mErrorCode;
    if (status->mErrorCode == 0) {
      mChatClient->setJid(address, TOKEN_PREFIX + token);
    } else if (status->mErrorCode == 202 || status->mErrorCode == 204 || status->mErrorCode == 305) {
      result = std::make_shared<QXError>(status->mErrorCode, "");
      clearLogin();
      return result;
    } else {
      sdkLog().getDebugLogStream() << "fetch token failed: downgrade";
      mChatClient->setPassword(address, secret);
    }
  }

  // 16
  const std::string& mainAddress = mainHost.address();
  sdkLog().getDebugLogStream() << "setServer: " << mainAddress;
  mChatClient->setServer(mainAddress, mainHost.port);
  const std::string& backupAddress = backupHost.address();
  sdkLog().getDebugLogStream() << "setBackServer: " << backupAddress;
  mChatClient->setBackupServer(backupAddress, backupHost.port);

  // 17
  timespec startTime = monotonicNow();
  int64_t start = steadyMs();
  std::string server = mChatClient->getDomain();
  int port = mChatClient->getPort();
  sdkLog().getDebugLogStream() << "Calling connect...";

  // 18-20: the wait is armed (and an auto-login is marked logged in) before the connect
  // task exists, so neither an early answer nor an early failure is lost.
  mLoginWaits->prepare(waitKey);
  if (logoutPending()) {
    // Nothing is connecting yet: the login clears itself and the logout finds nothing to end.
    mLoginWaits->discard(waitKey);
    sdkLog().getErrorLogStream() << "login ended by a logout";
    clearLogin();
    result = std::make_shared<QXError>(kUserNotLogin, "");
    return result;
  }
  mRedirectsInRow = 0;
  mLostDuringLogin = -1;
  if (isAutoLogin) setLoginState(2);
  doConnect(report, isAutoLogin);

  int value = 0;
  int outcome = mLoginWaits->wait(waitKey, value, kLoginWaitMs);
  if (logoutPending()) {
    // Answered or not, the session is the logout's to take down; the login never takes it over.
    sdkLog().getErrorLogStream() << "login ended by a logout";
    result = std::make_shared<QXError>(kUserNotLogin, "");
  } else if (!isAutoLogin) {
    if (outcome == QXSessionWaits::NOTIFIED) {
      int lost = -1;
      {
        std::lock_guard<std::recursive_mutex> lock(mLoginStateMutex);
        mLoginState = 2;
        lost = mLostDuringLogin.exchange(-1);
      }
      if (type == TOKEN) mConfigManager->loginSuccessSaveToken();
      if (lost == kLostByRefusedRedirect) {
        sdkLog().getErrorLogStream() << "redirect refused while the login completed";
        retryAfterRefusedRedirect();
      } else if (lost >= 0) {
        // The link went down between the answer and here; onDisconnect left it to us.
        sdkLog().getErrorLogStream() << "link lost while the login completed: " << lost;
        handleLostSession(ruleFor(lost), mSessionEpoch.load());
      }
    } else if (outcome == QXSessionWaits::TIMED_OUT) {
      sdkLog().getErrorLogStream() << "login timeout";
      result = std::make_shared<QXError>(301, "");
      setLoginState(0);
    } else {
      sdkLog().getErrorLogStream() << "login failed: " << value;
      result = std::make_shared<QXError>(value, "");
      setLoginState(0);
    }
  }

  // A failed login is over: nothing of it dials or sends from here on.
  if (result->mErrorCode != 0) mChatClient->endLogin();

  // 21
  timespec endTime = monotonicNow();
  QXCollector::collectIMLoginTime(QXTimeTag(startTime, endTime));
  int64_t elapsed = steadyMs() - start;
  mLoginTime = elapsed;
  sdkLog().getDebugLogStream() << "login return: " << result->mErrorCode;
  if (result->mErrorCode == 0) {
    updateDeviceResource();
    if (mChatClient->getEncryptPublicKey() != encryptKey ||
        static_cast<int>(mChatClient->getEncryptType()) != encryptType) {
      mConfigManager->setEncryptionInfo(mChatClient->getEncryptPublicKey(),
                                        static_cast<int>(mChatClient->getEncryptType()));
    }
  }
  if (report) {
    report->requestCollectMsyncEvent("Msync_loginAuth", 1, elapsed, result->mErrorCode, result->mDescription,
                                     server, port, "");
  }
  return result;
}

QXSessionManager::PendingLogout::PendingLogout(QXSessionManager& session) : session_(session) {
  // Counted before the wait is cancelled: a login that arms its wait after this look finds the count.
  ++session_.mPendingLogouts;
  const uint64_t login = session_.mChatClient->currentLogin();
  if (login != protocol::ChatClient::kNoLogin) session_.mLoginWaits->cancel(loginWaitKey(login), kUserNotLogin);
  // Likewise counted first: a login that starts its requests after this look finds the count.
  if (std::shared_ptr<QXHttpCancel> requests = session_.sessionRequests()) requests->cancel();
}

std::shared_ptr<QXHttpCancel> QXSessionManager::sessionRequests() {
  std::lock_guard<std::mutex> lock(mSessionRequestsMutex);
  return mSessionRequests;
}

std::shared_ptr<QXHttpCancel> QXSessionManager::beginSessionRequests() {
  auto requests = std::make_shared<QXHttpCancel>();
  std::lock_guard<std::mutex> lock(mSessionRequestsMutex);
  mSessionRequests = requests;
  return requests;
}

QXSessionManager::PendingLogout::~PendingLogout() { end(); }

void QXSessionManager::PendingLogout::end() {
  if (ended_) return;
  ended_ = true;
  --session_.mPendingLogouts;
}

void QXSessionManager::logout() {
  PendingLogout pending(*this);
  std::lock_guard<std::recursive_mutex> loginLock(mLoginMutex);
  endSession();
  // Before the mutex goes: a login that takes it next finds no logout pending.
  pending.end();
}

void QXSessionManager::endSession() {
  if (loginState() == 0) {
    sdkLog().getErrorLogStream() << "logout, user not login";
    return;
  }
  sdkLog().getLogStream() << "begin logout ..";
  cancelReconnectTimer();
  // Before the link is taken down: from here the session's dial under way has ended and no
  // provision of it goes out, whatever the queued disconnect still waits behind.
  mChatClient->endLogin();
  disconnect();
  mConfigManager->clearLoginInfo();
  std::shared_ptr<QXDNSManager> dns = mConfigManager->getDnsManager();
  if (dns) dns->clearDnsConfig();
  setLoginUser("");
  ++mSessionEpoch;
  // After every change of the ended session posted so far, before any of the next one.
  postToCallbackThread([this] {
    notifyListeners([](QXConnectionListener* listener) { listener->onSessionEnded(); });
  });
  mReconnectAttempts = -1;
  mConnectSemaphore->cancel(kConnectWaitKey, -1);
  std::lock_guard<std::recursive_mutex> lock(mLoginStateMutex);
  mLoginState = 0;
  mSessionEnded = true;
  sdkLog().getLogStream() << "logout complete";
}

void QXSessionManager::onConnect(const std::string& reason) {
  // The session this answer belongs to; a logout meanwhile makes its connect nobody's.
  const uint64_t epoch = mSessionEpoch.load();
  sdkLog().getDebugLogStream() << "QXSessionManager::onConnect()";
  mConfigManager->lastLoginNotOnThisDevice = mIsAutoLogin.load() ? !reason.empty() : true;
  mChatClient->setIsManualLogin(false);
  if (loginState() == 0 || logoutPending()) {
    disconnect();
    return;
  }
  setConnectState(2);
  // An answer alone does not start the back-off over: the link has to stay up (linkEnding).
  mLinkUpAt = nowMs();
  const std::string key = loginWaitKey(mChatClient->linkLogin());
  if (mLoginWaits->isWaiting(key)) mLoginWaits->notify(key, 0);
  notifyStateChange(0, epoch);
}

// ---------------------------------------------------------------------------------------
// Connecting, receive loop, disconnects

void QXSessionManager::doConnect(std::shared_ptr<QXRequestReport> report, bool shortTimeout) {
  std::lock_guard<std::mutex> lock(mLinkTaskMutex);
  ++mConnectsQueued;
  // Tagged with the login it is for: once that login has ended the task dials nothing.
  const uint64_t login = mChatClient->currentLogin();
  if (postToConnectionQueue([this, report, shortTimeout, login] { connectTask(report, shortTimeout, login); })) {
    mConnectPostedLast = true;
  } else {
    --mConnectsQueued;
  }
}

bool QXSessionManager::connectComing() {
  std::lock_guard<std::mutex> lock(mLinkTaskMutex);
  // The queue runs in order: the connect posted last runs after every disconnect queued before it.
  return mConnectsQueued.load() > 0 && mConnectPostedLast;
}

void QXSessionManager::connectTask(std::shared_ptr<QXRequestReport> report, bool shortTimeout, uint64_t login) {
  sdkLog().getDebugLogStream() << "doConnect()";
  if (!mChatClient->isCurrentLogin(login)) {
    sdkLog().getWarningLogStream() << "connect of a login that has ended: nothing dialled";
    --mConnectsQueued;
    return;
  }
  sdkLog().getWarningLogStream() << "current connectState: " << connectState();
  cancelReconnectTimer();
  if (connectState() != 0) stopReceive();
  setConnectState(1);
  // Counted down once the connect shows as connecting, so a reconnect always sees one or the other.
  --mConnectsQueued;
  mConnectStartTime = nowMs();

  std::string server = mChatClient->getDomain();
  int port = mChatClient->getPort();
  std::shared_ptr<QXDNSManager> dns = mConfigManager->getDnsManager();
  bool tls = dns && dns->imTls.load();
  bool ok = mChatClient->connect(false, shortTimeout ? 5 : 10, tls, login);

  int64_t elapsed = nowMs() - mConnectStartTime.load();
  bool ownReport = !report;
  if (ownReport) report = std::make_shared<QXRequestReport>(QXReportEvent::MSYNC_CONNSERVER);
  report->requestCollectMsyncEvent("Msync_ConnServer", 1, elapsed, ok ? 0 : -1, ok ? "" : "conn_server_fail",
                                   server, port, "");
  if (ownReport) report->reportOperationInfo(elapsed, ok ? 0 : -1, ok ? "" : "conn_server_fail");
  sdkLog().getDebugLogStream() << "Calling connect result: " << (ok ? 1 : 0);

  if (!mChatClient->isCurrentLogin(login)) {
    // The login ended while this dialled: its dial was ended, or its link is of no one.
    if (ok) mChatClient->disconnect(protocol::kConnUserDisconnected);
    setConnectState(0);
    return;
  }
  if (ok) {
    if (loginState() == 0) {
      mChatClient->disconnect(protocol::kConnUserDisconnected);
      setConnectState(0);
      return;
    }
    sdkLog().getDebugLogStream() << "start startReceive()";
    mIsReceiving = true;
    receiveTurn(++mReceiveGeneration);
    return;
  }
  if (server.empty()) {
    // No server to try raises no disconnect event; treat it as a failed connect so the
    // session does not sit in "connecting" forever.
    sdkLog().getErrorLogStream() << "connect failed: no server set";
    setConnectState(0);
    const std::string key = loginWaitKey(login);
    if (mLoginWaits->isWaiting(key)) mLoginWaits->cancel(key, 300);
    if (loginState() == 2) scheduleReconnect(true, false);
  }
}

void QXSessionManager::startReceive() { receiveTurn(mReceiveGeneration.load()); }

void QXSessionManager::receiveTurn(uint64_t generation) {
  if (!mIsReceiving.load() || generation != mReceiveGeneration.load()) return;
  mChatClient->recv(kReceiveTurnMicros);

  if (connectState() == 1 && nowMs() - mConnectStartTime.load() > kNoAnswerMs) {
    sdkLog().getErrorLogStream() << "socket connect to server, but has no response more than 10s";
    if (loginState() == 2) {
      // Given up like a lost link whether or not a retry follows: past the private limit none does,
      // and a link left connecting would hold off every later reconnect.
      RetryHold hold(*this);
      stopReceive();
      setConnectState(0);
      scheduleReconnect(false, false);
      return;
    }
    const std::string key = loginWaitKey(mChatClient->linkLogin());
    stopReceive();
    if (mLoginWaits->isWaiting(key)) mLoginWaits->cancel(key, 300);
    setConnectState(0);
    return;
  }

  std::shared_ptr<QXDNSManager> dns = mConfigManager->getDnsManager();
  if (dns) {
    int32_t type = 0;
    int32_t idle = 0;
    int32_t delay = 0;
    {
      std::lock_guard<std::recursive_mutex> lock(dns->servingConfig.mutex);
      type = dns->servingConfig.servingType;
      idle = dns->servingConfig.idleSeconds;
      delay = dns->servingConfig.delaySeconds;
    }
    if (type == 1 && loginState() == 2 && mChatClient->hasFreeForSeconds(idle)) {
      // A login or logout may hold the login mutex while it waits on this thread; then the
      // link stays with this loop and the next turn looks again.
      std::unique_lock<std::recursive_mutex> loginLock(mLoginMutex, std::try_to_lock);
      if (loginLock.owns_lock() && delayConnect(idle, delay)) return;
    }
  }

  if (mIsReceiving.load() && generation == mReceiveGeneration.load()) {
    postToConnectionQueue([this, generation] { receiveTurn(generation); }, false);
  }
}

void QXSessionManager::linkEnding() {
  const int64_t upAt = mLinkUpAt.exchange(-1);
  if (upAt < 0 || nowMs() - upAt < kSettledLinkMs) return;
  // A good session ended: only attempts that fail in a row climb the bands and reach the private
  // deployment's limit, and only redirects in a row are counted.
  mReconnectAttempts = -1;
  mRedirectsInRow = 0;
}

void QXSessionManager::stopReceive() {
  sdkLog().getDebugLogStream() << "stopReceive()";
  linkEnding();
  mIsReceiving = false;
  mChatClient->disconnect(protocol::kConnUserDisconnected);
}

void QXSessionManager::doDisconnect(bool onQueue) { doDisconnect(onQueue, nullptr); }

void QXSessionManager::doDisconnect(bool onQueue, const std::function<void()>& then) {
  bool posted = false;
  if (onQueue) {
    std::shared_ptr<QXTaskQueue> queue;
    {
      std::lock_guard<std::mutex> lock(mQueueMutex);
      queue = mConnectionQueue;
    }
    if (queue) {
      {
        std::lock_guard<std::mutex> lock(mLinkTaskMutex);
        ++mDisconnectsQueued;
        queue->addTask([this, then] {
          --mDisconnectsQueued;
          stopReceive();
          setConnectState(0);
          if (then) then();
        });
        mConnectPostedLast = false;
      }
      mChatClient->wakeReceive();
      posted = true;
    }
  }
  if (!posted) {
    stopReceive();
    setConnectState(0);
    if (then) then();
  }
}

void QXSessionManager::loseNetwork() {
  const uint64_t epoch = mSessionEpoch.load();
  // Posted whatever the state: a connect queued before it may bring a link up meanwhile.
  doDisconnect(true, [this, epoch] {
    // A logout since took the link down, and its end was told.
    if (epoch == mSessionEpoch.load()) notifyStateChange(2, epoch);
  });
}

void QXSessionManager::disconnect() {
  sdkLog().getWarningLogStream() << "QXSessionManager::disconnect()";
  if (connectState() != 0) doDisconnect(true);
}

QXSessionManager::DisconnectRule QXSessionManager::ruleFor(int reason) {
  const std::string closed = "ConnStreamClosed, reconnect using different server";
  const std::string dnsError = "dns error, reconnect using different server";
  switch (reason) {
    case 1: return {"network issue, just reconnect after random time", 303, true, false, false, false};
    case 2:
    case 3: return {closed, 303, true, false, false, false};
    case 4: return {dnsError, 300, true, false, false, false};
    case 5:
    case 6: return {dnsError, 300, true, false, true, false};
    case 8:
    case 11: return {"ConnAuthenticationFailed", 202, false, false, false, true};
    case 12: return {"ConnUserRemoved", 207, false, true, false, false};
    case 13: return {"ConnUserLoginAnotherDevice", 206, false, true, false, false};
    case 16: return {"ConnUserBindAnotherDevice", 213, false, true, false, false};
    case 17: return {"ConnUserForbidden", 305, false, true, false, false};
    case 18: return {"ConnUserLoginTooManyDevices", 214, false, true, false, false};
    case 19: return {"ConnUserPasswordChanged", 216, false, true, false, false};
    case 20: return {"ConnUserKickedByOtherDevice", 217, false, true, false, false};
    case 21: return {"ConnTransferEncryptionFailure", 306, false, false, false, false};
    case 22: return {"ConnUserDeviceResourceChanged", 220, false, true, false, false};
    default: return {"disconnecte reason: " + std::to_string(reason), 300, true, false, false, false};
  }
}

void QXSessionManager::onDisconnect(protocol::ConnectionError reason) {
  // The session this link belonged to; a logout (and a new login) may overtake this call.
  const uint64_t epoch = mSessionEpoch.load();
  // Before the link shows as down: from there until the retry is armed the failure is being decided.
  RetryHold hold(*this);
  sdkLog().getLogStream() << "QXSessionManager::onDisConnect(): " << static_cast<int>(reason);
  stopReceive();
  setConnectState(0);

  DisconnectRule rule = ruleFor(static_cast<int>(reason));
  sdkLog().getErrorLogStream() << rule.logLine;

  if (!sessionTakesLoss(rule.code, static_cast<int32_t>(reason))) return;
  handleLostSession(rule, epoch);
}

bool QXSessionManager::sessionTakesLoss(int code, int32_t lost) {
  // Only the wait of the login this link served: a later login's is not this link's to end.
  const std::string key = loginWaitKey(mChatClient->linkLogin());
  bool loginAnswered = true;
  if (mLoginWaits->isWaiting(key)) {
    mLoginWaits->cancel(key, code);
    loginAnswered = false;
  }
  std::lock_guard<std::recursive_mutex> lock(mLoginStateMutex);
  if (mLoginState == 2) return true;
  // A manual login that has its answer but has not yet taken the session over would
  // otherwise stay logged in on a dead link with nothing armed to bring it back.
  if (mLoginState == 1 && loginAnswered) mLostDuringLogin = lost;
  return false;
}

void QXSessionManager::handleLostSession(const DisconnectRule& rule, uint64_t epoch) {
  // The session that lost this link ended meanwhile: its end was told, not this loss.
  if (epoch != mSessionEpoch.load()) return;
  // A login the server ended ends before the listeners hear of it: what they clean up then (the
  // stored token) is not written again by anything of that login. Its code is told after its end.
  if (rule.logout) logout();
  const uint64_t toldIn = rule.logout ? mSessionEpoch.load() : epoch;
  if (rule.auth) {
    if (mLoginType.load() == TOKEN) notifyStateChange(108, toldIn);
  } else {
    notifyStateChange(rule.code, toldIn);
  }
  if (rule.logout) return;
  // Past the private limit nothing is retried, so no server list is fetched for it either.
  const bool stopped = rule.networkClass && retryLimitReached();
  if (rule.refetch && dnsSwitchOn() && !stopped) {
    sdkLog().getErrorLogStream() << "ConnTimeout or host not found, fetch dns again";
    if (mDnsRefetchCount.load() <= 1) {
      ++mDnsRefetchCount;
      std::shared_ptr<QXDNSManager> dns = mConfigManager->getDnsManager();
      if (dns) dns->getDnsListFromServer(nullptr);
    }
  }
  scheduleReconnect(false, rule.auth, rule.networkClass ? Failure::kNetwork : Failure::kOther);
}

void QXSessionManager::reconnect(std::shared_ptr<QXRequestReport> report) {
  sdkLog().getWarningLogStream() << "QXSessionManager::reconnect()";
  reconnectLink(std::move(report), LiveLink::kKeepConnecting);
}

void QXSessionManager::reconnectWhenDown() {
  sdkLog().getWarningLogStream() << "QXSessionManager::reconnect()";
  std::lock_guard<std::recursive_mutex> loginLock(mLoginMutex);
  if (loginState() != 2) return;
  // Looked at under the login mutex, like a network report: a loss reported first leaves the link to
  // the network's return, which dials; a loss reported after this dial takes its link down.
  if (mNetworkType.load() == 0) {
    sdkLog().getDebugLogStream() << "reconnect: no network, left to its return";
    return;
  }
  // The look and the dial are one step: a loss that begins meanwhile waits for it, and one under
  // way is seen.
  std::lock_guard<std::recursive_mutex> retry(mRetryMutex);
  if (mRetryHolds > 0 || mBackOffArmed) {
    sdkLog().getDebugLogStream() << "reconnect: left to the back-off in force";
    return;
  }
  if (retryLimitReached()) {
    sdkLog().getDebugLogStream() << "reconnect: the retries have stopped";
    return;
  }
  // The timer is left as it is: cancelling waits for a callback that may want this mutex. Only an
  // idle link's delayed connect can be pending here, and the connect posted now cancels it.
  if (reconnectLink(nullptr, LiveLink::kKeepLive, false)) ++mReconnectAttempts;
}

bool QXSessionManager::reconnectLink(std::shared_ptr<QXRequestReport> report, LiveLink keep, bool cancelTimer) {
  std::lock_guard<std::recursive_mutex> loginLock(mLoginMutex);
  if (loginState() != 2) return false;
  // Cancelled first: a delayed reconnect that fires meanwhile has posted its connect when this returns.
  if (cancelTimer) cancelReconnectTimer();
  // A connect that will still run brings the link up; another would tear down the link it opens
  // and start the same work again. A link already up or connecting with no disconnect queued to
  // end it is kept as the caller asks.
  // The count before the state: a connect task shows as connecting before it leaves the count,
  // so a task that runs between the two reads is seen in one or the other, never in neither.
  bool leave = connectComing();
  const int state = connectState();
  if (!leave && mDisconnectsQueued.load() == 0) {
    leave = (keep == LiveLink::kKeepConnecting && state == 1) || (keep == LiveLink::kKeepLive && state != 0);
  }
  if (leave) {
    const bool up = state == 2 && keep == LiveLink::kKeepLive;
    sdkLog().getDebugLogStream() << (up ? "reconnect: the link is up" : "reconnect: a connect is already under way");
    return false;
  }
  if (state != 0) doDisconnect(true);
  doConnect(report, true);
  return true;
}

void QXSessionManager::reconnect(const QXDNSManager::Host& host) {
  sdkLog().getWarningLogStream() << "QXSessionManager::reconnect(const QXDNSManager::QXHost&)";
  std::lock_guard<std::recursive_mutex> loginLock(mLoginMutex);
  if (loginState() != 2) return;
  sdkLog().getDebugLogStream() << "setServer: " << host.address();
  mChatClient->setServer(host.address(), host.port);
  cancelReconnectTimer();
  if (connectState() != 0) doDisconnect(true);
  doConnect(nullptr, true);
}

void QXSessionManager::onRedirect(const std::string& host, int port) {
  sdkLog().getLogStream() << "QXSessionManager::onRedirect to host: " << host << " port: " << port;
  if (host.empty()) return;
  const bool sameServer = host == mChatClient->getDomain() && port == mChatClient->getPort();
  // Judged before the count: servers that answer a login and then redirect to each other at
  // once must not keep the client dialling without pause.
  linkEnding();
  const int inRow = ++mRedirectsInRow;
  if (sameServer || inRow > kMaxRedirectsInRow) {
    sdkLog().getErrorLogStream() << "redirect not followed: "
                                 << (sameServer ? "it names the server in use" : "too many redirects in a row")
                                 << ", counted as a failed connect";
    refuseRedirect();
    return;
  }
  if (!QXDNSManager::isValidHost(host, port)) {
    sdkLog().getErrorLogStream() << "redirect not followed: unusable host, counted as a failed connect";
    refuseRedirect();
    return;
  }
  if (loginState() == 1) {
    // A login holds the login mutex while it waits; the redirected link answers it.
    sdkLog().getDebugLogStream() << "setServer: " << host;
    mChatClient->setServer(host, port);
    doConnect(nullptr, mIsAutoLogin.load());
    return;
  }
  QXDNSManager::Host target;
  target.ip = host;
  target.port = port;
  reconnect(target);
}

void QXSessionManager::refuseRedirect() {
  RetryHold hold(*this);
  stopReceive();
  setConnectState(0);
  if (!sessionTakesLoss(300, kLostByRefusedRedirect)) return;
  retryAfterRefusedRedirect();
}

void QXSessionManager::retryAfterRefusedRedirect() {
  notifyStateChange(300);
  scheduleReconnect(false, false);
}

bool QXSessionManager::delayConnect(int idleSeconds, int delaySeconds) {
  sdkLog().getWarningLogStream() << "QXSessionManager::delayConnect";
  std::lock_guard<std::recursive_mutex> loginLock(mLoginMutex);
  if (loginState() != 2 || !mChatClient->hasFreeForSeconds(idleSeconds)) return false;
  sdkLog().getWarningLogStream() << "::delayConnect:: idle for: " << idleSeconds;
  cancelReconnectTimer();
  // Server-supplied seconds: computed wide and clamped so no value wraps the timer.
  int64_t ms = static_cast<int64_t>(delaySeconds) * 1000;
  ms = std::max<int64_t>(0, std::min<int64_t>(ms, INT_MAX));
  uint64_t epoch = mSessionEpoch.load();
  delayReconnect(
      [this, epoch](QXTimer::Result result) {
        if (result == QXTimer::Cancelled || epoch != mSessionEpoch.load()) return;
        doConnect(nullptr, true);
      },
      static_cast<int>(ms));
  return true;
}

void QXSessionManager::disableServing() {
  sdkLog().getWarningLogStream() << "QXSessionManager::disableServing";
  std::lock_guard<std::recursive_mutex> loginLock(mLoginMutex);
  if (loginState() != 2) return;
  cancelReconnectTimer();
  endLoginForServer(305);
}

void QXSessionManager::endLoginForServer(int code) {
  const uint64_t epoch = mSessionEpoch.load();
  postToConnectionQueue([this, code, epoch] {
    if (epoch != mSessionEpoch.load()) return;
    logout();
    notifyStateChange(code);
  });
}

}  // namespace quorvix
