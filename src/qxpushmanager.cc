#include "src/qxpushmanager.h"

#include <curl/curl.h>
#include <time.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "protocol/qxzebmanagerinterface.h"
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

struct Sink {
    std::string body;
    bool tooLarge = false;
};

size_t onData(char* data, size_t size, size_t count, void* user) {
    Sink* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    if (sink->body.size() + n > QXHttpRequest::kMaxResponseBytes) {
        sink->tooLarge = true;
        return 0;
    }
    sink->body.append(data, n);
    return n;
}

long long transportCode(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return QXHttpRequest::kBadUrl;
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
            return QXHttpRequest::kNoConnection;
        case CURLE_OPERATION_TIMEDOUT:
            return QXHttpRequest::kTimedOut;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
            return QXHttpRequest::kHostOrTlsFailure;
        default:
            return QXHttpRequest::kOtherFailure;
    }
}

// Sends a ready body text. The core's request type has no body text of its own,
// so requests that carry one (the ignored-users update, push reports) go here.
Outcome sendBody(const std::string& url, const std::vector<std::string>& headers, const std::string& body,
                 const std::string& method, std::string& response) {
    Outcome out;
    if (url.empty()) {
        out.status = QXHttpRequest::kBadUrl;
        return out;
    }
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        out.status = QXHttpRequest::kOtherFailure;
        out.errorDesc = "cannot create a transfer";
        return out;
    }
    curl_slist* headerList = nullptr;
    for (const std::string& line : headers) {
        if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) continue;
        headerList = curl_slist_append(headerList, line.c_str());
    }
    headerList = curl_slist_append(headerList, "Expect:");

    Sink sink;
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    std::string proxy;
    std::shared_ptr<QXZebManagerInterface> zeb = getZebManager();
    if (zeb) {
        int port = zeb->getHttpProxyPort(url) & 0xffff;
        if (port != 0) proxy = "http://127.0.0.1:" + std::to_string(port);
    }
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));

    int64_t start = monotonicMs();
    CURLcode code = curl_easy_perform(curl);
    out.timeSpent = static_cast<int>(monotonicMs() - start);
    if (code == CURLE_OK) {
        long httpCode = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &httpCode);
        out.status = httpCode > 0 ? httpCode : QXHttpRequest::kOtherFailure;
        response = sink.body;
    } else if (sink.tooLarge) {
        out.status = QXHttpRequest::kOtherFailure;
        out.errorDesc = "response too large";
    } else {
        out.status = transportCode(code);
        out.errorDesc = code == CURLE_OPERATION_TIMEDOUT ? "timeout"
                        : errorBuffer[0] != '\0'           ? errorBuffer
                                                           : curl_easy_strerror(code);
    }
    curl_slist_free_all(headerList);
    curl_easy_cleanup(curl);
    return out;
}

std::string paramsToJson(const QXMap<std::string, QXAttributeValue>& params) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    for (auto it = params.begin(); it != params.end(); ++it) {
        writer.Key(it->first.c_str(), static_cast<rapidjson::SizeType>(it->first.size()));
        if (!it->second.writeTo(writer)) writer.Null();
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// A content that is a JSON object joins the parameters (its members win);
// any other content replaces them.
std::string mergeBody(const QXMap<std::string, QXAttributeValue>& params, const std::string& content) {
    if (params.empty()) return content;
    rapidjson::Document extra;
    extra.Parse<rapidjson::kParseIterativeFlag>(content.c_str(), content.size());
    if (extra.HasParseError() || !extra.IsObject()) return content;
    rapidjson::Document doc;
    std::string base = paramsToJson(params);
    doc.Parse(base.c_str(), base.size());
    auto& alloc = doc.GetAllocator();
    for (auto it = extra.MemberBegin(); it != extra.MemberEnd(); ++it) {
        auto found = doc.FindMember(it->name);
        if (found != doc.MemberEnd()) doc.EraseMember(found);
        doc.AddMember(rapidjson::Value(it->name, alloc), rapidjson::Value(it->value, alloc), alloc);
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

Outcome perform(const std::string& url, const std::vector<std::string>& headers,
                const QXMap<std::string, QXAttributeValue>& params, const std::string& content,
                const std::string& method, std::string& response) {
    response.clear();
    if (!content.empty()) return sendBody(url, headers, mergeBody(params, content), method, response);
    QXVector<std::string> lines;
    for (const std::string& line : headers) lines.push_back(line);
    QXHttpRequest request(url, lines, params, kTimeoutSeconds);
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

void QXPushManager::onDestroy() { _setPushOptions(nullptr); }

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

std::vector<std::string> QXPushManager::headerLines() {
    return {"Accept:application/json", "Authorization:" + mConfigManager->restToken(false, nullptr),
            "Content-Type:application/json"};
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
                mConfigManager->restToken(true, nullptr);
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
                mConfigManager->restToken(true, nullptr);
                code = 401;
                again = true;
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
                mConfigManager->restToken(true, nullptr);
                code = 401;
                again = true;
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

void QXPushManager::reportPushAction(const std::string& content, QXError& /*error*/) {
    const std::string path = "/push/report";
    std::string url = mConfigManager->restBaseUrl(true, false) + path;
    const QXMap<std::string, QXAttributeValue> params;
    std::string answer;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        Outcome out = perform(url, headerLines(), params, content, "POST", answer);
        QXLog::getInstance(0).getLogStream() << "code:" << out.status << " report push action response:" << answer;
        if (isSuccess(out.status) || attempt == 2) return;
        if (out.status == 401) {
            mConfigManager->restToken(true, nullptr);
            continue;
        }
        std::string backup = mConfigManager->restBaseUrl(true, true);
        if (backup.empty()) return;
        url = backup + path;
    }
}

}  // namespace quorvix
