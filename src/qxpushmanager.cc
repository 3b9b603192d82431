/*
 * Reads and changes the logged-in user's push settings over REST and sends reports of push
 * actions. Apart from an unbind for an earlier login, a settings change is packed by a small
 * method and goes through _updateUserConfigsWithParams, which sends it and reads the settings back
 * into the copy guarded by mMutex. Such a call takes a snapshot of the login first and keeps to it
 * through its retry. Reports hang on a LoginReports object guarded by mReportMutex: beginLogin
 * opens it, loginLive or loginFailed decides its start, endLogin closes it, and a report made
 * during the start waits for the outcome.
 */
#include "src/qxpushmanager.h"

#include <time.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "src/only_push/qxchatclientimpl.h"
#include "src/qxconfigmanager.h"
#include "src/qxreportevent.h"
#include "src/qxrequestreport.h"
#include "src/qxsessionmanager.h"
#include "src/utils/qxencryptutils.h"
#include "src/utils/qxhttprequest.h"
#include "src/utils/qxlog.h"

namespace quorvix {

namespace {

constexpr long kTimeoutSeconds = 60;
const std::string kEntityPath = "/users/";
const std::string kDeviceId = "device_id";

bool isSuccess(long long status) { return status >= 200 && status <= 299; }

// Meant for measuring spans: the monotonic clock does not jump when the device's time is set. The
// cast comes before the multiplication so that it is done in 64 bits; 12 s and 345678901 ns give
// 12345.
int64_t monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Outcome {
    long long status = 0;
    int timeSpent = 0;
    std::string errorDesc;
};

// `login` (a LoginInfo::login()) is the login the request is made for, as the token-expiry hook hears it.
Outcome perform(const std::string& url, const std::vector<std::string>& headers,
                const QXMap<std::string, QXAttributeValue>& params, const std::string& content,
                const std::string& method, std::string& response, uint64_t login,
                std::shared_ptr<QXHttpCancel> cancel = nullptr) {
    // Cleared first, so a retry that gets no answer does not leave the text of the attempt before
    // it in the caller's string.
    response.clear();
    QXVector<std::string> lines;
    for (const std::string& line : headers) lines.push_back(line);
    QXHttpRequest request(url, lines, params, kTimeoutSeconds);
    request.setCancel(std::move(cancel));
    request.setLogin(login);
    // A JSON object joins the parameters; any other text is sent in their place.
    request.body = content;
    Outcome out;
    out.status = request.performWithMethod(response, method);
    out.timeSpent = request.httpTimeSpent();
    out.errorDesc = request.getErrorDesc();
    return out;
}

// "." and ".." would climb the path even when encoded by some servers.
bool isUsableSegment(const std::string& segment) { return segment != "." && segment != ".."; }

// A device token's binding, or its unbinding with an empty token.
QXMap<std::string, QXAttributeValue> deviceTokenParams(const std::string& deviceToken,
                                                       const std::string& notifierName) {
    QXMap<std::string, QXAttributeValue> params;
    params.insert({"device_token", QXAttributeValue(deviceToken)});
    params.insert({"notifier_name", QXAttributeValue(notifierName)});
    return params;
}

}  // namespace

QXPushManager::QXPushManager(std::shared_ptr<QXConfigManager> configManager,
                             std::shared_ptr<QXSessionManager> sessionManager)
    : mConfigManager(std::move(configManager)), mSessionManager(std::move(sessionManager)) {}

QXPushManager::~QXPushManager() {
    QXPushManager::onDestroy();
    mSessionManager.reset();
    mConfigManager.reset();
}

QXPushManager::LoginReports::LoginReports(uint64_t loginId, std::string loginUserTag)
    : id(loginId), userTag(std::move(loginUserTag)), requests(std::make_shared<QXHttpCancel>()) {}

// Runs `change` under the report mutex, then wakes the waiting reports and cancels the requests it
// handed out in `ended`. Both happen after the lock is released, so a woken report can take the
// mutex at once and the cancel holds nobody up. The mutex is not recursive: `change` must not call
// a method that comes back here.
void QXPushManager::changeReports(const std::function<void(std::shared_ptr<QXHttpCancel>& ended)>& change) {
    std::shared_ptr<QXHttpCancel> ended;
    {
        std::lock_guard<std::mutex> lock(mReportMutex);
        change(ended);
    }
    mReportsSettled.notify_all();
    if (ended) ended->cancel();
}

void QXPushManager::onInit() {
    // Which login the reports belong to is the owner's to say (beginLogin, loginLive).
}

// Drops the cached settings and ends the reports' login. Running it twice does no harm, as a login
// that is already settled is left alone; the destructor relies on that when the owner has called
// it before.
void QXPushManager::onDestroy() {
    _setPushOptions(nullptr);
    // The login has ended: its report in flight ends now, so nothing of the next login waits for it.
    endLogin();
}

// Tells whether the reports' login still holds; the caller has mReportMutex. A starting login
// stands without asking the core, because its core login number is filled in only by loginLive. A
// live one stands while the core's current login has the same number and a user name.
bool QXPushManager::standsLocked(const LoginReports& reports) {
    if (reports.state == LoginReports::State::kStarting) return true;
    if (reports.state != LoginReports::State::kLive) return false;
    const QXConfigManager::LoginInfo info = mConfigManager->loginInfo();
    return info.login() == reports.login && !info.mUserName.empty();
}

// Moves a starting or live login to its final state; the caller has mReportMutex. The first
// outcome wins: a failed login does not turn into an ended one later, and `ended` is set only on a
// real move, so its requests are cancelled just once.
void QXPushManager::settleLocked(LoginReports::State to, std::shared_ptr<QXHttpCancel>& ended) {
    if (!mReports) return;
    if (mReports->state != LoginReports::State::kStarting && mReports->state != LoginReports::State::kLive) return;
    mReports->state = to;
    ended = mReports->requests;
}

// Gives a fixed-length tag for a user of an app, or an empty string when the normalised name is
// empty. App key "a#b" with name "c" hashes "3:a#bc", while "a#" with "bc" hashes "2:a#bc";
// without the length both would hash "a#bc".
std::string QXPushManager::userTag(const std::string& appKey, const std::string& user) {
    const std::string name = QXChatClientImpl::normalise(user);
    if (name.empty()) return "";
    // The app key's length first: no app key and name run into another pair's.
    const std::string text = std::to_string(appKey.size()) + ":" + appKey + name;
    std::string hash;
    QXEncryptUtils::calculateDataHash(reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()), QXHashTypeSHA256, hash);
    return hash;
}

