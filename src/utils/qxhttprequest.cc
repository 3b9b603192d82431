/*
 * Turns tasks of the platform URL session into blocking calls that return an HTTP status or a
 * negative code. A call builds its headers and body, picks a manager by proxy port and hands it a
 * completion, which fills a shared Outcome that the calling thread then reads. performWithMethod
 * runs the request on the caller's own thread unless a canceller is set, while upload and download
 * start a task and wait for it. The wait limits and the token hook are process-wide and sit behind
 * one mutex; a 401 ends in that hook.
 */
#include "src/utils/qxhttprequest.h"

#include <errno.h>
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "platform/url_error.h"
#include "platform/utf8.h"
#include "src/qxcollector.h"
#include "src/utils/qxhttprequestmanager.h"
#include "src/utils/qxjson.h"
#include "src/utils/qxlog.h"
#include "src/utils/qxutils.h"

namespace quorvix {

// A reference to the slot itself, so assigning through this name changes what zebManagerSlot()
// gives, not a copy.
std::shared_ptr<QXZebManagerInterface>& QXHttpRequest::gZebManagerPtr = zebManagerSlot();

namespace {

// These bound how long the caller waits. They are separate from timeoutSeconds, which is handed to
// the manager with each request.
constexpr std::chrono::milliseconds kRequestWait = std::chrono::seconds(60);
constexpr std::chrono::milliseconds kTransferWait = std::chrono::seconds(300);
constexpr const char* kMask = "***";

// Guards the hook and both wait limits. As a function-local static it is built on first use, so
// code running during static initialisation can already lock it.
std::mutex& settingsMutex() {
    static std::mutex m;
    return m;
}

QXHttpRequest::TokenExpiredHook& hookSlot() {
    static QXHttpRequest::TokenExpiredHook hook;
    return hook;
}

std::chrono::milliseconds& requestWaitSlot() {
    static std::chrono::milliseconds wait = kRequestWait;
    return wait;
}

std::chrono::milliseconds& transferWaitSlot() {
    static std::chrono::milliseconds wait = kTransferWait;
    return wait;
}

// Gives a copy taken under the lock, so a changed limit applies to waits that begin later and not
// to one under way.
std::chrono::milliseconds waitLimit(bool transfer) {
    std::lock_guard<std::mutex> lock(settingsMutex());
    return transfer ? transferWaitSlot() : requestWaitSlot();
}

void notifyTokenExpired(const std::string& response, uint64_t login) {
    QXHttpRequest::TokenExpiredHook hook;
    {
        std::lock_guard<std::mutex> lock(settingsMutex());
        // The copy keeps the callable alive even if another thread replaces the hook while it
        // runs.
        hook = hookSlot();
    }
    // Called outside the lock so the hook may itself send requests.
    if (hook) hook(response, login);
}

// Declared early because timedOut needs it before its definition.
void logRestError(const std::string& fields, const std::string& error);

timespec monotonicNow() {
    // The monotonic clock does not jump when the wall clock is set, so a time change during a
    // request cannot distort the time spent.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

int elapsedMs(const timespec& start, const timespec& end) {
    // The nanosecond part may be negative and then borrows from the seconds: from 1 s 900000000 ns
    // to 3 s 100000000 ns gives 2000 - 800 = 1200 ms.
    return static_cast<int>((end.tv_sec - start.tv_sec) * 1000 + (end.tv_nsec - start.tv_nsec) / 1000000);
}

// What the waiting thread and the completion share; it outlives a wait that ran out.
struct Outcome {
    std::mutex mutex;
    std::condition_variable cv;
    // The condition behind cv: it lets a waiter that arrives after the completion return at once,
    // and one woken without cause go back to sleep.
    bool done = false;
    long status = 0;
    // Empty when no answer text arrived, which is kept apart from an answer of zero length: only
    // the latter overwrites the caller's response.
    std::optional<std::string> text;
    std::optional<plat::URLError> error;

    void complete(long httpStatus, const std::optional<std::string>& answer, const std::optional<plat::URLError>& failure) {
        std::lock_guard<std::mutex> lock(mutex);
        // Other values, such as 0 or -1, leave the status at 0, which completedStatus turns into
        // kOtherFailure when there is no error.
        if (httpStatus > 0 || httpStatus == QXHttpRequest::kOtherFailure) status = httpStatus;
        text = answer;
        error = failure;
        done = true;
        cv.notify_all();
    }
};

// A wait that ran out: logged, -4 and no text.
long long timedOut(const std::string& timeoutFields, std::string& errorDesc) {
    errorDesc = "timeout";
    logRestError(timeoutFields, "Timeout");
    return QXHttpRequest::kTimedOut;
}

// The completed status, text and error text of a completion that has run.
long long takeOutcome(Outcome& outcome, std::string& errorDesc, std::optional<std::string>& text) {
    std::lock_guard<std::mutex> lock(outcome.mutex);
    text = outcome.text;
    // Points into the shared outcome, so it is used only while the lock is held.
    const plat::URLError* error = outcome.error ? &*outcome.error : nullptr;
    if (error != nullptr) errorDesc = error->localizedDescription;
    return QXHttpRequest::completedStatus(outcome.status, error);
}

// Waits for the completion within the limit. On time-out cancels the task, logs and gives -4,
// leaving the text empty; else stops the progress and gives the completed status.
long long awaitOutcome(Outcome& outcome, QXHTTPTask& task, bool transfer, const std::string& timeoutFields,
                       std::string& errorDesc, std::optional<std::string>& text) {
    {
        std::unique_lock<std::mutex> lock(outcome.mutex);
        if (!outcome.cv.wait_for(lock, waitLimit(transfer), [&outcome] { return outcome.done; })) {
            // Released before cancel(): if cancelling runs the completion on this thread,
            // complete() would otherwise lock the same mutex twice and deadlock. A completion that
            // arrives later still finds the Outcome alive, as it holds its own reference.
            lock.unlock();
            task.cancel();
            return timedOut(timeoutFields, errorDesc);
        }
    }
    long long status = takeOutcome(outcome, errorDesc, text);
    task.invalid();
    return status;
}

// Header lines in the order given. Each is split at its first ':', the value kept as given;
// a line with an empty name or value, or with CR, LF or NUL (which would smuggle in further
// headers), is dropped; a later line with the same name replaces the earlier value.
QXHeaderFields headerFields(const QXVector<std::string>& headers) {
    QXHeaderFields fields;
    QXVector<std::string> lines(headers);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        size_t colon = line.find(':');
        // With "X:1" the colon is at 1 and 2 < 3, so the line stays. "X:" gives 2 >= 2 and ":1"
        // has its colon at 0, so both are dropped.
        if (colon == std::string::npos || colon == 0 || colon + 1 >= line.size()) continue;
        // The explicit length 3 brings the NUL into the set; without it the string would end
        // before that character.
        if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // Names are compared without case: "Accept:a" followed by "accept:b" leaves one field,
        // still spelled "Accept", with the value "b".
        auto same = std::find_if(fields.begin(), fields.end(), [&name](const std::pair<std::string, std::string>& f) {
            return strcasecmp(f.first.c_str(), name.c_str()) == 0;
        });
        if (same != fields.end()) {
            same->second = line.substr(colon + 1);
        } else {
            fields.emplace_back(std::move(name), line.substr(colon + 1));
        }
    }
    return fields;
}

// Parses UTF-8 JSON of any kind (fragments too); false when it is not UTF-8 or does not parse.
bool parseUtf8Json(const std::string& text, rapidjson::Document& doc) {
    return plat::isValidUtf8(text) && parseJson(doc, text);
}

// The parameters as a JSON object by their kinds; small integer kinds and unparsable JSON
// strings are left out.
void addParameters(const QXMap<std::string, QXAttributeValue>& params, rapidjson::Document& out) {
    out.SetObject();
    auto& alloc = out.GetAllocator();
    QXMap<std::string, QXAttributeValue> copy(params);
    for (auto it = copy.begin(); it != copy.end(); ++it) {
        const QXAttributeValue& v = it->second;
        rapidjson::Value value;
        if (v.is<std::string>()) {
            std::string s = v.value<std::string>();
            // Passing the length keeps NUL characters inside the string, and passing the allocator
            // makes the document own a copy, since s ends with this branch.
            value.SetString(s.c_str(), static_cast<rapidjson::SizeType>(s.size()), alloc);
        } else if (v.is<long long>()) {
            value.SetInt64(v.value<long long>());
        } else if (v.is<int>()) {
            value.SetInt(v.value<int>());
        } else if (v.is<unsigned int>()) {
            value.SetUint(v.value<unsigned int>());
        } else if (v.is<float>() || v.is<double>()) {
            value.SetDouble(v.value<double>());
        } else if (v.is<bool>()) {
            value.SetBool(v.value<bool>());
        } else if (v.is<QXJsonString>()) {
            rapidjson::Document parsed;
            if (!parseUtf8Json(v.value<std::string>(), parsed)) continue;
            // A deep copy into the target's allocator, because parsed and the memory behind its
            // values go away at the end of this branch.
            value.CopyFrom(parsed, alloc);
        } else if (v.is<std::vector<std::string>>()) {
            value.SetArray();
            for (const std::string& s : v.value<std::vector<std::string>>()) {
                value.PushBack(rapidjson::Value(s.c_str(), static_cast<rapidjson::SizeType>(s.size()), alloc), alloc);
            }
        } else {
            continue;
        }
        rapidjson::Value key(it->first.c_str(), static_cast<rapidjson::SizeType>(it->first.size()), alloc);
        // AddMember does not look for an existing name, so removing first keeps every name unique.
        // AddMember then takes over key and value, leaving both null.
        out.RemoveMember(key);
        out.AddMember(key, value, alloc);
    }
}

bool isSecretName(const std::string& name) {
    static const char* const kSecrets[] = {"authorization", "password", "token", "access_token", "secret"};
    for (const char* secret : kSecrets) {
        // The whole name must match, in either case: "Token" is masked, "push_token" is not.
        if (strcasecmp(name.c_str(), secret) == 0) return true;
    }
    return false;
}

// Headers and parameters for the error lines, with credentials masked.
std::string describeHeaders(const QXHeaderFields& fields) {
    std::string out = "{";
    for (const auto& f : fields) {
        // The length is 1 while only the brace is there, so the first field gets no separator. The
        // result looks like {Accept:x, Authorization:***}.
        if (out.size() > 1) out += ", ";
        out += f.first + ":" + (isSecretName(f.first) ? kMask : f.second);
    }
    return out + "}";
}

std::string describeParameters(const rapidjson::Document& params) {
    rapidjson::Document copy;
    // Masking works on a deep copy, since the original parameters are still to be sent.
    copy.CopyFrom(params, copy.GetAllocator());
    if (copy.IsObject()) {
        for (auto it = copy.MemberBegin(); it != copy.MemberEnd(); ++it) {
            // StringRef stores the pointer without copying, which is fine for kMask as a constant
            // that lives as long as the process.
            if (isSecretName(it->name.GetString())) it->value.SetString(rapidjson::StringRef(kMask));
        }
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    copy.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

void logRestError(const std::string& fields, const std::string& error) {
    QXLog::getInstance(0).getErrorLogStream() << "Rest Error:{\n" << fields << "error:" << error << "\n}";
}

// Picks the manager by the acceleration proxy's port for the URL.
QXHTTPRequestManager& managerFor(const std::string& url) {
    std::shared_ptr<QXZebManagerInterface> zeb = getZebManager();
    // Port 0 stands for no proxy, whether there is no acceleration manager or it gives none for
    // this URL.
    uint16_t port = zeb ? zeb->getHttpProxyPort(url) : 0;
    if (port == 0) return QXHTTPRequestManager::sharedManager();
    QXHTTPRequestManager& proxy = QXHTTPRequestManager::useProxyManager();
    // Set for each proxied request, as the port given for this URL may differ from the one set
    // before.
    proxy.setHttpProxyPort(port);
    return proxy;
}

QXHTTPTask::Progress progressAdapter(const QXHttpRequest::Progress& progress) {
    // An empty callback must stay empty: wrapped in the lambda it would look callable and throw
    // std::bad_function_call at the first progress report.
    if (!progress) return nullptr;
    // Captures the callback by value, so the adapter does not depend on the caller's reference
    // staying valid.
    return [progress](int64_t total, int64_t done) { progress(static_cast<double>(total), static_cast<double>(done)); };
}

// Moves a finished download into place, creating the target's directory or replacing its file.
bool moveIntoPlace(const std::string& from, const std::string& to) {
    std::string dir = QXPathUtil::filePath(to);
    // A directory that had to be created cannot hold an old target, so only the other branch looks
    // for a file to remove.
    if (!dir.empty() && !QXPathUtil::isFileExist(dir)) {
        if (!QXPathUtil::makeDirTree(dir)) return false;
    } else if (QXPathUtil::isFileExist(to)) {
        QXPathUtil::removeFile(to);
    }
    if (std::rename(from.c_str(), to.c_str()) == 0) return true;
    // rename cannot cross file systems and reports EXDEV for that; any other error is final and
    // leaves the temporary file where it is.
    if (errno != EXDEV) return false;
    // Another file system: copy, then drop the temporary file.
    std::FILE* in = std::fopen(from.c_str(), "rb");
    // The target is opened only once the source is, so an unreadable source does not create an
    // empty target.
    std::FILE* out = in != nullptr ? std::fopen(to.c_str(), "wb") : nullptr;
    bool ok = out != nullptr;
    char buffer[65536];
    size_t n;
    while (ok && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0) ok = std::fwrite(buffer, 1, n, out) == n;
    ok = ok && !std::ferror(in);
    // fclose writes out buffered data and can fail there, for example on a full disk, so its
    // result counts. It stands left of && so that the file is closed even when the copy has
    // already failed.
    if (out != nullptr) ok = std::fclose(out) == 0 && ok;
    if (in != nullptr) std::fclose(in);
    if (ok) {
        std::remove(from.c_str());
    } else if (out != nullptr) {
        // Drops the partial copy so that it cannot be taken for a finished download; the temporary
        // file is kept.
        std::remove(to.c_str());
    }
    return ok;
}

}  // namespace

void QXHttpCancel::cancel() {
    std::shared_ptr<QXHTTPTask> task;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // A second cancel() skips the aborts, so none of them is called twice.
        if (!mCancelled) {
            // Under the lock: a body that ends meanwhile waits here, so what an abort touches still lives.
            for (const std::function<void()>* abort : mAborts) (*abort)();
        }
        mCancelled = true;
        // Taken out so that task->cancel() runs without the lock and the requesting thread can get
        // through detach() meanwhile.
        task = std::move(mTask);
    }
    if (task) task->cancel();
}

bool QXHttpCancel::cancelled() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCancelled;
}

bool QXHttpCancel::unlessCancelled(const std::function<void()>& step) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mCancelled) return false;
    // Runs with mMutex held, which makes the check and the step one unit. The mutex is not
    // recursive, so even calling cancelled() from the step would deadlock.
    step();
    return true;
}

