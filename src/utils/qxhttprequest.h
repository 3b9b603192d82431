#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "protocol/qxzebmanagerinterface.h"
#include "src/only_push/qxattributevalue.h"
#include "src/utils/qxstl.h"

namespace plat {
struct URLError;
}

namespace quorvix {

class QXHTTPTask;

// Ends the requests and waits that carry it, from any thread: once cancel() is called, a request in
// flight ends at once with kOtherFailure and one that starts later sends nothing and ends the same way.
class QXHttpCancel {
public:
    // Returns once the request in flight, if any, is told to end (it may still be returning), and
    // every abort armed by runAbortable has run.
    void cancel();
    bool cancelled() const;
    // Runs `step` unless cancel() came first, as one step with it: cancel() waits for a step
    // that has begun, so none begins after cancel() returns. `step` must not call cancel().
    bool unlessCancelled(const std::function<void()>& step);
    // The same for a fetch that may have no canceller: without one, `step` simply runs.
    static bool runUnlessCancelled(const std::shared_ptr<QXHttpCancel>& cancel, const std::function<void()>& step);
    // Runs `body` on this thread unless cancel() came first, with `abort` armed meanwhile: a cancel()
    // while `body` runs calls `abort` once, so a wait that is not a request (an answer awaited from
    // another thread, a socket) ends with the requests. `abort` runs under this canceller's lock,
    // which `body`'s end waits for: it must be short and must not call the canceller. False, running
    // nothing, when already cancelled.
    bool runAbortable(const std::function<void()>& body, const std::function<void()>& abort);

private:
    friend class QXHttpRequest;
    // False, keeping nothing, once cancelled.
    bool attach(const std::shared_ptr<QXHTTPTask>& task);
    void detach(const std::shared_ptr<QXHTTPTask>& task);

    mutable std::mutex mMutex;
    bool mCancelled = false;
    std::shared_ptr<QXHTTPTask> mTask;
    std::vector<const std::function<void()>*> mAborts;  // of the bodies running now
};

// The core's synchronous HTTP request over the platform URL session. Each call blocks the
// calling thread until the completion arrives or its wait (60 s for requests, 300 s for
// uploads and downloads) runs out. One attempt per call.
class QXHttpRequest {
public:
    // Transport failures are negative: -1 bad or empty URL or unusable file, -2 other failure,
    // -3 no connection, -4 time-out, -5 host not found or TLS failure, -6 call active or
    // undecodable download.
    static constexpr long long kBadUrl = -1;
    static constexpr long long kOtherFailure = -2;
    static constexpr long long kNoConnection = -3;
    static constexpr long long kTimedOut = -4;
    static constexpr long long kHostOrTlsFailure = -5;
    static constexpr long long kCallOrDecodeFailure = -6;

    // Answers larger than this are refused, so a hostile peer cannot grow memory.
    static constexpr size_t kMaxResponseBytes = 4 * 1024 * 1024;

    // (total bytes, bytes so far)
    using Progress = std::function<void(double, double)>;
    // Called with the answer text whenever a request is answered 401, and the login the request was made
    // for (a LoginInfo::login(); 0 when it named none).
    using TokenExpiredHook = std::function<void(const std::string& response, uint64_t login)>;

    // Header lines are "Name:value"; the parameters go out as one JSON object.
    QXHttpRequest(const std::string& url, const QXVector<std::string>& headers,
                  const QXMap<std::string, QXAttributeValue>& params, long timeoutSeconds);
    // Lets literal parameter lists, "{}" included, pick the form above.
    QXHttpRequest(const std::string& url, const QXVector<std::string>& headers,
                  std::initializer_list<std::pair<const std::string, QXAttributeValue>> params, long timeoutSeconds)
        : QXHttpRequest(url, headers, QXMap<std::string, QXAttributeValue>(params), timeoutSeconds) {}
    // The upload and download form: filePath is the file sent, or the target of a download.
    QXHttpRequest(const std::string& url, const QXVector<std::string>& headers, const std::string& filePath,
                  long timeoutSeconds);
    // The same, naming the file in the multipart part.
    QXHttpRequest(const std::string& url, const QXVector<std::string>& headers, const std::string& filePath,
                  const std::string& fileName, long timeoutSeconds);
    virtual ~QXHttpRequest() = default;

    // No explicit method: POST when there are parameters, else GET.
    long long perform(std::string& response);
    // Returns the HTTP status, or a negative transport code; the response gets the body
    // when an answer text arrived and is left alone otherwise.
    long long performWithMethod(std::string& response, const std::string& method);
    // A multipart POST of the file; -1 at once for an empty URL or path or an unreadable file.
    long long upload(std::string& response, const Progress& progress = Progress());
    // Downloads into the file path, creating its directory; 200 once the file is in place.
    long long download(const Progress& progress = Progress());

    // Lets `cancel` end performWithMethod from another thread; the request then runs as a task of
    // the URL session instead of on the calling thread.
    void setCancel(std::shared_ptr<QXHttpCancel> cancel) { mCancel = std::move(cancel); }
    // The login (a LoginInfo::login()) the request is made for, told to the token-expiry hook.
    void setLogin(uint64_t login) { mLogin = login; }

    // Kept for the core's interface: every call makes exactly one attempt.
    void setRetryTimes(int times);
    int retryTimes() const { return mRetryTimes; }
    long connectTimeout() const { return mConnectTimeout; }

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

    // Test hook: replaces the 60 s request wait and the 300 s transfer wait; zero restores them.
    static void setWaitLimitsForTesting(std::chrono::milliseconds request, std::chrono::milliseconds transfer);

    // Core code of a platform URL error code.
    static long long translateNSErrorCode(int platformCode);
    // Status of a completed call: the mapped error when there is one, else the HTTP status
    // when above 0, else -2.
    static long long completedStatus(long httpStatus, const plat::URLError* error);

private:
    std::string mUrl;
    std::string mFilePath;
    std::string mErrorDesc;
    std::string mFileName;
    QXVector<std::string> mHeaders;
    QXMap<std::string, QXAttributeValue> mParams;
    long mTimeout;
    long mConnectTimeout;
    int mRetryTimes = 1;
    int mTimeSpent = 0;
    std::string mMethod;
    std::shared_ptr<QXHttpCancel> mCancel;
    uint64_t mLogin = 0;
};

}  // namespace quorvix
