#include "src/utils/qxhttprequest.h"

#include <curl/curl.h>
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "src/utils/qxjson.h"
#include "src/utils/qxlog.h"
#include "src/utils/qxutils.h"

namespace quorvix {

std::shared_ptr<QXZebManagerInterface>& QXHttpRequest::gZebManagerPtr = zebManagerSlot();

namespace {

std::mutex& hookMutex() {
    static std::mutex m;
    return m;
}

QXHttpRequest::TokenExpiredHook& hookSlot() {
    static QXHttpRequest::TokenExpiredHook hook;
    return hook;
}

void notifyTokenExpired(const std::string& response) {
    QXHttpRequest::TokenExpiredHook hook;
    {
        std::lock_guard<std::mutex> lock(hookMutex());
        hook = hookSlot();
    }
    // Called outside the lock so the hook may itself send requests.
    if (hook) hook(response);
}

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long long monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Sink {
    std::string body;
    bool tooLarge = false;
};

size_t onData(char* data, size_t size, size_t count, void* user) {
    Sink* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    if (sink->body.size() + n > QXHttpRequest::kMaxResponseBytes) {
        sink->tooLarge = true;
        return 0;  // aborts the transfer
    }
    sink->body.append(data, n);
    return n;
}

size_t onRead(char* buffer, size_t size, size_t count, void* user) {
    return std::fread(buffer, size, count, static_cast<std::FILE*>(user));
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
    const QXHttpRequest::Progress* progress = static_cast<const QXHttpRequest::Progress*>(user);
    // Nothing counted yet while the total is unknown.
    double total = static_cast<double>(std::max(ultotal, ulnow));
    (*progress)(total, ultotal > 0 ? static_cast<double>(ulnow) : 0.0);
    return 0;
}

long long translateCurlCode(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_READ_ERROR:
            return QXHttpRequest::kBadUrl;
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
            return QXHttpRequest::kNoConnection;
        case CURLE_OPERATION_TIMEDOUT:
            return QXHttpRequest::kTimedOut;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
            return QXHttpRequest::kHostOrTlsFailure;
        default:
            return QXHttpRequest::kOtherFailure;
    }
}

// Header lines in the order given. Each is split at its first ':', the value kept
// as given; a later line with the same name replaces the earlier value in place.
std::vector<std::pair<std::string, std::string>> headerFields(const QXVector<std::string>& headers) {
    std::vector<std::pair<std::string, std::string>> fields;
    QXVector<std::string> lines(headers);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 >= line.size()) continue;
        // A line break inside a value would smuggle in further headers.
        if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        auto same = std::find_if(fields.begin(), fields.end(), [&name](const std::pair<std::string, std::string>& f) {
            return strcasecmp(f.first.c_str(), name.c_str()) == 0;
        });
        if (same != fields.end()) {
            same->second = std::move(value);
        } else {
            fields.emplace_back(std::move(name), std::move(value));
        }
    }
    return fields;
}

std::string paramsJson(const QXMap<std::string, QXAttributeValue>& params) {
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

}  // namespace

void QXHttpRequest::setTokenExpiredHook(TokenExpiredHook hook) {
    std::lock_guard<std::mutex> lock(hookMutex());
    hookSlot() = std::move(hook);
}

QXHttpRequest::QXHttpRequest(const std::string& url, const QXVector<std::string>& headers,
                             const QXMap<std::string, QXAttributeValue>& params, long timeoutSeconds)
    : mUrl(url), mHeaders(headers), mParams(params), mTimeout(timeoutSeconds) {}

QXHttpRequest::QXHttpRequest(const std::string& url, const QXVector<std::string>& headers,
                             const std::string& filePath, long timeoutSeconds)
    : mUrl(url), mFilePath(filePath), mHeaders(headers), mTimeout(timeoutSeconds) {}

long long QXHttpRequest::perform(std::string& response) { return performWithMethod(response, ""); }

