/*
 * Builds the client's managers and takes them through their life cycle: init() creates and
 * connects them, a login opens the user's database and starts them, logout() stops them for a
 * later login, and the destructor takes them apart. Login and logout share one recursive mutex,
 * which a login holds until its result is known. Until init() has run there is no session manager,
 * so the login calls return an error and the forwarding calls have no effect. Multi-device events
 * are handed to the session's callback thread, where the registered listeners are called.
 */
#include "src/only_push/qxchatclientimpl.h"

#include <time.h>

#include <utility>

#include "src/only_push/qxchatmanager.h"
#include "src/only_push/qxdatabase.h"
#include "src/qxbridgefactory.h"
#include "src/qxcollector.h"
#include "src/qxconfigmanager.h"
#include "src/qxdatareport.h"
#include "src/qxdnsmanager.h"
#include "src/qxpushmanager.h"
#include "src/qxtaskqueue.h"
#include "src/utils/qxclock.h"
#include "src/utils/qxcryptoadapter.h"
#include "src/utils/qxlog.h"
#include "src/utils/qxutils.h"

namespace quorvix {

namespace {

const std::string kFallbackSuffix = "_db_fallback";

// The login calls treat code 0 as success, so a caller tests the code of the returned object and
// not whether the pointer is set.
std::shared_ptr<QXError> errorOf(int code) { return std::make_shared<QXError>(code); }

}  // namespace

// The listener set is held by shared pointer so that a task queued by relay() can keep it alive
// without keeping this object.
QXChatClientImpl::QXChatClientImpl() : mMultiDevicesListeners(std::make_shared<ListenerSet>()) {}

// Builds from the bottom up, since each manager takes the earlier ones in its constructor: paths,
// database, configuration, session, then chat and push. The configs pointer is used at once and
// must not be null.
void QXChatClientImpl::init(std::shared_ptr<QXChatConfigs> configs) {
    auto paths = std::make_shared<QXPathUtil>(configs->workPath(), configs->logPath(), configs->appdataPath());
    // Both log instances get their console setting and path before the first line is logged below.
    const bool console = configs->enableConsoleLog.load();
    QXLog::getInstance(0).setConsoleLog(console);
    QXLog::getInstance(1).setConsoleLog(console);
    QXLog::getInstance(0).setLogPath(paths->logPath());
    QXLog::getInstance(1).setLogPath(paths->logPath());

    // The bridge may return no manager; the process-wide slot is set only when there is one, and
    // the destructor clears it again if it still holds this one.
    if (configs->enableZeb.load()) {
        mZebManager = QXBridgeFactory::makeZebManager(configs->workPath());
        if (mZebManager) setZebManager(mZebManager);
    }

    QXLog::getInstance(0).getDebugLogStream() << "=============QXChatClientImpl::init()==================";
    QXLog::getInstance(0).getLogStream() << "[QXChatClientImpl] init with sdkVersion:" << configs->sdkVersion();

    // Created early because the configuration manager and the report service take it, but
    // initialised only further down, once the configuration manager has been. It may be null,
    // hence the test there.
    mApClientManager = QXBridgeFactory::makeAPClientManager(configs->workPath());
    mDatabase = std::make_shared<QXDatabase>(paths);
    mConfigManager = std::make_shared<QXConfigManager>(mDatabase, paths, mApClientManager);
    mConfigManager->init(configs);

    auto reportService = QXBridgeFactory::makeReportService(mApClientManager);
    QXDataReport::get_instance()->setConfigManage(mConfigManager, reportService);

    if (mApClientManager) mApClientManager->init(configs->appKey(), "GLOBAL");
    // The configuration manager was built with the database, so the link back can only be set now.
    // The destructor cuts it before either is released.
    mDatabase->setConfigManager(mConfigManager);

    mSessionManager = std::make_shared<QXSessionManager>(mConfigManager);
    // The chat and push managers are plain owning pointers that the destructor deletes. The
    // session manager is given the chat manager as a listener too, so that registration has to be
    // removed before the delete.
    mChatManager = new QXChatManager(mConfigManager, mSessionManager, mDatabase);
    mSessionManager->addConnectionListener(mChatManager);
    mSessionManager->getChatClient()->registerMultiDevicesHandler(this);
    mPushManager = new QXPushManager(mConfigManager, mSessionManager);

    mCryptoAdapter = std::make_shared<QXCryptoAdapter>();
    // The chat client stores this as a bare pointer, so the adapter has to outlive its use there.
    // As a member not reset in the destructor's body, it goes only after the session manager has
    // been released.
    mSessionManager->getChatClient()->setCryptoHandler(mCryptoAdapter.get());

    // Registered after the bridges have brought the engine up, so at exit the core's threads stop before the
    // engine's, which they call into.
    registerCoreExitHook();
    QXDataReport::get_instance()->reportSdkSession();
}

QXChatClientImpl::~QXChatClientImpl() {
    QXLog::getInstance(0).getLogStream() << "QXChatClientImpl destructor";
    if (mSessionManager) {
        // The chat client keeps a bare pointer to this object from init(), which must be gone
        // before the object is.
        mSessionManager->getChatClient()->removeMultiDevicesHandler(this);
        if (mSessionManager->loginState() != 0) mSessionManager->logout();
    }
    if (mDatabase) mDatabase->setConfigManager(nullptr);
    if (mSessionManager) {
        // A receive turn still running would post its successor while the clear below holds
        // the queue and waits for it; switching receiving off first lets the turn end.
        mSessionManager->onDestroy();
        mSessionManager->clearTasksBeforeDestroy();
        if (mChatManager) mSessionManager->removeConnectionListener(mChatManager);
    }
    // Chat and push managers go before the session and configuration managers they were built
    // with.
    delete mChatManager;
    mChatManager = nullptr;
    delete mPushManager;
    mPushManager = nullptr;
    mSessionManager.reset();
    mConfigManager.reset();
    mApClientManager.reset();
    // The manager stops its proxy service with the client, not at process exit after the service is gone.
    if (mZebManager && getZebManager() == mZebManager) setZebManager(nullptr);
    mZebManager.reset();
}

// login() and autoLogin() compare this form with the recorded name by exact equality and open the
// database under it, so both must use the same form for one user.
std::string QXChatClientImpl::normalise(const std::string& user) {
    return QXStringUtil::trimWhiteSpace(QXStringUtil::lowercaseString(user));
}

// ---- login and logout ----

std::shared_ptr<QXError> QXChatClientImpl::login(const std::string& user, const std::string& secret,
                                                 QXSessionManager::LoginType type) {
    // Held through the whole login, so a second login on another thread waits and then sees the
    // state the first one left. Being recursive, it lets the same thread call back into methods
    // such as getSessionManager().
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const std::string name = normalise(user);
    if (!mSessionManager || !mConfigManager) return errorOf(1);
    // Refuses only when a session is active and a name is on record. With "alice" on record, a
    // login for "alice" returns 200 and one for "bob" returns 218.
    if (mSessionManager->loginState() != 0 && !mConfigManager->userName().empty()) {
        const std::string current = mConfigManager->userName();
        QXLog::getInstance(0).getLogStream() << "user alerady login: " << current;
        return errorOf(current == name ? 200 : 218);
    }

    // Two timings start here, ahead of the database open, so both include it: the monotonic pair
    // goes to the collector, the millisecond difference to mLoginDuration.
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const int64_t startMs = qxNowMs();
    // logout() ends both managers with onDestroy(), so each login starts them again. This comes
    // before checkDBValid(), which reads and writes the configuration.
    mConfigManager->onInit();
    mSessionManager->onInit();
    if (!checkDBValid(name)) {
        QXLog::getInstance(0).getLogStream() << "open database error";
        return errorOf(3);
    }

    std::shared_ptr<QXError> result = mSessionManager->login(name, secret, type);
    // A null result counts as a failure, as does a non-zero code. The chat and push managers start
    // only after success; otherwise the database opened above is closed again.
    if (result && result->mErrorCode == 0) {
        mChatManager->onInit();
        mPushManager->onInit();
        timespec end{};
        clock_gettime(CLOCK_MONOTONIC, &end);
        QXCollector::collectLoginTime(QXTimeTag(start, end));
        // Set only by a successful login() and passed on by setPresence().
        mLoginDuration = qxNowMs() - startMs;
    } else {
        mDatabase->close();
    }
    return result;
}

std::shared_ptr<QXError> QXChatClientImpl::autoLogin(const std::string& user, const std::string& secret,
                                                     bool isToken) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const std::string name = normalise(user);
    if (!mSessionManager || !mConfigManager) return errorOf(1);
    // Unlike login(), this refuses on the session state alone, even when no user name is on
    // record.
    if (mSessionManager->loginState() != 0) {
        return errorOf(mConfigManager->userName() == name ? 200 : 218);
    }
    mConfigManager->onInit();
    mSessionManager->onInit();
    if (!checkDBValid(name)) {
        QXLog::getInstance(0).getLogStream() << "open database error";
        return errorOf(3);
    }
    std::shared_ptr<QXError> result = mSessionManager->autoLogin(name, secret, isToken);
    if (!result || result->mErrorCode != 0) {
        mDatabase->close();
    } else {
        mChatManager->onInit();
        mPushManager->onInit();
    }
    return result;
}

