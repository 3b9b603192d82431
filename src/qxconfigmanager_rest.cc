// REST calls of the configuration manager: access token, security info, devices.
#include <time.h>

#include <rapidjson/document.h>

#include "src/only_push/qxdatabase.h"
#include "src/qxcollector.h"
#include "src/qxconfigmanager.h"
#include "src/qxconstants.h"
#include "src/qxdnsmanager.h"
#include "src/utils/qxhttprequest.h"
#include "src/utils/qxjson.h"
#include "src/utils/qxlog.h"
#include "src/utils/qxutils.h"

namespace quorvix {

namespace {

const char* const ATTR_ACCESS_TOKEN = "access_token";
const char* const ATTR_ENCRYPT_PUBLICKEY = "public_key";
const char* const ATTR_ENCRYPT_ENABLE = "app_security_enabled";

// Both bounds count as success, and a status of 0 or below is a failure like the others.
bool isSuccess(long long status) { return status >= 200 && status <= 299; }

// Reads a clock that setting the system time does not move, so durations stay right. Token ages
// use now() instead, since they are compared with times stored by earlier runs.
timespec monotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

// The nanosecond part may be negative and the sum still holds: from 5 s 900000000 ns to 7 s
// 100000000 ns gives 2 * 1000 + (-800000000 / 1000000) = 1200 ms.
int64_t elapsedMs(const timespec& start, const timespec& end) {
    return static_cast<int64_t>(end.tv_sec - start.tv_sec) * 1000 + (end.tv_nsec - start.tv_nsec) / 1000000;
}

// One path segment from outside input: percent-encoded so that it stays one
// segment; "." and ".." are encoded too, or they would be taken as dot segments.
std::string pathSegment(const std::string& text) {
    if (text == ".") return "%2E";
    if (text == "..") return "%2E%2E";
    return QXDNSManager::url_encode(text);
}

}  // namespace

// The base must already carry the app path. For user u1 the result is the base followed by
// /users/u1/resources.
std::string QXConfigManager::devicesUrl(const std::string& base, const std::string& user) const {
    return base + "/users/" + pathSegment(user) + "/resources";
}

// An empty resource leaves out the last segment, so the request concerns the user as a whole and
// not one device. kickAllDevices() relies on this.
std::string QXConfigManager::disconnectUrl(const std::string& base, const std::string& user,
                                           const std::string& resource) const {
    std::string url = base + "/users/" + pathSegment(user) + "/disconnect";
    if (!resource.empty()) url += "/" + pathSegment(resource);
    return url;
}

// Only asks for a token: the out parameter is written on success alone, and filing the token in
// the login record is left to fetchTokenUnder(). At most two requests are sent, the second to the
// backup host and only after a failure status other than 400 or 404.
int QXConfigManager::fetchTokenForUser(const std::string& user, const std::string& password, std::string& token,
                                       std::shared_ptr<QXRequestReport> report, std::shared_ptr<QXHttpCancel> cancel) {
    if (servingDisabled()) return 305;
    if (user.empty() || password.empty()) {
        QXLog::getInstance(0).getErrorLogStream() << "fetchTokenForUser(): user or password empty";
        return 101;
    }
    std::shared_ptr<QXChatConfigs> options = getChatConfigs();
    // Read once, so the backup attempt keeps to the kind of host the first one used even if the
    // option changes in between.
    const bool httpsOnly = options && options->usingHttpsOnly.load();
    std::string url = (httpsOnly ? getHttpsRestBaseUrl(true, false) : restBaseUrl(true, false)) + "/token";
    QXLog::getInstance(0).getDebugLogStream() << "fetchTokenForUser()" << url;

    int attempt = 1;
    bool firstAttempt = true;
    for (;;) {
        QXMap<std::string, QXAttributeValue> params{
            {"grant_type", QXAttributeValue("password")},
            {"username", QXAttributeValue(user)},
            {"password", QXAttributeValue(password)},
        };
        QXHttpRequest request(url, QXVector<std::string>(), params, 20);
        request.setCancel(cancel);
        std::string body;
        long long status = request.performWithMethod(body, "POST");
        int64_t elapsed = request.httpTimeSpent();

        int result = 0;
        bool retry = false;
        if (cancel && cancel->cancelled()) {
            // Whatever the answer, the login it was for has ended: no retry, nothing to hand back.
            QXLog::getInstance(0).getErrorLogStream() << "fetchTokenForUser(): cancelled";
            result = kFetchCancelled;
        } else if (isSuccess(status)) {
            rapidjson::Document doc;
            if (parseJson(doc, body) && doc.IsObject()) {
                auto it = doc.FindMember(ATTR_ACCESS_TOKEN);
                // An empty token authorises nothing: it is no answer to the request.
                if (it != doc.MemberEnd() && it->value.IsString() && it->value.GetStringLength() > 0) {
                    token.assign(it->value.GetString(), it->value.GetStringLength());
                    if (report) {
                        report->requestCollectRestEvent("User_fetchToken", attempt, elapsed,
                                                        static_cast<int32_t>(status), QXError::defaultDescription(0),
                                                        url, "POST");
                    }
                    return 0;
                }
            }
            // A success status without a usable token ends the call at once; only the failure
            // branch below leads to the backup host.
            result = 303;
        } else {
            QXLog::getInstance(0).getErrorLogStream()
                << "fetchTokenForUser return code : " << status << "  response : " << body
                << " and error desc: " << request.getErrorDesc();
            if (status == 404) {
                result = 204;
            } else if (status == 400) {
                // The status alone does not tell the two cases of 400 apart, so the text of the
                // answer decides: 305 for a user that is not activated, 202 otherwise.
                if (body.find("user not activated") != std::string::npos) {
                    QXLog::getInstance(0).getErrorLogStream() << "user is not activated";
                    result = 305;
                } else {
                    result = 202;
                }
            } else {
                // Reached by failures other than 400 and 404, for instance 401 or 503. Without a
                // backup URL the call ends with 300 and no retry.
                std::string backup = httpsOnly ? getHttpsRestBaseUrl(true, true) : restBaseUrl(true, true);
                result = 300;
                if (!backup.empty()) {
                    url = backup + "/token";
                    if (report) {
                        report->requestCollectRestEvent("User_fetchToken", attempt, elapsed,
                                                        static_cast<int32_t>(status),
                                                        QXError::defaultDescription(300), url, "POST");
                    }
                    retry = true;
                }
            }
        }

        if (retry) {
            // Stops a third request. With 503 twice, the first round sets attempt to 2 and
            // continues; the second comes here with firstAttempt false and returns 300.
            if (!firstAttempt) return 300;
            attempt = 2;
            firstAttempt = false;
            continue;
        }
        // A first attempt that neither succeeded nor is retried has not been reported yet, so it
        // is reported here with the result it ends with.
        if (firstAttempt && report) {
            report->requestCollectRestEvent("User_fetchToken", 1, elapsed, static_cast<int32_t>(status),
                                            QXError::defaultDescription(result), url, "POST");
        }
        return result;
    }
}

int QXConfigManager::fetchToken(const std::string& user, const std::string& password,
                                std::shared_ptr<QXRequestReport> report, std::shared_ptr<QXHttpCancel> cancel) {
    // The login number is read before the request goes out; read afterwards, it could be that of a
    // newer login, which would then get this token.
    return fetchTokenUnder(loginInfo().login(), user, password, std::move(report), std::move(cancel));
}

// Credentials and login number come from one copied record, so they cannot belong to different
// logins.
int QXConfigManager::fetchToken(const LoginInfo& of, std::shared_ptr<QXRequestReport> report,
                                std::shared_ptr<QXHttpCancel> cancel) {
    return fetchTokenUnder(of.login(), of.mUserName, of.mPassword, std::move(report), std::move(cancel));
}

int QXConfigManager::fetchTokenUnder(uint64_t login, const std::string& user, const std::string& password,
                                     std::shared_ptr<QXRequestReport> report, std::shared_ptr<QXHttpCancel> cancel) {
    QXLog::getInstance(0).getDebugLogStream() << "fetchToken()";
    // Whoever creates a report also closes it: a caller's report only gets the single requests
    // added, and reportOperationInfo() is left to that caller.
    const bool madeHere = !report;
    if (madeHere) report = std::make_shared<QXRequestReport>(QXReportEvent::USER_FETCH_TOKEN);

    timespec start = monotonicNow();
    // The token goes into a local variable first, so one that comes too late does not reach the
    // shared record.
    std::string fetched;
    int code = fetchTokenForUser(user, password, fetched, report, cancel);
    timespec end = monotonicNow();
    QXCollector::collectRetrieveTokenTime(QXTimeTag(start, end));

    if (code == 0) {
        // Two answers are needed: runUnlessCancelled() tells whether the step was allowed to run,
        // and kept tells whether storeToken() still found the login in place.
        bool kept = false;
        auto store = [&] { kept = storeToken(login, fetched, now(), TokenSave::kQueued); };
        // Stored in one step with the cancel and with the end of its login: a token that comes as its
        // login ends, or after, is dropped.
        if (!QXHttpCancel::runUnlessCancelled(cancel, store) || !kept) code = kFetchCancelled;
    }
    if (code != 0) {
        QXLog::getInstance(0).getErrorLogStream() << "fetchToken can't fetch user token: " << code;
    } else {
        QXLog::getInstance(0).getDebugLogStream() << "fetchToken success ";
    }
    // Uses the code as it stands after the store step, so a token that was fetched but dropped is
    // reported as kFetchCancelled. The time covers the fetch without the storing.
    if (madeHere) report->reportOperationInfo(elapsedMs(start, end), code, QXError::defaultDescription(code));
    return code;
}

std::shared_ptr<QXError> QXConfigManager::token(std::string& out, bool force, std::shared_ptr<QXRequestReport> report,
                                                std::shared_ptr<QXHttpCancel> cancel) {
    return tokenOf(loginInfo(), out, force, std::move(report), std::move(cancel));
}

// The login is compared before the fetch and again after it, as it can end in between. If a fetch
// for login 7 fails with 300 while that login lasts, the result is still true and out holds the
// token the record has, which may be empty.
bool QXConfigManager::loginToken(uint64_t login, bool force, std::string& out, std::shared_ptr<QXHttpCancel> cancel) {
    out.clear();
    const LoginInfo info = loginInfo();
    if (info.login() != login) return false;
    std::string scratch;
    if (tokenOf(info, scratch, force, nullptr, std::move(cancel))->mErrorCode == kFetchCancelled) return false;
    // As token(force, report) gives it: the record's token, the old one after a failed fetch.
    const LoginInfo after = loginInfo();
    if (after.login() != login) return false;
    out = after.mToken;
    return true;
}

// Uses the token in the record, or the one in storage when the record has none loaded, and sends a
// request only if that token is missing or too old. With force set it goes straight to the
// request. It works on a copy of the record; what it finds reaches the shared one through
// storeToken(), which checks the login.
std::shared_ptr<QXError> QXConfigManager::tokenOf(const LoginInfo& of, std::string& out, bool force,
                                                  std::shared_ptr<QXRequestReport> report,
                                                  std::shared_ptr<QXHttpCancel> cancel) {
    auto result = std::make_shared<QXError>(0);
    out.clear();
    LoginInfo info = of;
    if (!force) {
        // A time of -1 marks a record whose token was not loaded yet. A cleared record has 0 and
        // is not looked up.
        if (info.mTokenTime == -1 && mStorage) {
            long long time = 0;
            if (mStorage->getToken(info.mUserName, out, time)) {
                info.mToken = out;
                info.mTokenTime = time;
                // Kept in memory so that the next call needs no lookup; kNone, because storage
                // already has this copy.
                storeToken(info.login(), out, time, TokenSave::kNone);
            }
        }
        // Signed: a token time in the future counts as young. A stored time too far off for the age to fit
        // counts by its side of now.
        const int64_t at = now();
        int64_t age = 0;
        // The window of 561600000 ms is 6.5 days: a token aged 561599999 ms is reused, one aged
        // 561600000 ms is not. A time 5000 ms ahead of now gives an age of -5000 and counts as
        // young. With the smallest int64 as stored time and a now of 0 or more the subtraction
        // overflows; that time is not after now, so a new token is fetched.
        const bool young = __builtin_sub_overflow(at, info.mTokenTime, &age) ? info.mTokenTime > at
                                                                            : age < kTokenReuseWindowMs;
        // Age alone is not enough, since a record can have a recent time and no token.
        if (!info.mToken.empty() && young) {
            QXLog::getInstance(0).getDebugLogStream() << "token is valid";
            out = info.mToken;
            return result;
        }
    }
    // info carries the login number of the record passed in, so storeToken() accepts the new token
    // only while that login lasts.
    int code = fetchToken(info, report, cancel);
    if (code != 0) {
        result = std::make_shared<QXError>(code);
    } else {
        // fetchToken() returns only a code; the token itself was put into the record by
        // storeToken().
        out = loginInfo().mToken;
    }
    return result;
}

// The error is discarded: after a failed fetch the caller gets the token the record still holds,
// or an empty string. A caller that needs the reason uses the overload with an out parameter.
std::string QXConfigManager::token(bool force, std::shared_ptr<QXRequestReport> report) {
    std::string scratch;
    token(scratch, force, report);
    return loginInfo().mToken;
}

std::string QXConfigManager::restToken(bool force, std::shared_ptr<QXRequestReport> report) {
    return "Bearer " + token(force, report);
}

void QXConfigManager::loginSuccessSaveToken() {
    QXLog::getInstance(0).getDebugLogStream() << "loginSuccessSaveToken()";
    // Read before the edit, because now() takes another of the manager's locks and may run a
    // supplied clock, and code under the login lock must not call back into the manager.
    const int64_t time = now();
    LoginInfo saved;
    editLoginInfo([&](LoginInfo& info) {
        info.mTokenTime = time;
        // Copied in the same edit that stamps the time, so the user, token and login number that
        // are saved belong together.
        saved = info;
    });
    saveTokenInBackground(saved.login(), saved.mUserName, saved.mToken, time);
}

void QXConfigManager::saveTokenInBackground(uint64_t login, const std::string& user, const std::string& token,
                                            long long time) {
    if (!mStorage) return;
    // The login keeps the token in memory; only a later start reads the stored copy, so the
    // store's fsync and rename need not hold the login. One queue keeps the saves in order.
    std::shared_ptr<QXDatabase> storage = mStorage;
    // The task shares ownership of the storage but holds this as a plain pointer, which stays
    // valid because the destructor waits for the queue.
    addBackgroundSave([this, storage, login, user, token, time] {
        // Checked and written as one step that the end of the login waits for.
        std::lock_guard<std::mutex> saving(mTokenSaveMutex);
        // Checked when the task runs, not when it is queued: a save queued under login 3 does
        // nothing if the number has become 4 by then. loginLasts() takes mLoginMutex inside
        // mTokenSaveMutex, the order used elsewhere.
        if (loginLasts(login)) storage->saveToken(user, token, time);
    });
}

// Trades a partner's token for a chat token and hands the raw answer to the caller, who has to
// parse it. Neither the login record nor the storage is changed.
void QXConfigManager::getChatTokenbyKeltoToken(const std::string& partnerToken, std::string& response,
                                               QXError& error) {
    if (partnerToken.empty()) {
        error.setErrorCode(104);
        return;
    }
    std::string url = restBaseUrl(true, false) + "/token";
    error.setErrorCode(0);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        // The body of a failed first attempt must not be left for the caller as if it were the
        // second answer.
        response.clear();
        QXVector<std::string> headers;
        headers.push_back("Authorization:Bearer " + partnerToken);
        headers.push_back("Content-Type: application/json");
        QXMap<std::string, QXAttributeValue> params{{"grant_type", QXAttributeValue("kelto")}};
        QXHttpRequest request(url, headers, params, 60);
        long long status = request.performWithMethod(response, "POST");
        // The answer holds the new token: log its size, never its text.
        QXLog::getInstance(0).getErrorLogStream()
            << "getTsTokenbyKeltoToken response: (" << response.size() << " bytes) code:" << status;
        if (isSuccess(status)) {
            error.setErrorCode(0);
            return;
        }
        // These statuses are final: 400 becomes 900, 401 becomes 104 and 404 becomes 204. Other
        // failures try the backup host once and then end as 300.
        if (status == 400 || status == 401 || status == 404) {
            error.setErrorCode(status == 400 ? 900 : status == 401 ? 104 : 204);
            return;
        }
        std::string backup = restBaseUrl(true, true);
        if (backup.empty() || attempt == 2) {
            error.setErrorCode(300);
            return;
        }
        url = backup + "/token";
    }
}

