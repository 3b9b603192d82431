#include "src/qxpushmanager.h"

#include <time.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "src/qxconfigmanager.h"
#include "src/qxreportevent.h"
#include "src/qxrequestreport.h"
#include "src/qxsessionmanager.h"
#include "src/utils/qxhttprequest.h"
#include "src/utils/qxlog.h"

namespace quorvix {

namespace {

constexpr long kTimeoutSeconds = 60;
const std::string kEntityPath = "/users/";
const std::string kDeviceId = "device_id";

bool isSuccess(long long status) { return status >= 200 && status <= 299; }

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

Outcome perform(const std::string& url, const std::vector<std::string>& headers,
                const QXMap<std::string, QXAttributeValue>& params, const std::string& content,
                const std::string& method, std::string& response, std::shared_ptr<QXHttpCancel> cancel = nullptr) {
    response.clear();
    QXVector<std::string> lines;
    for (const std::string& line : headers) lines.push_back(line);
    QXHttpRequest request(url, lines, params, kTimeoutSeconds);
    request.setCancel(std::move(cancel));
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

}  // namespace

QXPushManager::QXPushManager(std::shared_ptr<QXConfigManager> configManager,
                             std::shared_ptr<QXSessionManager> sessionManager)
    : mConfigManager(std::move(configManager)), mSessionManager(std::move(sessionManager)) {}

QXPushManager::~QXPushManager() {
    QXPushManager::onDestroy();
    mSessionManager.reset();
    mConfigManager.reset();
}

void QXPushManager::onInit() {}

void QXPushManager::onDestroy() {
    _setPushOptions(nullptr);
    // The login has ended: its report in flight ends now, so nothing of the next login waits for it.
    std::shared_ptr<QXHttpCancel> requests;
    {
        std::lock_guard<std::mutex> lock(mReportMutex);
        requests = mReportRequests;
    }
    if (requests) requests->cancel();
}

std::shared_ptr<QXPushConfigs> QXPushManager::getPushConfigs() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mPushConfigs;
}

void QXPushManager::_setPushOptions(std::shared_ptr<QXPushConfigs> configs) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mPushConfigs = std::move(configs);
}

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

bool QXPushManager::refetchToken() {
    std::string token;
    const int code = mConfigManager->token(token, true, nullptr)->mErrorCode;
    return code != QXConfigManager::kFetchCancelled;
}

std::vector<std::string> QXPushManager::headerLines() { return headerLines(mConfigManager->token(false, nullptr)); }

std::vector<std::string> QXPushManager::headerLines(const std::string& token) {
    return {"Accept:application/json", "Authorization:Bearer " + token, "Content-Type:application/json"};
}

std::string QXPushManager::userEntityUrl(const std::string& base) {
    return base + kEntityPath + encodeComponent(mConfigManager->userName());
}

std::string QXPushManager::deviceUuid() {
    std::shared_ptr<QXChatConfigs> options = mConfigManager->getChatConfigs();
    return options ? options->deviceUuid() : std::string();
}

void QXPushManager::_pushConfigBaseRequest(const QXMap<std::string, QXAttributeValue>& params,
                                           const std::string& suffix, const std::string& method,
                                           std::string& response, QXError& error) {
    error.setErrorCode(0);
    if (!loggedIn()) {
        error.setErrorCode(201);
        return;
    }
    if (!isUsableSegment(mConfigManager->userName())) {
        error.setErrorCode(205);
        return;
    }
    std::string url = userEntityUrl(mConfigManager->restBaseUrl(true, false)) + suffix;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        Outcome out = perform(url, headerLines(), params, "", method, response);
        if (isSuccess(out.status)) {
            error.setErrorCode(0);
            return;
        }
        if (out.status == 401) {
            if (attempt == 1) {
                if (refetchToken()) continue;
                error.setErrorCode(201);
                return;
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
                url = userEntityUrl(backup) + suffix;
                continue;
            }
        }
        error.setErrorCode(209);
        return;
    }
}

