#include "api/qxclient.h"

#include <sys/utsname.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "api/qxconnectionlistener.h"
#include "api/qxlog.h"
#include "api/qxoptions.h"
#include "api/qxpushchatmanager.h"
#include "api/qxpushmanager.h"
#include "api/qxreachability.h"
#include "api/qxstringutil.h"
#include "bridges/qxenginebridges.h"
#include "platform/container.h"
#include "platform/device.h"
#include "src/qxchatclient.h"
#include "src/qxchatconfigs.h"
#include "src/qxconfigmanager.h"
#include "src/qxpushmanager.h"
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

std::shared_ptr<QXError> notInitialized() { return QXError::errorWithDescription("SDK has not initialize.", 1); }

quorvix::QXKeyChainUtil& keyChain() { return quorvix::QXKeyChainUtil::shareKeyChain(); }

std::string keyChainText(const char* key) { return keyChain().objectForKey(key).value_or(""); }

std::string machineName() {
  struct utsname name {};
  return uname(&name) == 0 ? name.machine : "";
}

std::mutex& sharedMutex() {
  static std::mutex mutex;
  return mutex;
}

struct Shared {
  std::shared_ptr<QXClient> client;
  QXClient::Environment environment;
};

Shared& shared() {
  static Shared* s = new Shared();
  return *s;
}

}  // namespace

struct QXClient::TokenKind {
  TokenKind(const char* key, bool pushKit) : storeKey(key), isPushKit(pushKit) {}
  const char* storeKey;
  bool isPushKit;
  std::recursive_mutex lock;
  bool bound = false;
  uint64_t retryTime = 0;
  std::optional<plat::Clock::TimerId> timer;
};

std::shared_ptr<QXClient> QXClient::sharedClient() {
  std::lock_guard<std::mutex> lock(sharedMutex());
  if (!shared().client) shared().client = std::make_shared<QXClient>(shared().environment);
  return shared().client;
}

#ifdef QX_TESTING
void QXClient::resetForTesting(Environment environment) {
  std::shared_ptr<QXClient> old;
  {
    std::lock_guard<std::mutex> lock(sharedMutex());
    old.swap(shared().client);
    shared().environment = std::move(environment);
  }
}
#endif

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
}

QXClient::~QXClient() {
  reachability_->stopNotifier();
  resetRetryTime(*deviceToken_);
  resetRetryTime(*pushKitToken_);
  pushManager_.reset();
  pushChatManager_.reset();
  if (chatClient_) {
    chatConfigs_->setNetCallback(nullptr);
    chatClient_->removeConnectionListener(connectListener_.get());
    chatClient_->removeConnectionCallbackListener(connectListener_.get());
    chatClient_.reset();
  }
  connectListener_.reset();
  pingQueue_.reset();
}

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
    p->enableDnsConfig = false;
    p->chatPort = options->chatPort();
    p->setChatServer(options->chatServer().value_or(""));
    p->setRestServer(options->restServer().value_or(""));
  }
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
  c.setNetCallback(std::make_shared<quorvix::QXNetCallback>(mHandle, [reachability] {
    return translateNetworkType(reachability->currentReachabilityStatus());
  }));
  quorvix::installEngineBridges();
  chatClient_.reset(quorvix::QXChatClient::create(chatConfigs_));
  chatClient_->addConnectionListener(connectListener_.get());
  chatClient_->addConnectionCallbackListener(connectListener_.get());
  options->setClientConfigs(chatClient_->getChatConfigs());
  pingQueue_ = std::make_unique<plat::SerialQueue>(kPingQueueLabel);
  // The client's own hearing of its connection: the ping timer and token expiry hang here.
  selfDelegate_ = std::make_shared<QXClientDelegate>();
  connectListener_->addDelegate(selfDelegate_, pingQueue_.get());
  initialized_ = true;
  initializeManagers();
  reachability_->startNotifier();
  chatClient_->onNetworkChanged(static_cast<quorvix::QXNetworkListener::QXNetworkType>(currentNetworkType()), false);
  QXLog::log("sdk Initialized, appkey: " + options->appkey());
  autoLogin();
  return nullptr;
}

void QXClient::initializeManagers() {
  pushChatManager_ = std::make_unique<QXPushChatManager>(chatClient_.get());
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

std::shared_ptr<QXPushManager> QXClient::pushManager() {
  if (!isInitialized()) return nullptr;
  std::lock_guard<std::mutex> lock(pushManagerLock_);
  if (!pushManager_) {
    pushManager_ = std::make_shared<QXPushManager>(chatClient_.get(), reachability_);
    pushManager_->setSdkClient(weak_from_this());
  }
  return pushManager_;
}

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
  if (did.size() > 255) did.resize(255);
  return did;
}

int32_t QXClient::translateNetworkType(int32_t status) {
  if (status == QXReachability::QXNotReachable) return 0;
  return status == QXReachability::QXReachableViaWiFi ? 2 : 3;
}

int32_t QXClient::currentNetworkType() { return translateNetworkType(reachability_->currentReachabilityStatus()); }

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
  chatClient_->onNetworkChanged(static_cast<quorvix::QXNetworkListener::QXNetworkType>(currentNetworkType()), false);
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
  return loginWithUsername(name, password, true);
}

