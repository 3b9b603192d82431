// A loopback REST host for the targets that read the service's answers: an HTTP server on 127.0.0.1 (ephemeral port)
// that answers every request, whatever its method and path, with the answers the input scripted, in order, and the
// last one again once they run out. So a call's retries get answers of the input too, and no answer is left over for
// the next input. It counts requests and keeps nothing else.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvix {
namespace fuzz {

class HttpAnswerer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };

  HttpAnswerer() {
    const auto answer = [this](const httplib::Request&, httplib::Response& response) {
      Answer next;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++requests_;
        if (!script_.empty()) {
          next = script_.front();
          if (script_.size() > 1) script_.erase(script_.begin());
        }
      }
      response.status = next.status;
      response.set_content(next.body, "application/json");
    };
    // One answer per connection: a client's idle connections would otherwise hold the server's threads until they
    // time out, and later requests would wait for them.
    server_.set_keep_alive_max_count(1);
    server_.Get(".*", answer);
    server_.Post(".*", answer);
    server_.Put(".*", answer);
    server_.Delete(".*", answer);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) __builtin_trap();
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~HttpAnswerer() {
    server_.stop();
    thread_.join();
  }
  HttpAnswerer(const HttpAnswerer&) = delete;
  HttpAnswerer& operator=(const HttpAnswerer&) = delete;

  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Replaces the script; an empty one answers 200 with no body.
  void script(std::vector<Answer> answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(answers);
  }
  size_t requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Answer> script_;
  size_t requests_ = 0;
};

// The statuses a REST host gives, then any other final status, picked by one input byte.
inline int statusOf(uint8_t pick) {
  static const int kCommon[] = {200, 201, 204, 400, 401, 403, 404, 409, 429, 500, 502, 503};
  constexpr size_t kCount = sizeof(kCommon) / sizeof(kCommon[0]);
  if (pick < 192) return kCommon[pick % kCount];
  return 200 + (pick - 192) * 6;  // 200 to 578
}

}  // namespace fuzz
}  // namespace quorvix
