// Loopback push service for the demo and end-to-end tests: a message-sync peer, a REST
// peer that also serves the server list and records push reports, an access point (kut and TLS)
// and a TCP resolver that answer the core's requests with the same list, a reporting edge (kut)
// that the access point names, and a pusher that sends one "qx_custom_notification" command
// message to each client that logs in. With the edge (the default) the list switches
// acceleration on, and P-EDGE carries chain 101 to the message-sync peer and chain 102 to the
// REST peer; the access point names it as the edge. With TLS the message-sync and REST peers
// present a certificate of a CA made at run time for the default chat domain.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/engine/access_point_peer.h"
#include "testing/engine/edge_peer.h"
#include "testing/engine/report_edge_peer.h"
#include "testing/msync_test_server.h"
#include "testing/rest_test_server.h"
#include "testing/tcp_resolver_peer.h"
#include "testing/test_certs.h"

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
    bool tls = false;  // message sync over TLS ("msync-im-tls") and REST over HTTPS
    bool edge = true;  // P-EDGE runs and the server list switches acceleration on
    // The list also names a backup message-sync host (priority 2, the same peer), as a deployed list
    // does; without it the client's backup choice finds none and downloads the list again.
    bool backupChatHost = false;
    // Fault on demand: the peer closes each message-sync link this long after its login (0: never), as a
    // server that ends every session after a fixed time does.
    std::chrono::milliseconds cutAfterLogin{0};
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
  // "http://127.0.0.1:PORT", or https with TLS
  std::string restUrl() const { return rest_.baseUrl(); }
  // The CA that signed the peers' certificates (PEM); "" without TLS.
  std::string caCertPem() const { return options_.tls ? certs_.caCertPem : ""; }
  int tcpResolverPort() const { return resolver_.port(); }
  std::string serverListUrl() const { return rest_.baseUrl() + kServerListPath; }
  // The server-list document, pointing at both peers.
  std::string serverList() const;
  // Engine side: the access point's port number (kut on UDP, TLS on TCP) and whether it answered a
  // request; the reporting edge's port number (kut on UDP).
  int apPort() const { return ap_ ? ap_->port() : 0; }
  bool apAnswered() const { return ap_ && ap_->answers_sent() > 0; }
  int reportEdgePort() const { return reportEdge_ ? reportEdge_->port() : 0; }
  // P-EDGE's port number (kut on UDP), 0 without the edge; the local ports of its upstream sockets.
  int edgePort() const { return edge_ ? edge_->port() : 0; }
  std::vector<uint16_t> edgeUpstreamPorts() const;

  // Logins seen (provision requests), command messages pushed and links cut so far.
  int logins() const { return logins_.load(); }
  int pushes() const { return pushes_.load(); }
  int cuts() const { return cuts_.load(); }
  // Answers the next read of the user's push settings (the user entity) with display style 1 and
  // no-disturb off.
  void serveUserSettings(const std::string& user);
  // Bodies of the push reports received, in order.
  std::vector<std::string> reports() const;

  MSyncTestServer& msync() { return msync_; }
  testing::RestTestServer& rest() { return rest_; }

  static constexpr const char* kServerListPath = "/quorvix/server.json";
  static constexpr const char* kCommandAction = "qx_custom_notification";
  static constexpr const char* kZebAppId = "0123456789abcdef0123456789abcdef";
  static constexpr int kChatChain = 101;
  static constexpr int kRestChain = 102;

 private:
  void run();
  void refill(int count);
  bool startEngineSide();
  pb::CommSyncDL commandPage(uint64_t id) const;
  std::string tokenPath() const;
  std::string reportPath() const;

  Options options_;
  TestCertificates certs_;
  MSyncTestServer msync_;
  testing::RestTestServer rest_;
  testing::TcpResolverPeer resolver_;
  // Engine side: P-AP answers (0, 31) with the server list and (5, 12) with P-RE; each serves kut from a
  // loop thread of its own.
  std::unique_ptr<kelto::testing::AccessPointPeer> ap_;
  std::unique_ptr<kelto::testing::ReportEdgePeer> reportEdge_;
  std::unique_ptr<kelto::testing::EdgePeer> edge_;
  std::thread pusher_;
  std::mutex mutex_;
  bool stopping_ = false;
  bool started_ = false;
  std::atomic<int> logins_{0};
  std::atomic<int> pushes_{0};
  std::atomic<int> cuts_{0};
};

}  // namespace quorvix::test