// Sends the security request once, without a backup attempt. publicKey and enabled are written
// only from fields of the expected type; otherwise they keep the caller's values although the
// result is 0. Pass initialised variables, as fetchEncryptionInfo() saves whatever they hold
// afterwards.
int QXConfigManager::fetchEncryptionInfoForUser(std::string& publicKey, int& enabled,
                                                std::shared_ptr<QXRequestReport> report,
                                                std::shared_ptr<QXHttpCancel> cancel) {
    if (servingDisabled()) return 305;
    std::string url = restBaseUrl(true, false) + "/security";
    QXLog::getInstance(0).getDebugLogStream() << "fetchEncryptionInfoForUser()" << url;

    QXVector<std::string> headers;
    // May send a token request first, when no young token is at hand.
    headers.push_back("Authorization:" + restToken(false, nullptr));
    QXHttpRequest request(url, headers, QXMap<std::string, QXAttributeValue>(), 15);
    request.setCancel(cancel);
    std::string body;
    long long status = request.performWithMethod(body, "GET");
    if (report) {
        report->requestCollectRestEvent("User_fetchEncryptionInfo", 1, request.httpTimeSpent(),
                                        static_cast<int32_t>(status), request.getErrorDesc(), url, "GET");
    }
    // Tested after the report, so the request is recorded even when its answer is dropped, and
    // before the status, so a cancelled request does not come back as 303.
    if (cancel && cancel->cancelled()) return kFetchCancelled;
    if (!isSuccess(status)) {
        QXLog::getInstance(0).getErrorLogStream()
            << "fetchEncryptionInfoForUser return code : " << status << "  response : " << body
            << " and error desc: " << request.getErrorDesc();
        return 303;
    }
    rapidjson::Document doc;
    if (!parseJson(doc, body)) return 303;
    if (doc.IsObject()) {
        auto data = doc.FindMember(ATTR_DATA.c_str());
        if (data != doc.MemberEnd() && data->value.IsObject()) {
            auto key = data->value.FindMember(ATTR_ENCRYPT_PUBLICKEY);
            if (key != data->value.MemberEnd() && key->value.IsString()) {
                publicKey.assign(key->value.GetString(), key->value.GetStringLength());
            }
            auto flag = data->value.FindMember(ATTR_ENCRYPT_ENABLE);
            if (flag != data->value.MemberEnd() && flag->value.IsBool()) enabled = flag->value.GetBool() ? 1 : 0;
        }
    }
    return 0;
}

