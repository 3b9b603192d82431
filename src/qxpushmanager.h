#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "src/only_push/qxattributevalue.h"
#include "src/qxconversation.h"
#include "src/qxerror.h"
#include "src/qxpushconfigs.h"
#include "src/utils/qxstl.h"

namespace quorvix {

class QXConfigManager;
class QXHttpCancel;
class QXSessionManager;

// Keys of the silent-mode, language and template requests and answers.
inline const std::string PushIgnoreRemindType = "type";
inline const std::string PushIgnoreDuration = "ignoreDuration";
inline const std::string PushIgnoreInterval = "ignoreInterval";
inline const std::string PushIgnoreGroup = "group";
inline const std::string PushIgnoreUser = "user";
inline const std::string PushLanguage = "language";
inline const std::string PushTemplate = "templateName";

using QXSilentModeItemMap = std::map<std::string, std::shared_ptr<QXSilentModeItem>>;

// What the API layer calls on the push manager.
class QXPushManagerInterface {
public:
    virtual ~QXPushManagerInterface() = default;
    virtual std::shared_ptr<QXPushConfigs> getPushConfigs() = 0;
    virtual std::shared_ptr<QXPushConfigs> getUserConfigsFromServer(QXError& error) = 0;
    virtual void updateUserConfigsWithoutIgnoredGroupIds(std::shared_ptr<QXPushConfigs> configs, QXError& error) = 0;
    virtual void bindUserDeviceToken(const std::string& deviceToken, const std::string& notifierName,
                                     QXError& error) = 0;
    virtual void unBindUserDeviceToken(const std::string& notifierName, QXError& error) = 0;
    virtual void ignoreUsersPush(const std::vector<std::string>& userIds, bool ignore, QXError& error) = 0;
    virtual void ignoreGroupPush(const std::string& groupId, bool ignore, QXError& error) = 0;
    virtual void ignoreGroupsPush(std::vector<std::string> groupIds, bool ignore, QXError& error) = 0;
    virtual void updatePushNickName(const std::string& nickname, QXError& error) = 0;
    virtual void updatePushDisplayStyle(QXPushConfigs::QXPushDisplayStyle style, QXError& error) = 0;
    virtual void updatePushNoDisturbing(QXPushConfigs::QXPushDisplayStyle style,
                                        QXPushConfigs::QXPushNoDisturbStatus status, int32_t startHour,
                                        int32_t endHour, QXError& error) = 0;
    virtual void reportPushAction(const std::string& content, QXError& error) = 0;
    virtual std::shared_ptr<QXSilentModeItem> setSilentModeForAll(std::shared_ptr<QXSilentModeParam> param,
                                                                  QXError& error) = 0;
    virtual std::shared_ptr<QXSilentModeItem> getSilentModeForAll(QXError& error) = 0;
    virtual std::shared_ptr<QXSilentModeItem> setSilentModeForConversation(
        const std::string& conversationId, QXConversation::QXConversationType conversationType,
        std::shared_ptr<QXSilentModeParam> param, QXError& error) = 0;
    virtual std::shared_ptr<QXSilentModeItem> getSilentModeForConversation(
        const std::string& conversationId, QXConversation::QXConversationType conversationType, QXError& error) = 0;
    virtual QXSilentModeItemMap getSilentModeForConversations(const std::map<std::string, std::string>& conversations,
                                                              QXError& error) = 0;
    virtual void setPreferredNotificationLanguage(const std::string& language, QXError& error) = 0;
    virtual std::string getPreferredNotificationLanguage(QXError& error) = 0;
    virtual void setPushTemplate(const std::string& templateName, QXError& error) = 0;
    virtual std::string getPushTemplate(QXError& error) = 0;
    virtual void onInit() = 0;
    virtual void onDestroy() = 0;
    virtual std::string ignoreUserPushParamPackage(const std::vector<std::string>& userIds, bool ignore) = 0;
    virtual QXSilentModeItemMap _parseConversationsResponseDatas(const std::string& answer, QXError& error) = 0;
};

// The core's REST client for the user's push settings, silent modes, notification
// language, push template and push reports. Every call blocks its caller.
class QXPushManager : public QXPushManagerInterface {
public:
    QXPushManager(std::shared_ptr<QXConfigManager> configManager, std::shared_ptr<QXSessionManager> sessionManager);
    ~QXPushManager() override;
    QXPushManager(const QXPushManager&) = delete;
    QXPushManager& operator=(const QXPushManager&) = delete;