bool QXHttpCancel::runUnlessCancelled(const std::shared_ptr<QXHttpCancel>& cancel,
                                      const std::function<void()>& step) {
    if (!cancel) {
        step();
        return true;
    }
    return cancel->unlessCancelled(step);
}

bool QXHttpCancel::runAbortable(const std::function<void()>& body, const std::function<void()>& abort) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mCancelled) return false;
        // Stores the address and not a copy; the entry is removed before this call returns, while
        // the caller's function still exists.
        mAborts.push_back(&abort);
    }
    // A destructor does the removal so that it also happens when body throws. It searches by
    // address, since other threads may have added or removed entries meanwhile.
    struct Disarm {
        QXHttpCancel& self;
        const std::function<void()>* abort;
        ~Disarm() {
            std::lock_guard<std::mutex> lock(self.mMutex);
            self.mAborts.erase(std::find(self.mAborts.begin(), self.mAborts.end(), abort));
        }
    } disarm{*this, &abort};
    body();
    // True means that body ran, even if a cancel() arrived while it did.
    return true;
}

bool QXHttpCancel::attach(const std::shared_ptr<QXHTTPTask>& task) {
    std::lock_guard<std::mutex> lock(mMutex);
    // After cancel() has run nobody would end a task stored here, so the caller is told to end it
    // itself.
    if (mCancelled) return false;
    mTask = task;
    return true;
}