void QXPushManager::beginLogin(uint64_t id, const std::string& userTag) {
    changeReports([&](std::shared_ptr<QXHttpCancel>& ended) {
        // The earlier login is settled before its object is replaced. Reports waiting on it hold
        // their own pointer to it and would otherwise sleep on, since later calls reach only the
        // new object.
        settleLocked(LoginReports::State::kEnded, ended);
        mReports = std::make_shared<LoginReports>(id, userTag);
    });
}

void QXPushManager::loginLive(uint64_t id, uint64_t coreLogin) {
    changeReports([&](std::shared_ptr<QXHttpCancel>&) {
        // A late call for a login that has been replaced, ended or failed is ignored, so it cannot
        // bring that login back to life.
        if (!mReports || mReports->id != id || mReports->state != LoginReports::State::kStarting) return;
        // State and core login number change under one lock, so a report that wakes to a live
        // login also finds the number it must be sent with.
        mReports->state = LoginReports::State::kLive;
        mReports->login = coreLogin;
    });
}

void QXPushManager::loginFailed(uint64_t id) {
    changeReports([&](std::shared_ptr<QXHttpCancel>& ended) {
        if (mReports && mReports->id == id) settleLocked(LoginReports::State::kFailed, ended);
    });
}

void QXPushManager::endLogin(uint64_t id) {
    changeReports([&](std::shared_ptr<QXHttpCancel>& ended) {
        if (mReports && mReports->id == id) settleLocked(LoginReports::State::kEnded, ended);
    });
}