int QXConfigManager::fetchEncryptionInfo(std::string& publicKey, int& enabled, std::shared_ptr<QXRequestReport> report,
                                         std::shared_ptr<QXHttpCancel> cancel) {
    QXLog::getInstance(0).getDebugLogStream() << "fetchEncryptionInfo()";
    int code = fetchEncryptionInfoForUser(publicKey, enabled, report, cancel);
    if (code == 0 && mStorage) {
        // Run through the canceller, so nothing is saved once the cancel has come. The out
        // parameters may already have changed when kFetchCancelled is returned.
        auto store = [&] { mStorage->saveEncryptionInfo(publicKey, enabled); };
        if (!QXHttpCancel::runUnlessCancelled(cancel, store)) code = kFetchCancelled;
    }
    if (code != 0) {
        QXLog::getInstance(0).getErrorLogStream() << "fetchEncryptionInfo failure : " << code;
    } else {
        QXLog::getInstance(0).getDebugLogStream() << "fetchEncryptionInfo success ";
    }
    return code;
}

// Without storage the result is false; otherwise it is what the storage reports. encryptionInfo()
// works the same way.
bool QXConfigManager::setEncryptionInfo(const std::string& publicKey, int enabled) {
    return mStorage && mStorage->saveEncryptionInfo(publicKey, enabled);
}

