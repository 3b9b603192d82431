/*
 * Maps each signal to one or more report events that are filled on the stack and passed through
 * Send, which stamps the common fields and hands them to the reporter. The constructor makes all
 * the connections, so signals must be non-null and the object must exist before the first signal
 * that should be reported. The handlers are independent except for last_client_connection_id_,
 * which OnClientLinkCreated stores and OnConnectServer reads to pair a server connection with a
 * client link.
 */
#include "engine/rtc_core/zeb_event_collector.h"

#include "engine/main/base_context.h"
#include "engine/main/facility.h"
#include "engine/main/kelto_service.h"
#include "engine/main/network_monitor.h"
#include "engine/rtc_core/report/zeb_event.h"
#include "engine/rtc_core/report/zeb_event_reporter.h"
#include "engine/utils/tools/tools.h"

namespace kelto {
namespace zeb {

namespace {

// Sent unchanged in each InitializeEvent; it is not taken from utils::get_platform_type(), which
// the diagnostic upload uses.
constexpr int32_t kPlatformOs = 2;

// Network fields from the monitor's current information; rssi only for the mobile radio types.
template <typename Event>
void FillNetwork(Event& event) {
  base::BaseContext* context = facility::GetBaseContext();
  // Without a context or monitor the event keeps its default network fields and is still sent by
  // the caller.
  if (context == nullptr || !context->network_monitor()) return;
  const auto& info = context->network_monitor()->network_info();
  event.networkType = static_cast<int32_t>(info.type);
  event.networkSubtype = info.subtype;
  const int type = static_cast<int>(info.type);
  // An rssi of -90 is reported as -90 for type 3, but as 0 for type 2, so a 0 can mean that the
  // value does not apply.
  event.rssi = (type == 3 || type == 4 || type == 5) ? info.rssi : 0;
  event.siglevel = 0;
}

}  // namespace

ZebEventCollector::ZebEventCollector(signal::SigCollection* signals) : signals_(signals) {
  signals_->initialized.connect(this, [this] { OnInitialized(); });
  signals_->renewToken.connect(this, [this](const std::string& token) { OnRenewToken(token); });
  signals_->renewTokenRes.connect(this, [this](const int result) { OnRenewTokenRes(result); });
  signals_->privilegeWillExpire.connect(this, [this](const std::string& token) { OnPrivilegeWillExpire(token); });
  signals_->apResponse.connect(this, [this](const signal::ApResponse& r) { OnApResponse(r); });
  signals_->clientLinkCreated.connect(this, [this](const signal::ClientLinkCreated& l) { OnClientLinkCreated(l); });
  signals_->connectClient.connect(this, [this](const signal::ConnectClient& c) { OnConnectClient(c); });
  signals_->connectServer.connect(this, [this](const signal::ConnectServer& c) { OnConnectServer(c); });
  signals_->connectionClosed.connect(this, [this](const signal::GeneralInformation& i) { OnConnectionClosed(i); });
  signals_->firstPacketSent.connect(this, [this](const signal::GeneralInformation& i) { OnFirstPacketSent(i); });
  signals_->firstPacketReceived.connect(this,
                                        [this](const signal::GeneralInformation& i) { OnFirstPacketReceived(i); });
  signals_->quit.connect(this, [this] { OnQuit(); });
  base::BaseContext* context = facility::GetBaseContext();
  // Checked only here: if the monitor does not exist yet, this collector reports no network
  // changes for its whole life.
  if (context != nullptr && context->network_monitor()) {
    context->network_monitor()->network_changed.connect(
        this, [this](bool changed, int previous, int type) { OnNetworkTypeChanged(changed, previous, type); });
  }
}

ZebEventCollector::~ZebEventCollector() { last_client_connection_id_.clear(); }

// The id is a parameter because one event type can serve two ids, as the first-packet handlers
// show. The event is a local of the calling handler, so the reporter must take what it needs
// before SendReportItem returns. The reporter is looked up on each call, so events sent before it
// exists are lost while later ones get through.
void ZebEventCollector::Send(IZebEvent& event, int32_t id) {
  event.id = id;
  event.lts = static_cast<int64_t>(commons::now_ms());
  event.zebUuid = facility::GetInstanceId();
  if (ZebEventReporter* reporter = facility::GetEventReporter()) reporter->SendReportItem(&event);
}

void ZebEventCollector::OnInitialized() {
  InitializeEvent event;
  std::string version = base::KeltoService::kVersion;
  if (base::KeltoService* service = base::KeltoService::Current()) {
    // A version of "1.2.0" with the source "demo" is reported as "1.2.0_demo"; an empty source
    // adds no underscore.
    std::string source = service->getSourceVersion();
    if (!source.empty()) version += "_" + source;
  }
  event.version = version;
  event.os = kPlatformOs;
  event.installId = facility::GetInstallId();
  base::BaseContext* context = facility::GetBaseContext();
  if (context != nullptr) event.did = context->device_id();
  FillNetwork(event);
  Send(event, InitializeEvent::kId);
}

void ZebEventCollector::OnRenewToken(const std::string& token) {
  RenewTokenEvent event;
  event.token = token;
  Send(event, RenewTokenEvent::kId);
}

void ZebEventCollector::OnRenewTokenRes(int result) {
  RenewTokenResEvent event;
  event.resCode = result;
  Send(event, RenewTokenResEvent::kId);
}

void ZebEventCollector::OnPrivilegeWillExpire(const std::string& token) {
  PrivilegeWillExpireEvent event;
  event.token = token;
  Send(event, PrivilegeWillExpireEvent::kId);
}

void ZebEventCollector::OnApResponse(const signal::ApResponse& response) {
  ApEvent event;
  // Copied as it stands, with no branch on its value, so failed and successful responses take the
  // same path.
  event.ec = response.ec;
  event.serverIp = response.server_ip;
  event.responseTime = response.response_time;
  event.serverIpList = response.server_ip_list;
  event.localWanIp = response.local_wan_ip;
  event.flag = response.flag;
  Send(event, ApEvent::kId);
}

void ZebEventCollector::OnClientLinkCreated(const signal::ClientLinkCreated& link) {
  {
    ClientLinkCreatedEvent event;
    event.clientConnectionId = link.client_connection_id;
    event.ec = link.ec;
    event.responseTime = link.response_time;
    event.serverTs = link.server_ts;
    event.serverIp = link.server_ip;
    event.appType = link.app_type;
    event.vid = link.vid;
    Send(event, ClientLinkCreatedEvent::kId);
  }
  {
    ClientLinkChangedEvent event;
    event.clientConnectionId = link.client_connection_id;
    Send(event, ClientLinkChangedEvent::kId);
  }
  // Stored whatever link.ec holds, and overwritten by each later link, so only the newest id is
  // kept.
  last_client_connection_id_ = link.client_connection_id;
}

void ZebEventCollector::OnConnectClient(const signal::ConnectClient& connect) {
  // Leaves last_client_connection_id_ alone; only OnClientLinkCreated moves it.
  ConnectClientEvent event;
  event.clientConnectionId = connect.client_connection_id;
  event.responseTime = connect.response_time;
  event.opId = connect.op_id;
  event.chainId = connect.chain_id;
  event.requestId = connect.request_id;
  event.vid = connect.vid;
  Send(event, ConnectClientEvent::kId);
}

void ZebEventCollector::OnConnectServer(const signal::ConnectServer& connect) {
  {
    ConnectServerEvent event;
    event.serverConnectionId = connect.server_connection_id;
    event.ec = connect.ec;
    event.responseTime = connect.response_time;
    event.serverTs = connect.server_ts;
    event.chainId = connect.chain_id;
    event.requestId = connect.request_id;
    event.vid = connect.vid;
    Send(event, ConnectServerEvent::kId);
  }
  {
    ServerLinkChangedEvent event;
    event.serverConnectionId = connect.server_connection_id;
    event.requestId = connect.request_id;
    event.vid = connect.vid;
    Send(event, ServerLinkChangedEvent::kId);
  }
  {
    ConnectionUpdateEvent event;
    // The client side comes from the last link signal, not from this one. After link "c1", server
    // connection "s1" for request "r1" gives c1, s1, r1; once link "c2" has arrived, the next
    // server connection is paired with c2. The id is empty if no link came first.
    event.clientConnectionId = last_client_connection_id_;
    event.serverConnectionId = connect.server_connection_id;
    event.requestId = connect.request_id;
    Send(event, ConnectionUpdateEvent::kId);
  }
}

void ZebEventCollector::OnConnectionClosed(const signal::GeneralInformation& info) {
  ConnectionClosedEvent event;
  event.requestId = info.request_id;
  event.vid = info.vid;
  Send(event, ConnectionClosedEvent::kId);
}

void ZebEventCollector::OnFirstPacketSent(const signal::GeneralInformation& info) {
  FirstPacketSentEvent event;
  event.serverConnectionId = info.request_id;
  event.vid = info.vid;
  Send(event, FirstPacketSentEvent::kSentId);
}

void ZebEventCollector::OnFirstPacketReceived(const signal::GeneralInformation& info) {
  // The same type as for the sent packet; only the id given to Send tells the two apart.
  FirstPacketSentEvent event;
  event.serverConnectionId = info.request_id;
  event.vid = info.vid;
  Send(event, FirstPacketSentEvent::kReceivedId);
}

void ZebEventCollector::OnQuit() {
  // Has no fields of its own beyond the stamped ones. The reporter must still exist when quit is
  // emitted, or the event is dropped.
  QuitEvent event;
  Send(event, QuitEvent::kId);
}

// Ignores the arguments and reads the monitor again, so the event shows the new network only if
// the monitor updates its information before it emits.
void ZebEventCollector::OnNetworkTypeChanged(bool, int, int) {
  NetworkInformationEvent event;
  FillNetwork(event);
  Send(event, NetworkInformationEvent::kId);
}

}  // namespace zeb
}  // namespace kelto
