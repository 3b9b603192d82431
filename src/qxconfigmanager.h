#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "src/only_push/qxattributevalue.h"
#include "src/qxchatconfigs.h"
#include "src/qxerror.h"
#include "src/qxmanagerbase.h"
#include "src/qxrequestreport.h"
#include "src/qxtaskqueue.h"
#include "src/utils/qxstl.h"

namespace quorvix {

class QXDatabase;
class QXPathUtil;
class QXDNSManager;
class QXAPClientManagerInterface;
class QXHttpCancel;

class QXLoginInfo {
public:
    virtual ~QXLoginInfo() = default;
    virtual const std::string& loginUser() const = 0;
    virtual const std::string& loginPassword() const = 0;
    virtual const std::string& loginToken() const = 0;
};

// One device (resource) under which a user is logged in.
struct QXDeviceInfo {
    std::string resource;
    std::string deviceUUID;
    std::string deviceName;
};

// The core's configuration: the options record, the typed store kept as
// config.json, the login info with its access token, REST base URLs and the
// REST calls for tokens, security info and devices.
class QXConfigManager : public QXManagerBase {
public:
    class LoginInfo : public QXLoginInfo {
    public:
        ~LoginInfo() override = default;
        const std::string& loginUser() const override { return mUserName; }
        const std::string& loginPassword() const override { return mPassword; }
        const std::string& loginToken() const override { return mToken; }
        // Which login the record is of: each begin and end of a login moves it on, so a token fetched
        // under one login is never kept or saved under another.
        uint64_t login() const { return mLogin; }

        std::string mUserName;
        std::string mPassword;
        std::string mToken;
        int64_t mTokenTime = -1;  // ms since the epoch; -1 while none was loaded

    private:
        friend class QXConfigManager;
        uint64_t mLogin = 0;
    };

    // Where a kept token's copy goes: nowhere (it came from the key store), the save queue, or the key
    // store before the call returns.
    enum class TokenSave { kNone, kQueued, kBeforeReturn };

    // A token younger than this (ms) is reused.
    static constexpr int64_t kTokenReuseWindowMs = 561600000;

    QXConfigManager(std::shared_ptr<QXDatabase> storage, std::shared_ptr<QXPathUtil> paths,
                    std::shared_ptr<QXAPClientManagerInterface> apClient);
    ~QXConfigManager() override;

    void onInit() override;
    void onDestroy() override;

    void init(std::shared_ptr<QXChatConfigs> options);
    void updateChatConfigs(std::shared_ptr<QXChatConfigs> options);
    std::shared_ptr<QXChatConfigs> getChatConfigs() const;
    void updatePaths();

    // Typed store; T is bool, int, long long, double or std::string.
    template <typename T>
    void setConfig(const std::string& key, const T& value);
    template <typename T>
    bool getConfig(const std::string& key, T& value);
    void removeConfig(const std::string& key);
    void clearConfigs();
    void saveConfigs();
    // Takes the map as it is now and writes it on the manager's own thread, so a caller on the
    // login path does not wait for the disk; a later save of either kind supersedes it.
    void saveConfigsInBackground();
    // Runs a write of the caller's on the same thread, in order with the other background saves.
    void addBackgroundSave(std::function<void()> save);
    // Blocks until every background save asked for so far is on disk.
    void waitForBackgroundSaves();
    void DumpConfig();

    // The login info is shared between the login, the logout and the REST callers' threads:
    // it is read as a copy and changed only under its lock.
    const LoginInfo loginInfo() const;
    // Runs `edit` on the login info under its lock; `edit` must not call back into this manager.
    void editLoginInfo(const std::function<void(LoginInfo&)>& edit);
    // The same for a login that begins: the record becomes the new login's before `edit` runs.
    void beginLoginInfo(const std::function<void(LoginInfo&)>& edit);
    // Ends the record's login and empties the record. Once it returns nothing of that login is kept or
    // saved: a token fetched under it is dropped, a queued save of it is dropped, and a save of it that
    // was running has ended.
    void clearLoginInfo();
    // Keeps a token fetched or given under `login` (a LoginInfo::login()) with its time, and saves it as
    // `save` says; false, keeping and saving nothing, when that login has ended.
    bool storeToken(uint64_t login, const std::string& token, int64_t time, TokenSave save);