void QXHttpCancel::detach(const std::shared_ptr<QXHTTPTask>& task) {
    std::lock_guard<std::mutex> lock(mMutex);
    // The canceller holds one task at a time. The comparison keeps a finished request from
    // dropping a task that another request has attached since.
    if (mTask == task) mTask.reset();
}

void QXHttpRequest::setTokenExpiredHook(TokenExpiredHook hook) {
    std::lock_guard<std::mutex> lock(settingsMutex());
    hookSlot() = std::move(hook);
}

void QXHttpRequest::setWaitLimitsForTesting(std::chrono::milliseconds request, std::chrono::milliseconds transfer) {
    std::lock_guard<std::mutex> lock(settingsMutex());
    // Negative values restore the default just as zero does.
    requestWaitSlot() = request.count() > 0 ? request : kRequestWait;
    transferWaitSlot() = transfer.count() > 0 ? transfer : kTransferWait;
}

long long QXHttpRequest::translateNSErrorCode(int code) {
    // Many platform codes fall into one core code: -1009 gives kNoConnection (-3) and -1001 gives
    // kTimedOut (-4). A code not listed gives kOtherFailure (-2).
    switch (code) {
        case plat::kURLErrorBadURL:
        case plat::kURLErrorUnsupportedURL:
        case -1008:  // resource unavailable
        case -1100:
        case -1101:
        case -1102:
        case -1103:
        case -3000:
        case -3001:
        case -3002:
        case -3003:
        case -3004:
        case -3005:
            return kBadUrl;
        case -1004:
        case -1005:
        case -1009:
            return kNoConnection;
        case -1001:
            return kTimedOut;
        case -1003:
        case -1006:
        case -1007:
        case -1010:
        case -1012:
        case -1013:
        case -1018:
        case -1022:
        case -1200:
        case -1201:
        case -1202:
        case -1203:
        case -1204:
        case -1205:
        case -1206:
        case -2000:
            return kHostOrTlsFailure;
        case -1019:
        case -3006:
        case -3007:
            return kCallOrDecodeFailure;
        default:
            return kOtherFailure;
    }
}

