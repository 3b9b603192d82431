/*
 * Runs the SDK's client: it starts the core from the options, logs users in and out, binds push
 * tokens and follows the network and the application's state. A login is recorded by beginLogin,
 * goes to the core with no lock held and counts as live after goLiveLocked; a logout in between
 * marks the record, and the login's own thread clears it. Completion overloads run the blocking
 * method on the global queue and answer on the main one. Locks nest as start-up lock, login lock,
 * then the turn, push manager and token locks, so isInitialized() must not be called under the
 * later ones.
 */
#include "api/qxclient.h"

#include <sys/utsname.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "api/qxconnectionlistener.h"
#include "api/qxlocalnotificationmanager.h"
#include "api/qxlog.h"
#include "api/qxoptions.h"
#include "api/qxpushchatmanager.h"
#include "api/qxpushmanager.h"
#include "api/qxreachability.h"
#include "api/qxstringutil.h"
#include "bridges/qxenginebridges.h"
#include "platform/application.h"
#include "platform/container.h"
#include "platform/device.h"
#include "src/qxchatclient.h"
#include "src/qxchatconfigs.h"
#include "src/only_push/qxchatclientimpl.h"
#include "src/only_push/qxchatmanager.h"
#include "src/qxconfigmanager.h"
#include "src/qxerror.h"
#include "src/qxpushmanager.h"
#include "src/qxsessionmanager.h"
#include "src/utils/qxclock.h"
#include "src/utils/qxhttprequest.h"
#include "src/utils/qxkeychainutil.h"
#include "src/utils/qxutils.h"