    // Copies, so a concurrent rewrite of the options cannot tear them.
    std::string resourcePath() const;
    std::string workPath() const;
    std::string appKey() const;
    std::string userName() const;
    std::string password() const;

    bool sandbox() const;
    std::string sdkVersion() const;
    std::string OSVersion() const;
    std::string clientResource() const;
    std::string chatDomain() const;
    std::string groupDomain() const;
    std::string rtcUrlDomain();

    void setDeviceResource(const std::string& resource);
    std::string deviceResource();

    std::shared_ptr<QXDNSManager> getDnsManager() const;

    // REST base URLs; "" when no URL can be given.
    std::string restBaseUrl(bool appendAppKeyPath, bool useBackup);
    std::string getHttpsRestBaseUrl(bool appendAppKeyPath, bool useBackup);
    // The priority-2 REST host; "" as for restBaseUrl.
    std::string restBackupUrl(bool appendAppKeyPath);
    // The current monitor host, without an app path; "" when the list gives none.
    std::string monitorBaseUrl();

    // Access token and security info. A fetch given a canceller ends once it is cancelled: no
    // further attempt starts, the request in flight is cancelled, and kFetchCancelled comes back
    // with nothing stored.
    static constexpr int kFetchCancelled = 201;  // the user the fetch served has logged out
    int fetchTokenForUser(const std::string& user, const std::string& password, std::string& token,
                          std::shared_ptr<QXRequestReport> report, std::shared_ptr<QXHttpCancel> cancel = nullptr);
    // Keeps the token for the login current as the call begins; kFetchCancelled when it ended meanwhile.
    int fetchToken(const std::string& user, const std::string& password, std::shared_ptr<QXRequestReport> report,
                   std::shared_ptr<QXHttpCancel> cancel = nullptr);
    // The same with the record's user and password, keeping the token for the record's login.
    int fetchToken(const LoginInfo& of, std::shared_ptr<QXRequestReport> report,
                   std::shared_ptr<QXHttpCancel> cancel = nullptr);
    std::shared_ptr<QXError> token(std::string& out, bool force, std::shared_ptr<QXRequestReport> report,
                                   std::shared_ptr<QXHttpCancel> cancel = nullptr);
    // token(force, report) for `login` (a LoginInfo::login()) alone: a fetch uses that login's credentials
    // and keeps its token for it only. False, with `out` empty, once that login has ended.
    bool loginToken(uint64_t login, bool force, std::string& out, std::shared_ptr<QXHttpCancel> cancel);
    std::string token(bool force, std::shared_ptr<QXRequestReport> report);
    std::string restToken(bool force, std::shared_ptr<QXRequestReport> report);
    void loginSuccessSaveToken();
    void getChatTokenbyKeltoToken(const std::string& partnerToken, std::string& response, QXError& error);
    int fetchEncryptionInfoForUser(std::string& publicKey, int& enabled, std::shared_ptr<QXRequestReport> report,
                                   std::shared_ptr<QXHttpCancel> cancel = nullptr);
    int fetchEncryptionInfo(std::string& publicKey, int& enabled, std::shared_ptr<QXRequestReport> report,
                            std::shared_ptr<QXHttpCancel> cancel = nullptr);
    bool setEncryptionInfo(const std::string& publicKey, int enabled);
    bool encryptionInfo(std::string& publicKey, int& enabled);

    // Devices on the server.
    std::vector<std::shared_ptr<QXDeviceInfo>> getLoggedInDevicesFromServer(const std::string& user,
                                                                          const std::string& password,
                                                                          QXError& error,
                                                                          std::shared_ptr<QXRequestReport> report);
    void kickDeviceWithResource(const std::string& user, const std::string& password, const std::string& resource,
                                QXError& error);
    void kickDevice(const std::string& user, const std::string& password, const std::string& resource,
                    QXError& error);
    void kickAllDevices(const std::string& user, const std::string& password, QXError& error);