void QXPushManager::endLogin() {
    changeReports([&](std::shared_ptr<QXHttpCancel>& ended) { settleLocked(LoginReports::State::kEnded, ended); });
}

// Hands out the cached object itself, not a copy, so the lock covers the pointer but not later use
// of the settings. It is null before the first successful read, after a failed request and after
// onDestroy.
std::shared_ptr<QXPushConfigs> QXPushManager::getPushConfigs() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mPushConfigs;
}

void QXPushManager::_setPushOptions(std::shared_ptr<QXPushConfigs> configs) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mPushConfigs = std::move(configs);
}

// Percent-encodes text byte by byte for use in a URL; bytes listed in `keep` pass as they are,
// apart from NUL. "a b/c" becomes "a%20b%2Fc": the slash is 0x2F, whose high half gives 2 and low
// half F. The bytes are taken as unsigned, so those of 0x80 and above, as in UTF-8 names, index
// the table correctly. Dots are left alone, which is why callers also check isUsableSegment.
std::string QXPushManager::encodeComponent(const std::string& text, const std::string& keep) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved || (c != '\0' && keep.find(static_cast<char>(c)) != std::string::npos)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        }
    }
    return out;
}

bool QXPushManager::loggedIn() { return mSessionManager && mSessionManager->loginState() == 2; }

// Number and user come from one loginInfo() result, so they belong to the same login even if it
// changes right after. The token stays empty until tokenFor fills it.
QXPushManager::SentAs QXPushManager::currentLogin() {
    const QXConfigManager::LoginInfo info = mConfigManager->loginInfo();
    SentAs as;
    as.login = info.login();
    as.user = info.mUserName;
    return as;
}

bool QXPushManager::tokenFor(SentAs& as, bool renew) {
    return mConfigManager->loginToken(as.login, renew, as.token, nullptr);
}

std::vector<std::string> QXPushManager::headerLines(const std::string& token) {
    return {"Accept:application/json", "Authorization:Bearer " + token, "Content-Type:application/json"};
}

std::string QXPushManager::userEntityUrl(const std::string& base, const std::string& user) {
    return base + kEntityPath + encodeComponent(user);
}

std::string QXPushManager::deviceUuid() {
    std::shared_ptr<QXChatConfigs> options = mConfigManager->getChatConfigs();
    return options ? options->deviceUuid() : std::string();
}

// Sends one request on the user's entity, with at most one retry, and reports the outcome only
// through `error`. `suffix` is appended as it stands, so the caller must have encoded it. A first
// 401 repeats with a renewed token, and other failures except 429 and 404 move to the backup
// address if there is one. The second attempt returns in every case: 500 and then 401, for
// instance, ends as 202.
void QXPushManager::_pushConfigBaseRequest(const QXMap<std::string, QXAttributeValue>& params,
                                           const std::string& suffix, const std::string& method,
                                           std::string& response, QXError& error) {
    error.setErrorCode(0);
    // Taken before the login check, so the URL, the token and the login number all come from one
    // login even when another begins during the call.
    SentAs as = currentLogin();
    if (!loggedIn()) {
        error.setErrorCode(201);
        return;
    }
    if (!isUsableSegment(as.user)) {
        error.setErrorCode(205);
        return;
    }
    std::string url = userEntityUrl(mConfigManager->restBaseUrl(true, false), as.user) + suffix;
    bool renew = false;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        if (!tokenFor(as, renew)) {
            error.setErrorCode(201);
            return;
        }
        Outcome out = perform(url, headerLines(as.token), params, "", method, response, as.login);
        if (isSuccess(out.status)) {
            error.setErrorCode(0);
            return;
        }
        if (out.status == 401) {
            if (attempt == 1) {
                renew = true;
                continue;
            }
            error.setErrorCode(202);
            return;
        }
        if (out.status == 429) {
            error.setErrorCode(4);
            return;
        }
        if (out.status == 404) {
            error.setErrorCode(204);
            return;
        }
        if (attempt == 1) {
            std::string backup = mConfigManager->restBaseUrl(true, true);
            if (!backup.empty()) {
                url = userEntityUrl(backup, as.user) + suffix;
                // `renew` is still false here: changing the address does not ask for a new token.
                continue;
            }
        }
        error.setErrorCode(209);
        return;
    }
}

