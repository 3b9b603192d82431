/*
 * Forwards the public client calls to the QXChatClientImpl held in mImpl, which lives exactly as
 * long as the client. Creation has two stages, allocation and then init, and the caller gets the
 * pointer only after both succeed. Connection control looks up the session manager on each call
 * and copes with a null one, while token and device calls go through the config manager. Log
 * callbacks and the log bundle bypass mImpl and use QXLog directly. Some argument and state checks
 * are answered here with numeric QXError codes before anything is forwarded.
 */
#include "src/qxchatclient.h"

#include "src/only_push/qxchatclientimpl.h"
#include "src/only_push/qxdatabase.h"
#include "src/qxsessionmanager.h"
#include "src/utils/qxlog.h"
#include "src/utils/qxutils.h"

namespace quorvix {

namespace {
// Used both to build the path that is checked and removed and as the name given to the compressor,
// so the two must stay the same.
const char kLogBundleName[] = "log.gz";
}

// Only allocates; the client is not usable until create() has run init on the implementation.
QXChatClient::QXChatClient() : mImpl(new QXChatClientImpl()) {}

// Defined here because the header only forward-declares QXChatClientImpl, and delete needs the
// complete type. Copying is disabled, so mImpl has one owner and is deleted once.
QXChatClient::~QXChatClient() { delete mImpl; }

QXChatClient* QXChatClient::create(std::shared_ptr<QXChatConfigs> configs) {
    QXChatClient* client = new QXChatClient();
    try {
        client->mImpl->init(std::move(configs));
    } catch (...) {
        // Nothing else owns the raw pointer yet. Deleting it also frees mImpl through the
        // destructor, and the bare throw passes the same exception on, so the caller sees either
        // an initialized client or the original failure.
        delete client;
        throw;
    }
    return client;
}

void QXChatClient::onNetworkChanged(QXNetworkListener::QXNetworkType type, bool changed) {
    mImpl->onNetworkChanged(type, changed);
}

std::shared_ptr<QXError> QXChatClient::createAccount(const std::string& user, const std::string& password) {
    return mImpl->createAccount(user, password);
}

std::shared_ptr<QXError> QXChatClient::login(const std::string& user, const std::string& password) {
    // Password and token logins share one implementation method; the last argument tells it which
    // kind of secret the second one is.
    return mImpl->login(user, password, QXSessionManager::PASSWORD);
}

std::shared_ptr<QXError> QXChatClient::loginWithToken(const std::string& user, const std::string& token) {
    return mImpl->login(user, token, QXSessionManager::TOKEN);
}

std::shared_ptr<QXError> QXChatClient::autoLogin(const std::string& user, const std::string& secret, bool isToken) {
    return mImpl->autoLogin(user, secret, isToken);
}

bool QXChatClient::checkDBValid(const std::string& user) { return mImpl->checkDBValid(user); }
void QXChatClient::setPresence(const std::string& description) { mImpl->setPresence(description); }
void QXChatClient::logout() { mImpl->logout(); }
std::shared_ptr<QXError> QXChatClient::changeAppkey(const std::string& appKey) { return mImpl->changeAppkey(appKey); }
QXConfigManager::LoginInfo QXChatClient::getLoginInfo() { return mImpl->getConfigManager()->loginInfo(); }

void QXChatClient::addConnectionListener(QXConnectionListener* l) { mImpl->addConnectionListener(l); }
void QXChatClient::removeConnectionListener(QXConnectionListener* l) { mImpl->removeConnectionListener(l); }
void QXChatClient::addConnectionCallbackListener(QXConnectionCallbackListener* l) {
    mImpl->addConnectionCallbackListener(l);
}
void QXChatClient::removeConnectionCallbackListener(QXConnectionCallbackListener* l) {
    mImpl->removeConnectionCallbackListener(l);
}
void QXChatClient::addMultiDevicesListener(QXMultiDevicesListener* l) { mImpl->addMultiDevicesListener(l); }
void QXChatClient::removeMultiDevicesListener(QXMultiDevicesListener* l) { mImpl->removeMultiDevicesListener(l); }
void QXChatClient::clearAllMultiDevicesListeners() { mImpl->clearAllMultiDevicesListeners(); }
// Registers with the QXLog instance that the configs and the collector also write to, not with
// this client's implementation.
void QXChatClient::addLogCallback(QXLogCallbackInterface* c) { QXLog::getInstance(0).addLogCallback(c); }
void QXChatClient::removeLogCallback(QXLogCallbackInterface* c) { QXLog::getInstance(0).removeLogCallback(c); }

// A shared_ptr result keeps its object alive for as long as the caller holds it; a raw pointer
// result from the getters below gives no such hold.
std::shared_ptr<QXChatConfigs> QXChatClient::getChatConfigs() { return mImpl->getChatConfigs(); }
QXChatManager* QXChatClient::getChatManager() { return mImpl->getChatManager(); }
QXPushManager* QXChatClient::getPushManager() { return mImpl->getPushManager(); }
QXSessionManager* QXChatClient::getSessionManager() { return mImpl->getSessionManager(); }
std::shared_ptr<QXDatabase> QXChatClient::getDatabase() { return mImpl->getDatabase(); }
std::shared_ptr<QXConfigManager> QXChatClient::getConfigManager() { return mImpl->getConfigManager(); }
QXGroupManager* QXChatClient::getGroupManager() { return mImpl->getGroupManager(); }
QXThreadManager* QXChatClient::getThreadManager() { return mImpl->getThreadManager(); }
QXChatroomManager* QXChatClient::getChatroomManager() { return mImpl->getChatroomManager(); }
QXContactManager* QXChatClient::getContactManager() { return mImpl->getContactManager(); }
QXReactionManager* QXChatClient::getReactionManager() { return mImpl->getReactionManager(); }
std::shared_ptr<QXPresenceManager> QXChatClient::getPresenceManager() { return mImpl->getPresenceManager(); }
std::shared_ptr<QXUserInfoManager> QXChatClient::getUserInfoManager() { return mImpl->getUserInfoManager(); }
std::shared_ptr<QXTranslateManager> QXChatClient::getTranslateManager() { return mImpl->getTranslateManager(); }

bool QXChatClient::isConnected() { return mImpl->isConnected(); }
bool QXChatClient::isLoggedIn() { return mImpl->isLoggedIn(); }
bool QXChatClient::isLogout() { return mImpl->isLogout(); }

void QXChatClient::reconnect() {
    // Does nothing when there is no session manager. The empty pointer means that no request
    // report accompanies this reconnect.
    if (QXSessionManager* session = mImpl->getSessionManager()) session->reconnect(std::shared_ptr<QXRequestReport>());
}

void QXChatClient::disconnect() {
    if (QXSessionManager* session = mImpl->getSessionManager()) session->disconnect();
}

void QXChatClient::forceDisconnect() {
    // Calls doDisconnect directly with false instead of going through the session's disconnect(),
    // which is what disconnect() above uses.
    if (QXSessionManager* session = mImpl->getSessionManager()) session->doDisconnect(false);
}

void QXChatClient::sendPing() {
    if (QXSessionManager* session = mImpl->getSessionManager()) session->sendPing();
}

bool QXChatClient::sendPing(bool waitForPong, long timeoutMs) {
    QXSessionManager* session = mImpl->getSessionManager();
    // The null test comes first and short-circuits, so false means either that there is no session
    // manager or that the ping itself returned false.
    return session != nullptr && session->sendPing(waitForPong, timeoutMs);
}

std::shared_ptr<QXError> QXChatClient::getUserToken(std::string& token, bool refresh) {
    // Without a login the call ends here with 201, and the caller's token string is left
    // unchanged.
    if (!mImpl->isLoggedIn()) return std::make_shared<QXError>(201);
    return mImpl->getConfigManager()->token(token, refresh, nullptr);
}

std::shared_ptr<QXError> QXChatClient::getUserTokenFromServer(const std::string& user, const std::string& password,
                                                              std::string& token) {
    std::shared_ptr<QXConfigManager> config = mImpl->getConfigManager();
    const int code = config->fetchToken(user, password, nullptr);
    // The token is read back from the login info rather than returned by fetchToken. On a non-zero
    // code the caller's string keeps its old content.
    if (code == 0) token = config->loginInfo().mToken;
    // An error object is returned on success too, with code 0, so callers must test the code and
    // not whether the pointer is null.
    return std::make_shared<QXError>(code);
}

bool QXChatClient::renewToken(const std::string& token, uint64_t login) {
    std::shared_ptr<QXConfigManager> config = mImpl->getConfigManager();
    const int64_t now = QXTimeUtil::intTimestamp();
    // Storing comes before telling the session, so a refused token returns false and never
    // triggers a session renewal. The login number ties the token to the login for which it was
    // requested.
    if (!config->storeToken(login, token, now, QXConfigManager::TokenSave::kBeforeReturn)) return false;
    // A missing session manager is not a failure: the token is already stored, so the result is
    // still true.
    if (QXSessionManager* session = mImpl->getSessionManager()) session->renewToken();
    return true;
}

void QXChatClient::getChatTokenbyKeltoToken(const std::string& partnerToken, std::string& chatToken,
                                            QXError& error) {
    mImpl->getConfigManager()->getChatTokenbyKeltoToken(partnerToken, chatToken, error);
}

std::string QXChatClient::getLogFilesPath(QXError& error) {
    error.setErrorCode(0);
    QXLog& log = QXLog::getInstance(0);
    const std::string bundle = log.logPath() + "/" + kLogBundleName;
    // An old bundle must go first, because success is judged below by whether the file exists; a
    // leftover log.gz would make a failed compression look successful. With a log path of
    // "/data/logs" the file tested is "/data/logs/log.gz".
    if (QXPathUtil::isFileExist(bundle) && !QXPathUtil::removeFile(bundle)) {
        error.setErrorCode(404);
        return std::string();
    }
    const std::string made = log.compress2GZfile(kLogBundleName);
    // Checks the path that the compressor reported, not the one built above, and that reported
    // path is what the caller receives.
    if (!QXPathUtil::isFileExist(made)) {
        error.setErrorCode(400);
        return std::string();
    }
    return made;
}

std::vector<std::shared_ptr<QXDeviceInfo>> QXChatClient::getLoggedInDevicesFromServer(const std::string& user,
                                                                                    const std::string& password,
                                                                                    QXError& error) {
    // Empty credentials are answered here with 101 or 102 and an empty list, without reaching the
    // config manager. The user is tested first, so 101 wins when both are empty. Otherwise error
    // is passed on without being reset here.
    if (user.empty()) {
        error.setErrorCode(101);
        return {};
    }
    if (password.empty()) {
        error.setErrorCode(102);
        return {};
    }
    return mImpl->getConfigManager()->getLoggedInDevicesFromServer(user, password, error, nullptr);
}

void QXChatClient::kickDevice(const std::string& user, const std::string& password, const std::string& resource,
                              QXError& error) {
    // Returning the void call sets the code and leaves in one statement. The resource is not
    // checked here, so an empty one is passed on.
    if (user.empty()) return error.setErrorCode(101);
    if (password.empty()) return error.setErrorCode(102);
    mImpl->getConfigManager()->kickDevice(user, password, resource, error);
}

void QXChatClient::kickAllDevices(const std::string& user, const std::string& password, QXError& error) {
    // Applies the same checks and codes as kickDevice, but takes no resource because it is not
    // aimed at a single one.
    if (user.empty()) return error.setErrorCode(101);
    if (password.empty()) return error.setErrorCode(102);
    mImpl->getConfigManager()->kickAllDevices(user, password, error);
}

std::shared_ptr<QXError> QXChatClient::check(std::string user, std::string password,
                                             QXChatConfigs::CheckType checkType) {
    QXSessionManager* session = mImpl->getSessionManager();
    // With no session manager the check cannot run, and the caller gets code 1 instead of a null
    // pointer.
    if (session == nullptr) return std::make_shared<QXError>(1);
    return session->check(std::move(user), std::move(password), checkType);
}

}  // namespace quorvix