    // Wall-clock milliseconds used for token ages; an empty function restores the system clock.
    void setClock(std::function<int64_t()> clock);

    std::shared_ptr<QXPathUtil> mPathUtil;
    std::shared_ptr<QXDNSManager> mDnsManager;
    std::atomic<bool> lastLoginNotOnThisDevice{true};

private:
    int64_t now() const;
    std::string appPath() const;
    bool servingDisabled() const;
    // Whether user and password are those of the stored login, whose token may be reused.
    bool isCachedLogin(const std::string& user, const std::string& password) const;
    // Before each authorised attempt: 305 when serving is off, else fetches a token when
    // `bearer` is empty; 0 once `bearer` holds one, else the fetch's error.
    int readyBearer(const std::string& user, const std::string& password, std::shared_ptr<QXRequestReport> report,
                    std::string& bearer);
    bool writeConfigFile(const std::string& path, const std::string& text);
    // The map's JSON text and its save number, taken together under the map lock.
    std::pair<uint64_t, std::string> snapshotConfigs();
    // Writes config.json unless a newer snapshot is already on disk.
    void writeSnapshot(uint64_t number, const std::string& text);
    std::shared_ptr<QXError> tokenOf(const LoginInfo& info, std::string& out, bool force,
                                     std::shared_ptr<QXRequestReport> report, std::shared_ptr<QXHttpCancel> cancel);
    int fetchTokenUnder(uint64_t login, const std::string& user, const std::string& password,
                        std::shared_ptr<QXRequestReport> report, std::shared_ptr<QXHttpCancel> cancel);
    bool loginLasts(uint64_t login) const;
    // Hands the token to the storage port on the save queue, unless `login` has ended by then.
    void saveTokenInBackground(uint64_t login, const std::string& user, const std::string& token, long long time);
    std::string devicesUrl(const std::string& base, const std::string& user) const;
    std::string disconnectUrl(const std::string& base, const std::string& user, const std::string& resource) const;

    mutable std::mutex mLoginMutex;
    LoginInfo mLoginInfo;  // under mLoginMutex
    QXMap<std::string, std::shared_ptr<QXAttributeValue>> mConfigs;
    std::shared_ptr<QXChatConfigs> mChatConfigs;
    std::shared_ptr<QXDatabase> mStorage;
    std::shared_ptr<QXAPClientManagerInterface> mApClient;
    std::string mDeviceResource;
    mutable std::recursive_mutex mMutex;
    std::function<int64_t()> mClock;

    std::mutex mSaveMutex;  // orders config.json writes
    // Held by each token save to the key store and by each change of the login, taken before the
    // login lock: a save checks its login and writes as one step the end of that login waits for.
    std::mutex mTokenSaveMutex;
    uint64_t mLastSnapshot = 0;  // under the map lock
    uint64_t mWrittenSnapshot = 0;  // under mSaveMutex
    // Last, so it stops (finishing a running save) before the members a save uses go away.
    std::shared_ptr<QXTaskQueue> mSaveQueue;
};

template <typename T>
void QXConfigManager::setConfig(const std::string& key, const T& value) {
    std::lock_guard<std::recursive_mutex> lock(mConfigs.mutex());
    auto it = mConfigs.find(key);
    if (it != mConfigs.end() && it->second) {
        it->second->setValue<T>(value);
    } else {
        auto attribute = std::make_shared<QXAttributeValue>();
        attribute->setValue<T>(value);
        mConfigs.insert_or_assign(key, attribute);
    }
}

template <typename T>
bool QXConfigManager::getConfig(const std::string& key, T& value) {
    std::lock_guard<std::recursive_mutex> lock(mConfigs.mutex());
    auto it = mConfigs.find(key);
    if (it == mConfigs.end() || !it->second) return false;
    value = it->second->value<T>();
    return true;
}

}  // namespace quorvix