std::shared_ptr<QXPushConfigs> QXPushManager::getUserConfigsFromServer(QXError& error) {
    QXLog::getInstance(0).getDebugLogStream() << "getUserConfigsFromServer()";
    std::shared_ptr<QXPushConfigs> result;
    error.setErrorCode(0);
    if (!loggedIn()) {
        error.setErrorCode(201);
        return result;
    }
    if (!isUsableSegment(mConfigManager->userName())) {
        error.setErrorCode(205);
        return result;
    }
    auto report = std::make_shared<QXRequestReport>(QXReportEvent::USER_GET_PUSHCONFIGS);
    int64_t start = monotonicMs();
    std::string url = userEntityUrl(mConfigManager->restBaseUrl(true, false));
    const QXMap<std::string, QXAttributeValue> params;
    std::string answer;
    int code = 0;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        Outcome out = perform(url, headerLines(), params, "", "GET", answer);
        report->requestCollectRestEvent("Rest_GetUserPushConfigs", attempt, out.timeSpent,
                                        static_cast<int32_t>(out.status), out.errorDesc, url, "GET");
        bool again = false;
        if (isSuccess(out.status)) {
            code = 0;
        } else if (out.status == QXHttpRequest::kNoConnection || out.status == 504) {
            code = 300;
            again = true;
        } else if (out.status == 404) {
            code = 204;
            again = true;
        } else if (out.status == 401) {
            if (attempt == 1) {
                again = refetchToken();
                code = again ? 401 : 201;
            } else {
                code = 202;
            }
        } else {
            code = 209;
            if (attempt == 1) {
                std::string backup = mConfigManager->restBaseUrl(true, true);
                if (!backup.empty()) {
                    url = userEntityUrl(backup);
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
        if (!result) error.setErrorCode(209);
    }
    _setPushOptions(result);
    report->reportOperationInfo(monotonicMs() - start, error.mErrorCode, error.mDescription);
    return result;
}

std::shared_ptr<QXPushConfigs> QXPushManager::_updateUserConfigsWithParams(
    const QXMap<std::string, QXAttributeValue>& params, QXError& error, const std::string& content) {
    QXLog::getInstance(0).getDebugLogStream() << "_updateUserConfigsWithParams()";
    error.setErrorCode(0);
    std::shared_ptr<QXPushConfigs> result;
    if (!loggedIn()) {
        error.setErrorCode(201);
        return result;
    }
    if (params.empty() && content.empty()) {
        QXLog::getInstance(0).getErrorLogStream() << "_updateUserConfigsWithParams() parameters.empty() : " << 1
                                                  << " paramsContent.length() : " << 0;
        return result;
    }
    if (!isUsableSegment(mConfigManager->userName())) {
        error.setErrorCode(205);
        return result;
    }
    QXMap<std::string, QXAttributeValue> copy(params);
    if (!copy.empty()) copy.insert({kDeviceId, QXAttributeValue(deviceUuid())});

    auto report = std::make_shared<QXRequestReport>(QXReportEvent::USER_UPDATE_PUSHCONFIGS);
    int64_t start = monotonicMs();
    std::string url = userEntityUrl(mConfigManager->restBaseUrl(true, false));
    std::string answer;
    int code = 0;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        Outcome out = perform(url, headerLines(), copy, content, "PUT", answer);
        report->requestCollectRestEvent("Rest_UpdateUserPushConfigs", attempt, out.timeSpent,
                                        static_cast<int32_t>(out.status), out.errorDesc, url, "PUT");
        bool again = false;
        if (isSuccess(out.status)) {
            code = 0;
        } else if (out.status == 401) {
            if (attempt == 1) {
                again = refetchToken();
                code = again ? 401 : 201;
            } else {
                code = 202;
            }
        } else if (out.status == 404) {
            code = 204;
        } else {
            code = 209;
            if (attempt == 1) {
                std::string backup = mConfigManager->restBaseUrl(true, true);
                if (!backup.empty()) {
                    url = userEntityUrl(backup);
                    again = true;
                }
            }
        }
        if (!again) break;
    }
    error.setErrorCode(code);
    if (code == 0) {
        QXLog::getInstance(0).getLogStream() << "update user configs: " << answer;
        result = getUserConfigsFromServer(error);
    } else {
        QXLog::getInstance(0).getErrorLogStream() << "update user errorCode: " << code << " response : " << answer;
    }
    report->reportOperationInfo(monotonicMs() - start, error.mErrorCode, error.mDescription);
    return result;
}

void QXPushManager::updateUserConfigsWithoutIgnoredGroupIds(std::shared_ptr<QXPushConfigs> configs,
                                                            QXError& error) {
    if (!configs) return;
    _updateUserConfigsWithParams(configs->toParametersWithoutIgnoredGroupIds(), error, "");
}

void QXPushManager::bindUserDeviceToken(const std::string& deviceToken, const std::string& notifierName,
                                        QXError& error) {
    QXMap<std::string, QXAttributeValue> params;
    params.insert({"device_token", QXAttributeValue(deviceToken)});
    params.insert({"notifier_name", QXAttributeValue(notifierName)});
    _updateUserConfigsWithParams(params, error, "");
}

void QXPushManager::unBindUserDeviceToken(const std::string& notifierName, QXError& error) {
    QXMap<std::string, QXAttributeValue> params;
    params.insert({"device_token", QXAttributeValue(std::string())});
    params.insert({"notifier_name", QXAttributeValue(notifierName)});
    _updateUserConfigsWithParams(params, error, "");
}

void QXPushManager::ignoreUsersPush(const std::vector<std::string>& userIds, bool ignore, QXError& error) {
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
    if (on && startHour >= 0 && startHour <= 24 && endHour >= 0 && endHour <= 24 && startHour != endHour) {
        params.insert({PushNoDisturbingStartH, QXAttributeValue(static_cast<int>(startHour))});
        params.insert({PushNoDisturbingEndH, QXAttributeValue(static_cast<int>(endHour))});
    }
    _updateUserConfigsWithParams(params, error, "");
}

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

QXPushManager::ReportLogin QXPushManager::reportLogin() {
    ReportLogin of;
    of.login = mConfigManager->loginInfo().login();
    std::shared_ptr<QXHttpCancel> ended;
    {
        std::lock_guard<std::mutex> lock(mReportMutex);
        // Logins only count up: a later one means the login of the reports before has ended.
        if (!mReportRequests || of.login > mReportLogin) {
            ended = std::move(mReportRequests);
            mReportRequests = std::make_shared<QXHttpCancel>();
            mReportLogin = of.login;
        }
        if (of.login == mReportLogin) of.requests = mReportRequests;
    }
    if (ended) ended->cancel();
    return of;
}

bool QXPushManager::reportToken(const ReportLogin& of, std::string& token, std::string& why) {
    const QXConfigManager::LoginInfo info = mConfigManager->loginInfo();
    if (!of.requests || of.requests->cancelled() || info.login() != of.login) {
        why = "its login has ended";
    } else if (info.mUserName.empty()) {
        why = "it was made with no login";
    } else if (!mConfigManager->loginToken(of.login, false, token, of.requests)) {
        why = "its login has ended";
    } else if (token.empty()) {
        why = "its login has no token";
    } else {
        return true;
    }
    return false;
}

void QXPushManager::reportPushAction(const std::string& content, QXError& error) {
    reportPushAction(content, reportLogin(), error);
}

void QXPushManager::reportPushAction(const std::string& content, const ReportLogin& of, QXError& /*error*/) {
    const std::string path = "/push/report";
    std::string url = mConfigManager->restBaseUrl(true, false) + path;
    const QXMap<std::string, QXAttributeValue> params;
    std::string answer;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        std::string token;
        std::string why;
        if (!reportToken(of, token, why)) {
            // Never under another login's token or an empty one: such a report is not sent at all.
            QXLog::getInstance(0).getLogStream() << "report push action dropped: " << why;
            return;
        }
        Outcome out = perform(url, headerLines(token), params, content, "POST", answer, of.requests);
        QXLog::getInstance(0).getLogStream() << "code:" << out.status << " report push action response:" << answer;
        if (isSuccess(out.status) || attempt == 2) return;
        if (out.status == 401) {
            // Renewed for the report's own login, with its credentials; the next attempt takes that token.
            if (mConfigManager->loginToken(of.login, true, token, of.requests)) continue;
            QXLog::getInstance(0).getLogStream() << "report push action dropped: its login has ended";
            return;
        }
        std::string backup = mConfigManager->restBaseUrl(true, true);
        if (backup.empty()) return;
        url = backup + path;
    }
}

}  // namespace quorvix
