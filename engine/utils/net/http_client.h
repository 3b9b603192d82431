#pragma once

// The engine's small asynchronous HTTP client. A client stands for one site (scheme, host, port); its requests collect
// headers, multipart form fields and file parts, send themselves once and deliver one response to a callback on the
// caller's worker. Meant for small uploads: bodies are built in memory and files are read whole.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace kelto {
namespace base {
class BaseWorker;
}  // namespace base

namespace utils {

struct HttpResponse {
  std::map<std::string, std::string> headers;
  std::string body;
  int32_t status = 0;
};

// Bounds on one transfer; 0 switches a bound off. A transfer that hits a time-out ends as a failure with status
// kAbandonedStatus, so a silent server never holds its caller; a body past its cap ends the transfer too, but the
// answer keeps its status, with the body cut at the cap.
struct HttpLimits {
  uint32_t connect_timeout_ms = 10000;
  // The transfer fails when it moves fewer than low_speed_bytes_per_s for low_speed_time_s whole seconds.
  uint32_t low_speed_bytes_per_s = 1024;
  uint32_t low_speed_time_s = 30;
  uint32_t total_timeout_ms = 300000;
  // Response body bytes kept; one more ends the transfer there.
  size_t max_body_bytes = 64 * 1024;
};

class HttpRequest : public std::enable_shared_from_this<HttpRequest> {
 public:
  using Callback = std::function<void(const HttpResponse&)>;

  // Separates the parts of every multipart body.
  static constexpr const char* kBoundary = "----------------KeltoLab";
  // The status of a transfer the client ended itself by a time-out.
  static constexpr int32_t kAbandonedStatus = 0;

  HttpRequest(Callback&& callback, std::shared_ptr<base::BaseWorker> worker);
  virtual ~HttpRequest();
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // Replaces an earlier value of the same name; an empty name or value changes nothing.
  void AddHeader(const std::string& name, const std::string& value);
  // A form field; empty values are kept.
  void AddBodyContent(const std::string& name, const std::string& value);
  // A file part sent as `content`, or, when that is empty, as the bytes of the file named `file` (read at send time).
  // An empty `file` adds nothing.
  void AddBodyFile(const std::string& name, const std::string& file, const std::string& content);

  // Empty without fields and file parts; else every field, every file part (both in name order) and the closing line.
  std::string GenerateMultipartBody() const;
  // Posts the callback to the request's worker; it runs only while the request still lives. No worker, no delivery.
  void NotifyComplete(const HttpResponse& response) const;
  std::map<std::string, std::string> headers() const;
  // Read when the request is sent.
  void SetLimits(const HttpLimits& limits);
  HttpLimits limits() const;

  // Starts the transfer of `path` below the site; true when it started. A request is sent at most once. The caller
  // keeps the request alive until its callback has run: a released request's response is dropped.
  virtual bool Send(const std::string& path, const std::string& method, const std::string& user_agent) = 0;

 private:
  // Sets the multipart Content-Type once there is a field or a file part; under the lock.
  void AddBondaryHeaderIfNeed();

  mutable std::mutex mutex_;
  std::map<std::string, std::string> headers_;
  std::map<std::string, std::string> form_fields_;
  std::map<std::string, std::pair<std::string, std::string>> file_parts_;
  HttpLimits limits_;
  Callback callback_;
  std::shared_ptr<base::BaseWorker> worker_;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // A client of one site: "https://" when `secure`, else "http://"; one trailing "/" of the host is dropped. The text
  // and the number are copied into every request and take part in nothing else. Never fails.
  static std::unique_ptr<HttpClient> Create(const std::string& host, int port, bool secure, const std::string& text,
                                            int number);

  // The certificates (PEM) that HTTPS servers must chain to; empty trusts the system store. Read when a request is
  // sent. A server that fails verification ends its transfer as a failure.
  static void SetTrustedCertificates(const std::string& pem);
  static std::string TrustedCertificates();

  // A new unsent request delivering to `callback` on `worker`; null when the client is not initialised.
  virtual std::shared_ptr<HttpRequest> CreateRequest(HttpRequest::Callback&& callback,
                                                     std::shared_ptr<base::BaseWorker> worker) = 0;
};

}  // namespace utils
}  // namespace kelto
