/*
 * Collects an HTTP request's headers, form fields and file parts, turns the parts into a multipart
 * body, and delivers the response to the request's callback on its worker. One mutex per request
 * guards the collected data, so threads can fill and read it concurrently. Separately, one
 * process-wide PEM text of trusted certificates is kept under its own mutex.
 */
#include "engine/utils/net/http_client.h"

#include <cstdio>

#include "engine/utils/net/http_client_curl.h"
#include "engine/utils/thread/base_worker.h"

namespace kelto {
namespace utils {
namespace {

constexpr const char* kCrlf = "\r\n";

// Never destroyed, like the text it guards, so threads still running during static destruction can
// use both.
std::mutex& TrustMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

std::string& TrustPem() {
  static auto* pem = new std::string();
  return *pem;
}

// Appends every byte of the file; nothing when it cannot be opened.
void AppendFile(const std::string& path, std::string* out) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) out->append(buffer, n);
  std::fclose(file);
}

}  // namespace

HttpRequest::HttpRequest(Callback&& callback, std::shared_ptr<base::BaseWorker> worker)
    : callback_(std::move(callback)), worker_(std::move(worker)) {}

HttpRequest::~HttpRequest() = default;

void HttpRequest::AddHeader(const std::string& name, const std::string& value) {
  if (name.empty() || value.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  headers_[name] = value;
}

void HttpRequest::AddBodyContent(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  form_fields_[name] = value;
  AddBondaryHeaderIfNeed();
}

// The content is optional: when it is empty, GenerateMultipartBody reads the file from disk at
// that later moment.
void HttpRequest::AddBodyFile(const std::string& name, const std::string& file, const std::string& content) {
  if (file.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  file_parts_[name] = {file, content};
  AddBondaryHeaderIfNeed();
}

// The caller must hold mutex_, which is not recursive, so this must not lock it. It replaces a
// Content-Type set earlier through AddHeader.
void HttpRequest::AddBondaryHeaderIfNeed() {
  if (form_fields_.empty() && file_parts_.empty()) return;
  headers_["Content-Type"] = std::string("multipart/form-data; ") + "boundary=" + kBoundary;
}

// A field a=1 becomes the boundary line, its Content-Disposition line, an empty line, then 1 and a
// line break. The last boundary ends in two extra dashes. Without parts the body is empty.
std::string HttpRequest::GenerateMultipartBody() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string body;
  if (form_fields_.empty() && file_parts_.empty()) return body;
  const std::string boundary_line = std::string("--") + kBoundary + kCrlf;
  for (const auto& field : form_fields_) {
    body += boundary_line;
    body += "Content-Disposition: form-data; name=\"" + field.first + "\"" + kCrlf;
    body += kCrlf;
    body += field.second + kCrlf;
  }
  for (const auto& part : file_parts_) {
    body += boundary_line;
    body += "Content-Disposition: form-data; name=\"" + part.first + "\"; filename=\"" + part.second.first + "\"" +
            kCrlf;
    body += std::string("Content-Type: application/octet-stream") + kCrlf;
    body += kCrlf;
    if (!part.second.second.empty()) {
      body += part.second.second;
    } else {
      // An unreadable file leaves its part in the body with no content.
      AppendFile(part.second.first, &body);
    }
    body += kCrlf;
  }
  body += std::string("--") + kBoundary + "--" + kCrlf;
  return body;
}

// Without a worker nothing is delivered. The task holds the request weakly, so dropping the
// request before it runs cancels the callback; the request must be owned by a shared_ptr for this.
// The response is copied because the caller's may be gone by then.
void HttpRequest::NotifyComplete(const HttpResponse& response) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!worker_) return;
  std::weak_ptr<const HttpRequest> weak = weak_from_this();
  auto shared_response = std::make_shared<HttpResponse>(response);
  worker_->async_call(KL_FROM_HERE, [weak, shared_response] {
    std::shared_ptr<const HttpRequest> request = weak.lock();
    if (request && request->callback_) request->callback_(*shared_response);
  });
}

std::map<std::string, std::string> HttpRequest::headers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return headers_;
}

void HttpRequest::SetLimits(const HttpLimits& limits) {
  std::lock_guard<std::mutex> lock(mutex_);
  limits_ = limits;
}

HttpLimits HttpRequest::limits() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return limits_;
}

std::unique_ptr<HttpClient> HttpClient::Create(const std::string& host, int port, bool secure,
                                               const std::string& text, int number) {
  return std::make_unique<HttpClientCurl>(HttpSite::Make(host, port, secure, text, number));
}

// Replaces the earlier text rather than adding to it.
void HttpClient::SetTrustedCertificates(const std::string& pem) {
  std::lock_guard<std::mutex> lock(TrustMutex());
  TrustPem() = pem;
}

std::string HttpClient::TrustedCertificates() {
  std::lock_guard<std::mutex> lock(TrustMutex());
  return TrustPem();
}

}  // namespace utils
}  // namespace kelto
