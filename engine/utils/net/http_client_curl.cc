#include "engine/utils/net/http_client_curl.h"

#include <curl/curl.h>
#include <pthread.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/utils/log/log_service.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/object/object_table.h"

namespace kelto {
namespace utils {
namespace {

// What the caller sees for a transfer that ended without an HTTP response.
constexpr int32_t kFailedTransferStatus = 404;
// Longest wait of the transfer thread between two looks at its queue; curl's own timers cut it shorter.
constexpr int kPollLimitMs = 1000;

// One transfer in flight: the request's object-table handle and what curl reads and fills.
struct HttpRequestDelegate {
  uint64_t request = 0;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string url;
  std::string body;
  std::string trusted_pem;
  std::map<std::string, std::string> received_headers;
  std::string received_body;
  size_t max_body_bytes = 0;  // 0: no cap
  bool over_cap = false;

  ~HttpRequestDelegate() {
    curl_slist_free_all(header_list);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

std::shared_ptr<HttpRequest> LookUp(uint64_t handle) {
  std::unique_ptr<UtilGlobal>* global = GetUtilGlobal();
  if (global == nullptr || !*global || !(*global)->object_table) return nullptr;
  std::unique_ptr<ObjectStrongReferenceInterface> strong = (*global)->object_table->HandleToObject(handle);
  if (!strong || strong->Type() != kStdSharedObjectType) return nullptr;
  return SharedObjectOf<HttpRequest>(strong);
}

uint64_t Register(std::shared_ptr<HttpRequest> request) {
  std::unique_ptr<UtilGlobal>* global = GetUtilGlobal();
  if (global == nullptr || !*global || !(*global)->object_table) return 0;
  const void* identity = request.get();
  return (*global)->object_table->ObjectToHandle(
      StdSharedObjectStrongRef<HttpRequest>::Create(request, identity)->GetWeak());
}

// A body past its cap is cut there and ends the transfer: a short count makes curl fail it with a write error. The
// answer's status still stands.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<HttpRequestDelegate*>(user);
  const size_t bytes = size * count;
  if (transfer->max_body_bytes != 0 && bytes > transfer->max_body_bytes - transfer->received_body.size()) {
    transfer->received_body.append(data, transfer->max_body_bytes - transfer->received_body.size());
    transfer->over_cap = true;
    return 0;
  }
  transfer->received_body.append(data, bytes);
  return bytes;
}

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Header lines of the last response only; a repeated name joins its values with ", ".
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<HttpRequestDelegate*>(user);
  const std::string line(data, size * count);
  if (line.compare(0, 5, "HTTP/") == 0) {
    transfer->received_headers.clear();
    return line.size();
  }
  const size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return line.size();
  const std::string name = line.substr(0, colon);
  const std::string value = Trimmed(line.substr(colon + 1));
  auto found = transfer->received_headers.find(name);
  if (found == transfer->received_headers.end()) {
    transfer->received_headers[name] = value;
  } else {
    found->second += ", " + value;
  }
  return line.size();
}

// The process's transfer thread: one curl multi handle running every transfer, serially delivering completions.
// It runs until the engine's exit hook stops and joins it, before the workers and the object table go.
class TransferThread {
 public:
  static TransferThread& Shared() {
    static auto* thread = new TransferThread();
    return *thread;
  }

  // A transfer started once the thread has stopped is dropped unanswered: the process is exiting.
  void Start(std::unique_ptr<HttpRequestDelegate> transfer) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      incoming_.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  TransferThread() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { Run(); });
    AddExitStep([this] { Stop(); });
  }

  // Transfers still running end without a completion; their handles stay with the never-destroyed thread object.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
  }