namespace qxsdk {

namespace {

const char kUsernameKey[] = "qxUsername";
const char kPasswordKey[] = "qxPassword";
const char kTokenKey[] = "qxToken";
const char kUuidKey[] = "qxUuid";
const char kInstalledKey[] = "qxInstalledTessellarChat";
const char kPingQueueLabel[] = "com.qxclient.ping.queue";
const char kNetworkQueueLabel[] = "com.qxclient.network.queue";
const char kKeltoLoginKey[] = "qxLoginWithKeltoToken";
// The expiry and the period are kept in milliseconds, on the same scale as nowMs(), because they
// are subtracted from and compared with it.
const char kTokenTimestampKey[] = "qxTokenTimestamp";
const char kTokenPeriodKey[] = "qxTokenAvailablePeriod";
const char kPushTokenKey[] = "qxPushToken";
const char kPushTokenTimestampKey[] = "qxPushTokenTimestamp";
// An earlier version kept its login's tag with the saved login; nothing reads it now, so it goes with it.
const char kOldLoginTagKey[] = "qxLoginTag";
// A ping also checks the Kelto token's expiry, so while connected an expiry missed by the timer is
// noticed within about 180 seconds.
constexpr plat::Delta kPingInterval = std::chrono::seconds(180);
constexpr plat::Delta kForegroundReconnectDelay = std::chrono::seconds(1);
constexpr int kConnected = 0;
constexpr int kDisconnected = 1;
// These codes go to the delegates. The client's own delegate logs out on 108 but not on 401, since
// notifyTokenExpired has already ended the login when it sends that one.
constexpr int kTokenWillExpire = 109;
constexpr int kTokenDidExpire = 108;
constexpr int kTokenRefused = 401;
constexpr int kServerUnknownError = 303;
// Also the answer to a login that a logout ended before it went live, not just to calls made with
// nobody logged in.
constexpr int kUserNotLogin = 201;
constexpr int kSameUserLoggedIn = 200;
constexpr int kAnotherUserLoggedIn = 218;
constexpr int kServerResponseTimeout = 301;
// How long a login waits for another's outcome: as long as the core waits for a login's answer.
constexpr int64_t kLoginWaitMs = 50000;

std::shared_ptr<QXError> notInitialized() { return QXError::errorWithDescription("SDK has not initialize.", 1); }

quorvix::QXKeyChainUtil& keyChain() { return quorvix::QXKeyChainUtil::shareKeyChain(); }

// A missing entry and an empty one read the same. The code relies on this where it clears
// credentials by storing empty strings instead of removing the keys.
std::string keyChainText(const char* key) { return keyChain().objectForKey(key).value_or(""); }

// Gives an empty string when uname fails; the login statistics then leave the model out.
std::string machineName() {
  struct utsname name {};
  return uname(&name) == 0 ? name.machine : "";
}

// Login ids are never reused in a process: the notification manager outlives a client.
uint64_t nextLoginId() {
  // Counting starts at 1 because an id of 0 in login_ means that no login is recorded.
  static std::atomic<uint64_t> last{0};
  return ++last;
}

// Being a static inside a function, the mutex is created at first use, so sharedClient() also
// works when called from another file's static initialisation.
std::mutex& sharedMutex() {
  static std::mutex mutex;
  return mutex;
}

// The environment is kept apart from the client because the client is made later, at the first
// sharedClient() call, and takes it then.
struct Shared {
  std::shared_ptr<QXClient> client;
  QXClient::Environment environment;
};

Shared& shared() {
  // Allocated and not deleted, so the shared client is not destroyed among the static destructors
  // at process exit, when things its own destructor uses might already be gone.
  static Shared* s = new Shared();
  return *s;
}

}  // namespace

// No lock is held across a server call of a kind: a logout never waits for a binding's answer. A
// binding's answer is kept only while its epoch stands; a login's end and an unbinding begin a new one.
struct QXClient::TokenKind {
  TokenKind(const char* key, bool pushKit) : storeKey(key), isPushKit(pushKit) {}
  const char* storeKey;
  bool isPushKit;
  std::recursive_mutex lock;
  std::condition_variable_any changed;  // told when a binding ends or the epoch moves
  // True once the server has accepted the token for the current login. bindToken then returns at
  // once without a request.
  bool bound = false;
  // Moves on whenever a login ends or an unbinding begins. A binding remembers the value it
  // started with, and its answer counts only if the value is still the same.
  uint64_t epoch = 0;
  uint64_t unbinding = 0;           // the epoch the last unbinding began
  std::optional<uint64_t> binding;  // the epoch of the binding under way
  // Holds the number of retries planned so far, not a time; rebindDelayInterval picks the range of
  // the next delay from it.
  uint64_t retryTime = 0;
  std::optional<plat::Clock::TimerId> timer;
};

// Creation happens under the lock, so threads racing for the first call get the same client. It
// has to be owned by a shared pointer, because the background work is built on weak_from_this().
std::shared_ptr<QXClient> QXClient::sharedClient() {
  std::lock_guard<std::mutex> lock(sharedMutex());
  if (!shared().client) shared().client = std::make_shared<QXClient>(shared().environment);
  return shared().client;
}

#ifdef QX_TESTING
void QXClient::resetForTesting(Environment environment) {
  // Declared outside the locked block so that, if this is the last reference, the old client is
  // destroyed after the lock is released. Its destructor waits for queued work and should not hold
  // up sharedClient() meanwhile.
  std::shared_ptr<QXClient> old;
  {
    std::lock_guard<std::mutex> lock(sharedMutex());
    old.swap(shared().client);
    shared().environment = std::move(environment);
  }
}
#endif

// Makes what must exist before start-up: the listener, so that delegates can be added early, the
// token records and the reachability object. The core client and the queues come only with
// initializeSDKWithOptions, which is why the destructor tests for them.
QXClient::QXClient(Environment environment)
    : environment_(std::move(environment)),
      clock_(environment_.clock ? *environment_.clock : plat::Clock::real()),
      connectListener_(std::make_unique<QXConnectionListener>()),
      deviceToken_(std::make_unique<TokenKind>("qxDeviceToken", false)),
      pushKitToken_(std::make_unique<TokenKind>("qxPushKitToken", true)) {
  if (environment_.reachabilitySource) {
    reachability_ = std::make_shared<QXReachability>(environment_.reachabilitySource(),
                                                     QXReachability::kInternetConnectionKey);
  } else {
    reachability_ = QXReachability::reachabilityForInternetConnection();
  }
  networkStatus_ = reachability_->currentReachabilityStatus();
}

QXClient::~QXClient() {
  // First: the listener's calls clean up this client's logins, with what the steps below take down.
  if (chatClient_) {
    chatClient_->removeConnectionListener(connectListener_.get());
    chatClient_->removeConnectionCallbackListener(connectListener_.get());
  }
  if (reachabilityObserver_ != 0) plat::EventCenter::defaultCenter().removeObserver(reachabilityObserver_);
  // What is queued there finds the client gone and does nothing.
  networkQueue_.reset();
  if (selfDelegate_) connectListener_->removeDelegate(selfDelegate_);
  // The timers are stopped before the queue is drained below; otherwise one could put new work on
  // the ping queue after the drain, and that work holds the client by plain pointer.
  stopPingTimer();
  stopTokenExpireTimer();
  // Work already on the ping queue ends before what it uses goes away.
  if (pingQueue_) pingQueue_->sync([] {});
  reachability_->stopNotifier();
  // Cancels the pending retries. One that has already fired holds the client weakly, so it finds
  // it gone.
  resetRetryTime(*deviceToken_);
  resetRetryTime(*pushKitToken_);
  // A report waiting for a login that starts ends now, or the report queue would wait for it.
  if (chatClient_) chatClient_->getPushManager()->endLogin();
  // The managers were built on the core client's raw pointer, so they are released before it.
  pushManager_.reset();
  pushChatManager_.reset();
  if (chatClient_) {
    // The configs object is shared and may outlive this client, so the network callback, which
    // keeps the reachability object alive, is taken out of it.
    chatConfigs_->setNetCallback(nullptr);
    chatClient_.reset();
  }
  connectListener_.reset();
  pingQueue_.reset();
}

// Does its work once: after a success, further calls return null and ignore their options. The
// start-up lock is held to the end, so another thread's isInitialized() waits until the managers,
// the hooks and the auto-login's record are in place. It is recursive because steps below call
// back into isInitialized() and options().
std::shared_ptr<QXError> QXClient::initializeSDKWithOptions(const std::shared_ptr<QXOptions>& options) {
  std::lock_guard<std::recursive_mutex> lock(initializeLock_);
  if (initialized_) return nullptr;
  if (!options || !QXStringUtil::isAppkey(options->appkey())) {
    return QXError::errorWithDescription("App key is invalid", 100);
  }
  options_ = options;
  chatConfigs_ = std::make_shared<quorvix::QXChatConfigs>("", options->workPath(), options->appkey(), 0);
  quorvix::QXChatConfigs& c = *chatConfigs_;
  c.enableConsoleLog = options->enableConsoleLog();
  c.isSandboxMode = options->isSandboxMode();
  c.isDeleteMessagesWhenExitGroup = options->isDeleteMessagesWhenExitGroup();
  c.isDeleteMessagesWhenExitChatRoom = options->isDeleteMessagesWhenExitChatRoom();
  c.isChatroomOwnerLeaveAllowed = options->isChatroomOwnerLeaveAllowed();
  c.isAutoAcceptGroupInvitation = options->isAutoAcceptGroupInvitation();
  c.isAutoAcceptFriendInvitation = options->isAutoAcceptFriendInvitation();
  c.isAutoDownloadThumbnail = options->isAutoDownloadThumbnail();
  c.enableDeliveryAck = options->enableDeliveryAck();
  c.setSdkVersion(kVersion);
  c.setLogLevel(static_cast<quorvix::QXChatConfigs::QXLogLevel>(options->logLevel()));
  c.sortMessageByServerTime = options->sortMessageByServerTime();
  c.isAutoTransferMessageAttachments = options->isAutoTransferMessageAttachments();
  c.usingHttpsOnly = options->usingHttpsOnly();
  c.usingHttps = options->usingHttps();
  c.setDeviceDid(getDeviceDid());
  c.setServiceId(QXStringUtil::generateRandomUuid());
  c.enableZeb = options->enableZeb();
  if (options->enableDnsConfig()) {
    if (options->dnsURL()) c.setDnsURL(*options->dnsURL());
  } else if (std::shared_ptr<quorvix::QXChatPrivateConfigs> p = c.privateConfigs()) {
    // With DNS configuration off, the fixed server addresses and port from the options are used
    // instead. They are read only in this branch and have no effect while DNS configuration is on.
    p->enableDnsConfig = false;
    p->chatPort = options->chatPort();
    p->setChatServer(options->chatServer().value_or(""));
    p->setRestServer(options->restServer().value_or(""));
  }
  // The device uuid is made once and kept in the key chain, so later starts report the same one;
  // the service id above is new at each start.
  std::string uuid = keyChainText(kUuidKey);
  if (uuid.empty()) {
    uuid = QXStringUtil::generateRandomUuid();
    keyChain().setObject(uuid, kUuidKey);
  }
  c.setDeviceUuid(uuid);
  c.osType = quorvix::QXChatConfigs::OS_IOS;
  const std::string system = environment_.systemVersion ? environment_.systemVersion() : plat::Device::systemVersion();
  c.setOsVersion(system.empty() ? "iOS" : "iOS_" + system);
  const std::string deviceName = plat::Device::name();
  if (!deviceName.empty()) c.setDeviceName(deviceName);
  std::shared_ptr<QXReachability> reachability = reachability_;
  // The callback captures the reachability object, not the client, so a call from the core cannot
  // touch a client that is being destroyed.
  c.setNetCallback(std::make_shared<quorvix::QXNetCallback>(mHandle, [reachability] {
    return translateNetworkType(reachability->currentReachabilityStatus());
  }));
  quorvix::installEngineBridges();
  chatClient_.reset(quorvix::QXChatClient::create(chatConfigs_));
  // The listener's calls end before the core client goes (the destructor removes it first).
  connectListener_->setLoginEnded([this] { loginEnded(); });
  chatClient_->addConnectionListener(connectListener_.get());
  chatClient_->addConnectionCallbackListener(connectListener_.get());
  options->setClientConfigs(chatClient_->getChatConfigs());
  pingQueue_ = std::make_unique<plat::SerialQueue>(kPingQueueLabel);
  // The client's own hearing of its connection: the ping timer and token expiry hang here.
  // Its calls and the timers run on the ping queue, which the destructor drains, so they hold
  // the client by plain pointer: the client is never released on its own queue.
  selfDelegate_ = std::make_shared<QXClientDelegate>();
  // A connection starts the 180-second ping timer afresh and a disconnection stops it, so no pings
  // are tried on a link known to be down.
  selfDelegate_->connectionStateDidChange = [this](int state) {
    if (state == kConnected) beginPingTimer();
    if (state == kDisconnected) stopPingTimer();
  };
  selfDelegate_->tokenDidExpire = [this](int code) {
    if (code == kTokenDidExpire) logout(false);
  };
  connectListener_->addDelegate(selfDelegate_, pingQueue_.get());
  // Before the client counts as started: a login tells the core the network through it.
  networkQueue_ = std::make_unique<plat::SerialQueue>(kNetworkQueueLabel);
  // Set before the managers are made, because pushManager() answers null while the client does not
  // count as started.
  initialized_ = true;
  initializeManagers();
  reachability_->startNotifier();
  chatClient_->onNetworkChanged(static_cast<quorvix::QXNetworkListener::QXNetworkType>(currentNetworkType()), false);
  QXLog::log("sdk Initialized, appkey: " + options->appkey());
  // Read before autoLogin(), so a resumed login knows whether it was made with a Kelto token;
  // sendPing and notifyTokenExpired do their expiry work only if it was.
  isLoginWithKeltoToken_ = getLoginWithKeltoToken();
  std::weak_ptr<QXClient> weak = weak_from_this();
  // The hook is installed for the whole request class and can be called after this client has
  // gone, hence the weak pointer.
  quorvix::QXHttpRequest::setTokenExpiredHook([weak](const std::string& response, uint64_t login) {
    if (auto self = weak.lock()) self->notifyTokenExpired(response, login);
  });
  // Changes before start-up are of no use, so the client listens from here on.
  reachabilityObserver_ = plat::EventCenter::defaultCenter().addObserver(
      QXReachability::kReachabilityChangedNotification, nullptr, [weak](const plat::Notification& n) {
        if (auto self = weak.lock()) self->reachabilityChanged(n);
      });
  // Comes last because the login it starts uses the core, the listener and the queues set up
  // above. Its server call is posted to the global queue, so start-up does not wait for the
  // network.
  autoLogin();
  return nullptr;
}

void QXClient::initializeManagers() {
  pushChatManager_ = std::make_unique<QXPushChatManager>(chatClient_.get());
  // Called for its side effect: the first call creates the push manager.
  pushManager();
}

bool QXClient::isInitialized() {
  std::lock_guard<std::recursive_mutex> lock(initializeLock_);
  return initialized_;
}

std::shared_ptr<QXOptions> QXClient::options() {
  std::lock_guard<std::recursive_mutex> lock(initializeLock_);
  return options_;
}

// Creates the manager on first use, under its own lock so that two callers cannot make two. Null
// before start-up. The isInitialized() test has to come before pushManagerLock_, as the start-up
// lock is the outer one.
std::shared_ptr<QXPushManager> QXClient::pushManager() {
  if (!isInitialized()) return nullptr;
  std::lock_guard<std::mutex> lock(pushManagerLock_);
  if (!pushManager_) {
    pushManager_ = std::make_shared<QXPushManager>(chatClient_.get(), reachability_);
    pushManager_->setSdkClient(weak_from_this());
  }
  return pushManager_;
}

// Unlike pushManager(), this neither creates the manager nor touches the start-up lock; without a
// manager there are no options.
std::shared_ptr<QXPushOptions> QXClient::pushOptions() {
  std::lock_guard<std::mutex> lock(pushManagerLock_);
  return pushManager_ ? pushManager_->pushOptions() : nullptr;
}

bool QXClient::isAutoLogin() {
  std::shared_ptr<QXOptions> o = options();
  return o && o->isAutoLogin() && !keyChainText(kUsernameKey).empty() && !keyChainText(kPasswordKey).empty();
}

bool QXClient::isLoggedIn() { return isInitialized() && isLoggedIn_; }

bool QXClient::isConnected() { return isInitialized() && chatClient_->isConnected(); }

std::string QXClient::accessUserToken() {
  if (!isInitialized()) return "";
  return chatClient_->getLoginInfo().loginToken();
}

std::string QXClient::currentUsername() {
  std::lock_guard<std::mutex> lock(usernameLock_);
  return currentUsername_;
}

void QXClient::setCurrentUsername(const std::string& name) {
  std::lock_guard<std::mutex> lock(usernameLock_);
  currentUsername_ = name;
}

// Works before start-up too, since the listener is made in the constructor. Without a queue the
// delegate is called on the main queue.
void QXClient::addDelegate(const std::shared_ptr<QXClientDelegate>& delegate, plat::Queue* queue) {
  if (!delegate) return;
  connectListener_->addDelegate(delegate, queue ? queue : &plat::mainQueue());
}

void QXClient::removeDelegate(const std::shared_ptr<QXClientDelegate>& delegate) {
  if (delegate) connectListener_->removeDelegate(delegate);
}

std::string QXClient::getDeviceDid() {
  const std::string system = environment_.systemVersion ? environment_.systemVersion() : plat::Device::systemVersion();
  std::string did = plat::Device::model() + "/" + machineName() + "/" + plat::Device::name() + "/" + system;
  // The limit is 255 bytes. The system version stands last, so it is the first part lost when the
  // device name is long.
  if (did.size() > 255) did.resize(255);
  return did;
}

// Gives 0 for no connection, 2 for WiFi and 3 for any other connection. Callers cast the number
// straight to the core's network type, so it must keep matching that enumeration.
int32_t QXClient::translateNetworkType(int32_t status) {
  if (status == QXReachability::QXNotReachable) return 0;
  return status == QXReachability::QXReachableViaWiFi ? 2 : 3;
}

int32_t QXClient::currentNetworkType() { return translateNetworkType(reachability_->currentReachabilityStatus()); }

// Returns null when the call may go on, otherwise the first failure in this order: start-up, name,
// secret, network. It trims only to test for emptiness; callers trim again for the value they
// send, so a name of spaces alone is refused and " anna " is sent as "anna".
std::shared_ptr<QXError> QXClient::checkArguments(const std::string& name, const std::string& secret,
                                                  bool isPassword, bool checkReachability) {
  if (!isInitialized()) return notInitialized();
  if (QXStringUtil::trimWhiteSpace(name).empty()) return QXError::errorWithDescription("User name is illegal.", 101);
  if (QXStringUtil::trimWhiteSpace(secret).empty()) {
    return isPassword ? QXError::errorWithDescription("Password is illegal.", 102)
                      : QXError::errorWithDescription("Token is illegal.", 104);
  }
  if (checkReachability && reachability_->currentReachabilityStatus() == QXReachability::QXNotReachable) {
    return QXError::errorWithDescription("Network unavailable.", 2);
  }
  return nullptr;
}

std::shared_ptr<QXError> QXClient::registerWithUsername(const std::string& name, const std::string& password) {
  if (auto error = checkArguments(name, password, true, true)) return error;
  // The core is told the present network before the request, so it does not act on a state that
  // changed since the last notification.
  tellNetwork();
  std::shared_ptr<quorvix::QXError> core =
      chatClient_->createAccount(QXStringUtil::trimWhiteSpace(name), QXStringUtil::trimWhiteSpace(password));
  std::shared_ptr<QXError> error = QXError::errorWithCoreError(core.get());
  if (error) QXLog::log("register failed " + error->errorDescription());
  return error;
}

void QXClient::registerWithUsername(const std::string& name, const std::string& password,
                                    UserCompletion completion) {
  inBackground([name, password](QXClient& self) { return self.registerWithUsername(name, password); },
               userCompletion(name, completion));
}

void QXClient::fetchTokenWithUsername(
    const std::string& name, const std::string& password,
    std::function<void(std::optional<std::string>, std::shared_ptr<QXError>)> completion) {
  // The server is asked on the calling thread, which blocks; only the completion is posted to the
  // main queue. The network is not checked first, so being offline shows up as the core's error.
  std::optional<std::string> token;
  std::shared_ptr<QXError> error = checkArguments(name, password, true, false);
  if (!error) {
    std::string fetched;
    std::shared_ptr<quorvix::QXError> core = chatClient_->getUserTokenFromServer(
        QXStringUtil::trimWhiteSpace(name), QXStringUtil::trimWhiteSpace(password), fetched);
    if (core && core->mErrorCode != 0) {
      error = QXError::errorWithCoreError(core.get());
    } else {
      token = fetched;
    }
  }
  if (completion) plat::mainQueue().async([completion, token, error] { completion(token, error); });
}

std::shared_ptr<QXError> QXClient::loginWithUsername(const std::string& name, const std::string& password) {
  // The count of logouts is taken as the call starts, so a logout asked later ends this login even
  // while it is still waiting its turn. The last argument runs once the login has begun and wipes
  // the Kelto expiry of an earlier one; a refused login wipes nothing.
  return loginWithUsername(name, password, true, logoutsAsked(), [this] { initLoginWithKeltoData(false, 0, 0); });
}

std::shared_ptr<QXError> QXClient::loginWithUsernameToken(const std::string& name, const std::string& token) {
  return loginWithUsername(name, token, false, logoutsAsked(), [this] { initLoginWithKeltoData(false, 0, 0); });
}

void QXClient::loginWithUsername(const std::string& name, const std::string& password, UserCompletion completion) {
  inBackground([name, password](QXClient& self) { return self.loginWithUsername(name, password); },
               userCompletion(name, completion));
}

void QXClient::loginWithUsernameToken(const std::string& name, const std::string& token, UserCompletion completion) {
  inBackground([name, token](QXClient& self) { return self.loginWithUsernameToken(name, token); },
               userCompletion(name, completion));
}

// The shared path of password and token logins. beginLogin waits for or refuses a competing login
// and records this one, the core then asks the server with no lock held, and goLiveLocked decides
// whether the login still stands. Credentials are written only after that, so a failed or
// cancelled login leaves none behind.
std::shared_ptr<QXError> QXClient::loginWithUsername(const std::string& rawName, const std::string& rawSecret,
                                                     bool isPassword, uint64_t logoutsBefore,
                                                     const std::function<void()>& begun) {
  if (auto error = checkArguments(rawName, rawSecret, isPassword, true)) return error;
  const std::string name = QXStringUtil::trimWhiteSpace(rawName);
  const std::string secret = QXStringUtil::trimWhiteSpace(rawSecret);
  uint64_t id = 0;
  if (auto refused = beginLogin(name, logoutsBefore, true, begun, id)) {
    QXLog::log("login failed " + refused->errorDescription());
    return refused;
  }
#ifdef QX_TESTING
  if (beforeCoreLogin_) beforeCoreLogin_();
#endif
  // Both calls below block until the core answers, so loginLock_ is not held here: a logout can
  // run meanwhile and mark this login ended.
  tellNetwork();
  std::shared_ptr<quorvix::QXError> core =
      isPassword ? chatClient_->login(name, secret) : chatClient_->loginWithToken(name, secret);
  std::shared_ptr<QXError> error = QXError::errorWithCoreError(core.get());
  if (error) {
    loginFailed(id);
    QXLog::log("login failed " + error->errorDescription());
    return error;
  }
  {
    // Checked and written under the lock every end of a login holds, so an end either finds these
    // written and clears them, or ends the login here.
    std::lock_guard<std::recursive_mutex> lock(loginLock_);
    // False means that a logout or the server ended this login while the core was working.
    // goLiveLocked has cleaned up by then, so only the answer is left to give.
    if (!goLiveLocked(id)) {
      quorvix::QXError cancelled(kUserNotLogin, "");
      error = QXError::errorWithCoreError(&cancelled);
      QXLog::log("login failed " + error->errorDescription());
      return error;
    }
    isLoggedIn_ = true;
    setCurrentUsername(name);
    // Both secrets are removed before one is written, so a password from an earlier login cannot
    // stay beside a new token. autoLogin chooses its mode by which secret it finds.
    keyChain().removeObjectForKey(kUsernameKey);
    keyChain().removeObjectForKey(kPasswordKey);
    keyChain().removeObjectForKey(kTokenKey);
    keyChain().setObject(name, kUsernameKey);
    keyChain().setObject(secret, isPassword ? kPasswordKey : kTokenKey);
  }
  // After the credentials are written: a token already expired logs out, which must find them.
  if (isLoginWithKeltoToken_) startCountDownTokenAvailableTime();
  plat::UserDefaults& defaults = plat::UserDefaults::standard();
  // The marker is written once, with the time in whole seconds rounded up. isInstalled() asks only
  // whether it is there, not for its value.
  if (!defaults.string(kInstalledKey)) {
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    defaults.setString(kInstalledKey, std::to_string(static_cast<long>(std::ceil(now))));
    defaults.synchronize();
  }
  sendLoginStatisticsWithUsername(name);
  // The binding is posted, so the login returns without waiting for it and a failed binding does
  // not fail the login. Clearing the retry count first lets the new login start again with short
  // delays.
  resetRetryTime(*deviceToken_);
  std::weak_ptr<QXClient> weak = weak_from_this();
  plat::globalQueue().async([weak] {
    if (auto self = weak.lock()) {
      self->bindToken(*self->deviceToken_);
      self->bindToken(*self->pushKitToken_);
    }
  });
  return nullptr;
}

void QXClient::sendLoginStatisticsWithUsername(const std::string& name) {
  rapidjson::StringBuffer text;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(text);
  auto add = [&](const char* key, const std::string& value) {
    // Empty values are left out altogether instead of being sent as empty strings.
    if (value.empty()) return;
    writer.Key(key);
    writer.String(value.c_str());
  };
  writer.StartObject();
  add("hid", name);
  writer.Key("os");
  writer.String("iOS");
  add("os-version", environment_.systemVersion ? environment_.systemVersion() : plat::Device::systemVersion());
  add("model", machineName());
  add("device_name", plat::Device::name());
  writer.EndObject();
  chatClient_->setPresence(text.GetString());
}

// With refresh set, the core is asked for a new token rather than the one it holds. No value means
// the client has not started or the core reported an error; the error itself is only visible in
// the core.
std::optional<std::string> QXClient::getUserToken(bool refresh) {
  if (!isInitialized()) return std::nullopt;
  std::string token;
  std::shared_ptr<quorvix::QXError> core = chatClient_->getUserToken(token, refresh);
  if (core && core->mErrorCode != 0) return std::nullopt;
  return token;
}

void QXClient::sendAutoLoginResult(std::shared_ptr<QXError> error) {
  connectListener_->send(&QXClientDelegate::autoLoginDidCompleteWithError, error);
}

// Moves credentials found in the user defaults into the key chain. The defaults' copy is removed
// in each case, so after the first run there is nothing to move and a newer key chain entry is not
// overwritten.
void QXClient::savedUserInfoToKeyChain() {
  plat::UserDefaults& defaults = plat::UserDefaults::standard();
  for (const char* key : {kUsernameKey, kPasswordKey, kTokenKey}) {
    std::optional<std::string> value = defaults.string(key);
    if (value && !value->empty()) keyChain().setObject(*value, key);
    defaults.remove(key);
  }
  defaults.synchronize();
}

// Tells a fresh installation from a used one, since key chain entries can outlive a deleted
// application. A marker or a non-empty database directory counts as installed. Otherwise the saved
// credentials are wiped, so a new installation does not resume an old user's login.
bool QXClient::isInstalled() {
  std::optional<std::string> marker = plat::UserDefaults::standard().string(kInstalledKey);
  if (marker && !marker->empty()) return true;
  std::shared_ptr<quorvix::QXConfigManager> config = chatClient_->getConfigManager();
  const std::string db = config && config->mPathUtil ? config->mPathUtil->dbPath() : "";
  std::error_code error;
  // The error code overloads are used so that a missing or unreadable directory counts as no data
  // instead of throwing.
  if (!db.empty() && std::filesystem::is_directory(db, error) &&
      std::filesystem::directory_iterator(db, error) != std::filesystem::directory_iterator()) {
    return true;
  }
  for (const char* key : {kUsernameKey, kPasswordKey, kTokenKey}) keyChain().setObject(std::string(), key);
  keyChain().removeObjectForKey(kOldLoginTagKey);
  return false;
}

// Called at the end of start-up, with the start-up lock held. With auto-login off, the saved
// credentials are wiped. Otherwise the saved user is recorded and shown as logged in at once, the
// server is asked in the background, and the delegates hear the outcome through
// autoLoginDidCompleteWithError.
void QXClient::autoLogin() {
  if (!options_->isAutoLogin()) {
    for (const char* key : {kUsernameKey, kPasswordKey, kTokenKey}) keyChain().setObject(std::string(), key);
    return;
  }
  savedUserInfoToKeyChain();
  const std::string name = keyChainText(kUsernameKey);
  const std::string password = keyChainText(kPasswordKey);
  const std::string token = keyChainText(kTokenKey);
  const bool tokenMode = !name.empty() && !token.empty();
  const bool passwordMode = !name.empty() && !password.empty();
  // isInstalled() wipes credentials as a side effect and runs only if there are some to use. When
  // both a token and a password are saved, the token is used.
  if ((!tokenMode && !passwordMode) || !isInstalled()) {
    setCurrentUsername("");
    sendAutoLoginResult(QXError::errorWithDescription("Invalid username or Password", 205));
    return;
  }
  QXLog::log("begin autoLogin");
  // The saved login resumes, with its partner-token state as start-up read it: reports made from now on
  // (a tap that launched the application) belong to it. Nothing else can have begun a login before
  // start-up ends, and it waits for nothing under the start-up lock.
  uint64_t id = 0;
  if (auto refused = beginLogin(name, logoutsAsked(), false, nullptr, id)) {
    sendAutoLoginResult(refused);
    return;
  }
  setCurrentUsername(name);
  // isLoggedIn() is true from here on, before the server has answered. If the login fails,
  // endLoginLocked takes it back through cleanLoginInfo().
  isLoggedIn_ = true;
  std::weak_ptr<QXClient> weak = weak_from_this();
  quorvix::QXChatClient* core = chatClient_.get();
  std::shared_ptr<QXOptions> options = options_;
  const std::string secret = tokenMode ? token : password;
  // The raw core pointer is usable inside because the task holds the client for its whole run, and
  // the client owns the core.
  plat::globalQueue().async([weak, core, options, name, secret, tokenMode, id] {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<quorvix::QXError> result = core->autoLogin(name, secret, tokenMode);
    if (result && result->mErrorCode != 0) {
      {
        // Its clean-up is its own login's: a logout that already ended it did that.
        std::lock_guard<std::recursive_mutex> lock(self->loginLock_);
        if (self->login_.id == id && !self->login_.ended) {
          self->setCurrentUsername("");
          options->setIsAutoLogin(false);
          // It failed before it lived: its reports are dropped as a failed login's.
          core->getPushManager()->loginFailed(id);
          self->endLoginLocked(true);
        } else {
          QXLog::log("autoLogin failed after its login had ended: nothing of it to clean up");
        }
        // The login was not live, so endLoginLocked left its record standing as ended. Removing it
        // here lets logins waiting in beginLogin go on.
        self->clearLoginLocked(id);
      }
      self->sendAutoLoginResult(QXError::errorWithCoreError(result.get()));
      return;
    }
    {
      std::lock_guard<std::recursive_mutex> lock(self->loginLock_);
      // A logout came while the server was being asked. The delegates are told 201, as the caller
      // of an ordinary login would be.
      if (!self->goLiveLocked(id)) {
        quorvix::QXError cancelled(kUserNotLogin, "");
        self->sendAutoLoginResult(QXError::errorWithCoreError(&cancelled));
        return;
      }
    }
    std::shared_ptr<quorvix::QXConfigManager> config = core->getConfigManager();
    // After a resumed login the stored device token is sent only if the core reports that the last
    // login was on another device.
    if (config && config->lastLoginNotOnThisDevice) {
      QXLog::log("push token not change, but last login is not on this device, upload to server");
      self->resetRetryTime(*self->deviceToken_);
      self->bindToken(*self->deviceToken_);
    }
    self->sendAutoLoginResult(nullptr);
  });
}

// The caller holds loginLock_. Names are compared in the core's normalised form, so two spellings
// it treats as one user give 200, and different users give 218.
std::shared_ptr<QXError> QXClient::refusalLocked(const std::string& name) {
  const bool same = quorvix::QXChatClientImpl::normalise(login_.user) ==
                    quorvix::QXChatClientImpl::normalise(QXStringUtil::trimWhiteSpace(name));
  quorvix::QXError refused(same ? kSameUserLoggedIn : kAnotherUserLoggedIn, "");
  return QXError::errorWithCoreError(&refused);
}

// A login takes this count when it is asked and later compares it with the present one. If it read
// 3 and now finds 4, a logout was asked after it and the login ends.
uint64_t QXClient::logoutsAsked() {
  std::lock_guard<std::mutex> turn(turnMutex_);
  return logoutsAsked_;
}

// Must be matched by one logoutDone(), or later logins would wait for a logout that does not come
// until they time out. Counting the request apart from doing it is what orders logins and logouts
// that run on different threads.
void QXClient::logoutAsked() {
  {
    std::lock_guard<std::mutex> turn(turnMutex_);
    ++logoutsAsked_;
    ++logoutsPending_;
    ++turnChanges_;
  }
  turnChanged_.notify_all();
}

void QXClient::logoutDone() {
  {
    std::lock_guard<std::mutex> turn(turnMutex_);
    --logoutsPending_;
    ++turnChanges_;
  }
  turnChanged_.notify_all();
}

// Wakes the logins waiting in beginLogin. To be called after a change to login_ that could alter
// their turn.
void QXClient::loginTurnChanged() {
  {
    std::lock_guard<std::mutex> turn(turnMutex_);
    ++turnChanges_;
  }
  turnChanged_.notify_all();
}

// Decides what a login may do now; the caller holds loginLock_. Suppose one logout is pending and
// the count is 4: a login that read 3 was asked before the logout and is ended, while one that
// read 4 was asked after it and waits. turnMutex_ is taken inside loginLock_, so loginLock_ must
// not be taken while holding turnMutex_.
QXClient::LoginTurn QXClient::loginTurnLocked(uint64_t logoutsBefore, bool wait, uint64_t& seen) {
  bool logoutToCome = false;
  {
    std::lock_guard<std::mutex> turn(turnMutex_);
    // Asked after this login: the logout ends it as it ends the one it met.
    if (wait && logoutsAsked_ != logoutsBefore) return LoginTurn::kEnded;
    logoutToCome = wait && logoutsPending_ > 0;
    // Read in the same locked step as the pending count. A change after this moment makes the
    // counter differ from seen, so beginLogin's wait returns at once instead of missing it.
    seen = turnChanges_;
  }
  if (login_.id == 0 && !logoutToCome) return LoginTurn::kBegin;
  // Only start-up begins a login without waiting, and nothing stands then.
  if (!wait) return LoginTurn::kRefused;
  // A logout asked before it comes first: it ends the login living now.
  if (login_.live && !logoutToCome) return LoginTurn::kRefused;
  return LoginTurn::kWait;
}

std::shared_ptr<QXError> QXClient::endedByLogout() {
  quorvix::QXError ended(kUserNotLogin, "");
  return QXError::errorWithCoreError(&ended);
}

// Waits until this login may begin, then records it and tells the core's push manager and the
// notification manager of it in one step under loginLock_. Null means begun, with id set. The
// deadline is fixed on entry, so however often the loop goes round, the whole wait stays within
// about 50 seconds before 301 is returned.
std::shared_ptr<QXError> QXClient::beginLogin(const std::string& name, uint64_t logoutsBefore, bool wait,
                                              const std::function<void()>& begun, uint64_t& id) {
  std::shared_ptr<quorvix::QXClock> clock = quorvix::QXClock::current();
  const int64_t deadline = clock->nowMs() + kLoginWaitMs;
  for (;;) {
    uint64_t seen = 0;
    {
      std::lock_guard<std::recursive_mutex> lock(loginLock_);
      switch (loginTurnLocked(logoutsBefore, wait, seen)) {
        case LoginTurn::kEnded:
          return endedByLogout();
        case LoginTurn::kRefused:
          return refusalLocked(name);
        case LoginTurn::kBegin: {
          login_ = Login{nextLoginId(), name, QXStringUtil::generateRandomUuid()};
          id = login_.id;
          // Runs only once the login is recorded and still under loginLock_, so state written here
          // cannot land on another login. It must not wait for the server.
          if (begun) begun();
          const std::string userTag = quorvix::QXPushManager::userTag(chatClient_->getChatConfigs()->appKey(), name);
          chatClient_->getPushManager()->beginLogin(id, userTag);
          QXLocalNotificationManager::sharedManager()->beginLogin(id, login_.tag, userTag);
          return nullptr;
        }
        case LoginTurn::kWait:
          break;
      }
    }
    // Another is starting, or a logout is still to be done: its outcome decides.
    QXLog::log("login waits for the login or logout under way");
    // loginLock_ has been released by now; the login or logout waited for needs it to finish.
    std::unique_lock<std::mutex> turn(turnMutex_);
    if (!clock->waitUntil(turnChanged_, turn, deadline, [&] { return turnChanges_ != seen; })) {
      quorvix::QXError timedOut(kServerResponseTimeout, "");
      return QXError::errorWithCoreError(&timedOut);
    }
  }
}

// Turns the begun login into the living one, with loginLock_ held and the core's call already
// returned. It returns true only if the record is still this login's, no logout has ended it and
// the core has a user. In the other cases it clears the record and returns false, so the caller
// must not write credentials.
bool QXClient::goLiveLocked(uint64_t id) {
  if (login_.id != id) return false;
  const quorvix::QXConfigManager::LoginInfo info = chatClient_->getLoginInfo();
  if (login_.ended) {
    // A logout ended it before it lived, and its core call may have logged the core in after that
    // logout's own core logout: a core login now is this call's, since none other begins while this
    // record stands. It goes, with the token the core stored for it.
    if (!info.mUserName.empty()) {
      QXLog::log("login ended by a logout before it lived: its core login is logged out");
      chatClient_->logout();
      cleanPushUserInfo();
    }
  } else if (info.mUserName.empty()) {
    // The server ended it before it lived here: its end, told before it lived, is done now.
    endLoginLocked(false);
  } else {
    login_.live = true;
    // The core's number for this login. loginEnded(), renewToken and notifyTokenExpired compare it
    // with the number they are given, to tell news of this login from late news of an earlier one.
    login_.coreLogin = info.login();
    chatClient_->getPushManager()->loginLive(id, login_.coreLogin);
    loginTurnChanged();
    return true;
  }
  clearLoginLocked(id);
  return false;
}

// For a login the core refused. The id test makes it harmless if the record already belongs to
// another login or to none.
void QXClient::loginFailed(uint64_t id) {
  std::lock_guard<std::recursive_mutex> lock(loginLock_);
  if (login_.id != id) return;
  // One a logout ended has had its reports and notifications ended with it.
  if (!login_.ended) {
    chatClient_->getPushManager()->loginFailed(id);
    QXLocalNotificationManager::sharedManager()->endLogin();
  }
  clearLoginLocked(id);
}

// Frees the place for the next login and wakes those waiting. The id test keeps a late caller from
// erasing a login that is not its own.
void QXClient::clearLoginLocked(uint64_t id) {
  if (login_.id != id) return;
  login_ = Login{};
  loginTurnChanged();
}

// Called by the connection listener when the core reports the end of a login. One that is not live
// yet is left alone: goLiveLocked finds the core without a user and ends it there. The core has
// already logged out, so no core logout is asked.
void QXClient::loginEnded() {
  std::lock_guard<std::recursive_mutex> lock(loginLock_);
  if (!login_.live) return;
  const quorvix::QXConfigManager::LoginInfo info = chatClient_->getLoginInfo();
  // The end of an earlier login, told after this one began: this one stands.
  if (info.login() == login_.coreLogin && !info.mUserName.empty()) return;
  endLoginLocked(false);
}

// The common end of a login; the caller holds loginLock_. coreLogout is false when the core's
// login has already ended by itself. With no login recorded it still runs the clean-up, so a
// logout with nobody logged in also removes saved credentials.
void QXClient::endLoginLocked(bool coreLogout) {
  const uint64_t id = login_.id;
  // A login still being made keeps its record, marked as ended. Its thread needs the mark to undo
  // a late success of the core, and the standing record keeps the next login waiting until that is
  // done.
  if (id != 0 && !login_.live) {
    login_.ended = true;
  } else {
    login_ = Login{};
  }
  cleanLoginInfo();
  // The core's login ends first: the listener bridge reads the notification manager's login and
  // then confirms the core's, so what it takes in once the core's has ended is dropped. Once the core's
  // logout returns no save of its login stores a token, so the stored token goes for good.
  if (coreLogout) chatClient_->logout();
  cleanPushUserInfo();
  if (id != 0) chatClient_->getPushManager()->endLogin(id);
  QXLocalNotificationManager::sharedManager()->endLogin();
  loginTurnChanged();
}

std::shared_ptr<QXError> QXClient::logout(bool unbindDeviceToken) {
  // Counted before anything else, so logins asked earlier and still waiting see that they have
  // been overtaken.
  logoutAsked();
  return runAskedLogout(unbindDeviceToken);
}

std::shared_ptr<QXError> QXClient::runAskedLogout(bool unbindDeviceToken) {
  // The guard's destructor runs at each return below, so a logout that stops early, for instance
  // because an unbinding failed, still stops being pending.
  struct Done {
    QXClient& client;
    ~Done() { client.logoutDone(); }
  } done{*this};
  if (!isInitialized()) return notInitialized();
  // Unbinding needs the login, so it comes before the end of it and outside loginLock_, since it
  // waits for the server. If it fails, the error is returned and the user stays logged in.
  if (unbindDeviceToken && isLoggedIn()) {
    if (auto error = this->unbindDeviceToken()) return error;
    if (auto error = unBindPushKitToken()) return error;
  }
  std::lock_guard<std::recursive_mutex> lock(loginLock_);
  endLoginLocked(true);
  return nullptr;
}

// Clears what this client holds for the user: saved credentials, name, push information, Kelto
// flag, bindings and timers. It also switches auto-login off in the options. Called with
// loginLock_ held, from endLoginLocked.
void QXClient::cleanLoginInfo() {
  for (const char* key : {kUsernameKey, kPasswordKey, kTokenKey, kOldLoginTagKey}) keyChain().removeObjectForKey(key);
  setCurrentUsername("");
  isLoggedIn_ = false;
  // Not through the start-up lock: this runs under loginLock_, which the start-up takes under it.
  std::shared_ptr<QXPushManager> manager;
  {
    std::lock_guard<std::mutex> lock(pushManagerLock_);
    manager = pushManager_;
  }
  if (manager) manager->clearInfo();
  if (options_) options_->setIsAutoLogin(false);
  isLoginWithKeltoToken_ = false;
  for (TokenKind* kind : {deviceToken_.get(), pushKitToken_.get()}) {
    // What a binding still under way answers is the ended login's.
    std::lock_guard<std::recursive_mutex> lock(kind->lock);
    kind->bound = false;
    // A binding still waiting for its answer started with the old epoch, so bindToken will not
    // count that answer for the next login. The wake-up lets a binding of the next login go on
    // without waiting for it.
    ++kind->epoch;
    kind->changed.notify_all();
  }
  resetRetryTime(*deviceToken_);
  stopPingTimer();
  stopTokenExpireTimer();
}

void QXClient::cleanPushUserInfo() {
  keyChain().removeObjectForKey(kPushTokenKey);
  keyChain().removeObjectForKey(kPushTokenTimestampKey);
}

void QXClient::logout(bool unbindDeviceToken, ErrorCompletion completion) {
  // Asked now, not when its turn on the global queue comes: a login asked after this waits for it.
  logoutAsked();
  inBackground([unbindDeviceToken](QXClient& self) { return self.runAskedLogout(unbindDeviceToken); }, completion);
}

// Runs a blocking method on the global queue and hands its error, null for success, to the
// completion on the main queue. The task holds the client weakly while queued and strongly while
// it works; if the client has gone by then, the completion is not called.
void QXClient::inBackground(std::function<std::shared_ptr<QXError>(QXClient&)> work, ErrorCompletion completion) {
  std::weak_ptr<QXClient> weak = weak_from_this();
  plat::globalQueue().async([weak, work, completion] {
    auto self = weak.lock();
    if (!self) return;
    auto error = work(*self);
    if (completion) plat::mainQueue().async([completion, error] { completion(error); });
  });
}

// Adds the name, as the caller gave it and untrimmed, to the answer. A missing completion stays
// null, so inBackground can test for it.
QXClient::ErrorCompletion QXClient::userCompletion(const std::string& name, UserCompletion completion) {
  if (!completion) return nullptr;
  return [name, completion](std::shared_ptr<QXError> error) { completion(name, error); };
}

// Brings both forms of a push token to one plain string. The text "<0a1b 2c3d>" becomes
// "0a1b2c3d", and the raw bytes 0x0a 0xff become "0aff", high half first and in lower case.
std::string QXClient::extractTokenFromRawData(const QXPushToken& token) {
  std::string out;
  if (token.isText) {
    for (char c : token.value) {
      if (c != '<' && c != '>' && c != ' ') out += c;
    }
    return out;
  }
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char byte : token.value) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out;
}

