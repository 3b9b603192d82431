// Loopback push service for the demo and end-to-end tests: a message-sync peer, a REST
// peer that also serves the server list, an access point (TLS) that answers the core's
// configuration request with the same list, and a pusher that sends one
// "qx_custom_notification" command message to each client that logs in.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "testing/engine/access_point_peer.h"
#include "testing/msync_test_server.h"
#include "testing/rest_test_server.h"

namespace quorvix::test {

class PushTestService {
 public:
  struct Options {
    std::string appKey = "demo#app";
    bool pushCommand = true;
    std::chrono::milliseconds pushDelay{300};  // after a login, before the push
    std::chrono::seconds lifetime{120};        // the message-sync peer stops by itself after this
    std::string notificationTitle = "Welcome";
    std::string notificationContent = "Your first push from the loopback service";
  };

  PushTestService();
  explicit PushTestService(Options options);
  ~PushTestService();
  PushTestService(const PushTestService&) = delete;
  PushTestService& operator=(const PushTestService&) = delete;

  // Binds every peer on 127.0.0.1 with ephemeral ports; false when one cannot start.
  bool start();
  void stop();

  std::string chatHost() const { return "127.0.0.1"; }
  int chatPort() const { return msync_.port(); }
  // "http://127.0.0.1:PORT"
  std::string restUrl() const { return rest_.baseUrl(); }
  std::string serverListUrl() const { return rest_.baseUrl() + kServerListPath; }
  // The server-list document, pointing at both peers.
  std::string serverList() const;
  // The access point's port (TCP, TLS) and whether it answered a configuration request.
  int apPort() const { return ap_ ? ap_->port() : 0; }
  bool apAnswered() const { return ap_ && ap_->answers_sent() > 0; }

  // Logins seen (provision requests) and command messages pushed so far.
  int logins() const { return logins_.load(); }
  int pushes() const { return pushes_.load(); }

  MSyncTestServer& msync() { return msync_; }
  testing::RestTestServer& rest() { return rest_; }

  static constexpr const char* kServerListPath = "/quorvix/server.json";
  static constexpr const char* kCommandAction = "qx_custom_notification";

 private:
  void run();
  void refill(int count);
  pb::CommSyncDL commandPage(uint64_t id) const;
  std::string tokenPath() const;

  Options options_;
  MSyncTestServer msync_;
  testing::RestTestServer rest_;
  std::unique_ptr<kelto::testing::AccessPointPeer> ap_;
  std::thread pusher_;
  std::mutex mutex_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  bool started_ = false;
  std::atomic<int> logins_{0};
  std::atomic<int> pushes_{0};
};

}  // namespace quorvix::test
