#pragma once

#include <memory>
#include <string>
#include <vector>

#include "src/qxchatconfigs.h"
#include "src/qxconfigmanager.h"
#include "src/qxconnectionlistener.h"
#include "src/qxerror.h"
#include "src/qxmultideviceslistener.h"
#include "src/qxnetworklistener.h"

namespace quorvix {

class QXChatClientImpl;
class QXChatManager;
class QXPushManager;
class QXSessionManager;
class QXDatabase;
class QXLogCallbackInterface;
class QXGroupManager;
class QXThreadManager;
class QXChatroomManager;
class QXContactManager;
class QXReactionManager;
class QXPresenceManager;
class QXUserInfoManager;
class QXTranslateManager;

// The core's public client: a thin facade over its implementation. Create it once with
// create(); the caller owns the result.
class QXChatClient : public QXNetworkListener {
public:
    ~QXChatClient() override;
    void onNetworkChanged(QXNetworkListener::QXNetworkType type, bool changed) override;

    static QXChatClient* create(std::shared_ptr<QXChatConfigs> configs);

    QXChatClient(const QXChatClient&) = delete;
    QXChatClient& operator=(const QXChatClient&) = delete;

    std::shared_ptr<QXError> createAccount(const std::string& user, const std::string& password);
    std::shared_ptr<QXError> login(const std::string& user, const std::string& password);
    std::shared_ptr<QXError> loginWithToken(const std::string& user, const std::string& token);
    std::shared_ptr<QXError> autoLogin(const std::string& user, const std::string& secret, bool isToken);
    bool checkDBValid(const std::string& user);
    void setPresence(const std::string& description);
    void logout();
    std::shared_ptr<QXError> changeAppkey(const std::string& appKey);
    // A copy: the login info changes under its own lock.
    QXConfigManager::LoginInfo getLoginInfo();

    // A removal returns once no call to the listener runs, at once from inside a callback
    // (QXSessionManager::addConnectionListener).
    void addConnectionListener(QXConnectionListener* listener);
    void removeConnectionListener(QXConnectionListener* listener);
    void addConnectionCallbackListener(QXConnectionCallbackListener* listener);
    void removeConnectionCallbackListener(QXConnectionCallbackListener* listener);
    void addMultiDevicesListener(QXMultiDevicesListener* listener);
    void removeMultiDevicesListener(QXMultiDevicesListener* listener);
    void clearAllMultiDevicesListeners();
    void addLogCallback(QXLogCallbackInterface* callback);
    void removeLogCallback(QXLogCallbackInterface* callback);

    std::shared_ptr<QXChatConfigs> getChatConfigs();
    QXChatManager* getChatManager();
    QXPushManager* getPushManager();
    QXSessionManager* getSessionManager();
    std::shared_ptr<QXDatabase> getDatabase();
    std::shared_ptr<QXConfigManager> getConfigManager();
    QXGroupManager* getGroupManager();
    QXThreadManager* getThreadManager();
    QXChatroomManager* getChatroomManager();
    QXContactManager* getContactManager();
    QXReactionManager* getReactionManager();
    std::shared_ptr<QXPresenceManager> getPresenceManager();
    std::shared_ptr<QXUserInfoManager> getUserInfoManager();
    std::shared_ptr<QXTranslateManager> getTranslateManager();

    bool isConnected();
    bool isLoggedIn();
    bool isLogout();
    void reconnect();
    void disconnect();
    void forceDisconnect();
    void sendPing();
    bool sendPing(bool waitForPong, long timeoutMs);

    std::shared_ptr<QXError> getUserToken(std::string& token, bool refresh);
    std::shared_ptr<QXError> getUserTokenFromServer(const std::string& user, const std::string& password,
                                                    std::string& token);
    // Keeps and saves a token given for `login` (getLoginInfo().login() when the renewal began) and
    // hands it to the next provision; false, changing nothing, when that login has ended.
    bool renewToken(const std::string& token, uint64_t login);
    void getChatTokenbyKeltoToken(const std::string& partnerToken, std::string& chatToken, QXError& error);
    // The log bundle "<log directory>/log.gz"; "" with 404 when an old bundle cannot be
    // removed, with 400 when the bundle could not be made.
    std::string getLogFilesPath(QXError& error);
    std::vector<std::shared_ptr<QXDeviceInfo>> getLoggedInDevicesFromServer(const std::string& user,
                                                                          const std::string& password,
                                                                          QXError& error);
    void kickDevice(const std::string& user, const std::string& password, const std::string& resource,
                    QXError& error);
    void kickAllDevices(const std::string& user, const std::string& password, QXError& error);
    std::shared_ptr<QXError> check(std::string user, std::string password, QXChatConfigs::CheckType checkType);

private:
    QXChatClient();

    QXChatClientImpl* mImpl;
};

}  // namespace quorvix
