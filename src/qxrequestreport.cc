/*
 * Collects one event for each request of an operation and hands the whole list to the data report
 * when the operation ends. The REST and Msync collectors and reportOperationInfo all get the
 * common fields from combineServerApiSubRequestEvent, set their own on top and append under
 * mMutex. That helper locks mMutex itself, so its callers take the lock only after it returns.
 */
#include "src/qxrequestreport.h"

#include "src/qxdatareport.h"
#include "src/utils/qxlog.h"
#include "src/utils/qxutils.h"

namespace quorvix {

QXRequestReport::QXRequestReport(QXReportEvent::OperationType type) : mOperationType(type) {
    std::string name = mReportEvent.fetchNameWithType(type);
    std::string micro = std::to_string(QXTimeUtil::microTimestamp());
    // Keeps the later half of the digits, the part that changes fastest: 16 digits leave the last
    // 8, and 17 leave the last 9.
    mOperationId = name + "_" + micro.substr(micro.size() / 2);
    // A starting value that stands until an event with attempt 1 puts its own id in place.
    mRequestId = name + "_" + "RequestDefault";
}

std::string QXRequestReport::getRandomId(const std::string& text) const {
    return mReportEvent.fetchNameWithType(mOperationType) + "_" + text;
}

std::string QXRequestReport::getOperationType() const {
    int32_t t = mOperationType;
    // Single codes are tested before the ranges. Both ends of a range belong to it, and a number
    // between ranges falls through to the end: 313 gives "ROSTER", 314 gives "OPERATION".
    if (t == 201) return "SENDMESSAGE";
    if (t == 400) return "MANUALLOGIN";
    if (t == 401) return "AUTOLOGIN";
    if (t == 202 || t == 203) return "MESSAGE";
    if (t >= 300 && t <= 313) return "ROSTER";
    if (t >= 402 && t <= 409) return "USER";
    if (t >= 500 && t <= 534) return "GROUP";
    if (t >= 600 && t <= 623) return "CHATROOM";
    if (t >= 100 && t <= 109) return "REST";
    return "OPERATION";
}

QXRequestReport::SubRequestServerApi QXRequestReport::combineServerApiSubRequestEvent(
    const std::string& name, int32_t attempt, int64_t elapsed, const std::string& url, const std::string& hostText,
    int32_t code, const std::string& description, int32_t success) {
    SubRequestServerApi event;
    event.operationId = mOperationId;
    event.operationName = mReportEvent.fetchNameWithType(mOperationType);
    event.attempt = attempt;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Attempt 1 opens a new request id and later attempts reuse it, so the retries of one
        // request share an id. Attempt 0, used for the closing event, leaves it alone.
        if (attempt == 1) mRequestId = getRandomId(name);
        event.requestId = mRequestId;
    }
    event.name = name;
    event.timestamp = QXTimeUtil::intTimestamp();
    event.elapsed = elapsed;
    event.url = url;
    event.host = hostText;
    event.code = code;
    event.description = description;
    event.fixedOne = 1;
    event.category = getOperationType();
    event.success = success;
    event.isOperationEnd = 0;
    return event;
}

void QXRequestReport::requestCollectMsyncEvent(const std::string& name, int32_t attempt, int64_t elapsed,
                                               int32_t code, const std::string& description, const std::string& host,
                                               int32_t port, const std::string& extra) {
    QXLog::getInstance(0).getDebugLogStream() << "requestCollectMsyncEvent() subRequestElspse : " << elapsed;
    // There is no URL here, so the bare host fills that field and the host field also carries the
    // port: "h" with port 80 gives url "h" and host "h:80". Only code 0 counts as success.
    SubRequestServerApi event = combineServerApiSubRequestEvent(name, attempt, elapsed, host,
                                                                host + ":" + std::to_string(port), code, description,
                                                                code == 0 ? 1 : 0);
    event.extra = extra;
    std::lock_guard<std::mutex> lock(mMutex);
    mSubRequests.push_back(event);
}

void QXRequestReport::requestCollectRestEvent(const std::string& name, int32_t attempt, int64_t elapsed,
                                              int32_t status, const std::string& description, const std::string& url,
                                              const std::string& method) {
    QXLog::getInstance(0).getDebugLogStream()
        << "requestCollectRestEvent() subRequestElspse : " << elapsed << " reqUrl : " << url;
    // The authority: after the first "://" up to the next "/"; a URL without a
    // scheme has none.
    std::string authority;
    size_t scheme = url.find("://");
    if (scheme != std::string::npos) {
        size_t begin = scheme + 3;
        size_t end = url.find('/', begin);
        authority = url.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }
    // Success here follows the HTTP status range 200 to 299, unlike the Msync events, where it is
    // code 0.
    SubRequestServerApi event = combineServerApiSubRequestEvent(name, attempt, elapsed, url, authority, status,
                                                                description, (status >= 200 && status <= 299) ? 1 : 0);
    event.method = method;
    std::lock_guard<std::mutex> lock(mMutex);
    mSubRequests.push_back(event);
}

void QXRequestReport::reportOperationInfo(int64_t elapsed, int32_t code, const std::string& text) {
    QXLog::getInstance(0).getDebugLogStream() << "reportOperationInfo() elapse : " << elapsed;
    SubRequestServerApi event =
        combineServerApiSubRequestEvent("operationEnd", 0, elapsed, "", "", code, text, code == 0 ? 1 : 0);
    // Replaces the request id that the helper copied from the last request, so the closing event
    // is not taken for one of its attempts.
    event.requestId = "operationEnd";
    event.isOperationEnd = 1;
    Operation operation;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRequestId.clear();
        mSubRequests.push_back(event);
        // The closing event was appended just before, so it is the last in the reported list.
        mOperation.requests = mSubRequests;
        mOperation.success = (code == 0);
        operation = mOperation;
    }
    // Works on the local copy after mMutex is released, so collecting threads are not held up
    // while the report is handed over.
    QXDataReport::get_instance()->reportOperation(operation);
}

}  // namespace quorvix