// Tries the user's database at most twice. For "alice", a failed first check stores true under
// "alice_db_fallback" and renames the file, and the second pass opens again. If that check fails
// too, the same steps run once more and the result is false.
bool QXChatClientImpl::checkDBValid(const std::string& user) {
    if (!mConfigManager || !mDatabase) return false;
    const std::string key = user + kFallbackSuffix;
    for (int retry = 1; retry >= 0; --retry) {
        bool fallback = false;
        // Read again in each pass, so the second sees the flag the first has stored. Within this
        // method the value only selects the log text.
        mConfigManager->getConfig(key, fallback);
        QXLog::getInstance(0).getDebugLogStream() << "QXDabase checkDBValid retryCount" << retry;
        QXLog::getInstance(0).getDebugLogStream()
            << (fallback ? "QXDabase checkDBValid use fallback strategy" : "QXDabase checkDBValid use defalut strategy");
        std::shared_ptr<QXChatConfigs> options = mConfigManager->getChatConfigs();
        mDatabase->open(user, options ? options->deviceUuid() : std::string(), false);
        if (mDatabase->checkTestTable()) return true;
        // Saved at once and never set back to false here, so the flag remains for later logins of
        // this user.
        mConfigManager->setConfig(key, true);
        mConfigManager->saveConfigs();
        mDatabase->renameDBFile(user);
    }
    return false;
}

