/*
 * Serves scripted access-point answers on loopback and points deployment settings at that server.
 * Setters store a handler per service id and body uri, most of them capturing a body built in
 * advance. on_frame decodes a request, records it, picks handler and script, builds the response,
 * applies the script's distortions to the packed bytes, then sends or holds them. Handlers,
 * scripts, held answers, the request log and the counter share mutex_, which is released before
 * handlers run or replies go out.
 */
#include "testing/engine/access_point_peer.h"

#include <arpa/inet.h>

#include <cstring>

#include "engine/facilities/impl/ap/deployment_settings.h"
#include "engine/facilities/impl/ap/uni_lbs_messages.h"

namespace kelto {
namespace testing {

// Clears the predefined lists before filling them, so no earlier address or domain remains to be
// tried. The IPv6 list stays empty, leaving IPv4 loopback and "localhost".
void PointDeploymentAtAccessPoint(DeploymentSettings& settings, uint16_t port) {
  settings.tls_port = port;
  settings.kut_port = port;
  settings.zeb_ap_plain_ports = {port};
  settings.predefined_ips.clear();
  settings.predefined_ips[0][1] = {"127.0.0.1"};
  settings.predefined_ips[1][1] = {"127.0.0.1"};
  settings.predefined_ipv6.clear();
  settings.predefined_domains.clear();
  for (uint32_t area : {1u, 0xFFFFFFFFu}) {
    settings.predefined_domains[0][area] = {"localhost"};
    settings.predefined_domains[2][area] = {"localhost"};
  }
}

// Leaves the predefined lists, TLS, kut and zeb_ap_plain_ports to PointDeploymentAtAccessPoint, so
// those use `ap_port` while plain_ports and the report port use `silent_port`.
void PointDeploymentAtLoopback(DeploymentSettings& settings, uint16_t ap_port, uint16_t silent_port) {
  settings.embedded_ips = {"127.0.0.1"};
  settings.embedded_tls_ips = {"127.0.0.1"};
  settings.ap_host_names = {"127.0.0.1"};
  settings.plain_ports = {silent_port};
  settings.report_tcp_port = silent_port;
  PointDeploymentAtAccessPoint(settings, ap_port);
}

using access_point::protocol::GenericRequest;
using access_point::protocol::GenericResponse;
using access_point::protocol::MessageBody;

// start() runs in this constructor's body, when mutex_ and handlers_ already exist for on_frame to
// use. Until a handler is set, requests are recorded but get no answer.
AccessPointPeer::AccessPointPeer(Tcp tcp, bool udp) : FramedLoopbackServer(tcp, udp) { start(); }

// Stops here rather than leaving it to the base destructor, which runs after the members used by
// on_frame are gone.
AccessPointPeer::~AccessPointPeer() { stop(); }

// Gives 0xFFFFFFFF for an unknown uri, an edge-list request that fails to decode, or one without
// service ids. With several ids, the first alone selects the handler.
uint32_t AccessPointPeer::ServiceOf(const MessageBody& body) {
  if (body.uri == 31) return 0;
  if (body.uri == 16) return 6;
  if (body.uri == access_point::protocol::UniLbsRequest::kUri) {
    std::string frame = body.body;
    commons::unpacker u(frame.data(), frame.size());
    access_point::protocol::UniLbsRequest request;
    request.unmarshall(u);
    if (!u.failed() && !request.service_ids.empty()) return request.service_ids[0];
  }
  return 0xFFFFFFFF;
}

// A second call for the same pair replaces the earlier handler.
void AccessPointPeer::set_handler(uint32_t service_id, uint16_t body_uri, AccessPointHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[{service_id, body_uri}] = std::move(handler);
}

std::string AccessPointPeer::ConfigurationBody(uint32_t code, const std::string& text,
                                               const std::map<uint32_t, std::string>& extra) {
  commons::packer p;
  p << uint16_t(0) << uint16_t(32) << code << text << extra;
  p.pack();
  return std::string(p.data(), p.length());
}

void AccessPointPeer::set_configuration(const std::string& text, const std::string& report_option,
                                        const std::string& report_app_id) {
  // The code inside this body is fixed at 0; a script's code changes the enclosing generic
  // response instead.
  std::string body = ConfigurationBody(0, text, {{1, report_option}, {2, report_app_id}});
  set_handler(0, 31, [body](const MessageBody&) { return AccessPointAnswer(32, body); });
}

std::string AccessPointPeer::RemoteConfigurationBody(const std::vector<std::pair<std::string, std::string>>& pairs) {
  const DeploymentSettings& settings = DeploymentSettings::Get();
  // XORs each byte with the cyclic key and the mask's low byte, so applying it twice restores the
  // text. With a 4-byte key, byte 5 uses key byte 1. Non-empty text needs a non-empty key.
  auto scramble = [&settings](std::string text) {
    for (size_t i = 0; i < text.size(); ++i) {
      text[i] = static_cast<char>(text[i] ^ settings.tds_scramble_key[i % settings.tds_scramble_key.size()] ^
                                  static_cast<char>(settings.tds_scramble_mask));
    }
    return text;
  };
  commons::packer p;
  p << uint16_t(0) << uint16_t(7);
  p.push_count(pairs.size());
  for (const auto& pair : pairs) p << scramble(pair.first) << scramble(pair.second);
  p.pack();
  return std::string(p.data(), p.length());
}

void AccessPointPeer::set_remote_configuration(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // The key and mask are read now, so later changes to the settings don't affect the stored body.
  std::string body = RemoteConfigurationBody(pairs);
  set_handler(6, 16, [body](const MessageBody&) { return AccessPointAnswer(7, body); });
}

void AccessPointPeer::set_report_edge(uint16_t edge_port, const std::string& vid) {
  set_edge_list(5, {LoopbackEdge(edge_port)}, "", vid);
}

access_point::protocol::EdgeServiceAddress AccessPointPeer::LoopbackEdge(uint16_t port) {
  access_point::protocol::EdgeServiceAddress edge;
  edge.ip = {127, 0, 0, 1};
  edge.port = port;
  return edge;
}

void AccessPointPeer::set_edge_list(uint32_t service_id,
                                    const std::vector<access_point::protocol::EdgeServiceAddress>& edges,
                                    const std::string& ticket, const std::string& vid) {
  set_handler(service_id, access_point::protocol::UniLbsRequest::kUri, [edges, ticket, vid](const MessageBody&) {
    access_point::protocol::UniLbsResponse response;
    response.ticket = ticket;
    response.edges = edges;
    response.detail = {{8, vid}, {14, "1"}};
    commons::packer p;
    response.pack(p);
    return AccessPointAnswer(access_point::protocol::UniLbsResponse::kUri, std::string(p.data(), p.length()));
  });
}

void AccessPointPeer::set_script(const AccessPointScript& script) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = script;
}

// Queued scripts are used in order, one per request that has a handler, silent ones included.
void AccessPointPeer::push_script(const AccessPointScript& script) {
  std::lock_guard<std::mutex> lock(mutex_);
  one_shot_.push_back(script);
}

// Takes the held list under the lock but sends after releasing it, because answer() locks the same
// non-recursive mutex.
void AccessPointPeer::release_held() {
  std::vector<std::pair<Origin, std::string>> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held.swap(held_);
  }
  for (auto& h : held) answer(h.first, h.second);
}