std::shared_ptr<QXError> QXClient::loginWithUsernameToken(const std::string& name, const std::string& token) {
  return loginWithUsername(name, token, false);
}

void QXClient::loginWithUsername(const std::string& name, const std::string& password, UserCompletion completion) {
  inBackground([name, password](QXClient& self) { return self.loginWithUsername(name, password, true); },
               userCompletion(name, completion));
}

void QXClient::loginWithUsernameToken(const std::string& name, const std::string& token, UserCompletion completion) {
  inBackground([name, token](QXClient& self) { return self.loginWithUsername(name, token, false); },
               userCompletion(name, completion));
}

std::shared_ptr<QXError> QXClient::loginWithUsername(const std::string& rawName, const std::string& rawSecret,
                                                     bool isPassword) {
  if (auto error = checkArguments(rawName, rawSecret, isPassword, true)) return error;
  const std::string name = QXStringUtil::trimWhiteSpace(rawName);
  const std::string secret = QXStringUtil::trimWhiteSpace(rawSecret);
  chatClient_->onNetworkChanged(static_cast<quorvix::QXNetworkListener::QXNetworkType>(currentNetworkType()), false);
  std::shared_ptr<quorvix::QXError> core =
      isPassword ? chatClient_->login(name, secret) : chatClient_->loginWithToken(name, secret);
  std::shared_ptr<QXError> error = QXError::errorWithCoreError(core.get());
  if (error) {
    QXLog::log("login failed " + error->errorDescription());
    return error;
  }
  isLoggedIn_ = true;
  setCurrentUsername(name);
  keyChain().removeObjectForKey(kUsernameKey);
  keyChain().removeObjectForKey(kPasswordKey);
  keyChain().removeObjectForKey(kTokenKey);
  keyChain().setObject(name, kUsernameKey);
  keyChain().setObject(secret, isPassword ? kPasswordKey : kTokenKey);
  plat::UserDefaults& defaults = plat::UserDefaults::standard();
  if (!defaults.string(kInstalledKey)) {
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    defaults.setString(kInstalledKey, std::to_string(static_cast<long>(std::ceil(now))));
    defaults.synchronize();
  }
  sendLoginStatisticsWithUsername(name);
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

void QXClient::savedUserInfoToKeyChain() {
  plat::UserDefaults& defaults = plat::UserDefaults::standard();
  for (const char* key : {kUsernameKey, kPasswordKey, kTokenKey}) {
    std::optional<std::string> value = defaults.string(key);
    if (value && !value->empty()) keyChain().setObject(*value, key);
    defaults.remove(key);
  }
  defaults.synchronize();
}

bool QXClient::isInstalled() {
  std::optional<std::string> marker = plat::UserDefaults::standard().string(kInstalledKey);
  if (marker && !marker->empty()) return true;
  std::shared_ptr<quorvix::QXConfigManager> config = chatClient_->getConfigManager();
  const std::string db = config && config->mPathUtil ? config->mPathUtil->dbPath() : "";
  std::error_code error;
  if (!db.empty() && std::filesystem::is_directory(db, error) &&
      std::filesystem::directory_iterator(db, error) != std::filesystem::directory_iterator()) {
    return true;
  }
  for (const char* key : {kUsernameKey, kPasswordKey, kTokenKey}) keyChain().setObject(std::string(), key);
  return false;
}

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
  if ((!tokenMode && !passwordMode) || !isInstalled()) {
    setCurrentUsername("");
    sendAutoLoginResult(QXError::errorWithDescription("Invalid username or Password", 205));
    return;
  }
  QXLog::log("begin autoLogin");
  setCurrentUsername(name);
  isLoggedIn_ = true;
  std::weak_ptr<QXClient> weak = weak_from_this();
  quorvix::QXChatClient* core = chatClient_.get();
  std::shared_ptr<QXOptions> options = options_;
  const std::string secret = tokenMode ? token : password;
  plat::globalQueue().async([weak, core, options, name, secret, tokenMode] {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<quorvix::QXError> result = core->autoLogin(name, secret, tokenMode);
    if (result && result->mErrorCode != 0) {
      self->setCurrentUsername("");
      options->setIsAutoLogin(false);
      self->logout(false);
      self->sendAutoLoginResult(QXError::errorWithCoreError(result.get()));
      return;
    }
    std::shared_ptr<quorvix::QXConfigManager> config = core->getConfigManager();
    if (config && config->lastLoginNotOnThisDevice) {
      QXLog::log("push token not change, but last login is not on this device, upload to server");
      self->resetRetryTime(*self->deviceToken_);
      self->bindToken(*self->deviceToken_);
    }
    self->sendAutoLoginResult(nullptr);
  });
}

std::shared_ptr<QXError> QXClient::logout(bool unbindDeviceToken) {
  if (!isInitialized()) return notInitialized();
  if (unbindDeviceToken) {
    if (auto error = this->unbindDeviceToken()) return error;
  }
  chatClient_->logout();
  isLoggedIn_ = false;
  setCurrentUsername("");
  {
    std::lock_guard<std::recursive_mutex> lock(deviceToken_->lock);
    deviceToken_->bound = false;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(pushKitToken_->lock);
    pushKitToken_->bound = false;
  }
  resetRetryTime(*deviceToken_);
  if (auto manager = pushManager()) manager->clearInfo();
  return nullptr;
}