// Null is returned for a token that is absent, empty or the same as the stored one, so it does not
// prove that a request was made. The token is stored before bindToken runs: one handed over while
// nobody is logged in gives 201 here and is there for the next login.
std::shared_ptr<QXError> QXClient::bindDeviceToken(const std::optional<QXPushToken>& token) {
  if (!token || (!token->isText && token->value.empty())) return nullptr;
  const std::string text = extractTokenFromRawData(*token);
  if (text.empty()) return nullptr;
  if (keyChainText(deviceToken_->storeKey) == text) return nullptr;
  keyChain().setObject(text, deviceToken_->storeKey);
  QXLog::log("device token changed, upload to server");
  resetRetryTime(*deviceToken_);
  return bindToken(*deviceToken_);
}

void QXClient::registerForRemoteNotificationsWithDeviceToken(const std::optional<QXPushToken>& token,
                                                             ErrorCompletion completion) {
  inBackground([token](QXClient& self) { return self.bindDeviceToken(token); }, completion);
}

// Has no test for an unchanged token, unlike bindDeviceToken; a token already bound is answered
// inside bindToken.
std::shared_ptr<QXError> QXClient::bindPushKitToken(const std::optional<QXPushToken>& token) {
  if (!token) return nullptr;
  const std::string text = extractTokenFromRawData(*token);
  if (text.empty()) return nullptr;
  keyChain().setObject(text, pushKitToken_->storeKey);
  resetRetryTime(*pushKitToken_);
  return bindToken(*pushKitToken_);
}