void QXChatClientImpl::logout() {
    if (!mSessionManager) return;
    // A login in flight holds the client mutex until its answer comes; it ends at once instead,
    // failed, so the logout does not wait for the server.
    QXSessionManager::PendingLogout pending(*mSessionManager);
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mSessionManager->logout();
    // Ends the login also when the session had none left (a refused login keeps its record): a token
    // save of it still queued is refused when its turn comes, and one already writing is done when this
    // returns, so the caller's clean-up after it is the last word. Nothing waits for the save queue.
    mConfigManager->clearLoginInfo();
    // The managers are stopped, not deleted, so a later login can start them with onInit(). The
    // database closes after them, as the configuration and chat managers were built with it.
    mConfigManager->onDestroy();
    mSessionManager->onDestroy();
    mChatManager->onDestroy();
    mPushManager->onDestroy();
    mDatabase->close();
    // Before the mutex goes: a login waiting for it is not ended by this finished logout.
    pending.end();
}

// Allowed only while logged out; an active session gets 200 and nothing is changed.
std::shared_ptr<QXError> QXChatClientImpl::changeAppkey(const std::string& appKey) {
    if (mSessionManager && mSessionManager->loginState() != 0) return errorOf(200);
    if (!mConfigManager || !mDatabase) return errorOf(1);
    std::shared_ptr<QXChatConfigs> options = mConfigManager->getChatConfigs();
    if (!options) return errorOf(1);
    options->setAppKey(appKey);
    // The order matters: the key is set first, the paths are updated next, and only then is
    // mPathUtil handed to the database, which would otherwise get the paths from before the
    // update.
    mConfigManager->updatePaths();
    mDatabase->updatePath(mConfigManager->mPathUtil);
    if (std::shared_ptr<QXDNSManager> dns = mConfigManager->getDnsManager()) dns->clearDnsConfig();
    return errorOf(0);
}

void QXChatClientImpl::setPresence(const std::string& description) {
    // Tested before taking the mutex, so a call without a connection returns at once and does not
    // wait behind a login in progress.
    if (!mSessionManager || mSessionManager->connectState() != 2) return;
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mSessionManager->setPresence(static_cast<long>(mLoginDuration), description);
}

// ---- forwarded slots ----

void QXChatClientImpl::addConnectionListener(QXConnectionListener* listener) {
    // Before init() there is nothing to register with, and the listener is not remembered for
    // later; the callers below behave alike.
    if (mSessionManager) mSessionManager->addConnectionListener(listener);
}

void QXChatClientImpl::removeConnectionListener(QXConnectionListener* listener) {
    if (mSessionManager) mSessionManager->removeConnectionListener(listener);
}