long long QXHttpRequest::completedStatus(long httpStatus, const plat::URLError* error) {
    // The error outranks the status: a 200 whose transfer then broke off with -1005 is reported as
    // kNoConnection (-3).
    if (error != nullptr) return translateNSErrorCode(error->code);
    return httpStatus > 0 ? httpStatus : kOtherFailure;
}

// The connect timeout is half of the given timeout in whole seconds, so 15 gives 7.
QXHttpRequest::QXHttpRequest(const std::string& url, const QXVector<std::string>& headers,
                             const QXMap<std::string, QXAttributeValue>& params, long timeoutSeconds)
    : mUrl(url), mHeaders(headers), mParams(params), mTimeout(timeoutSeconds), mConnectTimeout(timeoutSeconds / 2) {}

QXHttpRequest::QXHttpRequest(const std::string& url, const QXVector<std::string>& headers,
                             const std::string& filePath, long timeoutSeconds)
    : QXHttpRequest(url, headers, filePath, std::string(), timeoutSeconds) {}

QXHttpRequest::QXHttpRequest(const std::string& url, const QXVector<std::string>& headers,
                             const std::string& filePath, const std::string& fileName, long timeoutSeconds)
    : mUrl(url),
      mFilePath(filePath),
      mFileName(fileName),
      mHeaders(headers),
      mTimeout(timeoutSeconds),
      mConnectTimeout(timeoutSeconds / 2) {}