  void Run() {
    pthread_setname_np(pthread_self(), "HttpDelegate");
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        for (auto& transfer : incoming_) {
          curl_multi_add_handle(multi_, transfer->easy);
          running_[transfer->easy] = std::move(transfer);
        }
        incoming_.clear();
      }
      int still_running = 0;
      curl_multi_perform(multi_, &still_running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode result = message->data.result;
        curl_multi_remove_handle(multi_, easy);
        auto found = running_.find(easy);
        if (found == running_.end()) continue;
        std::unique_ptr<HttpRequestDelegate> transfer = std::move(found->second);
        running_.erase(found);
        Complete(*transfer, result);
      }
      curl_multi_poll(multi_, nullptr, 0, kPollLimitMs, nullptr);
    }
  }

  // A transfer without an HTTP response reaches the caller as 404 with whatever came before the failure; one the
  // client ended itself by a time-out as kAbandonedStatus. An answer whose body passed its cap keeps its status, with
  // the body cut at the cap.
  static void Complete(HttpRequestDelegate& transfer, CURLcode result) {
    std::shared_ptr<HttpRequest> request = LookUp(transfer.request);
    if (!request) return;
    HttpResponse response;
    response.status = result == CURLE_OPERATION_TIMEDOUT ? HttpRequest::kAbandonedStatus : kFailedTransferStatus;
    long code = 0;
    if ((result == CURLE_OK || transfer.over_cap) &&
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code > 0) {
      response.status = static_cast<int32_t>(code);
    }
    if (transfer.over_cap) {
      commons::log(commons::kLogWarn, "[http] answer %d cut at %u body bytes", static_cast<int>(response.status),
                   static_cast<unsigned>(transfer.received_body.size()));
    }
    response.headers = std::move(transfer.received_headers);
    response.body = std::move(transfer.received_body);
    request->NotifyComplete(response);
  }

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<HttpRequestDelegate>> incoming_;
  std::map<CURL*, std::unique_ptr<HttpRequestDelegate>> running_;
};

}  // namespace

HttpSite HttpSite::Make(const std::string& host, int port, bool secure, const std::string& text, int number) {
  HttpSite site{host, port, secure, text, number};
  if (!site.host.empty() && site.host.back() == '/') site.host.pop_back();
  return site;
}

std::string HttpSite::BaseUrl() const {
  std::string url = (secure ? "https://" : "http://") + host;
  if (port != (secure ? 443 : 80)) url += ":" + std::to_string(port);
  return url;
}

std::string HttpSite::Url(const std::string& path) const {
  std::string url = BaseUrl();
  if (!path.empty() && path.front() != '/') url += "/";
  return url + path;
}

HttpClientCurl::HttpClientCurl(HttpSite site) : site_(std::move(site)) { initialized_ = true; }

std::shared_ptr<HttpRequest> HttpClientCurl::CreateRequest(HttpRequest::Callback&& callback,
                                                           std::shared_ptr<base::BaseWorker> worker) {
  if (!initialized_) return nullptr;
  return std::make_shared<HttpRequestCurl>(std::move(callback), std::move(worker), site_);
}

HttpRequestCurl::HttpRequestCurl(Callback&& callback, std::shared_ptr<base::BaseWorker> worker, HttpSite site)
    : HttpRequest(std::move(callback), std::move(worker)), site_(std::move(site)) {}

bool HttpRequestCurl::Send(const std::string& path, const std::string& method, const std::string& user_agent) {
  if (sent_.exchange(true)) return false;
  TransferThread& thread = TransferThread::Shared();
  auto transfer = std::make_unique<HttpRequestDelegate>();
  transfer->request = Register(shared_from_this());
  transfer->easy = curl_easy_init();
  if (transfer->easy == nullptr) return false;
  CURL* easy = transfer->easy;
  transfer->url = site_.Url(path);
  transfer->body = GenerateMultipartBody();
  transfer->trusted_pem = HttpClient::TrustedCertificates();

  std::map<std::string, std::string> headers = this->headers();
  if (!user_agent.empty()) headers["User-Agent"] = user_agent;
  for (const auto& header : headers) {
    transfer->header_list = curl_slist_append(transfer->header_list, (header.first + ": " + header.second).c_str());
  }
  // The request carries only its own headers: no form Content-Type of curl's and no 100-continue wait.
  if (headers.find("Content-Type") == headers.end()) {
    transfer->header_list = curl_slist_append(transfer->header_list, "Content-Type:");
  }
  transfer->header_list = curl_slist_append(transfer->header_list, "Expect:");

  const std::string verb = method.empty() ? "GET" : method;
  curl_easy_setopt(easy, CURLOPT_URL, transfer->url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!transfer->trusted_pem.empty()) {
    curl_blob blob{transfer->trusted_pem.data(), transfer->trusted_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_list);
  if (verb == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (verb == "GET" && transfer->body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->body.size()));
    if (verb != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }
  // Bounds so that a server which never answers, trickles or floods ends the transfer instead of holding it.
  const HttpLimits limits = this->limits();
  transfer->max_body_bytes = limits.max_body_bytes;
  if (limits.connect_timeout_ms != 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout_ms));
  }
  if (limits.low_speed_bytes_per_s != 0 && limits.low_speed_time_s != 0) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.low_speed_bytes_per_s));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time_s));
  }
  if (limits.total_timeout_ms != 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout_ms));
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  thread.Start(std::move(transfer));
  return true;
}

}  // namespace utils
}  // namespace kelto