void QXClient::registerPushKitToken(const std::optional<QXPushToken>& token, ErrorCompletion completion) {
  inBackground([token](QXClient& self) { return self.bindPushKitToken(token); }, completion);
}

// Sends the stored token of one kind for the current user, blocking until the server answers. The
// first locked part checks the state and claims the binding, the request runs unlocked, and the
// last part keeps the answer only if the epoch has not moved. A failure that still belongs to this
// login plans a retry.
std::shared_ptr<QXError> QXClient::bindToken(TokenKind& kind) {
  // Before the token's lock: a login's end takes that lock under the login lock, which the start-up
  // takes under its own.
  if (!isInitialized()) return notInitialized();
  uint64_t epoch = 0;
  std::string certName;
  std::string token;
  {
    std::unique_lock<std::recursive_mutex> lock(kind.lock);
    // A second binding for the same login waits for the first's answer, then finds the token bound.
    kind.changed.wait(lock, [&] { return kind.binding != kind.epoch; });
    // Null also covers the case with nothing to do: already bound, or, further down, no token
    // stored yet.
    if (kind.bound) return nullptr;
    // Read before the user: a login that ends after this look has moved the epoch on.
    epoch = kind.epoch;
    if (currentUsername().empty()) return QXError::errorWithDescription("Not login", 201);
    const std::optional<std::string> cert = kind.isPushKit ? options_->pushKitCertName() : options_->apnsCertName();
    if (!cert || cert->empty()) {
      return QXError::errorWithDescription(kind.isPushKit ? "pushkit cert name is NULL" : "Apns cert name is NULL", 205);
    }
    certName = *cert;
    token = keyChainText(kind.storeKey);
    if (token.empty()) return nullptr;
    kind.binding = epoch;
  }
  // A 401 may end the login from inside this call, on this thread: no lock of ours is held here.
  quorvix::QXError core(0, "");
  quorvix::QXPushManager::SentAs sentAs;
  chatClient_->getPushManager()->bindUserDeviceToken(token, certName, core, sentAs);
  std::unique_lock<std::recursive_mutex> lock(kind.lock);
  // If the epoch moved, another binding may have put its own claim here by now, and that one must
  // stay.
  if (kind.binding == epoch) kind.binding.reset();
  kind.changed.notify_all();
  std::shared_ptr<QXError> error = core.mErrorCode != 0 ? QXError::errorWithCoreError(&core) : nullptr;
  // Say the request left in epoch 4. An unbinding sets both epoch and unbinding to 5, so the
  // answer is dropped and, if the server accepted the token, it is unbound again because 5 is
  // above 4. The end of a login moves only the epoch to 5, and the answer is just dropped.
  if (kind.epoch != epoch) {
    // Neither bound nor to be retried: the next login binds for itself.
    QXLog::debugLog(std::string(kind.storeKey) + " answered after its login ended or an unbinding began: not kept");
    if (sentAs.accepted && kind.unbinding > epoch) {
      // The server may have taken it after that unbinding, which never waits for it: unbound once more, as
      // this binding went out, now that it has been taken.
      lock.unlock();
      quorvix::QXError again(0, "");
      chatClient_->getPushManager()->unbindUserDeviceTokenAs(sentAs, certName, again);
      QXLog::log(std::string(kind.storeKey) + " bound after an unbinding began: unbound again, code " +
                 std::to_string(again.mErrorCode));
    }
    return error;
  }
  if (error) {
    // The lock is already held here and is taken again inside both calls, which works because it
    // is recursive.
    const uint32_t delay = rebindDelayInterval(kind);
    if (delay > 0) rebindAfterDelay(kind, delay);
    return error;
  }
  kind.bound = true;
  resetRetryTime(kind);
  return nullptr;
}