std::vector<AccessPointPeer::Request> AccessPointPeer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t AccessPointPeer::answers_sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answers_;
}

// Counts before sending, so a client that has received an answer finds it already counted. A
// duplicate counts twice, a held answer only on release.
void AccessPointPeer::answer(const Origin& origin, const std::string& bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++answers_;
  }
  reply(origin, bytes);
}

void AccessPointPeer::on_frame(const Origin& origin, const std::string& frame) {
  commons::unpacker u(frame.data(), frame.size());
  GenericRequest request;
  request.unmarshall(u);
  if (u.failed() || request.uri() != GenericRequest::kUri || request.bodies.empty()) return;
  uint32_t service = ServiceOf(request.bodies.front());
  AccessPointHandler handler;
  AccessPointScript script;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto elapsed = std::chrono::steady_clock::now() - start_;
    // Recorded before the handler lookup, so unanswered requests also appear in requests(). The
    // time is milliseconds since this peer was constructed.
    requests_.push_back(Request{origin.kind,
                                static_cast<uint64_t>(
                                    std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
                                service, request, frame});
    auto it = handlers_.find({service, request.bodies.front().uri});
    if (it == handlers_.end()) return;
    // Copied so that it can run after the lock is released; a handler may then call the setters or
    // requests() without deadlocking.
    handler = it->second;
    if (!one_shot_.empty()) {
      script = one_shot_.front();
      one_shot_.pop_front();
    } else {
      script = script_;
    }
  }
  if (script.silent) return;
  AccessPointAnswer body = handler(request.bodies.front());
  GenericResponse response;
  response.opid = request.opid;
  response.service_id = script.wrong_service ? service + 1000 : service;
  response.code = script.code;
  // s_addr is already in network order, while INADDR_LOOPBACK needs htonl; the bytes in memory
  // then read 127, 0, 0, 1 on any host.
  uint32_t address = origin.kind == Kind::kUdp ? origin.from.sin_addr.s_addr : htonl(INADDR_LOOPBACK);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&address);
  response.wan_ip.assign(bytes, bytes + 4);
  response.details[GenericResponse::kDetailServerAddress] = "127.0.0.1";
  response.body.uri = body.first;
  response.body.body = body.second;
  commons::packer p;
  response.pack(p);
  std::string out(p.data(), p.length());
  if (script.wrong_uri) out[4] = 90;
  if (script.truncated) {
    // The body string claims 200 more bytes than the frame holds.
    uint16_t length = static_cast<uint16_t>(body.second.size() + 200);
    // Relies on the body being packed last, with its two-byte length just before it. For a 50-byte
    // body, 250 is written 52 bytes before the end.
    std::memcpy(&out[out.size() - body.second.size() - 2], &length, 2);
  }
  // Comes after the distortions, so held bytes already carry them and release_held() sends them
  // unchanged.
  if (script.hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.emplace_back(origin, out);
    if (script.duplicate) held_.emplace_back(origin, out);
    return;
  }
  answer(origin, out);
  if (script.duplicate) answer(origin, out);
}

}  // namespace testing
}  // namespace kelto
