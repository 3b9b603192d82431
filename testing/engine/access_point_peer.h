#pragma once
// P-AP, an access point on 127.0.0.1: one port number for UDP (plain, or kut after serve_kut()) and TCP (plain or
// TLS). It reads generic requests (uri 88), kut early data included, and answers each body whose (service id, body
// uri) has a handler with a generic response (uri 89): the opid echoed, wan_ip the four bytes of the sender, detail
// 502 its own address, and the handler's body. Tests script the answers (code, silence,
// duplicates, wrong service or uri, truncation, holding them back) and read what came.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/facilities/impl/ap/access_point_messages.h"
#include "engine/facilities/impl/ap/uni_lbs_messages.h"
#include "testing/engine/framed_loopback_server.h"

namespace kelto {
struct DeploymentSettings;

namespace testing {

// Points the deployment's access-point ports, predefined lists (kinds 0 and 1 of the CN area) and access-point
// domains at one P-AP on 127.0.0.1 and "localhost".
void PointDeploymentAtAccessPoint(DeploymentSettings& settings, uint16_t port);
// The same for a whole host on 127.0.0.1: also the embedded access-point addresses and host names, and the plain
// access-point ports and the reporting link's TCP port at `silent_port`, where nothing answers.
void PointDeploymentAtLoopback(DeploymentSettings& settings, uint16_t ap_port, uint16_t silent_port);

struct AccessPointScript {
  uint32_t code = 0;
  bool silent = false;
  bool duplicate = false;
  bool wrong_service = false;  // service id + 1000
  bool wrong_uri = false;      // response uri 90
  bool truncated = false;      // the body's length runs past the frame
  bool hold = false;           // kept until release_held()

  static AccessPointScript ok() { return AccessPointScript(); }
  static AccessPointScript with_code(uint32_t code) {
    AccessPointScript s;
    s.code = code;
    return s;
  }
};

// What a handler answers: body uri, body bytes.
using AccessPointAnswer = std::pair<uint16_t, std::string>;
using AccessPointHandler = std::function<AccessPointAnswer(const access_point::protocol::MessageBody& body)>;

class AccessPointPeer : public FramedLoopbackServer {
 public:
  struct Request {
    Kind kind;
    uint64_t received_ms;  // steady clock
    uint32_t service_id;
    access_point::protocol::GenericRequest message;
    std::string raw;
  };

  explicit AccessPointPeer(Tcp tcp = Tcp::kTls, bool udp = true);
  ~AccessPointPeer() override;

  // Service id of a body: uri 31 -> 0, uri 16 -> 6, uri 12 -> the first service id of the edge-list request.
  static uint32_t ServiceOf(const access_point::protocol::MessageBody& body);

  void set_handler(uint32_t service_id, uint16_t body_uri, AccessPointHandler handler);
  // Answers (0, 31) with body uri 32: code, the configuration text and the report option and app id.
  void set_configuration(const std::string& text, const std::string& report_option = "1",
                         const std::string& report_app_id = "report-app");
  // Answers (5, 12) with an edge list pointing at 127.0.0.1:edge_port, detail {8: vid, 14: "1"}.
  void set_report_edge(uint16_t edge_port, const std::string& vid = "0");
  // Answers (service_id, 12) with body uri 2: the edges in order, the ticket, detail {8: vid, 14: "1"}. The edge
  // service is 19, or 21 in the staging environment.
  void set_edge_list(uint32_t service_id, const std::vector<access_point::protocol::EdgeServiceAddress>& edges,
                     const std::string& ticket = "edge-ticket", const std::string& vid = "0");
  static access_point::protocol::EdgeServiceAddress LoopbackEdge(uint16_t port);
  // Answers (6, 16) with body uri 7: the pairs, each key and value scrambled with the deployment's key and mask.
  void set_remote_configuration(const std::vector<std::pair<std::string, std::string>>& pairs);
  static std::string RemoteConfigurationBody(const std::vector<std::pair<std::string, std::string>>& pairs);
  // The script for every answer; one-shot scripts queued with push_script come first.
  void set_script(const AccessPointScript& script);
  void push_script(const AccessPointScript& script);
  void release_held();

  std::vector<Request> requests() const;
  size_t answers_sent() const;

  // The core configuration answer body (uri 32).
  static std::string ConfigurationBody(uint32_t code, const std::string& text,
                                       const std::map<uint32_t, std::string>& extra);

 protected:
  void on_frame(const Origin& origin, const std::string& frame) override;

 private:
  void answer(const Origin& origin, const std::string& bytes);

  mutable std::mutex mutex_;
  std::map<std::pair<uint32_t, uint16_t>, AccessPointHandler> handlers_;
  AccessPointScript script_;
  std::deque<AccessPointScript> one_shot_;
  std::vector<std::pair<Origin, std::string>> held_;
  std::vector<Request> requests_;
  size_t answers_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace testing
}  // namespace kelto