std::string QXHttpRequest::requestBody(bool& hasBody) const {
    QXMap<std::string, QXAttributeValue> params(mParams);
    hasBody = !params.empty() || !body.empty();
    if (body.empty()) return params.empty() ? std::string() : paramsJson(params);

    rapidjson::Document extra;
    // Any text that is no JSON object goes out unchanged in place of the parameters.
    if (!parseJson(extra, body) || !extra.IsObject()) return body;
    // An object joined to no parameters is the object itself.
    if (params.empty()) return body;

    rapidjson::Document doc;
    std::string base = paramsJson(params);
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

long long QXHttpRequest::performWithMethod(std::string& response, const std::string& method) {
    if (mUrl.empty()) return kBadUrl;

    bool hasBody = false;
    std::string payload = requestBody(hasBody);
    std::string usedMethod = method;
    if (usedMethod.empty()) usedMethod = hasBody ? "POST" : "GET";

    initCurlOnce();
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        mErrorDesc = "cannot create a transfer";
        return kOtherFailure;
    }
    if (usedMethod == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        if (usedMethod != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, usedMethod.c_str());
        if (!payload.empty() || usedMethod == "POST") {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
        }
    }
    QXVector<std::string> extra;
    if (!payload.empty()) extra.push_back("Content-Type: application/json");
    long long status = run(curl, extra, usedMethod, response, nullptr);
    curl_easy_cleanup(curl);
    return status;
}

int64_t QXHttpRequest::upload(std::string& response, const Progress& progress) {
    if (mUrl.empty() || mFilePath.empty() || !QXPathUtil::isFileExist(mFilePath)) return kBadUrl;
    std::FILE* file = std::fopen(mFilePath.c_str(), "rb");
    if (file == nullptr) return kBadUrl;

    initCurlOnce();
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        std::fclose(file);
        mErrorDesc = "cannot create a transfer";
        return kOtherFailure;
    }
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, file);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(QXPathUtil::fileSize(mFilePath)));
    QXVector<std::string> extra;
    extra.push_back("Content-Type: application/octet-stream");
    long long status = run(curl, extra, "POST", response, progress ? &progress : nullptr);
    curl_easy_cleanup(curl);
    std::fclose(file);
    return status;
}

long long QXHttpRequest::run(void* handle, const QXVector<std::string>& extraHeaders, const std::string& method,
                             std::string& response, const Progress* progress) {
    CURL* curl = static_cast<CURL*>(handle);
    std::vector<std::pair<std::string, std::string>> fields = headerFields(mHeaders);
    curl_slist* headerList = nullptr;
    for (const auto& f : fields) headerList = curl_slist_append(headerList, (f.first + ":" + f.second).c_str());
    // Defaults such as the content type only where the caller gave none.
    QXVector<std::string> defaults(extraHeaders);
    for (size_t i = 0; i < defaults.size(); ++i) {
        std::string name = defaults[i].substr(0, defaults[i].find(':'));
        bool given = std::any_of(fields.begin(), fields.end(), [&name](const std::pair<std::string, std::string>& f) {
            return strcasecmp(f.first.c_str(), name.c_str()) == 0;
        });
        if (!given) headerList = curl_slist_append(headerList, defaults[i].c_str());
    }
    // No 100-continue round trip for larger bodies.
    headerList = curl_slist_append(headerList, "Expect:");

    Sink sink;
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, mUrl.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, mTimeout > 0 ? mTimeout : 60L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (progress != nullptr) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, progress);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }

    // Only the acceleration proxy is used; proxies from the environment are not.
    std::string proxy;
    std::shared_ptr<QXZebManagerInterface> zeb = getZebManager();
    if (zeb) {
        int port = zeb->getHttpProxyPort(mUrl) & 0xffff;
        if (port != 0) proxy = "http://127.0.0.1:" + std::to_string(port);
    }
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());

    long long start = monotonicMs();
    CURLcode code = curl_easy_perform(curl);
    mTimeSpent = static_cast<int>(monotonicMs() - start);
    mMethod = method;

    long long status;
    if (code == CURLE_OK) {
        long httpCode = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &httpCode);
        status = httpCode > 0 ? httpCode : kOtherFailure;
        response = sink.body;
    } else if (sink.tooLarge) {
        status = kOtherFailure;
        mErrorDesc = "response too large";
    } else {
        status = translateCurlCode(code);
        mErrorDesc = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
        if (code == CURLE_OPERATION_TIMEDOUT) mErrorDesc = "timeout";
    }
    if (code != CURLE_OK) {
        // Headers, parameters and bodies carry credentials, so only the URL and method are logged.
        QXLog::getInstance(0).getErrorLogStream() << "Rest Error:{\nurl:" << mUrl << "\nmethod:" << method
                                                  << "\nerror:" << mErrorDesc << "\n}";
    }
    curl_slist_free_all(headerList);
    if (status == 401) notifyTokenExpired(response);
    return status;
}

}  // namespace quorvix