// Moves the epoch before the request is sent, so a binding under way can no longer mark the token
// as bound. The value returned identifies this unbinding to unbound().
uint64_t QXClient::beginUnbinding(TokenKind& kind) {
  std::lock_guard<std::recursive_mutex> lock(kind.lock);
  kind.unbinding = ++kind.epoch;
  kind.changed.notify_all();
  return kind.epoch;
}

// Clears the mark only if nothing moved the epoch since this unbinding began; otherwise a binding
// made for a later epoch could be forgotten. When the request fails this is not called, and the
// mark keeps its value.
void QXClient::unbound(TokenKind& kind, uint64_t epoch) {
  std::lock_guard<std::recursive_mutex> lock(kind.lock);
  if (kind.epoch == epoch) kind.bound = false;
}

// The delay in seconds grows over three steps, with a random part so that devices do not all retry
// together: 1 to 6 for the first retry, 6 to 60 for the second, 60 to 600 after that. With r = 100
// the three delays are 5, 51 and 160. Each call counts as one retry.
uint32_t QXClient::rebindDelayInterval(TokenKind& kind) {
  std::lock_guard<std::recursive_mutex> lock(kind.lock);
  uint32_t r = 0;
  if (environment_.random) {
    r = environment_.random();
  } else {
    plat::Random::bytes(&r, sizeof r);
  }
  const uint64_t n = kind.retryTime++;
  if (n == 0) return 1 + r % 6;
  if (n == 1) return 6 + r % 55;
  return 60 + r % 541;
}