std::shared_ptr<QXPushConfigs> QXPushManager::getUserConfigsFromServer(QXError& error) {
    SentAs as = currentLogin();
    return userConfigsAs(as, error);
}

// Reads the settings as the given login, with at most one retry, and may leave a renewed token in
// `as`. Once past the two checks at the start it replaces the cached settings whatever the
// outcome, so a failed read leaves null there. The early returns keep the cache as it was.
std::shared_ptr<QXPushConfigs> QXPushManager::userConfigsAs(SentAs& as, QXError& error) {
    QXLog::getInstance(0).getDebugLogStream() << "getUserConfigsFromServer()";
    std::shared_ptr<QXPushConfigs> result;
    error.setErrorCode(0);
    if (!loggedIn()) {
        error.setErrorCode(201);
        return result;
    }
    if (!isUsableSegment(as.user)) {
        error.setErrorCode(205);
        return result;
    }
    auto report = std::make_shared<QXRequestReport>(QXReportEvent::USER_GET_PUSHCONFIGS);
    int64_t start = monotonicMs();
    std::string url = userEntityUrl(mConfigManager->restBaseUrl(true, false), as.user);
    const QXMap<std::string, QXAttributeValue> params;
    std::string answer;
    int code = 0;
    bool renew = false;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        if (!tokenFor(as, renew)) {
            code = 201;
            break;
        }
        Outcome out = perform(url, headerLines(as.token), params, "", "GET", answer, as.login);
        report->requestCollectRestEvent("Rest_GetUserPushConfigs", attempt, out.timeSpent,
                                        static_cast<int32_t>(out.status), out.errorDesc, url, "GET");
        bool again = false;
        if (isSuccess(out.status)) {
            code = 0;
        } else if (out.status == QXHttpRequest::kNoConnection || out.status == 504) {
            // Retried at the same address; only the last branch changes to the backup. If the
            // second attempt fails alike, the loop's bound ends it and 300 stands.
            code = 300;
            again = true;
        } else if (out.status == 404) {
            code = 204;
            again = true;
        } else if (out.status == 401) {
            // Renewed for the request's own login at the next attempt's start; 201 when that login has ended.
            again = attempt == 1;
            renew = true;
            // The 401 set here does not reach the caller: `again` is then true, and the second
            // attempt sets `code` anew on each of its paths.
            code = again ? 401 : 202;
        } else {
            code = 209;
            if (attempt == 1) {
                std::string backup = mConfigManager->restBaseUrl(true, true);
                if (!backup.empty()) {
                    url = userEntityUrl(backup, as.user);
                    again = true;
                }
            }
        }
        if (!again) break;
    }
    error.setErrorCode(code);
    if (code == 0) {
        QXLog::getInstance(0).getDebugLogStream() << "get user configs:   " << answer;
        result = QXPushConfigs::pushConfigsFromString(answer);
        // A successful status with a body that is no JSON object still counts as a failure, and
        // the cache becomes null below.
        if (!result) error.setErrorCode(209);
    }
    _setPushOptions(result);
    report->reportOperationInfo(monotonicMs() - start, error.mErrorCode, error.mDescription);
    return result;
}

