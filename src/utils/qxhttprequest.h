#pragma once

#include <memory>
#include <string>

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

    // Header lines are "Name:value"; the parameters go out as one JSON object.
    QXHttpRequest(const std::string& url, const QXVector<std::string>& headers,
                  const QXMap<std::string, QXAttributeValue>& params, long timeoutSeconds);
    virtual ~QXHttpRequest() = default;

    // No explicit method: POST when there are parameters, else GET.
    long long perform(std::string& response);
    // Returns the HTTP status, or a negative transport code; the response gets the
    // body when an answer arrived and is left alone otherwise.
    long long performWithMethod(std::string& response, const std::string& method);

    int httpTimeSpent() const { return mTimeSpent; }
    const std::string& getErrorDesc() const { return mErrorDesc; }
    const std::string& httpMethod() const { return mMethod; }

    // The process-wide acceleration manager; the same slot the connection reads.
    static std::shared_ptr<QXZebManagerInterface>& gZebManagerPtr;

private:
    std::string mUrl;
    std::string mErrorDesc;
    QXVector<std::string> mHeaders;
    QXMap<std::string, QXAttributeValue> mParams;
    long mTimeout;
    int mTimeSpent = 0;
    std::string mMethod;
};

}  // namespace quorvix