void QXClient::rebindAfterDelay(TokenKind& kind, uint32_t seconds) {
  std::lock_guard<std::recursive_mutex> lock(kind.lock);
  // At most one retry is planned for a kind; a new one replaces the old.
  if (kind.timer) clock_.cancel(*kind.timer);
  std::weak_ptr<QXClient> weak = weak_from_this();
  TokenKind* target = &kind;
  kind.timer = clock_.schedule(clock_.now() + std::chrono::seconds(seconds), [weak, target] {
    // The binding blocks on the server, so the timer only passes it on to the global queue. The
    // plain target pointer holds because the client owns both token records and is locked before
    // they are used.
    plat::globalQueue().async([weak, target] {
      if (auto self = weak.lock()) self->bindToken(*target);
    });
  });
  QXLog::debugLog(std::string(kind.storeKey) + " rebind after " + std::to_string(seconds) + " s");
}

// Starts the delays from the short range again and drops a planned retry. Called when a binding
// succeeds, a token is handed in or a login changes.
void QXClient::resetRetryTime(TokenKind& kind) {
  std::lock_guard<std::recursive_mutex> lock(kind.lock);
  kind.retryTime = 0;
  if (kind.timer) clock_.cancel(*kind.timer);
  kind.timer.reset();
}

std::shared_ptr<QXError> QXClient::unbindDeviceToken() {
  if (!isInitialized()) return notInitialized();
  const uint64_t epoch = beginUnbinding(*deviceToken_);
  quorvix::QXError core(0, "");
  // The device token is unbound by binding an empty token under the same certificate name, whereas
  // the PushKit token has a call of its own.
  chatClient_->getPushManager()->bindUserDeviceToken("", options_->apnsCertName().value_or(""), core);
  if (core.mErrorCode != 0) return QXError::errorWithCoreError(&core);
  unbound(*deviceToken_, epoch);
  return nullptr;
}

std::shared_ptr<QXError> QXClient::unBindPushKitToken() {
  if (!isInitialized()) return notInitialized();
  {
    // A binding under way may bind it yet: it is unbound as one that is bound.
    std::lock_guard<std::recursive_mutex> lock(pushKitToken_->lock);
    if (!pushKitToken_->bound && pushKitToken_->binding != pushKitToken_->epoch) return nullptr;
  }
  const uint64_t epoch = beginUnbinding(*pushKitToken_);
  quorvix::QXError core(0, "");
  chatClient_->getPushManager()->unBindUserDeviceToken(options_->pushKitCertName().value_or(""), core);
  if (core.mErrorCode != 0) return QXError::errorWithCoreError(&core);
  unbound(*pushKitToken_, epoch);
  return nullptr;
}

void QXClient::unRegisterPushKitTokenWithCompletion(ErrorCompletion completion) {
  inBackground([](QXClient& self) { return self.unBindPushKitToken(); }, completion);
}

// Error may be null if the caller does not want it. The test for start-up comes first because
// pushManager() gives null before it.
std::shared_ptr<QXPushOptions> QXClient::getPushOptionsFromServerWithError(std::shared_ptr<QXError>* error) {
  if (!isInitialized()) {
    if (error) *error = notInitialized();
    return nullptr;
  }
  return pushManager()->getPushOptionsFromServerWithError(error);
}

void QXClient::getPushNotificationOptionsFromServerWithCompletion(
    std::function<void(std::shared_ptr<QXPushOptions>, std::shared_ptr<QXError>)> completion) {
  if (!isInitialized()) {
    // Before start-up the completion is called at once, on the caller's own thread.
    if (completion) completion(nullptr, notInitialized());
    return;
  }
  pushManager()->getPushNotificationOptionsFromServerWithCompletion(std::move(completion));
}

std::shared_ptr<QXError> QXClient::setApnsNickname(const std::optional<std::string>& name) {
  if (!isInitialized()) return notInitialized();
  return pushManager()->updatePushDisplayName(name);
}

void QXClient::updatePushNotifiationDisplayName(
    const std::optional<std::string>& name,
    std::function<void(std::optional<std::string>, std::shared_ptr<QXError>)> completion) {
  if (!isInitialized()) {
    if (completion) completion(std::nullopt, notInitialized());
    return;
  }
  pushManager()->updatePushDisplayName(name, std::move(completion));
}

// Sends the push options to the server without the ignored group ids, then copies what the core
// now holds back into the local options, so both sides agree. Without options there is nothing to
// send and null is returned.
std::shared_ptr<QXError> QXClient::updatePushOptionsToServer() {
  if (!isInitialized()) return notInitialized();
  std::shared_ptr<QXPushOptions> options = pushOptions();
  if (!options) return nullptr;
  if (!isLoggedIn()) return QXError::errorWithDescription("Not login", 201);
  quorvix::QXError core(0, "");
  quorvix::QXPushManager* manager = chatClient_->getPushManager();
  manager->updateUserConfigsWithoutIgnoredGroupIds(options->toCorePtrWithoutIgnoredGroupIds(), core);
  if (core.mErrorCode != 0) return QXError::errorWithDescription(core.mDescription, core.mErrorCode);
  // The ignored groups are not part of what was sent, so they are saved locally under the user's
  // name.
  const std::string user = currentUsername();
  std::shared_ptr<quorvix::QXPushConfigs> configs = manager->getPushConfigs();
  pushManager()->updatePushOptions([&](QXPushOptions& o) {
    o.updateWithCorePtr(configs);
    o.saveIgnoredGroupIdsWithUserName(user);
  });
  return nullptr;
}

void QXClient::updatePushNotificationOptionsToServerWithCompletion(ErrorCompletion completion) {
  inBackground([](QXClient& self) { return self.updatePushOptionsToServer(); }, completion);
}

// Rounds the time up to a multiple of 1000: 1500 becomes 2000. Negative division in C++ already
// rounds towards zero, which is upwards, so -1500 becomes -1000 without the 999. Rounding up lets
// an expiry count as reached slightly early rather than late.
int64_t QXClient::nowMs() {
  const int64_t wall = clock_.wallTime().count();
  return (wall >= 0 ? (wall + 999) / 1000 : wall / 1000) * 1000;
}

