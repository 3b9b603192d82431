/*
 * Picks the proxy server to use and reports it to an observer. SelectProxyServer tries its sources
 * in order: a fixed server list, used in rotation, then allocated entries, each handed out once,
 * and failing both it prepares an access point request for the service id derived from the proxy
 * type. OnPacket filters responses by that same id. The request_in_flight_ flag links these steps
 * and is cleared by a hand-out or by Stop.
 */
#include "engine/transport/ap_proxy_selector.h"

#include "engine/transport/network_transport_helper.h"
#include "engine/transport/transport_delegate.h"

namespace kelto {
namespace transport {

namespace {

constexpr int32_t kDetailArea = 11;
constexpr int32_t kDetailFinal = 14;
constexpr int32_t kDetailFlag = 506;

// An empty list means no override, so the values already in place survive.
template <typename T>
void ReplaceUnlessEmpty(std::list<T>* target, const std::list<T>& list) {
  if (!list.empty()) *target = list;
}

}  // namespace

// Without a helper the delegate is null, which is why later uses test it first. The types that set
// tls_ are the same three that map to service 16 or 24.
ApProxySelector::ApProxySelector(ProxyType type, INetworkTransportHelper* helper, ProxyEnv env)
    : service_id_(ServiceIdFor(type, env)),
      tls_(type == 13 || type == 14 || type == 16),
      helper_(helper),
      env_(env),
      delegate_(helper ? helper->GetIoDelegate() : nullptr) {}

ApProxySelector::~ApProxySelector() = default;

// The environment matters only for types 13, 14 and 16: type 13 gives 16 when env is 0 and 24
// otherwise, while type 1 gives 14 in both cases. Unlisted types give 0, on which
// SelectProxyServer stops without a request.
uint32_t ApProxySelector::ServiceIdFor(ProxyType type, ProxyEnv env) {
  switch (type) {
    case 1:
    case 2:
      return 14;
    case 10:
    case 11:
      return 15;
    case 13:
    case 14:
    case 16:
      return env != 0 ? 24 : 16;
    default:
      return 0;
  }
}

void ApProxySelector::InitializeApDomainList(const std::list<std::string>& list) {
  ReplaceUnlessEmpty(&ap_domains_, list);
}
void ApProxySelector::InitializeApTlsDomainList(const std::list<std::string>& list) {
  ReplaceUnlessEmpty(&ap_tls_domains_, list);
}
void ApProxySelector::InitializeApDefaultIpList(const std::list<std::string>& list) {
  ReplaceUnlessEmpty(&ap_default_ips_, list);
}
void ApProxySelector::InitializeApTlsDefaultIpList(const std::list<std::string>& list) {
  ReplaceUnlessEmpty(&ap_tls_default_ips_, list);
}
void ApProxySelector::InitializeApDefaultPorts(const std::list<uint16_t>& ports) {
  ReplaceUnlessEmpty(&ap_ports_, ports);
}
void ApProxySelector::InitializeApKutDefaultPorts(const std::list<uint16_t>& ports) {
  ReplaceUnlessEmpty(&ap_kut_ports_, ports);
}
void ApProxySelector::InitializeApTlsDefaultPorts(const std::list<uint16_t>& ports) {
  ReplaceUnlessEmpty(&ap_tls_ports_, ports);
}

// Unlike the Initialize methods, this replaces the list even with an empty one.
void ApProxySelector::SetSpecificApList(const std::list<std::string>& list, uint16_t port) {
  specific_ap_list_ = list;
  specific_ap_port_ = port;
}

void ApProxySelector::SetSpecificProxyServers(const std::list<commons::ip::sockaddr_t>& servers) {
  proxy_servers_.assign(servers.begin(), servers.end());
  // Restarting the rotation keeps the cursor in range: a cursor of 3 would point past a new list
  // of two servers.
  cursor_ = 0;
}

void ApProxySelector::SelectProxyServer(const std::string& install_id, const std::string& app_id, uint32_t value,
                                        const std::string&, bool flag) {
  if (!proxy_servers_.empty()) {
    // The server is copied and the cursor moved before the callback, so the observer may replace
    // the list from inside it. Three servers are used in the order 0, 1, 2, 0.
    commons::ip::sockaddr_t server = proxy_servers_[cursor_];
    cursor_ = (cursor_ + 1) % proxy_servers_.size();
    if (observer_) observer_->OnProxyServerSelected(&server, std::string(), 0);
    return;
  }
  if (!allocated_.empty()) {
    HandOutAllocated();
    return;
  }
  // Type has no service to ask, so no request is marked as in flight and the observer hears
  // nothing.
  if (service_id_ == 0) return;
  request_in_flight_ = true;
  auto request = std::make_unique<access_point::protocol::UniLbsRequest>();
  request->service_ids = {service_id_};
  // The caller's app id wins over the delegate's; with neither, the field stays empty.
  request->app_id = !app_id.empty() ? app_id : (delegate_ ? delegate_->GetAppId() : std::string());
  // A missing install id is sent as the literal text NULL, not as an empty field.
  request->install_id = !install_id.empty() ? install_id : "NULL";
  request->detail[kDetailArea] = delegate_ ? delegate_->GetAreaName() : std::string();
  request->detail[kDetailFinal] = "1";
  if (flag) request->detail[kDetailFlag] = std::string();
  request->value = value;
  commons::packer packer;
  request->pack(packer);
  current_request_ = std::move(request);
  auto logger = delegate_ ? delegate_->GetLogger() : nullptr;
  if (logger) logger->Write(kLogInfo, "[ApProxySelector] Send AP Request, service_id = %u", service_id_);
}

void ApProxySelector::Stop() {
  // With no request outstanding, entries already allocated are kept for the next selection.
  if (!request_in_flight_) return;
  request_in_flight_ = false;
  allocated_.clear();
}

void ApProxySelector::OnPacket(INetworkTransport*, const access_point::AccessPointGenericResponse& response, bool*) {
  // Skips empty bodies, answers for another service and other message types before any unpacking.
  if (response.body.empty() || response.service_id != service_id_ ||
      response.uri != access_point::protocol::UniLbsResponse::kUri) {
    return;
  }
  commons::unpacker u(response.body.data(), response.body.size());
  access_point::protocol::UniLbsResponse answer;
  answer.unmarshall(u);
  if (!allocated_.empty()) HandOutAllocated();
}

// Call only while allocated_ has entries, as front() on an empty list is undefined. The entry is
// copied before pop_front destroys it, and the flag is cleared before the callback, so the
// observer can start a new selection from there.
void ApProxySelector::HandOutAllocated() {
  ServerInfo entry = allocated_.front();
  allocated_.pop_front();
  request_in_flight_ = false;
  if (observer_) observer_->OnProxyServerSelected(&entry.address, entry.token, entry.vid);
}

}  // namespace transport
}  // namespace kelto