void QXChatClientImpl::addConnectionCallbackListener(QXConnectionCallbackListener* listener) {
    if (mSessionManager) mSessionManager->addConnectionCallbackListener(listener);
}

void QXChatClientImpl::removeConnectionCallbackListener(QXConnectionCallbackListener* listener) {
    if (mSessionManager) mSessionManager->removeConnectionCallbackListener(listener);
}

std::shared_ptr<QXError> QXChatClientImpl::createAccount(const std::string& user, const std::string& password) {
    if (!mSessionManager) return errorOf(1);
    return mSessionManager->createAccount(user, password);
}

std::shared_ptr<QXChatConfigs> QXChatClientImpl::getChatConfigs() {
    return mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
}

void QXChatClientImpl::onNetworkChanged(QXNetworkListener::QXNetworkType type, bool changed) {
    // Takes no mutex, so a network change reaches the session even while a login is holding it.
    if (mSessionManager) mSessionManager->onNetworkChanged(type, changed);
}

QXSessionManager* QXChatClientImpl::getSessionManager() {
    // Waits for a login running on another thread. The pointer stays owned by this client and is
    // invalid once the client is destroyed.
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mSessionManager.get();
}

bool QXChatClientImpl::isConnected() { return mSessionManager && mSessionManager->connectState() == 2; }
bool QXChatClientImpl::isLoggedIn() { return mSessionManager && mSessionManager->loginState() == 2; }
// Not the opposite of isLoggedIn(): a login state other than 0 and 2 makes both false. Before
// init() this one is true.
bool QXChatClientImpl::isLogout() { return !mSessionManager || mSessionManager->loginState() == 0; }

// ---- multi-device events ----

void QXChatClientImpl::addMultiDevicesListener(QXMultiDevicesListener* listener) {
    // Null is dropped here so that relay() can call each entry without testing it.
    if (listener != nullptr) mMultiDevicesListeners->insert(listener);
}

void QXChatClientImpl::removeMultiDevicesListener(QXMultiDevicesListener* listener) {
    if (listener != nullptr) mMultiDevicesListeners->erase(listener);
}

void QXChatClientImpl::clearAllMultiDevicesListeners() { mMultiDevicesListeners->clear(); }

// Queues one call per registered listener on the callback thread. The event is dropped when there
// is no session manager or callback thread.
void QXChatClientImpl::relay(std::function<void(QXMultiDevicesListener*)> call) {
    if (!mSessionManager) return;
    std::shared_ptr<QXTaskQueue::QXTaskQueueThread> thread = mSessionManager->getCallbackThread();
    if (!thread) return;
    std::shared_ptr<ListenerSet> listeners = mMultiDevicesListeners;
    // Captures the set and the call but not this object, so the task can still run after the
    // client is gone.
    thread->executeTask([listeners, call] {
        std::lock_guard<std::recursive_mutex> lock(listeners->mutex());
        // Works on a copy because a listener may change the set from inside its callback, which
        // could invalidate the set's iterators.
        const std::vector<QXMultiDevicesListener*> current(listeners->begin(), listeners->end());
        for (QXMultiDevicesListener* listener : current) {
            // Looks the listener up again before each call. If A's callback removes B, B is still
            // in the copy but is skipped; one added meanwhile is first called for the next event.
            if (listeners->count(listener) != 0) call(listener);
        }
    });
}

void QXChatClientImpl::handleMultiDevicesUndisturbEvent(const std::string& data) {
    // The argument is captured by value, here and in the three methods below, since the task may
    // run after the caller's string is gone.
    relay([data](QXMultiDevicesListener* l) { l->onUndisturbMultiDevicesEvent(data); });
}

void QXChatClientImpl::onContactMultiDevicesCallback(int event, const std::string& target, const std::string& ext) {
    relay([event, target, ext](QXMultiDevicesListener* l) { l->onContactMultiDevicesEvent(event, target, ext); });
}

void QXChatClientImpl::onGroupMultiDevicesCallback(int event, const std::string& target,
                                                   const std::vector<std::string>& usernames) {
    relay([event, target, usernames](QXMultiDevicesListener* l) {
        l->onGroupMultiDevicesEvent(event, target, usernames);
    });
}

void QXChatClientImpl::onThreadMultiDevicesCallback(int event, const std::string& target,
                                                    const std::vector<std::string>& usernames) {
    relay([event, target, usernames](QXMultiDevicesListener* l) {
        l->onThreadMultiDevicesEvent(event, target, usernames);
    });
}

}  // namespace quorvix