    std::shared_ptr<QXPushConfigs> getPushConfigs() override;
    std::shared_ptr<QXPushConfigs> getUserConfigsFromServer(QXError& error) override;
    void updateUserConfigsWithoutIgnoredGroupIds(std::shared_ptr<QXPushConfigs> configs, QXError& error) override;
    void bindUserDeviceToken(const std::string& deviceToken, const std::string& notifierName,
                             QXError& error) override;
    void unBindUserDeviceToken(const std::string& notifierName, QXError& error) override;
    void ignoreUsersPush(const std::vector<std::string>& userIds, bool ignore, QXError& error) override;
    void ignoreGroupPush(const std::string& groupId, bool ignore, QXError& error) override;
    void ignoreGroupsPush(std::vector<std::string> groupIds, bool ignore, QXError& error) override;
    void updatePushNickName(const std::string& nickname, QXError& error) override;
    void updatePushDisplayStyle(QXPushConfigs::QXPushDisplayStyle style, QXError& error) override;
    void updatePushNoDisturbing(QXPushConfigs::QXPushDisplayStyle style, QXPushConfigs::QXPushNoDisturbStatus status,
                                int32_t startHour, int32_t endHour, QXError& error) override;
    void reportPushAction(const std::string& content, QXError& error) override;
    std::shared_ptr<QXSilentModeItem> setSilentModeForAll(std::shared_ptr<QXSilentModeParam> param,
                                                          QXError& error) override;
    std::shared_ptr<QXSilentModeItem> getSilentModeForAll(QXError& error) override;
    std::shared_ptr<QXSilentModeItem> setSilentModeForConversation(const std::string& conversationId,
                                                                   QXConversation::QXConversationType conversationType,
                                                                   std::shared_ptr<QXSilentModeParam> param,
                                                                   QXError& error) override;
    std::shared_ptr<QXSilentModeItem> getSilentModeForConversation(const std::string& conversationId,
                                                                   QXConversation::QXConversationType conversationType,
                                                                   QXError& error) override;
    QXSilentModeItemMap getSilentModeForConversations(const std::map<std::string, std::string>& conversations,
                                                      QXError& error) override;
    void setPreferredNotificationLanguage(const std::string& language, QXError& error) override;
    std::string getPreferredNotificationLanguage(QXError& error) override;
    void setPushTemplate(const std::string& templateName, QXError& error) override;
    std::string getPushTemplate(QXError& error) override;
    void onInit() override;
    // At logout: the reports' login ends.
    void onDestroy() override;
    std::string ignoreUserPushParamPackage(const std::vector<std::string>& userIds, bool ignore) override;
    QXSilentModeItemMap _parseConversationsResponseDatas(const std::string& answer, QXError& error) override;

    // The login push reports belong to. Which login is current is the owner's to say (the client above,
    // by its own ids): a report made while its login starts waits for it and goes out with its token once
    // it lives; when that login fails or ends the report is dropped, and the drop logged. A report never
    // goes out under another login's token or an empty one. A login's notifications carry its user's tag,
    // which names the app key and the user, so that a tap's report belongs to that app key's user's login
    // standing when it is tapped.
    struct LoginReports {
        enum class State { kStarting, kLive, kFailed, kEnded };
        LoginReports(uint64_t loginId, std::string loginUserTag);
        const uint64_t id;                             // the owner's id; 0 for a login the core alone began
        const std::string userTag;                     // its user's, as userTag() makes it
        const std::shared_ptr<QXHttpCancel> requests;  // cancelled as the login fails or ends
        State state = State::kStarting;                // under the push manager's report lock
        uint64_t login = 0;  // the core's LoginInfo::login() once live; under the report lock
    };
    struct ReportLogin {
        std::shared_ptr<LoginReports> reports;  // none: there is no login for the report to go out under
        std::string why;                        // why none
    };
    // The tag of the notifications of `user` under `appKey`: the same for every login of that user of
    // that app key, "" for no user.
    static std::string userTag(const std::string& appKey, const std::string& user);
    // The owner begins its login `id` (never 0) of the user of `userTag`: reports made from now on belong
    // to it, and those of the login before it end.
    void beginLogin(uint64_t id, const std::string& userTag);
    // The core has logged the owner's login `id` in as its login `coreLogin` (LoginInfo::login()): its
    // reports go out under that login.
    void loginLive(uint64_t id, uint64_t coreLogin);
    // The owner's login `id` failed before it lived, or ended: its reports are dropped. Another's stay.
    void loginFailed(uint64_t id);
    void endLogin(uint64_t id);
    // The core's login has ended: the reports' login ends, their requests and their waits with it.
    void endLogin();
    // The login a report made now belongs to: the one starting or living, else the core's own current login
    // (a login the core alone started). With an id, the owner's login of that id or none.
    ReportLogin reportLogin(std::optional<uint64_t> id = std::nullopt);
    // The login of the user of `userTag` starting or living now, or none (a tap on a notification of a
    // user who is not logged in, or of another app key).
    ReportLogin reportLoginOfUser(const std::string& userTag);
    // A report made under `of`, sent as reportPushAction(content, error) sends one made now. It waits while
    // that login starts; dropped, and logged, when that login failed, ended, had no user or has no token; a
    // 401 renews that login's token only.
    void reportPushAction(const std::string& content, const ReportLogin& of, QXError& error);