// Sends a change as a PUT and, once it is accepted, reads the settings back so that the result and
// the cache show what the service now holds. `error` is then that of the read: an accepted change
// can still end in an error, and SentAs::accepted tells the two apart. The early returns leave
// `sentAs` untouched.
std::shared_ptr<QXPushConfigs> QXPushManager::_updateUserConfigsWithParams(
    const QXMap<std::string, QXAttributeValue>& params, QXError& error, const std::string& content, SentAs* sentAs) {
    QXLog::getInstance(0).getDebugLogStream() << "_updateUserConfigsWithParams()";
    error.setErrorCode(0);
    std::shared_ptr<QXPushConfigs> result;
    SentAs as = currentLogin();
    if (!loggedIn()) {
        error.setErrorCode(201);
        return result;
    }
    // Nothing to send is logged but is no error to the caller, who gets code 0 and a null result.
    if (params.empty() && content.empty()) {
        QXLog::getInstance(0).getErrorLogStream() << "_updateUserConfigsWithParams() parameters.empty() : " << 1
                                                  << " paramsContent.length() : " << 0;
        return result;
    }
    if (!isUsableSegment(as.user)) {
        error.setErrorCode(205);
        return result;
    }
    QXMap<std::string, QXAttributeValue> copy(params);
    // The device id joins parameters only. A call that passes its change as `content` has to put
    // the id into that text itself, as ignoreUserPushParamPackage does.
    if (!copy.empty()) copy.insert({kDeviceId, QXAttributeValue(deviceUuid())});

    auto report = std::make_shared<QXRequestReport>(QXReportEvent::USER_UPDATE_PUSHCONFIGS);
    int64_t start = monotonicMs();
    std::string url = userEntityUrl(mConfigManager->restBaseUrl(true, false), as.user);
    std::string answer;
    int code = 0;
    bool renew = false;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        // Every attempt goes out as the login the call began under: once that login has ended nothing more
        // goes out for it, and a 401 renews its token, not another login's.
        if (!tokenFor(as, renew)) {
            code = 201;
            break;
        }
        Outcome out = perform(url, headerLines(as.token), copy, content, "PUT", answer, as.login);
        report->requestCollectRestEvent("Rest_UpdateUserPushConfigs", attempt, out.timeSpent,
                                        static_cast<int32_t>(out.status), out.errorDesc, url, "PUT");
        bool again = false;
        if (isSuccess(out.status)) {
            code = 0;
            as.accepted = true;
        } else if (out.status == 401) {
            again = attempt == 1;
            renew = true;
            code = again ? 401 : 202;
        } else if (out.status == 404) {
            // Unlike in userConfigsAs, a 404 is final here, and so is a second failed attempt of
            // any kind.
            code = 204;
        } else {
            code = 209;
            if (attempt == 1) {
                std::string backup = mConfigManager->restBaseUrl(true, true);
                if (!backup.empty()) {
                    url = userEntityUrl(backup, as.user);
                    again = true;
                }
            }
        }
        if (!again) break;
    }
    error.setErrorCode(code);
    if (code == 0) {
        QXLog::getInstance(0).getLogStream() << "update user configs: " << answer;
        // If another login has begun meanwhile, the read is skipped, since it would put the
        // earlier user's settings into the cache. The caller then gets a null result with code 0,
        // as the change itself was accepted.
        if (mConfigManager->loginInfo().login() == as.login) {
            result = userConfigsAs(as, error);
        } else {
            QXLog::getInstance(0).getLogStream()
                << "update user configs answered after its login ended: settings not read";
        }
    } else {
        QXLog::getInstance(0).getErrorLogStream() << "update user errorCode: " << code << " response : " << answer;
    }
    report->reportOperationInfo(monotonicMs() - start, error.mErrorCode, error.mDescription);
    // Copied after the loop, so the caller gets the token used last, renewed or not, along with
    // whether the change was accepted. unbindUserDeviceTokenAs takes such a value to undo a
    // binding later.
    if (sentAs) *sentAs = as;
    return result;
}

