#include "src/utils/qxhttprequest.h"

#include <curl/curl.h>
#include <strings.h>
#include <time.h>

#include <map>
#include <mutex>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "src/utils/qxlog.h"

namespace quorvix {

std::shared_ptr<QXZebManagerInterface>& QXHttpRequest::gZebManagerPtr = zebManagerSlot();

namespace {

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

long long translateCurlCode(CURLcode code) {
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

}  // namespace

QXHttpRequest::QXHttpRequest(const std::string& url, const QXVector<std::string>& headers,
                             const QXMap<std::string, QXAttributeValue>& params, long timeoutSeconds)
    : mUrl(url), mHeaders(headers), mParams(params), mTimeout(timeoutSeconds) {}

long long QXHttpRequest::perform(std::string& response) { return performWithMethod(response, ""); }

long long QXHttpRequest::performWithMethod(std::string& response, const std::string& method) {
    if (mUrl.empty()) return kBadUrl;

    // Split each line at its first ':'; the value is kept as given, blanks included.
    std::map<std::string, std::string> headerMap;
    bool hasContentType = false;
    QXVector<std::string> lines(mHeaders);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 >= line.size()) continue;
        // A line break inside a value would smuggle in further headers.
        if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) continue;
        headerMap[line.substr(0, colon)] = line.substr(colon + 1);
    }
    for (const auto& h : headerMap) {
        if (strcasecmp(h.first.c_str(), "Content-Type") == 0) hasContentType = true;
    }

    std::string body;
    QXMap<std::string, QXAttributeValue> params(mParams);
    if (!params.empty()) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        writer.StartObject();
        for (auto it = params.begin(); it != params.end(); ++it) {
            writer.Key(it->first.c_str(), static_cast<rapidjson::SizeType>(it->first.size()));
            if (!it->second.writeTo(writer)) writer.Null();
        }
        writer.EndObject();
        body.assign(buffer.GetString(), buffer.GetSize());
    }

    std::string usedMethod = method;
    if (usedMethod.empty()) usedMethod = params.empty() ? "GET" : "POST";

    initCurlOnce();
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        mErrorDesc = "cannot create a transfer";
        return kOtherFailure;
    }

    curl_slist* headerList = nullptr;
    for (const auto& h : headerMap) headerList = curl_slist_append(headerList, (h.first + ":" + h.second).c_str());
    if (!body.empty() && !hasContentType) headerList = curl_slist_append(headerList, "Content-Type: application/json");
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

    // Only the acceleration proxy is used; proxies from the environment are not.
    std::string proxy;
    std::shared_ptr<QXZebManagerInterface> zeb = getZebManager();
    if (zeb) {
        int port = zeb->getHttpProxyPort(mUrl) & 0xffff;
        if (port != 0) proxy = "http://127.0.0.1:" + std::to_string(port);
    }
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());

    if (usedMethod == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (usedMethod == "POST") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, usedMethod.c_str());
        if (!body.empty()) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        }
    }

    long long start = monotonicMs();
    CURLcode code = curl_easy_perform(curl);
    mTimeSpent = static_cast<int>(monotonicMs() - start);
    mMethod = usedMethod;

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
        // Headers and parameters carry credentials, so only the URL and method are logged.
        QXLog::getInstance(0).getErrorLogStream() << "Rest Error:{\nurl:" << mUrl << "\nmethod:" << usedMethod
                                                  << "\nerror:" << mErrorDesc << "\n}";
    }

    curl_slist_free_all(headerList);
    curl_easy_cleanup(curl);
    return status;
}

}  // namespace quorvix