    // Who a request of the user's settings goes out as: the core's login current as the call begins (a
    // LoginInfo::login()), that login's user and the token it sent last. Each attempt of a call goes out
    // as that login, and a 401 renews that login's token only: once it has ended (201) nothing more of
    // the call goes out, and the token-expiry hook hears which login a 401 answered.
    struct SentAs {
        uint64_t login = 0;
        std::string user;
        std::string token;
        bool accepted = false;  // the server took the PUT
    };
    // Binds as bindUserDeviceToken above does, telling who the binding went out as.
    void bindUserDeviceToken(const std::string& deviceToken, const std::string& notifierName, QXError& error,
                             SentAs& sentAs);
    // One PUT that unbinds the device token of `notifierName` as `as` went out, also once that login has
    // ended (a binding of it the server may have taken after that login's own unbinding).
    void unbindUserDeviceTokenAs(const SentAs& as, const std::string& notifierName, QXError& error);

    // One request below the user's entity path: login check, two attempts, token
    // renewal on 401 and the backup REST host.
    void _pushConfigBaseRequest(const QXMap<std::string, QXAttributeValue>& params, const std::string& suffix,
                                const std::string& method, std::string& response, QXError& error);
    // PUT of the user entity, then a fresh GET whose record is returned; none is read once the login the
    // PUT went out as has ended. `sentAs`, when given, gets who it went out as.
    std::shared_ptr<QXPushConfigs> _updateUserConfigsWithParams(const QXMap<std::string, QXAttributeValue>& params,
                                                                QXError& error, const std::string& content,
                                                                SentAs* sentAs = nullptr);
    void _setPushOptions(std::shared_ptr<QXPushConfigs> configs);

    void _parseSilentModeParam(const std::shared_ptr<QXSilentModeParam>& param, bool userWide,
                               QXMap<std::string, QXAttributeValue>& params, QXError& error);
    static std::string _changeRemindTypeToString(QXPushConfigs::QXPushRemindType remindType, bool userWide);
    static QXPushConfigs::QXPushRemindType _changeStringToRemindType(const std::string& text);
    static std::string _changeSilentModeTimeToString(const std::shared_ptr<QXSilentModeTime>& time);
    std::shared_ptr<QXSilentModeItem> _parseSilentModeResponseData(const std::string& answer, QXError& error);
    std::shared_ptr<QXSilentModeItem> _parseItemData(const rapidjson::Value& value, bool withDefaults,
                                                     QXError& error);
    std::string _parseLanguageResponseData(const std::string& answer, QXError& error);
    std::string _parsePushTemplateResponseData(const std::string& answer, QXError& error);

    // Percent-encodes one path segment or query value; RFC 3986 unreserved
    // characters and any in keep pass unchanged.
    static std::string encodeComponent(const std::string& text, const std::string& keep = "");

private:
    bool loggedIn();
    // The core's login now, with no token yet.
    SentAs currentLogin();
    // The token of `as`'s login into `as`, renewed with `renew`; false when that login has ended (the call
    // then ends with 201 rather than send).
    bool tokenFor(SentAs& as, bool renew);
    // The settings GET of getUserConfigsFromServer, as `as`.
    std::shared_ptr<QXPushConfigs> userConfigsAs(SentAs& as, QXError& error);
    std::vector<std::string> headerLines(const std::string& token);
    // The token a report of the core's `login` goes out with; false, `why` saying why, when it goes out not at all.
    bool reportToken(uint64_t login, const std::shared_ptr<QXHttpCancel>& requests, std::string& token,
                     std::string& why);
    // Whether the reports' login is starting, or lives and is still the core's; under mReportMutex.
    bool standsLocked(const LoginReports& reports);
    // Ends the current reports' login as `to`; its requests go to `ended`, to be cancelled outside the lock.
    void settleLocked(LoginReports::State to, std::shared_ptr<QXHttpCancel>& ended);
    // Runs `change` on the reports under the lock, then wakes the reports waiting for their login and
    // ends the requests of a login it settled.
    void changeReports(const std::function<void(std::shared_ptr<QXHttpCancel>& ended)>& change);
    static std::string userEntityUrl(const std::string& base, const std::string& user);
    std::string conversationSuffix(const std::string& conversationId,
                                   QXConversation::QXConversationType conversationType);
    std::string deviceUuid();
    std::string _parseDataStringMember(const std::string& answer, const std::string& key, QXError& error);

    std::shared_ptr<QXConfigManager> mConfigManager;
    std::shared_ptr<QXSessionManager> mSessionManager;
    std::recursive_mutex mMutex;
    std::shared_ptr<QXPushConfigs> mPushConfigs;
    // The login reports made now belong to; none before the first.
    std::mutex mReportMutex;
    std::condition_variable mReportsSettled;
    std::shared_ptr<LoginReports> mReports;
};

}  // namespace quorvix