void QXPushManager::updateUserConfigsWithoutIgnoredGroupIds(std::shared_ptr<QXPushConfigs> configs,
                                                            QXError& error) {
    // Without settings nothing is sent and `error` keeps whatever it held before the call.
    if (!configs) return;
    _updateUserConfigsWithParams(configs->toParametersWithoutIgnoredGroupIds(), error, "");
}

void QXPushManager::bindUserDeviceToken(const std::string& deviceToken, const std::string& notifierName,
                                        QXError& error) {
    _updateUserConfigsWithParams(deviceTokenParams(deviceToken, notifierName), error, "");
}

void QXPushManager::bindUserDeviceToken(const std::string& deviceToken, const std::string& notifierName,
                                        QXError& error, SentAs& sentAs) {
    _updateUserConfigsWithParams(deviceTokenParams(deviceToken, notifierName), error, "", &sentAs);
}

void QXPushManager::unBindUserDeviceToken(const std::string& notifierName, QXError& error) {
    _updateUserConfigsWithParams(deviceTokenParams("", notifierName), error, "");
}

// Removes the binding with the token the caller kept, so it does not ask whether a session is
// logged in and works after that login has ended. There is one attempt, no renewal and no backup
// address, and the cached settings stay as they are. An empty token or an unusable user name gives
// 205 without a request.
void QXPushManager::unbindUserDeviceTokenAs(const SentAs& as, const std::string& notifierName, QXError& error) {
    error.setErrorCode(0);
    if (as.token.empty() || !isUsableSegment(as.user)) {
        error.setErrorCode(205);
        return;
    }
    QXMap<std::string, QXAttributeValue> params = deviceTokenParams("", notifierName);
    params.insert({kDeviceId, QXAttributeValue(deviceUuid())});
    std::string answer;
    const std::string url = userEntityUrl(mConfigManager->restBaseUrl(true, false), as.user);
    Outcome out = perform(url, headerLines(as.token), params, "", "PUT", answer, as.login);
    QXLog::getInstance(0).getLogStream() << "unbind as an earlier login, code:" << out.status;
    if (!isSuccess(out.status)) error.setErrorCode(out.status == 401 ? 202 : out.status == 404 ? 204 : 209);
}

void QXPushManager::ignoreUsersPush(const std::vector<std::string>& userIds, bool ignore, QXError& error) {
    // An empty list sends nothing and leaves `error` as it was.
    if (userIds.empty()) return;
    _updateUserConfigsWithParams(QXMap<std::string, QXAttributeValue>(), error,
                                 ignoreUserPushParamPackage(userIds, ignore));
}

void QXPushManager::ignoreGroupPush(const std::string& groupId, bool ignore, QXError& error) {
    QXMap<std::string, QXAttributeValue> params;
    params.insert({PushIgnoreGroupPrefix + groupId, QXAttributeValue(ignore)});
    _updateUserConfigsWithParams(params, error, "");
}

void QXPushManager::ignoreGroupsPush(std::vector<std::string> groupIds, bool ignore, QXError& error) {
    if (groupIds.empty()) return;
    QXMap<std::string, QXAttributeValue> params;
    for (const std::string& id : groupIds) params.insert({PushIgnoreGroupPrefix + id, QXAttributeValue(ignore)});
    _updateUserConfigsWithParams(params, error, "");
}

void QXPushManager::updatePushNickName(const std::string& nickname, QXError& error) {
    QXMap<std::string, QXAttributeValue> params;
    params.insert({PushNickname, QXAttributeValue(nickname)});
    _updateUserConfigsWithParams(params, error, "");
}

void QXPushManager::updatePushDisplayStyle(QXPushConfigs::QXPushDisplayStyle style, QXError& error) {
    QXMap<std::string, QXAttributeValue> params;
    params.insert({PushDisplayStyle, QXAttributeValue(static_cast<int>(style))});
    _updateUserConfigsWithParams(params, error, "");
}

