#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "protocol/qxzebmanagerinterface.h"
#include "src/only_push/qxattributevalue.h"
#include "src/utils/qxstl.h"

namespace quorvix {

// The core's synchronous HTTP request. Each call blocks the calling thread until
// the answer, a transport failure or the time-out.
class QXHttpRequest {
public:
    // Transport failures are negative: -1 bad or empty URL, -2 other failure,
    // -3 no connection, -4 time-out, -5 host not found or TLS failure.
    static constexpr long long kBadUrl = -1;
    static constexpr long long kOtherFailure = -2;
    static constexpr long long kNoConnection = -3;
    static constexpr long long kTimedOut = -4;
    static constexpr long long kHostOrTlsFailure = -5;

    // Answers larger than this are refused, so a hostile peer cannot grow memory.
    static constexpr size_t kMaxResponseBytes = 4 * 1024 * 1024;

    // (total bytes, bytes so far)
    using Progress = std::function<void(double, double)>;
    // Called with the answer text whenever a request is answered 401.
    using TokenExpiredHook = std::function<void(const std::string&)>;

    // Header lines are "Name:value"; the parameters go out as one JSON object.
    QXHttpRequest(const std::string& url, const QXVector<std::string>& headers,
                  const QXMap<std::string, QXAttributeValue>& params, long timeoutSeconds);
    // Lets literal parameter lists, "{}" included, pick the form above.
    QXHttpRequest(const std::string& url, const QXVector<std::string>& headers,
                  std::initializer_list<std::pair<const std::string, QXAttributeValue>> params, long timeoutSeconds)
        : QXHttpRequest(url, headers, QXMap<std::string, QXAttributeValue>(params), timeoutSeconds) {}
    // The upload form: the file at filePath is sent as the request body.
    QXHttpRequest(const std::string& url, const QXVector<std::string>& headers, const std::string& filePath,
                  long timeoutSeconds);
    virtual ~QXHttpRequest() = default;

    // No explicit method: POST when there are parameters or a body, else GET.
    long long perform(std::string& response);
    // Returns the HTTP status, or a negative transport code; the response gets the
    // body when an answer arrived and is left alone otherwise.
    long long performWithMethod(std::string& response, const std::string& method);
    // POSTs the file; -1 for an empty URL or path or a missing file.
    int64_t upload(std::string& response, const Progress& progress = Progress());

    int httpTimeSpent() const { return mTimeSpent; }
    const std::string& getErrorDesc() const { return mErrorDesc; }
    const std::string& httpMethod() const { return mMethod; }

    // Sent in place of the parameters unless it is a JSON object, whose members
    // then join the parameters (replacing same-named ones).
    std::string body;

    // The process-wide acceleration manager; the same slot the connection reads.
    static std::shared_ptr<QXZebManagerInterface>& gZebManagerPtr;

    // The process-wide token-expiry notification; empty until the client sets it.
    static void setTokenExpiredHook(TokenExpiredHook hook);

private:
    long long run(void* curl, const QXVector<std::string>& extraHeaders, const std::string& method,
                  std::string& response, const Progress* progress);
    std::string requestBody(bool& hasBody) const;

    std::string mUrl;
    std::string mFilePath;
    std::string mErrorDesc;
    QXVector<std::string> mHeaders;
    QXMap<std::string, QXAttributeValue> mParams;
    long mTimeout;
    int mTimeSpent = 0;
    std::string mMethod;
};

}  // namespace quorvix