void QXClient::reachabilityChanged(const plat::Notification& notification) {
  // Only this client's own reachability is read: another sender's lifetime is not known here.
  if (!isInitialized() || notification.object != reachability_.get()) return;
  std::weak_ptr<QXClient> weak = weak_from_this();
  // One at a time, in the order heard: each reads the status at its turn, so the last read is the
  // last applied and a loss read before a return is never applied after it.
  networkQueue_->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    const int32_t status = self->reachability_->currentReachabilityStatus();
    self->chatClient_->onNetworkChanged(static_cast<quorvix::QXNetworkListener::QXNetworkType>(translateNetworkType(status)),
                                        true);
    self->networkStatus_ = status;
  });
}

// Waits until the core has been told. Being synchronous, it may use the plain this pointer, but it
// must not be called from the network queue itself, which would then wait for its own end.
void QXClient::tellNetwork() {
  // In its turn among the changes heard: one queued before is applied first, and none read before this
  // is applied after it.
  networkQueue_->sync([this] {
    chatClient_->onNetworkChanged(static_cast<quorvix::QXNetworkListener::QXNetworkType>(currentNetworkType()),
                                  false);
  });
}

// The first ping comes after a whole interval, not at once. A timer left from an earlier
// connection is cancelled first, so two never run side by side.
void QXClient::beginPingTimer() {
  std::lock_guard<std::mutex> lock(pingTimerLock_);
  if (pingTimer_) pingTimer_->cancel();
  pingTimer_ = std::make_unique<plat::TimerSource>(clock_, *pingQueue_);
  pingTimer_->start(kPingInterval, kPingInterval, [this] { sendPing(); });
}

void QXClient::stopPingTimer() {
  std::lock_guard<std::mutex> lock(pingTimerLock_);
  if (pingTimer_) pingTimer_->cancel();
  pingTimer_.reset();
}

// Runs on the ping queue. A tick that finds the link down skips the expiry check as well; the
// token's own timer does not depend on the link.
void QXClient::sendPing() {
  if (!isConnected()) return;
  chatClient_->sendPing();
  if (isLoginWithKeltoToken_) checkTokenAvailability();
}

// Exchanges the Kelto token for a chat token, then takes the ordinary token login with it. The
// count of logouts is read before the exchange, so a logout asked while the server is being asked
// ends this login too.
std::shared_ptr<QXError> QXClient::loginWithUsernameKeltoToken(const std::string& rawName,
                                                               const std::string& keltoToken) {
  const uint64_t logoutsBefore = logoutsAsked();
  if (!isInitialized()) return notInitialized();
  const std::string name = QXStringUtil::trimWhiteSpace(rawName);
  if (name.empty()) return QXError::errorWithDescription("User name is illegal.", 101);
  if (keltoToken.empty()) return QXError::errorWithDescription("KeltoToken is illegal.", 104);
  {
    // No exchange for a login that is refused or ended already.
    std::lock_guard<std::recursive_mutex> lock(loginLock_);
    uint64_t seen = 0;
    // An early look that spares a useless exchange. If the answer is to wait, the exchange goes
    // ahead; beginLogin decides again afterwards, because things may have changed by then.
    const LoginTurn turn = loginTurnLocked(logoutsBefore, true, seen);
    if (turn == LoginTurn::kEnded) return endedByLogout();
    if (turn == LoginTurn::kRefused) return refusalLocked(name);
  }
  quorvix::QXError core(0, "");
  TokenLife life{0, 0};
  const std::string chatToken = getChatToken(keltoToken, core, life);
  if (chatToken.empty()) {
    {
      // It leaves no partner token of its own, and one standing keeps its own.
      std::lock_guard<std::recursive_mutex> lock(loginLock_);
      // The failed attempt has no record of its own, so the stored expiry may belong to a login
      // that stands; it is cleared only when there is none or it has ended.
      if (login_.id == 0 || login_.ended) initLoginWithKeltoData(false, 0, 0);
    }
    QXLog::log("login faild " + core.mDescription);
    return QXError::errorWithCoreError(&core);
  }
  // The partner token's state is this login's once it has begun; refused, it writes none.
  return loginWithUsername(name, chatToken, false, logoutsBefore, [this, life] {
    // The first call clears what an earlier login stored. The second stores nothing if the period
    // is below 1, so without the first an old expiry would remain and be counted for this login.
    initLoginWithKeltoData(false, 0, 0);
    initLoginWithKeltoData(true, life.expireTs, life.period);
  });
}

void QXClient::loginWithUsernameKeltoToken(const std::string& name, const std::string& keltoToken,
                                           UserCompletion completion) {
  inBackground([name, keltoToken](QXClient& self) { return self.loginWithUsernameKeltoToken(name, keltoToken); },
               userCompletion(name, completion));
}

// Replaces the token of the living Kelto login without logging in again. The login's number, read
// at the start, goes to the core with the new token and is compared once more before the expiry is
// stored, since a logout and a new login can happen during the exchange.
std::shared_ptr<QXError> QXClient::renewToken(const std::string& keltoToken) {
  if (!isInitialized()) return notInitialized();
  // The renewal is for the core's login as it begins, read before the client's state: a login that has
  // ended by then, or ends during the exchange, keeps nothing of it.
  const quorvix::QXConfigManager::LoginInfo login = chatClient_->getLoginInfo();
  if (!isLoggedIn_ || login.mUserName.empty()) return QXError::errorWithDescription("User has not loggin.", 201);
  if (!isLoginWithKeltoToken_) return QXError::errorWithDescription("Currently not logged in KeltoToken.", 104);
  if (keltoToken.empty()) return QXError::errorWithDescription("New KeltoToken is invalid.", 104);
  quorvix::QXError core(0, "");
  TokenLife life{0, 0};
  std::string chatToken = getChatToken(keltoToken, core, life);
  if (chatToken.empty()) {
    QXLog::log("login faild " + core.mDescription);
    return QXError::errorWithCoreError(&core);
  }
  if (!chatClient_->renewToken(chatToken, login.login())) {
    return QXError::errorWithDescription("User has not loggin.", 201);
  }
  {
    // The new expiry is the renewed login's: one that has ended since keeps nothing of it.
    std::lock_guard<std::recursive_mutex> lock(loginLock_);
    if (!login_.live || login_.coreLogin != login.login()) {
      return QXError::errorWithDescription("User has not loggin.", 201);
    }
    setLoginWithKeltoData(true, life.expireTs, life.period);
  }
  startCountDownTokenAvailableTime();
  return nullptr;
}

// Returns the chat token, or an empty string with the reason in error. The period in life is
// counted from now to the expiry: an expiry of 1700003600000 read at 1700000000000 gives 3600000,
// one hour. A missing expiry counts as 0, and the period then lies below 1.
std::string QXClient::getChatToken(const std::string& keltoToken, quorvix::QXError& error, TokenLife& life) {
  std::string response;
  chatClient_->getChatTokenbyKeltoToken(keltoToken, response, error);
  if (error.mErrorCode != 0) {
    QXLog::log("getChatTokenbyKeltoToken failed error: " + error.mDescription);
    return "";
  }
  std::optional<plat::Value> answer = plat::Value::fromJSON(response);
  const plat::Value* token = answer ? answer->find("access_token") : nullptr;
  if (!token || !token->isString() || token->string().empty()) {
    // The exchange did nothing, so the caller must not report success.
    error.setErrorCode(kServerUnknownError, "Server unknown error");
    return "";
  }
  const plat::Value* expires = answer->find("expire_timestamp");
  const int64_t expireTs = expires ? expires->longLongValue() : 0;
  // The expiry is the server's: one too far below now for the difference is long past, and a period below 1 stores
  // nothing.
  int64_t period = 0;
  if (__builtin_sub_overflow(expireTs, nowMs(), &period)) period = INT64_MIN;
  life = TokenLife{expireTs, period};
  return token->string();
}

// The flag in memory follows the request even when the period is too short for
// setLoginWithKeltoData to store an expiry.
void QXClient::initLoginWithKeltoData(bool kelto, int64_t expireTs, int64_t period) {
  isLoginWithKeltoToken_ = kelto;
  if (kelto) {
    setLoginWithKeltoData(true, expireTs, period);
  } else {
    clearLoginWithKeltoTokenData();
  }
}

void QXClient::setLoginWithKeltoData(bool kelto, int64_t expireTs, int64_t period) {
  // Returns before clearing, so whatever expiry is stored already stays as it is.
  if (period < 1) return;
  plat::UserDefaults& defaults = plat::UserDefaults::standard();
  clearLoginWithKeltoTokenData();
  defaults.setBool(kKeltoLoginKey, kelto);
  defaults.setInteger(kTokenTimestampKey, expireTs);
  defaults.setInteger(kTokenPeriodKey, period);
  defaults.synchronize();
}

void QXClient::clearLoginWithKeltoTokenData() {
  plat::UserDefaults& defaults = plat::UserDefaults::standard();
  for (const char* key : {kKeltoLoginKey, kTokenTimestampKey, kTokenPeriodKey}) defaults.remove(key);
  defaults.synchronize();
}

QXClient::TokenLife QXClient::storedTokenLife() {
  plat::UserDefaults& defaults = plat::UserDefaults::standard();
  return TokenLife{defaults.integer(kTokenTimestampKey), defaults.integer(kTokenPeriodKey)};
}

bool QXClient::getLoginWithKeltoToken() { return plat::UserDefaults::standard().boolean(kKeltoLoginKey); }

// Logs out first, so a delegate that asks the client on hearing of the expiry finds the login
// over.
void QXClient::tokenDidExpire() {
  QXLog::log("token did expire.");
  logout(false);
  connectListener_->send(&QXClientDelegate::tokenDidExpire, kTokenDidExpire);
}