void QXPushManager::updatePushNoDisturbing(QXPushConfigs::QXPushDisplayStyle style,
                                           QXPushConfigs::QXPushNoDisturbStatus status, int32_t startHour,
                                           int32_t endHour, QXError& error) {
    QXMap<std::string, QXAttributeValue> params;
    params.insert({PushDisplayStyle, QXAttributeValue(static_cast<int>(style))});
    bool on = status != QXPushConfigs::OFF;
    params.insert({PushNoDisturbing, QXAttributeValue(on ? 1 : 0)});
    // Hours go along only when no-disturbing is on and they form a usable pair: 22 and 7 are sent,
    // 8 and 8 or -1 and 7 are not, though the switch and the style still go out.
    if (on && startHour >= 0 && startHour <= 24 && endHour >= 0 && endHour <= 24 && startHour != endHour) {
        params.insert({PushNoDisturbingStartH, QXAttributeValue(static_cast<int>(startHour))});
        params.insert({PushNoDisturbingEndH, QXAttributeValue(static_cast<int>(endHour))});
    }
    _updateUserConfigsWithParams(params, error, "");
}

// Builds the whole body as text, because the ids sit in a nested object: "a" and "b" with `ignore`
// true give {"notification_ignore_users":{"a":true,"b":true},"device_id":"..."}. Empty ids are
// skipped; if all are empty, the inner object is empty but the request still goes out. The writer
// escapes quotes and the like in ids.
std::string QXPushManager::ignoreUserPushParamPackage(const std::vector<std::string>& userIds, bool ignore) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("notification_ignore_users");
    writer.StartObject();
    for (const std::string& id : userIds) {
        if (id.empty()) continue;
        writer.Key(id.c_str(), static_cast<rapidjson::SizeType>(id.size()));
        writer.Bool(ignore);
    }
    writer.EndObject();
    writer.Key(kDeviceId.c_str());
    std::string uuid = deviceUuid();
    writer.String(uuid.c_str(), static_cast<rapidjson::SizeType>(uuid.size()));
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Decides, when a report is made, which login it belongs to, and returns either that LoginReports
// object or the reason for dropping the report. With an id, only the current login of that id will
// do. Without one, the current login is taken, or one made on the spot from the core's login. The
// whole choice runs under the report mutex, so the login cannot change halfway.
QXPushManager::ReportLogin QXPushManager::reportLogin(std::optional<uint64_t> id) {
    ReportLogin of;
    changeReports([&](std::shared_ptr<QXHttpCancel>& ended) {
        // The core ended the login on its own (a logout of the session alone, the server's end of it).
        if (mReports && !standsLocked(*mReports)) settleLocked(LoginReports::State::kEnded, ended);
        const bool current = mReports && (mReports->state == LoginReports::State::kStarting ||
                                          mReports->state == LoginReports::State::kLive);
        if (id) {
            // Id 0 names no login of the owner's.
            if (current && *id != 0 && mReports->id == *id) {
                of.reports = mReports;
            } else {
                of.why = "its notification's login has ended";
            }
        } else if (current) {
            of.reports = mReports;
        } else {
            const QXConfigManager::LoginInfo info = mConfigManager->loginInfo();
            if (info.mUserName.empty()) {
                of.why = "it was made with no login";
            } else {
                // A login the core alone started: the report belongs to it as it stands now.
                mReports = std::make_shared<LoginReports>(0, userTag(mConfigManager->appKey(), info.mUserName));
                // Live from the start, with id 0: no loginLive call will come for it, and a report
                // left to wait for one would block.
                mReports->state = LoginReports::State::kLive;
                mReports->login = info.login();
                of.reports = mReports;
            }
        }
    });
    return of;
}