bool QXConfigManager::encryptionInfo(std::string& publicKey, int& enabled) {
    return mStorage && mStorage->getEncryptionInfo(publicKey, enabled);
}

// Compares against one copy, so user and password are those of a single login. The checks for
// empty fields keep a cleared record from matching empty arguments.
bool QXConfigManager::isCachedLogin(const std::string& user, const std::string& password) const {
    const LoginInfo info = loginInfo();
    return !info.mUserName.empty() && info.mUserName == user && !info.mPassword.empty() && info.mPassword == password;
}

// A bearer that is already set is left alone. The device calls rely on this for their retry: they
// clear it after a 401 to get a new token on the next attempt, and keep it when only the host
// changes.
int QXConfigManager::readyBearer(const std::string& user, const std::string& password,
                                 std::shared_ptr<QXRequestReport> report, std::string& bearer) {
    if (servingDisabled()) return 305;
    if (bearer.empty()) {
        const int code = fetchToken(user, password, report);
        if (code != 0) return code;
        bearer = loginInfo().mToken;
    }
    return 0;
}

// The outcome is in error, not in the list: an empty list can mean no devices or a failure, so
// check the code first.
std::vector<std::shared_ptr<QXDeviceInfo>> QXConfigManager::getLoggedInDevicesFromServer(
    const std::string& user, const std::string& password, QXError& error, std::shared_ptr<QXRequestReport> report) {
    std::vector<std::shared_ptr<QXDeviceInfo>> devices;
    error.setErrorCode(0);
    bool usingCache = isCachedLogin(user, password);
    // The record's token is reused only for the credentials it belongs to. For others the bearer
    // stays empty, and readyBearer() fetches a token with the ones given.
    std::string bearer = usingCache ? token(false, nullptr) : std::string();

    std::string url = devicesUrl(restBaseUrl(true, false), user);
    QXLog::getInstance(0).getDebugLogStream() << "getDeviceResoucesFromServer()" << url;
    const bool madeHere = !report;
    if (madeHere) report = std::make_shared<QXRequestReport>(QXReportEvent::USER_LOGGEDIN_OTHER_PLATFORM);
    timespec start = monotonicNow();

    for (int attempt = 1; attempt <= 2; ++attempt) {
        // Clears the 303 that a failed first attempt leaves behind.
        error.setErrorCode(0);
        const int code = readyBearer(user, password, report, bearer);
        if (code != 0) {
            error.setErrorCode(code);
            // Leaves the loop and not the method, so that a report made here is still closed
            // below.
            break;
        }
        QXVector<std::string> headers;
        headers.push_back("Authorization:Bearer " + bearer);
        QXHttpRequest request(url, headers, QXMap<std::string, QXAttributeValue>(), 30);
        std::string body;
        long long status = request.performWithMethod(body, "GET");
        report->requestCollectRestEvent("User_LogginedDevices", attempt, request.httpTimeSpent(),
                                        static_cast<int32_t>(status), request.getErrorDesc(), url, "GET");
        if (!isSuccess(status)) {
            QXLog::getInstance(0).getErrorLogStream()
                << "getDeviceResoucesFromServer return code : " << status << "  response : " << body
                << " and error desc: " << request.getErrorDesc();
            // A failed last attempt must not end as success, whatever the status.
            error.setErrorCode(303);
            // A 401 for the cached token suggests it is stale, so attempt 2 asks the same host
            // with a new one. A 503 instead keeps the token and moves to the backup URL. As
            // usingCache is then false, the token is replaced at most once; a second failure
            // leaves 303.
            if (status == 401 && usingCache) {
                bearer.clear();
                usingCache = false;
            } else {
                url = devicesUrl(restBaseUrl(true, true), user);
            }
            continue;
        }
        rapidjson::Document doc;
        if (parseJson(doc, body) && doc.IsObject()) {
            auto data = doc.FindMember(ATTR_DATA.c_str());
            // An empty array is a valid answer and gives success with no devices.
            if (data != doc.MemberEnd() && data->value.IsArray()) {
                for (const rapidjson::Value& item : data->value.GetArray()) {
                    if (!item.IsObject()) continue;
                    auto device = std::make_shared<QXDeviceInfo>();
                    // A field that is missing or not a string stays empty, and the device is
                    // listed all the same.
                    auto take = [&item](const char* name, std::string& field) {
                        auto m = item.FindMember(name);
                        if (m != item.MemberEnd() && m->value.IsString()) {
                            field.assign(m->value.GetString(), m->value.GetStringLength());
                        }
                    };
                    take("res", device->resource);
                    take("device_uuid", device->deviceUUID);
                    take("device_name", device->deviceName);
                    devices.push_back(device);
                }
                error.setErrorCode(0);
                break;
            }
        }
        // An answer that arrived with a success status but lacks the device array is not retried
        // on the backup host.
        error.setErrorCode(303);
        break;
    }

    if (madeHere) {
        report->reportOperationInfo(elapsedMs(start, monotonicNow()), error.mErrorCode, error.mDescription);
    }
    return devices;
}