void QXHttpRequest::setRetryTimes(int times) {
    // Zero and negative counts leave the earlier value in place.
    if (times > 0) mRetryTimes = times;
}

long long QXHttpRequest::perform(std::string& response) { return performWithMethod(response, ""); }

long long QXHttpRequest::performWithMethod(std::string& response, const std::string& method) {
    if (mUrl.empty()) return kBadUrl;

    QXHeaderFields headers = headerFields(mHeaders);
    rapidjson::Document params;
    addParameters(mParams, params);
    // A JSON object body joins the parameters; anything else goes out raw in their place.
    std::string rawBody;
    if (!body.empty()) {
        rapidjson::Document extra;
        if (parseUtf8Json(body, extra) && extra.IsObject()) {
            auto& alloc = params.GetAllocator();
            for (auto it = extra.MemberBegin(); it != extra.MemberEnd(); ++it) {
                // Parameters {"a":1,"b":2} with the body {"b":3} become {"a":1,"b":3}. Removing
                // first avoids sending "b" twice.
                params.RemoveMember(it->name);
                // Name and value are copied with the allocator of params, because extra is freed
                // at the end of this block.
                params.AddMember(rapidjson::Value(it->name, alloc), rapidjson::Value(it->value, alloc), alloc);
            }
        } else if (plat::isValidUtf8(body)) {
            // An array such as [1,2] or plain text ends up here. A body that is not valid UTF-8 is
            // left out, and the parameters go out without it.
            rawBody = body;
        }
    }

    timespec start = monotonicNow();
    std::string usedMethod = method;
    // Members merged in from the body count as well, so a JSON object body alone is enough to make
    // this a POST.
    if (usedMethod.empty() && params.MemberCount() > 0) usedMethod = "POST";

    // Shared with the completion, which may still run after a timed-out wait has made this method
    // return.
    auto outcome = std::make_shared<Outcome>();
    const std::string fields = "url:" + mUrl + "\nmethod:" + usedMethod + "\nheaders:" + describeHeaders(headers) +
                               "\nparameters:" + describeParameters(params) + "\n";
    // Everything is captured by value, so the completion touches neither this object nor its stack
    // and may outlive both.
    auto completion = [outcome, fields](long status, const std::optional<std::string>& text,
                                        const std::optional<plat::URLError>& error) {
        // A cancelled request is not logged here: a time-out that cancels its task writes its own
        // entry, and otherwise the caller asked for the end.
        if (error && error->code != plat::kURLErrorCancelled) {
            logRestError(fields + "response:" + text.value_or("") + "\n", error->localizedDescription);
        }
        // Comes last because it wakes the waiting thread; the error entry is then already written
        // when the call returns.
        outcome->complete(status, text, error);
    };
    QXHTTPRequestManager& manager = managerFor(mUrl);
    const double timeout = static_cast<double>(mTimeout);
    std::optional<std::string> text;
    long long status = kOtherFailure;
    if (mCancel) {
        // Avoids sending anything for a canceller already used. A cancel() between this test and
        // attach() is caught below.
        if (mCancel->cancelled()) {
            mErrorDesc = "cancelled";
            return kOtherFailure;
        }
        // A task of the session's thread, so that the canceller can end it from another thread.
        std::shared_ptr<QXHTTPTask> task =
            rawBody.empty() ? manager.httpRequestWithParameters(mUrl, usedMethod, headers, params, timeout, completion)
                            : manager.httpRequestWithBody(mUrl, usedMethod, headers, rawBody, timeout, completion);
        // That cancel() found no task to end, so it has to be ended here.
        if (!mCancel->attach(task)) task->cancel();
        status = awaitOutcome(*outcome, *task, false, fields + "response:\n", mErrorDesc, text);
        // Drops the canceller's reference, so that a later cancel() does not reach a task that is
        // over.
        mCancel->detach(task);
    } else {
        // Run on this thread: the caller waits for the answer anyway, and a hand-over to the session's
        // thread and back costs two thread wake-ups per request.
        const std::chrono::milliseconds limit = waitLimit(false);
        const bool answered =
            rawBody.empty()
                ? manager.performWithParameters(mUrl, usedMethod, headers, params, timeout, limit, completion)
                : manager.performWithBody(mUrl, usedMethod, headers, rawBody, timeout, limit, completion);
        // A false result is handled as the limit having run out; otherwise the completion has
        // filled the outcome and no wait is needed.
        status = answered ? takeOutcome(*outcome, mErrorDesc, text) : timedOut(fields + "response:\n", mErrorDesc);
    }
    if (text) response = *text;
    mTimeSpent = elapsedMs(start, monotonicNow());
    mMethod = usedMethod.empty() ? "GET" : usedMethod;
    // The hook comes last, after the time is taken, so its own work does not count in mTimeSpent.
    if (status == 401) notifyTokenExpired(text.value_or(""), mLogin);
    return status;
}