QXPushManager::ReportLogin QXPushManager::reportLoginOfUser(const std::string& tag) {
    // Settles the current login first, so the tag is compared with that of a login that still
    // stands. A starting login matches too, as its tag is known from beginLogin.
    ReportLogin of = reportLogin();
    // An untagged notification's user cannot be told: it is no login's.
    if (!of.reports || tag.empty() || of.reports->userTag != tag) {
        of.reports.reset();
        of.why = "its notification's user is not logged in";
    }
    return of;
}

// Gets the token for one attempt, or says in `why` there is none to use. The login is checked
// afresh each time, because it may have ended since the report was accepted or during the first
// attempt. True means `token` is not empty.
bool QXPushManager::reportToken(uint64_t login, const std::shared_ptr<QXHttpCancel>& requests, std::string& token,
                                std::string& why) {
    const QXConfigManager::LoginInfo info = mConfigManager->loginInfo();
    if (requests->cancelled() || info.login() != login) {
        why = "its login has ended";
    } else if (info.mUserName.empty()) {
        why = "it was made with no login";
    } else if (!mConfigManager->loginToken(login, false, token, requests)) {
        why = "its login has ended";
    } else if (token.empty()) {
        why = "its login has no token";
    } else {
        return true;
    }
    return false;
}

void QXPushManager::reportPushAction(const std::string& content, QXError& error) {
    // The login is fixed here, at the time of the call, so a report that has to wait is not passed
    // on to a later login.
    reportPushAction(content, reportLogin(), error);
}

// Sends a report under the login chosen for it, or drops it with a line in the log; `error` is not
// set in any case. It may block its thread for as long as that login is starting, so it should not
// run on the thread that must finish the login. After that it makes at most two attempts.
void QXPushManager::reportPushAction(const std::string& content, const ReportLogin& of, QXError& /*error*/) {
    if (!of.reports) {
        QXLog::getInstance(0).getLogStream() << "report push action dropped: " << of.why;
        return;
    }
    uint64_t login = 0;
    {
        // Made while its login started: it goes out once that login is in, with its token.
        std::unique_lock<std::mutex> lock(mReportMutex);
        // The wait watches the report's own object, not mReports, so it ends even when beginLogin
        // has put another in its place. The predicate is checked again on each wake-up, since
        // every change of state notifies all waiters.
        mReportsSettled.wait(lock, [&] { return of.reports->state != LoginReports::State::kStarting; });
        if (of.reports->state != LoginReports::State::kLive) {
            const bool failed = of.reports->state == LoginReports::State::kFailed;
            lock.unlock();
            QXLog::getInstance(0).getLogStream()
                << "report push action dropped: " << (failed ? "its login failed" : "its login has ended");
            return;
        }
        login = of.reports->login;
    }
    const std::shared_ptr<QXHttpCancel>& requests = of.reports->requests;
    const std::string path = "/push/report";
    std::string url = mConfigManager->restBaseUrl(true, false) + path;
    const QXMap<std::string, QXAttributeValue> params;
    std::string answer;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        std::string token;
        std::string why;
        if (!reportToken(login, requests, token, why)) {
            // Never under another login's token or an empty one: such a report is not sent at all.
            QXLog::getInstance(0).getLogStream() << "report push action dropped: " << why;
            return;
        }
        Outcome out = perform(url, headerLines(token), params, content, "POST", answer, login, requests);
        QXLog::getInstance(0).getLogStream() << "code:" << out.status << " report push action response:" << answer;
        // The second attempt is the last whatever its result, so a report can be lost after two
        // failures.
        if (isSuccess(out.status) || attempt == 2) return;
        if (out.status == 401) {
            // Renewed for the report's own login, with its credentials; the next attempt takes that token.
            if (mConfigManager->loginToken(login, true, token, requests)) continue;
            QXLog::getInstance(0).getLogStream() << "report push action dropped: its login has ended";
            return;
        }
        std::string backup = mConfigManager->restBaseUrl(true, true);
        // Without a backup address a failure other than 401 is not retried.
        if (backup.empty()) return;
        url = backup + path;
    }
}

}  // namespace quorvix
