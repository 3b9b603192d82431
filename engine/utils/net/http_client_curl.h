#pragma once

// The HTTP client over libcurl: each sent request becomes one easy handle on the process's transfer thread, which
// finds the request again through the utility object table, so nothing on that thread keeps a request alive.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/utils/net/http_client.h"

namespace kelto {
namespace utils {

struct HttpSite {
  std::string host;
  int port = 0;
  bool secure = false;
  std::string text;
  int number = 0;

  // The site with one trailing "/" of the host dropped.
  static HttpSite Make(const std::string& host, int port, bool secure, const std::string& text, int number);
  // The scheme and host, with ":port" unless the port is the scheme's default.
  std::string BaseUrl() const;
  // The base URL, then "/" unless the path is empty or starts with one, then the path.
  std::string Url(const std::string& path) const;
};

class HttpClientCurl : public HttpClient {
 public:
  explicit HttpClientCurl(HttpSite site);
  std::shared_ptr<HttpRequest> CreateRequest(HttpRequest::Callback&& callback,
                                             std::shared_ptr<base::BaseWorker> worker) override;

 private:
  bool initialized_ = false;
  HttpSite site_;
};

class HttpRequestCurl : public HttpRequest {
 public:
  HttpRequestCurl(Callback&& callback, std::shared_ptr<base::BaseWorker> worker, HttpSite site);
  bool Send(const std::string& path, const std::string& method, const std::string& user_agent) override;

 private:
  std::atomic<bool> sent_{false};
  HttpSite site_;
};

}  // namespace utils
}  // namespace kelto