void QXClient::logout(bool unbindDeviceToken, ErrorCompletion completion) {
  inBackground([unbindDeviceToken](QXClient& self) { return self.logout(unbindDeviceToken); }, completion);
}

void QXClient::inBackground(std::function<std::shared_ptr<QXError>(QXClient&)> work, ErrorCompletion completion) {
  std::weak_ptr<QXClient> weak = weak_from_this();
  plat::globalQueue().async([weak, work, completion] {
    auto self = weak.lock();
    if (!self) return;
    auto error = work(*self);
    if (completion) plat::mainQueue().async([completion, error] { completion(error); });
  });
}

QXClient::ErrorCompletion QXClient::userCompletion(const std::string& name, UserCompletion completion) {
  if (!completion) return nullptr;
  return [name, completion](std::shared_ptr<QXError> error) { completion(name, error); };
}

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

std::shared_ptr<QXError> QXClient::bindToken(TokenKind& kind) {
  std::lock_guard<std::recursive_mutex> lock(kind.lock);
  if (!isInitialized()) return notInitialized();
  if (kind.bound) return nullptr;
  if (currentUsername().empty()) return QXError::errorWithDescription("Not login", 201);
  const std::optional<std::string> certName = kind.isPushKit ? options_->pushKitCertName() : options_->apnsCertName();
  if (!certName || certName->empty()) {
    return QXError::errorWithDescription(kind.isPushKit ? "pushkit cert name is NULL" : "Apns cert name is NULL", 205);
  }
  const std::string token = keyChainText(kind.storeKey);
  if (token.empty()) return nullptr;
  quorvix::QXError core(0, "");
  chatClient_->getPushManager()->bindUserDeviceToken(token, *certName, core);
  if (core.mErrorCode != 0) {
    std::shared_ptr<QXError> error = QXError::errorWithCoreError(&core);
    const uint32_t delay = rebindDelayInterval(kind);
    if (delay > 0) rebindAfterDelay(kind, delay);
    return error;
  }
  kind.bound = true;
  resetRetryTime(kind);
  return nullptr;
}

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
  if (kind.timer) clock_.cancel(*kind.timer);
  std::weak_ptr<QXClient> weak = weak_from_this();
  TokenKind* target = &kind;
  kind.timer = clock_.schedule(clock_.now() + std::chrono::seconds(seconds), [weak, target] {
    plat::globalQueue().async([weak, target] {
      if (auto self = weak.lock()) self->bindToken(*target);
    });
  });
  QXLog::debugLog(std::string(kind.storeKey) + " rebind after " + std::to_string(seconds) + " s");
}

void QXClient::resetRetryTime(TokenKind& kind) {
  std::lock_guard<std::recursive_mutex> lock(kind.lock);
  kind.retryTime = 0;
  if (kind.timer) clock_.cancel(*kind.timer);
  kind.timer.reset();
}

std::shared_ptr<QXError> QXClient::unbindDeviceToken() {
  std::lock_guard<std::recursive_mutex> lock(deviceToken_->lock);
  if (!isInitialized()) return notInitialized();
  quorvix::QXError core(0, "");
  chatClient_->getPushManager()->bindUserDeviceToken("", options_->apnsCertName().value_or(""), core);
  if (core.mErrorCode != 0) return QXError::errorWithCoreError(&core);
  deviceToken_->bound = false;
  return nullptr;
}

std::shared_ptr<QXError> QXClient::unBindPushKitToken() {
  std::lock_guard<std::recursive_mutex> lock(pushKitToken_->lock);
  if (!isInitialized()) return notInitialized();
  if (!pushKitToken_->bound) return nullptr;
  quorvix::QXError core(0, "");
  chatClient_->getPushManager()->unBindUserDeviceToken(options_->pushKitCertName().value_or(""), core);
  if (core.mErrorCode != 0) return QXError::errorWithCoreError(&core);
  pushKitToken_->bound = false;
  return nullptr;
}

void QXClient::unRegisterPushKitTokenWithCompletion(ErrorCompletion completion) {
  inBackground([](QXClient& self) { return self.unBindPushKitToken(); }, completion);
}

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

std::shared_ptr<QXError> QXClient::updatePushOptionsToServer() {
  if (!isInitialized()) return notInitialized();
  std::shared_ptr<QXPushOptions> options = pushOptions();
  if (!options) return nullptr;
  if (!isLoggedIn()) return QXError::errorWithDescription("Not login", 201);
  quorvix::QXError core(0, "");
  quorvix::QXPushManager* manager = chatClient_->getPushManager();
  manager->updateUserConfigsWithoutIgnoredGroupIds(options->toCorePtrWithoutIgnoredGroupIds(), core);
  if (core.mErrorCode != 0) return QXError::errorWithDescription(core.mDescription, core.mErrorCode);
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

}  // namespace qxsdk