long long QXHttpRequest::upload(std::string& response, const Progress& progress) {
    if (mUrl.empty() || mFilePath.empty() || !QXPathUtil::isFileExist(mFilePath)) return kBadUrl;

    timespec start = monotonicNow();
    QXHeaderFields headers = headerFields(mHeaders);
    // Takes out the caller's own value, in whatever case its name is spelled, so that the header
    // goes out exactly once and as "true".
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [](const std::pair<std::string, std::string>& f) {
                                     return strcasecmp(f.first.c_str(), "restrict-access") == 0;
                                 }),
                  headers.end());
    headers.emplace_back("restrict-access", "true");

    auto outcome = std::make_shared<Outcome>();
    const std::string fields = "url:" + mUrl + "\nmethod:POST\nheaders:" + describeHeaders(headers) +
                               "\nfilePath:" + mFilePath + "\n";
    auto completion = [outcome, fields](long status, const std::optional<std::string>& text,
                                        const std::optional<plat::URLError>& error) {
        if (error && error->code != plat::kURLErrorCancelled) {
            logRestError(fields + "response:" + text.value_or("") + "\n", error->localizedDescription);
        }
        outcome->complete(status, text, error);
    };
    std::shared_ptr<QXHTTPTask> task = managerFor(mUrl).httpUploadRequest(
        mUrl, mFilePath, mFileName, headers, static_cast<double>(mTimeout), progressAdapter(progress), completion);
    // A file that cannot be read starts nothing: it is as unusable as a missing one.
    if (!task) return kBadUrl;

    std::optional<std::string> text;
    // Passing true selects the longer transfer limit.
    long long status = awaitOutcome(*outcome, *task, true, fields + "response:\n", mErrorDesc, text);
    if (text) response = *text;
    timespec end = monotonicNow();
    // Reported for failed uploads too, once a task was started. The same end time serves
    // mTimeSpent, so both figures agree.
    QXCollector::collectUploadFileTime(QXTimeTag(start, end), static_cast<long>(QXPathUtil::fileSize(mFilePath)),
                                       mFilePath);
    mTimeSpent = elapsedMs(start, end);
    mMethod = "POST";
    if (status == 401) notifyTokenExpired(text.value_or(""), mLogin);
    return status;
}