// Shares the two-attempt scheme of getLoggedInDevicesFromServer(): a refused cached token is
// replaced once, and other failures move to the backup URL. With no report to close, it returns
// straight from the loop.
void QXConfigManager::kickDeviceWithResource(const std::string& user, const std::string& password,
                                             const std::string& resource, QXError& error) {
    error.setErrorCode(0);
    bool usingCache = isCachedLogin(user, password);
    std::string bearer = usingCache ? token(false, nullptr) : std::string();
    std::string url = disconnectUrl(restBaseUrl(true, false), user, resource);

    for (int attempt = 1; attempt <= 2; ++attempt) {
        error.setErrorCode(0);
        // With a null report, a token fetch makes and closes one of its own.
        const int code = readyBearer(user, password, nullptr, bearer);
        if (code != 0) {
            error.setErrorCode(code);
            return;
        }
        QXLog::getInstance(0).getDebugLogStream() << "kickDeviceWithResource()" << url;
        QXVector<std::string> headers;
        headers.push_back("Authorization:Bearer " + bearer);
        QXHttpRequest request(url, headers, QXMap<std::string, QXAttributeValue>(), 30);
        std::string body;
        long long status = request.performWithMethod(body, "DELETE");
        if (!isSuccess(status)) {
            QXLog::getInstance(0).getErrorLogStream()
                << "kickDeviceWithResource return code : " << status << "  response : " << body
                << " and error desc: " << request.getErrorDesc();
            // A failed last attempt must not end as success, whatever the status.
            error.setErrorCode(303);
            if (status == 401 && usingCache) {
                bearer.clear();
                usingCache = false;
            } else {
                url = disconnectUrl(restBaseUrl(true, true), user, resource);
            }
            continue;
        }
        rapidjson::Document doc;
        if (parseJson(doc, body) && doc.IsObject()) {
            auto data = doc.FindMember(ATTR_DATA.c_str());
            // A success status is not enough. An empty object or a result of false ends as 303,
            // while an object that has members but no boolean result counts as accepted.
            if (data != doc.MemberEnd() && data->value.IsObject() && data->value.MemberCount() > 0) {
                auto result = data->value.FindMember("result");
                bool refused = result != data->value.MemberEnd() && result->value.IsBool() && !result->value.GetBool();
                if (!refused) {
                    error.setErrorCode(0);
                    return;
                }
            }
        }
        error.setErrorCode(303);
        return;
    }
}

void QXConfigManager::kickDevice(const std::string& user, const std::string& password, const std::string& resource,
                                 QXError& error) {
    // An empty resource would make disconnectUrl() leave out the device and turn this call into
    // kickAllDevices(), so it is refused here.
    if (resource.empty()) {
        error.setErrorCode(205);
        return;
    }
    kickDeviceWithResource(user, password, resource, error);
}

// Passes the empty resource directly to the shared method, because kickDevice() would refuse it
// with 205.
void QXConfigManager::kickAllDevices(const std::string& user, const std::string& password, QXError& error) {
    kickDeviceWithResource(user, password, "", error);
}

}  // namespace quorvix