// Starts the watch over a stored expiry. With a period of 3600000 ms and as much remaining, the
// timer is set to 1800000 ms, half the life. With 1800000 or less remaining, the delegates are
// warned at once and no timer is started; the check made with each ping carries on. With none
// remaining, the login ends here. An expiry of 0 or below means there is nothing to watch.
void QXClient::startCountDownTokenAvailableTime() {
  const TokenLife life = storedTokenLife();
  if (life.expireTs <= 0) return;
  const int64_t remaining = life.expireTs - nowMs();
  if (remaining <= 0) {
    tokenDidExpire();
    return;
  }
  const int64_t half = life.period / 2;
  if (half >= remaining) {
    QXLog::log("token will expire.");
    connectListener_->send(&QXClientDelegate::tokenWillExpire, kTokenWillExpire);
    return;
  }
  startTokenExpireTimer(remaining - half);
}

// The same look made later, from the expiry timer and from each ping. In the second half of the
// token's life it sets the timer to the expiry itself and warns the delegates, and it does so
// again at each check, so they can hear the warning several times before they renew the token.
void QXClient::checkTokenAvailability() {
  const TokenLife life = storedTokenLife();
  if (life.expireTs <= 0) return;
  const int64_t delay = life.expireTs - nowMs();
  QXLog::log("checkTokenAvailability, delay= " + std::to_string(delay));
  QXLog::log("checkTokenAvailability, tokenAvailablePeriod= " + std::to_string(life.period));
  if (delay <= 0) {
    tokenDidExpire();
    return;
  }
  if (life.period / 2 >= delay) {
    QXLog::log("token will expire.");
    stopTokenExpireTimer();
    startTokenExpireTimer(delay);
    connectListener_->send(&QXClientDelegate::tokenWillExpire, kTokenWillExpire);
  }
}

// Replaces a running timer. The timer repeats with the same interval until it is stopped or
// replaced, and it runs on the ping queue, which the destructor drains.
void QXClient::startTokenExpireTimer(int64_t intervalMs) {
  stopTokenExpireTimer();
  std::lock_guard<std::mutex> lock(tokenExpireTimerLock_);
  tokenExpireTimer_ = std::make_unique<plat::TimerSource>(clock_, *pingQueue_);
  tokenExpireTimer_->start(plat::Delta(intervalMs), plat::Delta(intervalMs), [this] { checkTokenAvailability(); });
  // A server's far expiry gives an interval too long to count in nanoseconds: the log shows the largest count.
  int64_t intervalNs = 0;
  if (__builtin_mul_overflow(intervalMs, int64_t{1000000}, &intervalNs)) intervalNs = INT64_MAX;
  QXLog::log("start check token availability, time interval =  " + std::to_string(intervalNs));
}

void QXClient::stopTokenExpireTimer() {
  std::lock_guard<std::mutex> lock(tokenExpireTimerLock_);
  if (tokenExpireTimer_) tokenExpireTimer_->cancel();
  tokenExpireTimer_.reset();
}

// Handles a server answer reporting an expired token, which the request class passes in from its
// hook. It does nothing unless the login was made with a Kelto token and the answer is a JSON
// dictionary. The expiry is recognised by fragments of the error text, so a reworded message would
// go unnoticed.
void QXClient::notifyTokenExpired(const std::string& response, uint64_t login) {
  if (!isLoginWithKeltoToken_ || response.empty()) return;
  std::optional<plat::Value> answer = plat::Value::fromJSON(response);
  if (!answer || !answer->isDictionary()) return;
  const plat::Value* found = answer->find("error_description");
  const std::string description = found ? found->description() : "";
  QXLog::log("notifyTokenExpired-errorDescription " + description);
  for (const char* expired : {"milliseconds ago", "has expired", "Unable to authenticate due to expired access token"}) {
    if (description.find(expired) == std::string::npos) continue;
    {
      // An answer belongs to the login its request was made for: one of a login that has ended (a late
      // answer) ends nothing of the login living now. Checked and ended in one step.
      std::lock_guard<std::recursive_mutex> lock(loginLock_);
      // A login number of 0 names no login, so the comparison is skipped and the answer is taken
      // to concern the present one.
      if (login != 0 && (!login_.live || login_.coreLogin != login)) {
        QXLog::log("notifyTokenExpired: the answer is of a login that has ended, nothing is ended");
        return;
      }
      QXLog::log("notifyTokenExpired, response= " + response);
      // Counted as a logout, so logins that were asked earlier and are waiting end as well. Asked
      // and done both happen under loginLock_, with the login ended in between.
      logoutAsked();
      endLoginLocked(true);
      logoutDone();
    }
    connectListener_->send(&QXClientDelegate::tokenDidExpire, kTokenRefused);
    return;
  }
}

// Asks the system for time to keep running in the background, so the link is not cut at once.
// Repeated calls do nothing until applicationWillEnterForeground() clears the flag.
void QXClient::applicationDidEnterBackground() {
  if (!isInitialized()) return;
  std::lock_guard<std::mutex> lock(backgroundLock_);
  if (isBackground_) return;
  isBackground_ = true;
  QXLog::log("applicationDidEnterBackground");
  std::weak_ptr<QXClient> weak = weak_from_this();
  // The handler runs when that time is used up: it cuts the link, ends the task and clears its id.
  // backgroundLock_ is held until the id is stored, so a handler on another thread cannot read the
  // id too early.
  backgroundTaskId_ = plat::Application::shared().beginBackgroundTaskWithExpirationHandler([weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->isLoggedIn()) self->chatClient_->forceDisconnect();
    std::lock_guard<std::mutex> lock(self->backgroundLock_);
    plat::Application::shared().endBackgroundTask(self->backgroundTaskId_);
    self->backgroundTaskId_ = plat::Application::kInvalidBackgroundTask;
  });
}

void QXClient::applicationWillEnterForeground() {
  if (!isInitialized()) return;
  std::lock_guard<std::mutex> lock(backgroundLock_);
  if (!isBackground_) return;
  isBackground_ = false;
  QXLog::log("applicationWillEnterForeground");
  // A task still running means its handler has not cut the link, so a reconnect is needed only if
  // the link is down. Otherwise the link may be dead without the core knowing, and after a second
  // it is taken down and built again.
  const bool taskRunning = backgroundTaskId_ != plat::Application::kInvalidBackgroundTask;
  if (taskRunning) {
    plat::Application::shared().endBackgroundTask(backgroundTaskId_);
    backgroundTaskId_ = plat::Application::kInvalidBackgroundTask;
  }
  if (!isLoggedIn()) return;
  quorvix::QXChatClient* core = chatClient_.get();
  std::weak_ptr<QXClient> weak = weak_from_this();
  if (taskRunning) {
    if (isConnected()) return;
    plat::globalQueue().async([weak, core] {
      if (weak.lock()) core->reconnect();
    });
    return;
  }
  plat::asyncAfter(clock_, plat::globalQueue(), kForegroundReconnectDelay, [weak, core] {
    if (!weak.lock()) return;
    core->disconnect();
    core->reconnect();
  });
}

// The notification's content is not used; its arrival alone is the reason to look at the link. If
// the user is logged in but not connected, the core's session is asked to reconnect.
void QXClient::applicationDidReceiveRemoteNotification(const plat::Value&) {
  if (!isLoggedIn() || isConnected()) return;
  quorvix::QXChatClient* core = chatClient_.get();
  std::weak_ptr<QXClient> weak = weak_from_this();
  plat::globalQueue().async([weak, core] {
    // A burst of notifications posts many of these, and the link may come up between any look
    // and the reconnect: the session looks again in the step that reconnects, and leaves a link
    // that is up or on its way alone.
    auto self = weak.lock();
    if (!self || !self->isLoggedIn()) return;
    if (quorvix::QXSessionManager* session = core->getSessionManager()) session->reconnectWhenDown();
  });
}

std::shared_ptr<QXError> QXClient::changeAppkey(const std::string& appkey) {
  if (appkey.empty() || !QXStringUtil::isAppkey(appkey)) return QXError::errorWithDescription("App key is invalid", 100);
  if (!isInitialized()) return notInitialized();
  std::shared_ptr<quorvix::QXError> core = chatClient_->changeAppkey(appkey);
  std::shared_ptr<QXError> error = QXError::errorWithCoreError(core.get());
  // The options take the new key only after the core has accepted it, so the two do not drift
  // apart.
  if (!error) options_->setupAppkey(appkey);
  return error;
}

void QXClient::log(const std::string& text) {
  if (!text.empty() && isInitialized()) QXLog::log(text);
}

// On success a given error pointer is set to null, so a caller may reuse a variable that holds an
// older error. On failure the path is empty.
std::string QXClient::getLogFilesPath(std::shared_ptr<QXError>* error) {
  if (!isInitialized()) {
    if (error) *error = QXError::errorWithDescription("SDK general error", 1);
    return "";
  }
  quorvix::QXError core(0, "");
  const std::string path = chatClient_->getLogFilesPath(core);
  std::shared_ptr<QXError> failure = core.mErrorCode != 0 ? QXError::errorWithCoreError(&core) : nullptr;
  if (error) *error = failure;
  return failure ? "" : QXStringUtil::stdToNSString(path);
}

void QXClient::getLogFilesPathWithCompletion(std::function<void(std::string, std::shared_ptr<QXError>)> completion) {
  std::weak_ptr<QXClient> weak = weak_from_this();
  // Not built on inBackground, because its completion takes the path as well as the error. As
  // there, a client that has gone means no completion call.
  plat::globalQueue().async([weak, completion] {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<QXError> error;
    std::string path = self->getLogFilesPath(&error);
    if (completion) plat::mainQueue().async([completion, path, error] { completion(path, error); });
  });
}

std::shared_ptr<QXError> QXClient::uploadLogToServer() {
  if (!isLoggedIn()) return QXError::errorWithDescription("Not login", 201);
  // The call gives back no result, so a null return says that the upload was asked for, not that
  // the server has the log.
  chatClient_->getChatManager()->uploadLog();
  return nullptr;
}

void QXClient::uploadDebugLogToServerWithCompletion(ErrorCompletion completion) {
  inBackground([](QXClient& self) { return self.uploadLogToServer(); }, completion);
}

}  // namespace qxsdk