long long QXHttpRequest::download(const Progress& progress) {
    // Unlike in upload, the file need not exist, since the path names the target.
    if (mUrl.empty() || mFilePath.empty()) return kBadUrl;

    timespec start = monotonicNow();
    QXHeaderFields headers = headerFields(mHeaders);
    auto outcome = std::make_shared<Outcome>();
    const std::string fields = "url:" + mUrl + "\nheaders:" + describeHeaders(headers) + "\n";
    // A copy, because the completion may run after this object is gone.
    const std::string target = mFilePath;
    auto completion = [outcome, fields, target](long status, const std::optional<std::string>& path,
                                                const std::optional<plat::URLError>& error) {
        long finalStatus = status;
        // The move happens before the waiting thread is woken, so a returned 200 finds the file in
        // place. Any 2xx with a file becomes 200, such as 206; a 204 that brings no file stays
        // 204.
        if (status >= 200 && status <= 299 && path && QXPathUtil::isFileExist(*path)) {
            if (moveIntoPlace(*path, target)) {
                finalStatus = 200;
            } else {
                // Outcome accepts this one negative status, so a failed move reaches the caller as
                // -2 even though the server answered with success.
                finalStatus = kOtherFailure;
                logRestError(fields, "Move file failed");
            }
        }
        if (error && error->code != plat::kURLErrorCancelled) {
            logRestError(fields + "response:" + path.value_or("") + "\n", error->localizedDescription);
        }
        // For a download the text is the temporary path, which is used up here and not passed on.
        outcome->complete(finalStatus, std::nullopt, error);
    };
    std::shared_ptr<QXHTTPTask> task = managerFor(mUrl).httpDownloadRequest(
        mUrl, headers, static_cast<double>(mTimeout), progressAdapter(progress), completion);

    std::optional<std::string> text;
    long long status = awaitOutcome(*outcome, *task, true, fields, mErrorDesc, text);
    timespec end = monotonicNow();
    QXCollector::collectDownloadFileTime(QXTimeTag(start, end), static_cast<long>(QXPathUtil::fileSize(mFilePath)),
                                         mUrl);
    mTimeSpent = elapsedMs(start, end);
    mMethod = "GET";
    // No answer text is kept for a download, so the hook gets an empty one.
    if (status == 401) notifyTokenExpired("", mLogin);
    return status;
}

}  // namespace quorvix
