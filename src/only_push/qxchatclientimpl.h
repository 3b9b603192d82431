#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/qxzebmanagerinterface.h"
#include "src/only_push/chatclient.h"
#include "src/qxchatconfigs.h"
#include "src/qxconnectionlistener.h"
#include "src/qxerror.h"
#include "src/qxmultideviceslistener.h"
#include "src/qxnetworklistener.h"
#include "src/qxsessionmanager.h"
#include "src/utils/qxstl.h"

namespace quorvix {

class QXChatManager;
class QXPushManager;
class QXDatabase;
class QXConfigManager;
class QXCryptoAdapter;
class QXAPClientManagerInterface;

// Managers this build never creates; their getters always answer null.
class QXGroupManager;
class QXThreadManager;
class QXChatroomManager;
class QXContactManager;
class QXReactionManager;
class QXPresenceManager;
class QXUserInfoManager;
class QXTranslateManager;

// Owns every core manager: builds them in a fixed order from the options record, runs
// login, automatic login and logout around the session, and takes them down again.
class QXChatClientImpl : public QXMultiDevicesCallbackInterface, public protocol::MultiDevicesEventHandler {
public:
    QXChatClientImpl();
    ~QXChatClientImpl() override;
    QXChatClientImpl(const QXChatClientImpl&) = delete;
    QXChatClientImpl& operator=(const QXChatClientImpl&) = delete;

    void onContactMultiDevicesCallback(int event, const std::string& target, const std::string& ext) override;
    void onGroupMultiDevicesCallback(int event, const std::string& target,
                                     const std::vector<std::string>& usernames) override;
    void onThreadMultiDevicesCallback(int event, const std::string& target,
                                      const std::vector<std::string>& usernames) override;
    virtual std::shared_ptr<QXError> login(const std::string& user, const std::string& secret,
                                           QXSessionManager::LoginType type);
    virtual std::shared_ptr<QXError> autoLogin(const std::string& user, const std::string& secret, bool isToken);
    virtual bool checkDBValid(const std::string& user);
    virtual void setPresence(const std::string& description);
    // Ends the login: once it returns nothing of that login is kept or stored (a queued save of its
    // token is refused, one already writing has ended).
    virtual void logout();
    virtual void addConnectionListener(QXConnectionListener* listener);
    virtual void removeConnectionListener(QXConnectionListener* listener);
    virtual void addConnectionCallbackListener(QXConnectionCallbackListener* listener);
    virtual void removeConnectionCallbackListener(QXConnectionCallbackListener* listener);
    virtual std::shared_ptr<QXError> createAccount(const std::string& user, const std::string& password);
    virtual std::shared_ptr<QXChatConfigs> getChatConfigs();
    virtual void onNetworkChanged(QXNetworkListener::QXNetworkType type, bool changed);
    virtual void handleMultiDevicesUndisturbEvent(const std::string& data);

    // Builds the managers; called once, right after construction.
    void init(std::shared_ptr<QXChatConfigs> configs);

    std::shared_ptr<QXError> changeAppkey(const std::string& appKey);

    QXChatManager* getChatManager() const { return mChatManager; }
    QXPushManager* getPushManager() const { return mPushManager; }
    QXGroupManager* getGroupManager() const { return mGroupManager; }
    QXThreadManager* getThreadManager() const { return mThreadManager; }
    QXChatroomManager* getChatroomManager() const { return mChatroomManager; }
    QXContactManager* getContactManager() const { return mContactManager; }
    QXReactionManager* getReactionManager() const { return mReactionManager; }
    std::shared_ptr<QXPresenceManager> getPresenceManager() const { return mPresenceManager; }
    std::shared_ptr<QXUserInfoManager> getUserInfoManager() const { return mUserInfoManager; }
    std::shared_ptr<QXTranslateManager> getTranslateManager() const { return mTranslateManager; }
    QXSessionManager* getSessionManager();
    std::shared_ptr<QXDatabase> getDatabase() const { return mDatabase; }
    std::shared_ptr<QXConfigManager> getConfigManager() const { return mConfigManager; }

    bool isConnected();
    bool isLoggedIn();
    bool isLogout();
    int64_t loginDuration() const { return mLoginDuration; }

    void addMultiDevicesListener(QXMultiDevicesListener* listener);
    void removeMultiDevicesListener(QXMultiDevicesListener* listener);
    void clearAllMultiDevicesListeners();
    size_t multiDevicesListenerCount() const { return mMultiDevicesListeners->size(); }

    // The user a name logs in as: lower-cased, then trimmed of white space.
    static std::string normalise(const std::string& user);

private:
    using ListenerSet = QXSet<QXMultiDevicesListener*>;
    void relay(std::function<void(QXMultiDevicesListener*)> call);

    QXChatManager* mChatManager = nullptr;
    QXGroupManager* mGroupManager = nullptr;
    QXThreadManager* mThreadManager = nullptr;
    QXChatroomManager* mChatroomManager = nullptr;
    QXContactManager* mContactManager = nullptr;
    QXPushManager* mPushManager = nullptr;
    QXReactionManager* mReactionManager = nullptr;
    std::shared_ptr<QXSessionManager> mSessionManager;
    std::shared_ptr<QXDatabase> mDatabase;
    std::shared_ptr<QXConfigManager> mConfigManager;
    std::shared_ptr<QXCryptoAdapter> mCryptoAdapter;
    std::shared_ptr<QXPresenceManager> mPresenceManager;
    std::recursive_mutex mMutex;
    int64_t mLoginDuration = 0;
    std::shared_ptr<QXUserInfoManager> mUserInfoManager;
    std::shared_ptr<QXTranslateManager> mTranslateManager;
    std::shared_ptr<QXAPClientManagerInterface> mApClientManager;
    std::shared_ptr<QXZebManagerInterface> mZebManager;  // also in the process-wide slot while this client lives
    // Shared with deliveries still queued when the client goes away.
    std::shared_ptr<ListenerSet> mMultiDevicesListeners;
};

}  // namespace quorvix
