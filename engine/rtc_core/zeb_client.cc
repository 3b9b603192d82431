/*
 * Carries many sockets over one shared link to an edge server. Addresses come from the access
 * point, the client link joins one of them, and each socket then asks over the control stream for
 * a tunnel stream, on which a server link of its own runs and carries the payload. Sockets live in
 * connections_ by opid; client_error_ is the state of the shared link and gates them all, while
 * connection_error concerns one socket. Failures are stored first and the controller is woken
 * afterwards, so the socket's next read or write returns the code. No lock is taken here.
 */
#include "engine/rtc_core/zeb_client.h"

#include <cstdlib>

#include "engine/facilities/impl/ap/uni_lbs_messages.h"
#include "engine/main/base_context.h"
#include "engine/main/facility.h"
#include "engine/main/kelto_service.h"
#include "engine/main/network_monitor.h"
#include "engine/runtime/rte_platform.h"
#include "engine/rtc_core/edge_messages.h"
#include "engine/rtc_core/zeb_controller.h"
#include "engine/transport/kut_network_universal.h"
#include "engine/transport/network_transport_helper.h"
#include "engine/utils/log/log_service.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/thread/base_worker.h"
#include "engine/utils/tools/device.h"

namespace kelto {
namespace zeb {
namespace {

using transport::INetworkTransport;
using transport::KutNetworkUniversal;

// Shared by the whole process: a staging change heard by one client alters the service id of the
// others too.
bool g_staging = false;

constexpr transport::TransportType kClientLinkType = transport::kTransportNone;
// JoinDDDServer chooses between these two by socket type: the stream one for TCP sockets, the
// datagram one for UDP sockets.
constexpr transport::TransportType kServerLinkStream = static_cast<transport::TransportType>(10);
constexpr transport::TransportType kServerLinkDatagram = static_cast<transport::TransportType>(11);

std::string Masked(const commons::ip::sockaddr_t& address) { return commons::ip::to_desensitize_string(address); }

long long Signed(uint64_t value) { return static_cast<long long>(value); }

// Takes over the heap-allocated function made in RequireDDDClientAddress and frees it after the
// call, so a posted task must be run exactly once.
void RunPosted(void* task, void*) {
  std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(task));
  (*owned)();
}

}  // namespace

ZebClient::Configs::Configs() = default;
ZebClient::Configs::~Configs() = default;
ZebClient::Configs::Configs(Configs&&) noexcept = default;
ZebClient::Configs& ZebClient::Configs::operator=(Configs&&) noexcept = default;

// While client_error_ holds one of these codes, Join turns new sockets away, and a link error or a
// network change no longer starts a reconnect.
bool ZebClient::InUnrecoverableSet(uint16_t code) {
  return code == kZebStatusRejected || code == kZebStatusUnknown201 || code == kZebStatusStreamFailure ||
         code == kZebStatusRefused;
}

// Codes that a new join or edge request must not overwrite with kZebStatusJoining. Reconnecting
// belongs here because OnJoinDDDClientRes and JoinDDDServer later use it to tell a resumed link
// from a first one.
bool ZebClient::InKeepSet(uint16_t code) { return InUnrecoverableSet(code) || code == kZebStatusReconnecting; }

void ZebClient::EnterStaggingEnv(bool staging) { g_staging = staging; }

// Computed anew on each call: the base id normally, the base id plus 2 in staging. If staging
// changes while a request is under way, its answer carries the earlier id and OnEdgeListAnswer
// ignores it.
uint32_t ZebClient::ServiceId() { return kEdgeServiceId + 2 * (g_staging ? 1 : 0); }

ZebClient::ZebClient(ZebController& controller, const std::string& instance_id, const std::string& token,
                     signal::SigCollection* signals, ZebParameterCollection* parameters, ZebTime& time)
    : controller_(controller),
      base_context_(facility::GetBaseContext()),
      instance_id_(instance_id),
      token_(token),
      signals_(signals),
      parameters_(parameters),
      time_(time) {
  state_change_time_ = time_.NowMs();
  // This and the network monitor both lead to OnTransportChanged, so a change can be heard from
  // either source. The slots hold this object, which is why the destructor disconnects them.
  if (transport::INetworkTransportHelper* helper = facility::GetTransportHelper()) {
    helper->connection_changed.connect(this, [this](rtc::CONNECTION_CHANGED_REASON_TYPE reason) {
      OnTransportChanged(reason);
    });
  }
  if (base_context_ != nullptr && base_context_->network_monitor()) {
    SetNetworkChangedSignal(&base_context_->network_monitor()->network_changed);
  }
  dispatcher_.add_handler(protocol::PJoinDDDClientRes::kUri, &protocol::PJoinDDDClientRes::create,
                          [this](commons::packet& packet, const commons::ip::sockaddr_t*, bool) {
                            OnJoinDDDClientRes(packet);
                          });
  dispatcher_.add_handler(protocol::PConnectDDDClientRes::kUri, &protocol::PConnectDDDClientRes::create,
                          [this](commons::packet& packet, const commons::ip::sockaddr_t*, bool) {
                            OnConnectDDDClientRes(packet);
                          });
  report_timer_ = time_.CreateTimer([this] { OnReportTimer(); }, kReportPeriodMs, true);
  stats_timer_ = time_.CreateTimer([this] { OnStatsTimer(); }, kStatsPeriodMs, true);
  if (parameters_ != nullptr) {
    parameters_->staging_env.connect(this, [](const bool& staging) { EnterStaggingEnv(staging); }, false);
    parameters_->crypto_link.connect(this, [this](const bool& crypto) { SetLastmileCrypto(crypto); }, false);
  }
  // Static, so the table stays valid after the constructor whether or not the access point client
  // copies it.
  static const rte_ap_client_callbacks_t kCallbacks = {nullptr, nullptr, &ZebClient::OnApPacket};
  if (rte_ap_client_factory_t* factory = facility::GetApClientFactory()) {
    ap_client_ = rte_ap_client_create(factory, &kCallbacks, nullptr, nullptr, this);
  }
  if (ap_client_ != nullptr) rte_ap_client_set_request_strategy(ap_client_, 2);
  // Has to follow the creation of ap_client_, without which it returns at once. Join calls it
  // again, so changed addresses are picked up with the next socket.
  LoadApAddressesFromConfig();
}

ZebClient::~ZebClient() {
  // Dropped first: tasks still queued by PostToWorker or by the edge request find the token
  // expired and leave this object alone.
  alive_.reset();
  if (ap_client_ != nullptr) rte_ap_client_destroy(ap_client_);
  ap_client_ = nullptr;
  rebound_opids_.clear();
  client_connection_id_.clear();
  join_timer_.reset();
  expired_join_timer_.reset();
  join_verdict_.reset();
  // The server links, live and retired, go before the client link, because the senders made in
  // JoinDDDServer reach the network through client_link_.
  connections_.clear();
  retired_links_.clear();
  socket_types_.clear();
  client_link_.reset();
  stats_timer_.reset();
  report_timer_.reset();
  edges_.clear();
  disconnectAll();
  has_slots<thread::st>::disconnect_all();
}

void ZebClient::PostToWorker(std::function<void()> task) {
  // The token tells a queued task whether the client is gone, but it does not keep the client
  // alive. Without a worker the task is dropped.
  std::weak_ptr<int> alive = alive_;
  auto worker = base_context_ != nullptr ? base_context_->acquireDefaultWorker() : utils::major_worker();
  if (!worker) return;
  worker->async_call(KL_FROM_HERE, [alive, task] {
    if (alive.lock()) task();
  });
}

// A copy of the keys, so that callers can go on looping while the work for one socket removes it
// or others from connections_. Callers that need the record look it up again.
std::vector<uint64_t> ZebClient::Opids() const {
  std::vector<uint64_t> opids;
  for (const auto& entry : connections_) opids.push_back(entry.first);
  return opids;
}

// Read when JoinDDDClient creates the client link. That link is reused for reconnects, so a later
// change does not reach a link that already exists.
void ZebClient::SetLastmileCrypto(bool crypto) { crypto_link_ = crypto; }

void ZebClient::SetNetworkChangedSignal(::kelto::signal<thread::st, bool, int, int>* network_signal) {
  // The old signal is let go before the new one is connected, so a change is not heard through
  // both. Passing null only detaches.
  if (network_signal_ != nullptr) network_signal_->slot_disconnect(this);
  network_signal_ = network_signal;
  if (network_signal_ == nullptr) return;
  network_signal_->connect(this, [this](bool flag, int previous, int current) {
    OnNetworkChanged(flag, previous, current);
  });
}

void ZebClient::OnNetworkChanged(bool, int, int) {
  commons::log(commons::kLogInfo, "[zeb] network is changed");
  // What changed does not matter: the arguments are ignored, and so is the 0 passed on as the
  // reason.
  OnTransportChanged(0);
}

void ZebClient::LoadApAddressesFromConfig() {
  if (ap_client_ == nullptr || parameters_ == nullptr) return;
  std::vector<const char*> ips;
  for (const std::string& address : parameters_->ap_addresses.values()) ips.push_back(address.c_str());
  // An empty list is passed as null with a count of 0, which takes the place of addresses set
  // earlier.
  rte_ap_client_set_designated_servers(ap_client_, ips.empty() ? nullptr : ips.data(), ips.size(),
                                       parameters_->ap_port.value());
}

// Edge discovery.

void ZebClient::RequireDDDClientAddress() {
  if (ap_client_ == nullptr) {
    commons::log(commons::kLogInfo, "[zeb] failed to send ap request");
    return;
  }
  // A reconnect must stay marked as one through the edge request, otherwise the join that follows
  // would connect the sockets afresh instead of resuming their server links.
  if (!InKeepSet(client_error_)) client_error_ = kZebStatusJoining;
  // The pending flag keeps further Join calls from asking again; clearing edges_received_ lets the
  // first usable answer start the join.
  edge_request_pending_ = true;
  edges_received_ = false;
  edges_.clear();
  edge_request_start_ = time_.NowMs();
  const uint32_t service_id = ServiceId();
  commons::log(commons::kLogInfo, "[zeb] Send AP Request, service_id = %u", service_id);
  rte_facility_delegate_t* shim = facility::GetShim();
  if (shim == nullptr || shim->task_post == nullptr) return;
  // The request is built later in a posted task, when the client may be gone, so the task checks
  // the token before touching a member. The service id is captured by value and matches the one
  // just logged.
  std::weak_ptr<int> alive = alive_;
  auto* task = new std::function<void()>([this, alive, service_id] {
    if (!alive.lock() || ap_client_ == nullptr) return;
    access_point::protocol::UniLbsRequest request;
    request.service_ids = {service_id};
    request.app_id = base_context_ != nullptr ? base_context_->app_id() : std::string();
    request.detail = {{14, "1"}};
    request.value = 0;
    commons::packer p;
    request.pack(p);
    rte_ap_client_send_request(ap_client_, kEdgeListUri, service_id, p.data(), p.length(), 1, 0);
  });
  shim->task_post(shim, &RunPosted, task, nullptr);
}

void ZebClient::OnApPacket(rte_ap_client_t*, const rte_ap_client_generic_resp_t* response, int* done, void* user) {
  // The C callback has no object of its own; user is the client given to rte_ap_client_create, and
  // done is where the answer's verdict is written.
  if (user == nullptr || response == nullptr || done == nullptr) return;
  static_cast<ZebClient*>(user)->OnEdgeListAnswer(response, done);
}

void ZebClient::OnEdgeListAnswer(const rte_ap_client_generic_resp_t* response, int* done) {
  access_point::protocol::UniLbsResponse answer;
  bool readable = false;
  if (response->body != nullptr && response->body_length != 0) {
    commons::unpacker u(response->body, response->body_length);
    answer.unmarshall(u);
    readable = !u.failed();
  }
  // An unreadable body, another service id or another uri leaves both the state and done as they
  // were.
  if (!readable || response->service_id != ServiceId() ||
      response->uri != access_point::protocol::UniLbsResponse::kUri) {
    commons::log(commons::kLogError, "[zeb] unexpected response from accsss point!");
    return;
  }
  const std::string server_ip = response->detail != nullptr ? response->detail : "";
  const std::string ap = commons::ip::to_desensitize_string(server_ip);
  const int code = static_cast<int>(response->code_minor);
  // With entry 14 present the code decides whether the request is over: code 0 or 999 sets done to
  // 1, code 1000 sets it to 0 and leaves the request pending. The branches for received addresses
  // below overwrite this value.
  if (answer.detail.count(14) != 0) {
    *done = code <= 999 ? 1 : 0;
    if (*done != 0) edge_request_pending_ = false;
  }
  // Filled before the code is looked at, since a refusal and a usable list both emit it. An answer
  // without usable addresses returns without emitting.
  signal::ApResponse report;
  report.ec = code;
  report.server_ip = server_ip;
  report.response_time = static_cast<int32_t>(time_.NowMs() - edge_request_start_);
  report.local_wan_ip = response->wan_ip != nullptr ? response->wan_ip : "";
  report.flag = static_cast<int32_t>(ServiceId());
  if (code != 0) {
    commons::log(commons::kLogError, "[zeb] ap %s return error, error code: %d", ap.c_str(), code);
    // An error from the access point ends the whole client: the code is one of the unrecoverable
    // ones, and every socket is woken to collect it.
    client_error_ = kZebStatusRejected;
    signals_->apResponse.emit(report);
    ChangeConnectionState(kConnectionStateFailed, kReasonRejected);
    NotifyAll();
    return;
  }
  // The id arrives as decimal text, so "1024" becomes 1024. A missing or empty entry keeps the id
  // already held.
  auto vid = answer.detail.find(8);
  if (vid != answer.detail.end() && !vid->second.empty()) {
    vid_ = static_cast<uint32_t>(std::strtoul(vid->second.c_str(), nullptr, 10));
  }
  // Entries whose raw address is neither 4 nor 16 bytes have no address text and are skipped.
  std::vector<EdgeAddressInfo> received;
  std::string listed;
  for (const auto& edge : answer.edges) {
    char* text = rte_ap_client_parse_ip(edge.ip.data(), edge.ip.size());
    if (text == nullptr) continue;
    received.push_back({text, edge.port, answer.ticket});
    rte_free(text);
    listed += commons::ip::to_desensitize_string(received.back().address) + ", ";
    report.server_ip_list.push_back(received.back().address);
  }
  if (received.empty()) {
    commons::log(commons::kLogWarn, "[zeb] ap %s return with no address", ap.c_str());
    *done = 0;
    // A list without one usable address is not a final answer: done goes back to 0, and no error
    // is stored for the sockets.
    ChangeConnectionState(kConnectionStateReconnecting, kReasonNoEdges);
    return;
  }
  edge_request_pending_ = false;
  *done = 1;
  commons::log(commons::kLogInfo, "[zeb] ap %s return with %d address: %s", ap.c_str(),
               static_cast<int>(received.size()), listed.c_str());
  signals_->apResponse.emit(report);
  // More than one answer can arrive for a request. Later ones add their edges as spares for
  // further attempts; the first alone starts the join, forced so that an older join still being
  // timed does not hold it back.
  edges_.insert(edges_.end(), received.begin(), received.end());
  if (!edges_received_) {
    JoinDDDClient(true);
    edges_received_ = true;
  }
}

// The client link.

void ZebClient::JoinDDDClient(bool forced) {
  if (!InKeepSet(client_error_)) client_error_ = kZebStatusJoining;
  // A set join_timer_ means a join is under way. An unforced call, such as one from Join, leaves
  // it running, while a forced one starts over with the next edge.
  if (join_timer_ && !forced) return;
  // Until the answer sets this again, Join does not send connect requests for new sockets.
  joined_ = false;
  if (!client_link_) {
    // Made once together with the link, so the id stays the same across reconnects and across
    // attempts on other edges.
    client_connection_id_ = commons::uuid();
    transport::INetworkTransportHelper* helper = facility::GetTransportHelper();
    INetworkTransport* link =
        helper != nullptr ? helper->CreateZebTransport(this, kClientLinkType, nullptr, crypto_link_) : nullptr;
    if (link == nullptr) {
      commons::log(commons::kLogError, "[zeb] create client zeb transport failed!");
      return;
    }
    client_link_.reset(link);
  }
  // Each attempt uses up one edge. When none is left a new list is requested, and its answer comes
  // back to JoinDDDClient, so no timer is started on this path.
  if (!SelectClientAddress()) {
    RequireDDDClientAddress();
    return;
  }
  protocol::PJoinDDDClientReq request;
  request.edge_ticket = edge_ticket_;
  request.instance_id = instance_id_;
  request.client_connection_id = client_connection_id_;
  commons::packer p;
  request.pack(p);
  // The join request goes out as early data of the connect, which is why OnConnect sends nothing
  // for the client link.
  std::vector<uint8_t> early_data(p.data(), p.data() + p.length());
  join_start_ = time_.NowMs();
  // A configured accelerator address replaces the address just selected. The ticket is still that
  // edge's, because the request is already packed, and the edge is used up all the same.
  if (parameters_ != nullptr && !parameters_->accelerator_address.first().empty()) {
    edge_address_ = commons::ip::to_address(parameters_->accelerator_address.first(),
                                            static_cast<uint16_t>(parameters_->accelerator_address.second()));
  }
  client_link_->Connect(edge_address_, early_data);
  // A forced join over a running one keeps the existing timer, so the time limit is not extended.
  if (!join_timer_) join_timer_ = time_.CreateTimer([this] { OnJoinClientTimer(); }, kJoinTimeoutMs, false);
}

bool ZebClient::SelectClientAddress() {
  if (edges_.empty()) return false;
  // Copied before the erase, which would leave a reference to the front entry pointing at the next
  // edge or at nothing.
  EdgeAddressInfo edge = edges_.front();
  commons::log(commons::kLogInfo, "[zeb] select client address %s:%u",
               commons::ip::to_desensitize_string(edge.address).c_str(), static_cast<unsigned>(edge.port));
  edges_.erase(edges_.begin());
  edge_address_ = commons::ip::to_address(edge.address, edge.port);
  edge_ticket_ = edge.ticket;
  return true;
}

void ZebClient::OnJoinClientTimer() {
  // A starved host reaches the bound late, possibly in a turn that ran before the answer already waiting on the
  // socket was read. The join stays under way (its timer kept) until the verdict, which no bound lengthens.
  join_verdict_ = time_.CreateTimer([this] { OnJoinVerdict(); }, 0, false);
  // If no timer could be made, the verdict is given right here instead of being lost.
  if (!join_verdict_) OnJoinVerdict();
}

void ZebClient::OnJoinVerdict() {
  // The answer came meanwhile.
  if (!join_timer_) return;
  commons::log(commons::kLogWarn, "[zeb] join client %s timeout", Masked(edge_address_).c_str());
  // Moving the timer out empties join_timer_, so the unforced join below is not taken for a repeat
  // and starts its own timer. The old one is kept rather than destroyed, since without a verdict
  // timer this code runs inside its tick.
  expired_join_timer_ = std::move(join_timer_);
  JoinDDDClient(false);
}

void ZebClient::OnJoinDDDClientRes(commons::packet& packet) {
  // The cast relies on the constructor having registered this handler together with the create
  // function of the same message type.
  auto& answer = static_cast<protocol::PJoinDDDClientRes&>(packet);
  // An empty join_timer_ is also what makes a verdict already due return without starting another
  // join.
  join_timer_.reset();
  if (join_verdict_) join_verdict_->cancel();
  signal::ClientLinkCreated created;
  created.client_connection_id = client_connection_id_;
  created.ec = static_cast<int32_t>(answer.code);
  created.response_time = static_cast<int32_t>(time_.NowMs() - join_start_);
  created.server_ts = static_cast<int64_t>(answer.server_ts);
  created.server_ip = commons::ip::from_address(edge_address_);
  created.vid = static_cast<int32_t>(vid_);
  created.app_type = base_context_ != nullptr ? base_context_->GetAppType() : 0;
  signals_->clientLinkCreated.emit(created);
  if (answer.code == 0) {
    // The edge accepted the join, but the client has failed for good in the meantime, so no socket
    // is connected over the link.
    if (InUnrecoverableSet(client_error_)) {
      commons::log(commons::kLogError, "[zeb] cannot join client due to unrecoverable error: %d", client_error_);
      ChangeConnectionState(kConnectionStateFailed, kReasonUnrecoverable);
      NotifyAll();
      return;
    }
    commons::log(commons::kLogInfo, "[zeb] join ddd client %s success", Masked(edge_address_).c_str());
    ChangeConnectionState(kConnectionStateConnected, kReasonJoinSucceeded);
    joined_ = true;
    // client_error_ must still say reconnecting while ReconnectAll runs, because JoinDDDServer
    // reads it to keep the existing server links. It is cleared right after, before the sockets
    // are woken, since SendMessage refuses to send while it is set.
    if (client_error_ == kZebStatusReconnecting) {
      ReconnectAll();
    } else {
      ConnectAll();
    }
    client_error_ = kZebStatusNone;
    std::vector<uint64_t> rebound;
    // Swapped out first, so that whatever a woken socket sets off cannot change the list being
    // walked.
    rebound.swap(rebound_opids_);
    for (uint64_t opid : rebound) NotifySocket(opid);
    return;
  }
  commons::log(commons::kLogError, "[zeb] join ddd client %s with error: %d", Masked(edge_address_).c_str(),
               static_cast<int>(answer.code));
  // Code 1 becomes rejected, other non-zero codes become refused. Both are unrecoverable, so the
  // edges left in edges_ are not tried after such an answer.
  client_error_ = answer.code == 1 ? kZebStatusRejected : kZebStatusRefused;
  ChangeConnectionState(kConnectionStateFailed, answer.code == 1 ? kReasonRejected : kReasonRefused);
  NotifyAll();
}

void ZebClient::OnConnect(INetworkTransport* transport, bool connected) {
  // A connected client link is only logged: the join counts once its answer arrives in
  // OnJoinDDDClientRes.
  if (transport == client_link_.get()) {
    commons::log(commons::kLogInfo, "[zeb] client transport %s with %s", connected ? "connected" : "disconnected",
                 Masked(transport->RemoteAddress()).c_str());
    return;
  }
  // For a server link, being connected means that the socket's payload stream can be opened, with
  // the metadata from the edge's connect answer.
  auto it = FindByServerLink(transport);
  if (it == connections_.end()) return;
  const uint64_t opid = it->first;
  Configs& record = it->second;
  if (record.server_meta.empty()) {
    commons::log(commons::kLogError, "[zeb] create server stream failed because server meta is empty");
    FailConnection(opid, record, kZebStatusStreamFailure, kStopStreamFailure);
    return;
  }
  uint16_t stream = 0;
  int result = transport->CreateStream(&stream, record.server_meta, record.socket_type == kZebSocketUdp);
  if (result != 0) {
    commons::log(commons::kLogError, "[zeb] server create stream failed: error code: %d", result);
    FailConnection(opid, record, kZebStatusStreamFailure, kStopStreamFailure);
    return;
  }
  commons::log(commons::kLogInfo, "[zeb] join ddd server success, virtual_id: %lld, opid: %lld",
               Signed(record.virtual_id), Signed(opid));
  // The stream number and the ready flag are set before the controller is told: SendMessage
  // answers would-block until ready is true, and this notice is what ends that wait.
  record.server_stream_id = stream;
  record.ready = true;
  record.connection_error = kZebStatusNone;
  signal::ConnectServer server;
  server.server_connection_id = record.server_connection_id;
  server.ec = 0;
  server.response_time = static_cast<int32_t>(NowMs32() - record.server_join_start);
  server.server_ts = 0;
  server.chain_id = static_cast<int32_t>(record.chain_id);
  server.request_id = record.request_id;
  server.vid = static_cast<int32_t>(vid_);
  controller_.OnWrite(opid);
  signals_->connectServer.emit(server);
}

// Cuts the control stream into frames. The result is the number of bytes taken; 0 takes none, so
// the start of an incomplete frame is offered again with more data.
int ZebClient::OnData(INetworkTransport* transport, const char* data, size_t length) {
  if (transport != client_link_.get() || transport->current_stream_id() != transport->control_stream_id()) {
    // Bytes of a stream nobody routed: dropped, so they cannot hold up the control stream behind them.
    commons::log(commons::kLogError, "[zeb] unknown streamid: %u when on_data",
                 static_cast<unsigned>(transport->current_stream_id()));
    return static_cast<int>(length);
  }
  if (length < 2) return 0;
  // The length is little-endian and counts the header too: bytes 0x2E 0x01 give 0x12E, a frame of
  // 302 bytes. Server type and uri follow in the same byte order at offsets 2 and 4.
  const size_t total = static_cast<uint8_t>(data[0]) | (static_cast<size_t>(static_cast<uint8_t>(data[1])) << 8);
  if (total < commons::kFrameHeaderSize) {
    // The control stream lost its framing: nothing after this can be read, so the link is failed.
    commons::log(commons::kLogError, "[zeb] bad packet length %u on control stream", static_cast<unsigned>(total));
    // Posted because the link is still inside this call, and OnError works on that link. By the
    // time the task runs the link may be gone, hence the check.
    PostToWorker([this] {
      if (client_link_) OnError(client_link_.get(), transport::kTransportErrorSocket);
    });
    return static_cast<int>(length);
  }
  if (length < commons::kFrameHeaderSize || length < total) return 0;
  const uint16_t server_type = static_cast<uint16_t>(static_cast<uint8_t>(data[2]) | (static_cast<uint8_t>(data[3]) << 8));
  const uint16_t uri = static_cast<uint16_t>(static_cast<uint8_t>(data[4]) | (static_cast<uint8_t>(data[5]) << 8));
  commons::unpacker u(data, total);
  dispatcher_.dispatch(&transport->RemoteAddress(), u, server_type, uri,
                       transport::NetworkTransportHelper::TransportTypeIsUdp(transport->Type()));
  // One frame is handled per call: with 500 bytes on hand and a frame of 302, the remaining 198
  // are left for the next one.
  return static_cast<int>(total);
}

void ZebClient::OnError(INetworkTransport* transport, transport::TransportErrorType error) {
  if (transport != client_link_.get()) {
    auto it = FindByServerLink(transport);
    if (it == connections_.end()) return;
    // Copied because the record may be erased below, while the controller still has to be told by
    // opid.
    const uint64_t opid = it->first;
    Configs& record = it->second;
    if (!record.closed_emitted) {
      signals_->connectionClosed.emit(signal::GeneralInformation{record.request_id, static_cast<int32_t>(vid_)});
      // Remembered so that a later Close of the same socket does not report the end twice.
      record.closed_emitted = true;
    }
    commons::log(commons::kLogError, "[zeb] error with server, opid: %lld, request_id = %s", Signed(opid),
                 record.request_id.c_str());
    EmitStop(record, kStopStreamFailure);
    EndTunnel(record);
    // A ready link keeps answering for its stream as it ended: the reader gets what the link holds, then that end.
    if (!record.ready) {
      // The error comes from inside the link's own call, so the link is set aside and destroyed
      // later by the worker.
      RetireLink(std::move(record.server_link));
      record.network = nullptr;
      connections_.erase(it);
    }
    NotifySocket(opid);
    return;
  }
  commons::log(commons::kLogError, "[zeb] error with client %s, error code = %d",
               Masked(transport->RemoteAddress()).c_str(), static_cast<int>(error));
  if (InUnrecoverableSet(client_error_)) {
    commons::log(commons::kLogError, "[zeb] cannot reconnect to client due to unrecoverable error: %d", client_error_);
    ChangeConnectionState(kConnectionStateFailed, kReasonUnrecoverable);
    NotifyAll();
    return;
  }
  ChangeConnectionState(kConnectionStateReconnecting, kReasonLinkError);
  // From here SendMessage returns this code at once, while ReadBuffer still hands out what the
  // server links hold.
  client_error_ = kZebStatusReconnecting;
  // Only logged: with no edges left, the posted join requests a new list by itself.
  if (edges_.empty()) {
    commons::log(commons::kLogError, "send async join ddd client event due to empty client addresses!");
  }
  // The link reports its error from inside its own handshake or session: reconnecting it there would tear down what
  // is still running, so the next join runs as soon as the worker is free.
  PostToWorker([this] { JoinDDDClient(true); });
}

void ZebClient::OnTransportChanged(int32_t) {
  commons::log(commons::kLogInfo, "[zeb] transport changed");
  if (InUnrecoverableSet(client_error_)) {
    commons::log(commons::kLogError, "[zeb] cannot reconnect to client due to unrecoverable error: %d", client_error_);
    NotifyAll();
    return;
  }
  client_error_ = kZebStatusReconnecting;
  // Edges learned before the change are not reused. With the list empty, SelectClientAddress fails
  // and JoinDDDClient turns to a new edge request, through which the reconnecting code is kept.
  edges_.clear();
  ChangeConnectionState(kConnectionStateReconnecting, kReasonTransportChanged);
  JoinDDDClient(true);
}

void ZebClient::ChangeConnectionState(int state, int reason) {
  // A repeated state is dropped together with its reason: if a link error has already led to
  // reconnecting, a transport change right after it emits nothing.
  if (state == connection_state_) return;
  const uint64_t now = time_.NowMs();
  commons::log(commons::kLogInfo, "[zeb] connection state changed from %d to %d, take %d ms", connection_state_, state,
               static_cast<int>(now - state_change_time_));
  // Listeners run before connection_state_ takes the new value, so during the signal the member
  // still holds the old state.
  signals_->connectionStateChanged.emit(state, reason);
  connection_state_ = state;
  state_change_time_ = now;
}

// Both directions are woken, as either may be the one waiting; the socket learns the cause from
// the result of its next read or write.
void ZebClient::NotifySocket(uint64_t opid) {
  controller_.OnWrite(opid);
  controller_.OnRead(opid);
}

void ZebClient::NotifyAll() {
  for (uint64_t opid : Opids()) NotifySocket(opid);
}

// Gives end() for the client link and for links already retired, which the callbacks take as a
// sign that no socket is concerned.
std::map<uint64_t, ZebClient::Configs>::iterator ZebClient::FindByServerLink(INetworkTransport* transport) {
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->second.server_link && it->second.server_link.get() == transport) return it;
  }
  return connections_.end();
}

void ZebClient::FailConnection(uint64_t opid, Configs& record, uint16_t error, int reason) {
  // Stored before the notice, so that the woken socket finds it. The record stays in connections_
  // and keeps answering with this code.
  record.connection_error = error;
  EmitStop(record, reason);
  NotifySocket(opid);
}

void ZebClient::EmitStop(Configs& record, int reason) {
  // The first reason wins: closing a socket after its stream failed does not emit a second stop.
  if (record.stop_emitted) return;
  record.stop_emitted = true;
  signals_->accelerationStop.emit(static_cast<int>(record.chain_id), record.request_id, reason);
}

// Connections.

void ZebClient::Join(uint64_t* opid, const std::string& request_id, uint32_t chain_id, ZebSocketType type,
                     const ZebSocketOptions& options) {
  // On this path opid is not written, so the caller's value stays as it was.
  if (InUnrecoverableSet(client_error_)) {
    commons::log(commons::kLogError, "[zeb] cannot join due to unrecoverable error: %d", client_error_);
    return;
  }
  LoadApAddressesFromConfig();
  const uint64_t id = next_opid_;
  if (opid != nullptr) *opid = id;
  Configs record;
  record.chain_id = chain_id;
  record.socket_type = type;
  // The flags keep a missing text apart from an empty one: a given first is used by
  // ConnectDDDClient even when it is empty.
  record.has_first = options.first != nullptr;
  record.first = options.first != nullptr ? options.first : "";
  record.has_second = options.second != nullptr;
  record.second = options.second != nullptr ? options.second : "";
  record.port = options.port;
  record.request_id = request_id;
  Configs& stored = connections_[id] = std::move(record);
  // Kept apart from the record because the record can be erased when the tunnel ends, while
  // ReadBuffer still needs the type to choose its answer. Close removes it.
  socket_types_[id] = type;
  commons::log(commons::kLogInfo,
               "[zeb] socket try to connect with chain_id: %d, opid: %lld, request_id: %s, socket type is %s",
               static_cast<int>(chain_id), Signed(id), request_id.c_str(), type == kZebSocketUdp ? "udp" : "tcp");
  ++next_opid_;
  // Only a joined link can take the connect request now. Otherwise the socket waits in
  // connections_ until the client join is answered, and this call merely sees to it that a join or
  // an edge request is under way.
  if (edges_received_) {
    if (joined_) {
      ConnectDDDClient(id, stored);
    } else {
      JoinDDDClient(false);
    }
  } else if (!edge_request_pending_) {
    ChangeConnectionState(kConnectionStateConnecting, kReasonFirstEdgeRequest);
    RequireDDDClientAddress();
  } else {
    commons::log(commons::kLogInfo, "[zeb] waiting for ap response, will continue when ap response");
  }
}

void ZebClient::ConnectAll() {
  for (uint64_t opid : Opids()) {
    // Looked up again, since connecting one socket may have removed another after the keys were
    // copied.
    auto it = connections_.find(opid);
    if (it != connections_.end() && !TunnelGone(it->second)) ConnectDDDClient(opid, it->second);
  }
}

void ZebClient::ConnectDDDClient(uint64_t opid, Configs& record) {
  record.connect_start = NowMs32();
  protocol::PConnectDDDClientReq request;
  request.opid = opid;
  request.chain_id = record.chain_id;
  request.vid = vid_;
  // The first target wins when both are given; with neither, the request goes out with its target
  // untouched.
  if (record.has_first) {
    request.target.kind = 1;
    request.target.port = record.port;
    request.target.address.assign(record.first.begin(), record.first.end());
  } else if (record.has_second) {
    request.target.kind = 2;
    request.target.port = record.port;
    request.target.address.assign(record.second.begin(), record.second.end());
  }
  request.request_id = record.request_id;
  commons::log(commons::kLogInfo, "[zeb] connecting ddd client, opid: %lld, chain_id: %d", Signed(opid),
               static_cast<int>(record.chain_id));
  // The answer is matched to the socket by opid alone, so several requests can be under way on the
  // control stream together.
  if (client_link_) client_link_->SendMessage(request, client_link_->control_stream_id());
}

void ZebClient::OnConnectDDDClientRes(commons::packet& packet) {
  auto& answer = static_cast<protocol::PConnectDDDClientRes&>(packet);
  const uint64_t opid = answer.opid;
  auto it = connections_.find(opid);
  // The socket can be closed before its answer arrives; the answer is then dropped.
  if (it == connections_.end()) {
    commons::log(commons::kLogError, "[zeb] connect ddd client %s with error: opid %lld not exist",
                 Masked(edge_address_).c_str(), Signed(opid));
    return;
  }
  Configs& record = it->second;
  signal::ConnectClient connected;
  connected.client_connection_id = client_connection_id_;
  connected.response_time = static_cast<int32_t>(NowMs32() - record.connect_start);
  connected.op_id = static_cast<int64_t>(opid);
  connected.chain_id = static_cast<int32_t>(record.chain_id);
  connected.request_id = record.request_id;
  connected.vid = static_cast<int32_t>(vid_);
  signals_->connectClient.emit(connected);
  if (answer.code != 0) {
    commons::log(commons::kLogError, "[zeb] connect ddd client %s with error: %d, opid: %lld",
                 Masked(edge_address_).c_str(), static_cast<int>(answer.code), Signed(opid));
    // Told on both sides: a proxy whose client waits for the server's first bytes waits on a read, and nothing else
    // would ever end that wait.
    FailConnection(opid, record, answer.code == 1 ? kZebStatusRejected : kZebStatusRefused,
                   answer.code == 1 ? kStopConnectRejected : kStopConnectRefused);
    return;
  }
  // Kept for ReconnectAll, which opens a new tunnel stream with it instead of sending another
  // connect request.
  record.client_meta = answer.client_meta;
  record.virtual_id = answer.virtual_id;
  protocol::PJoinDDDServerReqV2 join;
  join.instance_id = instance_id_;
  join.server_connection_id = record.server_connection_id;
  join.server_join_data = answer.server_join_data;
  join.client_facts = {{1, getKeltoSdkVersion(nullptr)}, {2, facility::GetInstallId()}};
  commons::packer p;
  join.pack(p);
  // Packed now and kept as bytes; JoinDDDServer gives them to the server link as early data.
  record.join_server_request.assign(p.data(), p.length());
  record.server_meta = answer.server_meta;
  if (record.client_meta.empty()) {
    commons::log(commons::kLogError, "[zeb] create client stream failed because client meta is empty");
    FailConnection(opid, record, kZebStatusStreamFailure, kStopStreamFailure);
    return;
  }
  uint16_t stream = 0;
  // A missing client link is given the code of an unknown stream, so it takes the same failure
  // path as a refused stream.
  int result = client_link_ ? client_link_->CreateStream(&stream, record.client_meta,
                                                         record.socket_type == kZebSocketUdp)
                            : transport::kStreamUnknown;
  if (result != 0) {
    commons::log(commons::kLogError, "[zeb] create client stream failed: error code: %d", result);
    FailConnection(opid, record, kZebStatusStreamFailure, kStopStreamFailure);
    return;
  }
  record.client_stream_id = stream;
  // While this is set, the tunnel still has to be ended by EndTunnel or to be reported closed
  // through OnStreamClosed.
  record.client_stream_open = true;
  record.server_join_start = NowMs32();
  commons::log(commons::kLogInfo, "[zeb] connect ddd client %s success, opid: %lld, data stream id = %d",
               Masked(edge_address_).c_str(), Signed(opid), static_cast<int>(stream));
  JoinDDDServer(opid, record);
}

// Puts a little-endian length in front, which counts its own two bytes: a datagram of 300 bytes
// gives 302, 0x12E, sent as 0x2E 0x01. The total must fit in 16 bits, so a datagram can have at
// most 65533 bytes.
std::string FrameStreamDatagram(const std::string& datagram) {
  const size_t total = datagram.size() + 2;
  std::string frame;
  frame.reserve(total);
  frame.push_back(static_cast<char>(total & 0xFF));
  frame.push_back(static_cast<char>((total >> 8) & 0xFF));
  frame.append(datagram);
  return frame;
}

// Runs the socket's server link inside its stream on the client link. TCP sockets use a stream
// without datagram borders, so their datagrams are framed; those of UDP sockets go through as they
// are.
void ZebClient::JoinDDDServer(uint64_t opid, Configs& record) {
  const bool tcp = record.socket_type != kZebSocketUdp;
  const uint16_t stream = record.client_stream_id;
  // The network wants 0 for a datagram written whole; the link returns the bytes it took.
  KutNetworkUniversal::Sender sender = [this, stream, tcp](std::string&& datagram) -> int {
    if (!client_link_) return transport::kStreamUnknown;
    // Only read: the network keeps the datagram's room for its next send.
    const std::string framed = tcp ? FrameStreamDatagram(datagram) : std::string();
    const std::string& frame = tcp ? framed : datagram;
    int sent = client_link_->SendBuffer(frame.data(), frame.size(), stream);
    return sent >= 0 ? 0 : sent;
  };
  KutNetworkUniversal::Receiver receiver;
  if (tcp) {
    receiver = [](const char* data, size_t length) {
      // Drops the length prefix: a frame of 302 bytes gives back 300, and one of two bytes or
      // fewer gives an empty datagram.
      return length <= 2 ? std::string() : std::string(data + 2, length - 2);
    };
  } else {
    receiver = [](const char* data, size_t length) { return std::string(data, length); };
  }
  // After a reconnect the server link keeps its session: only the network beneath it is moved to
  // the new tunnel stream, with no second join. The opid is noted because the socket can be woken
  // only after client_error_ is cleared.
  if (client_error_ == kZebStatusReconnecting && record.server_link && record.network != nullptr) {
    record.network->RegisterSender(std::move(sender));
    record.network->RegisterReceiver(std::move(receiver));
    client_link_->SetDataStreamObserver(stream, record.network);
    rebound_opids_.push_back(opid);
    return;
  }
  KutNetworkUniversal* network =
      KutNetworkUniversal::Create(std::move(sender), std::move(receiver), nullptr,
                                  kut::NetworkAddress(record.virtual_id), tcp);
  transport::INetworkTransportHelper* helper = facility::GetTransportHelper();
  INetworkTransport* link =
      helper != nullptr
          ? helper->CreateZebTransport(this, tcp ? kServerLinkStream : kServerLinkDatagram, network, false)
          : nullptr;
  if (link == nullptr) {
    // Without a link nothing else takes charge of the network, so it is deleted here.
    delete network;
    commons::log(commons::kLogError, "[zeb] create server zeb transport failed, opid: %lld", Signed(opid));
    FailConnection(opid, record, kZebStatusStreamFailure, kStopStreamFailure);
    return;
  }
  record.network = network;
  // Set before the connect below, so that bytes answering it on the tunnel stream find the network
  // in place.
  client_link_->SetDataStreamObserver(stream, network);
  commons::log(commons::kLogInfo, "[zeb] try to join ddd server, virtual_id: %lld, opid: %lld, chain_id: %d",
               Signed(record.virtual_id), Signed(opid), static_cast<int>(record.chain_id));
  link->Connect(record.virtual_id,
                std::vector<uint8_t>(record.join_server_request.begin(), record.join_server_request.end()));
  record.server_link.reset(link);
  record.server_connection_id = commons::uuid();
}

void ZebClient::ReconnectAll() {
  for (uint64_t opid : Opids()) {
    auto it = connections_.find(opid);
    if (it == connections_.end() || TunnelGone(it->second)) continue;
    Configs& record = it->second;
    // No metadata means the connect request was not answered before the link broke, so there is no
    // tunnel to resume and the socket fails.
    if (record.client_meta.empty()) {
      commons::log(commons::kLogError, "[zeb] can't connect new socket when zeb is reconnecting, opid: %lld",
                   Signed(opid));
      record.connection_error = kZebStatusStreamFailure;
      NotifySocket(opid);
      continue;
    }
    commons::log(commons::kLogInfo, "[zeb] reconnecting ddd server, opid: %lld, chain_id: %d", Signed(opid),
                 static_cast<int>(record.chain_id));
    uint16_t stream = 0;
    int result = client_link_->CreateStream(&stream, record.client_meta, record.socket_type == kZebSocketUdp);
    if (result != 0) {
      commons::log(commons::kLogError, "[zeb] create client stream failed when reconnect: error code: %d, opid: %lld",
                   result, Signed(opid));
      // One socket's failure does not stop the loop. The code is set directly rather than through
      // FailConnection, so no stop is emitted at this point.
      record.connection_error = kZebStatusStreamFailure;
      NotifySocket(opid);
      continue;
    }
    record.client_stream_id = stream;
    record.client_stream_open = true;
    JoinDDDServer(opid, record);
  }
}

int32_t ZebClient::SendMessage(uint64_t opid, const char* data, uint32_t length) {
  // A positive result is the number of bytes taken. Stored status codes come back negated, those
  // of the shared link ahead of those of the socket.
  if (client_error_ != kZebStatusNone) return -static_cast<int32_t>(client_error_);
  auto it = connections_.find(opid);
  if (!client_link_ || it == connections_.end()) return transport::kStreamUnknown;
  Configs& record = it->second;
  if (record.connection_error != kZebStatusNone) return -static_cast<int32_t>(record.connection_error);
  if (!record.server_link || !record.ready) return transport::kStreamWouldBlock;
  int sent = record.server_link->SendBuffer(data, length, record.server_stream_id);
  // Nothing was taken, so neither the total nor the first-send events may change.
  if (sent < 1) return sent;
  record.total_sent += static_cast<uint64_t>(sent);
  // Acceleration is reported as started with the first bytes the server link accepts, not when the
  // connection is made.
  if (!record.first_sent) {
    commons::log(commons::kLogInfo, "[zeb] socket first send buffer with opid: %lld", Signed(opid));
    record.first_sent = true;
    signals_->firstPacketSent.emit(signal::GeneralInformation{record.server_connection_id, static_cast<int32_t>(vid_)});
    signals_->accelerationStart.emit(static_cast<int>(record.chain_id), record.request_id);
  }
  return sent;
}

int32_t ZebClient::ReadBuffer(uint64_t opid, char* buffer, uint32_t length) {
  // Reconnecting is let through, so that data already received can still be read while the client
  // link is down.
  if (client_error_ != kZebStatusNone && client_error_ != kZebStatusReconnecting) {
    return -static_cast<int32_t>(client_error_);
  }
  if (!client_link_) return transport::kStreamUnknown;
  auto it = connections_.find(opid);
  if (it == connections_.end()) {
    commons::log(commons::kLogInfo, "[zeb] opid: %lld not found when read buffer", Signed(opid));
    // The record is gone but the socket has not been closed: a TCP reader gets 0, the end of its
    // stream, while a UDP or unknown socket gets an error.
    auto type = socket_types_.find(opid);
    return type == socket_types_.end() || type->second == kZebSocketUdp ? transport::kStreamUnknown : 0;
  }
  Configs& record = it->second;
  if (record.connection_error != kZebStatusNone) {
    commons::log(commons::kLogInfo, "[zeb] read buffer error: %d, opid: %lld", record.connection_error, Signed(opid));
    return -static_cast<int32_t>(record.connection_error);
  }
  if (!record.server_link || !record.ready) return transport::kStreamWouldBlock;
  int read = record.server_link->ReadBuffer(buffer, length, record.server_stream_id);
  if (read >= 1) {
    record.total_received += static_cast<uint64_t>(read);
    if (!record.first_received) {
      commons::log(commons::kLogInfo, "[zeb] socket first read buffer with opid: %lld", Signed(opid));
      record.first_received = true;
      signals_->firstPacketReceived.emit(
          signal::GeneralInformation{record.server_connection_id, static_cast<int32_t>(vid_)});
    }
    return read;
  }
  // While reconnecting, a reader first drains the server link; only when that has nothing to give
  // does it get the negated client code in place of would-block.
  if (read == transport::kStreamWouldBlock && client_error_ != kZebStatusNone) {
    return -static_cast<int32_t>(client_error_);
  }
  return read;
}

void ZebClient::OnStreamWritable(INetworkTransport* transport, uint16_t) {
  // The link alone identifies the socket, so the stream number is not needed here or in
  // OnStreamReadable.
  auto it = FindByServerLink(transport);
  if (it == connections_.end()) {
    commons::log(commons::kLogError, "[zeb] unknown transport: %p when OnStreamWritable", static_cast<void*>(transport));
    return;
  }
  controller_.OnWrite(it->first);
}

void ZebClient::OnStreamReadable(INetworkTransport* transport, uint16_t) {
  auto it = FindByServerLink(transport);
  if (it == connections_.end()) {
    commons::log(commons::kLogError, "[zeb] unknown transport: %p when OnStreamReadable", static_cast<void*>(transport));
    return;
  }
  controller_.OnRead(it->first);
}

void ZebClient::RegisterOnReadCallback(uint64_t opid) {
  auto it = connections_.find(opid);
  // Before OnConnect has opened the stream there is no number to ask about, so the call does
  // nothing.
  if (it == connections_.end() || !it->second.server_link || !it->second.ready) return;
  it->second.server_link->NotifyReadCallback(it->second.server_stream_id);
}

void ZebClient::Close(uint64_t opid) {
  // Removed even when the record is already gone; a later read of this opid then gets an
  // unknown-stream error instead of an end of stream.
  socket_types_.erase(opid);
  auto it = connections_.find(opid);
  if (it == connections_.end()) return;
  Configs& record = it->second;
  commons::log(commons::kLogInfo,
               "[zeb] close socket with opid: %lld, request_id = %s, total_sent_bytes = %llu, "
               "total_received_bytes = %llu",
               Signed(opid), record.request_id.c_str(), static_cast<unsigned long long>(record.total_sent),
               static_cast<unsigned long long>(record.total_received));
  EmitStop(record, kStopClosedLocally);
  if (!record.closed_emitted) {
    signals_->connectionClosed.emit(signal::GeneralInformation{record.request_id, static_cast<int32_t>(vid_)});
  }
  // Must come before the link is retired, because EndTunnel asks the server link whether the
  // closed write side was delivered.
  EndTunnel(record);
  RetireLink(std::move(record.server_link));
  record.network = nullptr;
  connections_.erase(it);
}

// Meant to be repeated: the first call on a ready link closes the send side, later ones only ask
// how far the end has got. 0 means done, would-block means ask again, and another result becomes
// kStreamFailed.
int32_t ZebClient::CloseWrite(uint64_t opid) {
  auto it = connections_.find(opid);
  if (it == connections_.end()) return transport::kStreamUnknown;
  Configs& record = it->second;
  if (record.connection_error != kZebStatusNone) return -static_cast<int32_t>(record.connection_error);
  if (!record.server_link || !record.ready) {
    // Nothing can be closed yet: the close is made once the link is ready, which a write notice tells.
    if (InUnrecoverableSet(client_error_)) return -static_cast<int32_t>(client_error_);
    return transport::kStreamWouldBlock;
  }
  if (!record.write_closed) {
    record.write_closed = true;
    commons::log(commons::kLogInfo, "[zeb] close write side of socket with opid: %lld, request_id = %s", Signed(opid),
                 record.request_id.c_str());
    record.server_link->DestroyBidirectionalStream(record.server_stream_id, transport::kDirectionSend);
  }
  const int end = record.server_link->SendEnd(record.server_stream_id);
  if (end == 0 || end == transport::kStreamWouldBlock) return end;
  commons::log(commons::kLogWarn, "[zeb] write side of opid: %lld not delivered: %d, request_id = %s", Signed(opid),
               end, record.request_id.c_str());
  return transport::kStreamFailed;
}

int64_t ZebClient::UnacknowledgedBytes(uint64_t opid) const {
  auto it = connections_.find(opid);
  if (it == connections_.end()) return transport::kStreamUnknown;
  const Configs& record = it->second;
  // Checked before the link, so a socket that has sent nothing reports 0 even if it has no server
  // link yet.
  if (record.total_sent == 0) return 0;
  if (!record.server_link) return transport::kStreamUnknown;
  return record.server_link->UnacknowledgedBytes(record.server_stream_id);
}

void ZebClient::OnStreamClosed(INetworkTransport*, uint16_t stream) {
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    Configs& record = it->second;
    // Stream numbers are compared only for open tunnels, so a record whose tunnel has ended cannot
    // match when its number is used again.
    if (!record.client_stream_open || record.client_stream_id != stream) continue;
    const uint64_t opid = it->first;
    EmitStop(record, kStopStreamClosed);
    record.client_stream_open = false;
    // A ready server link hears of its tunnel's end from the client link right after this and answers for its
    // stream as that end left it; a link not ready yet has nothing to answer for.
    if (!record.ready || !record.server_link) {
      RetireLink(std::move(record.server_link));
      connections_.erase(it);
    }
    // Uses the copied opid, as the record may just have been erased; a read then gets its answer
    // by way of socket_types_.
    NotifySocket(opid);
    return;
  }
  commons::log(commons::kLogError, "[zeb] unknown stream id: %d when OnStreamClosed", static_cast<int>(stream));
}

void ZebClient::EndTunnel(Configs& record) {
  if (!record.client_stream_open) return;
  // Marked first: the client link may tell of the stream's end from inside the call, and this end is ours.
  record.client_stream_open = false;
  if (!client_link_) return;
  // The tunnel is closed in the regular way only if the socket closed its write side and the
  // server link confirms that end. In other cases it is reset, so a cut-off transfer does not end
  // like a complete one.
  const bool delivered = record.write_closed && record.server_link &&
                         record.server_link->SendEnd(record.server_stream_id) == 0;
  if (delivered) {
    client_link_->DestroyBidirectionalStream(record.client_stream_id, transport::kDirectionBoth);
  } else {
    client_link_->ResetBidirectionalStream(record.client_stream_id);
  }
}

void ZebClient::RetireLink(transport::NetworkTransportPtr link) {
  if (!link) return;
  // Detached at once, so that the link cannot report to this client between now and its
  // destruction.
  link->SetNetworkTransportObserver(nullptr);
  retired_links_.push_back(std::move(link));
  // Links retired before the worker gets to run share a single task.
  if (retire_posted_) return;
  retire_posted_ = true;
  PostToWorker([this] {
    // Flag and list are reset before the links are destroyed at the end of the task, so a link
    // retired during that starts a new batch.
    retire_posted_ = false;
    std::vector<transport::NetworkTransportPtr> retired;
    retired.swap(retired_links_);
  });
}

void ZebClient::RenewToken(const std::string&) {}

void ZebClient::OnReportTimer() {
  std::vector<signal::ConnectionCounterData> counters;
  for (const auto& entry : connections_) {
    if (!entry.second.server_link) continue;
    // The totals run from the start of the connection and are not reset between reports; sockets
    // without a server link are left out.
    counters.push_back({entry.second.total_sent, entry.second.total_received, entry.second.request_id});
  }
  signals_->connectionCounters.emit(counters);
  signals_->kutCounters.emit(std::vector<signal::KutCounterData>());
}

void ZebClient::OnStatsTimer() {
  for (const auto& entry : connections_) {
    const Configs& record = entry.second;
    if (!record.server_link) continue;
    // Starts at 0, so the log line has a defined value even if the link does not fill it in.
    uint32_t cached = 0;
    record.server_link->GetCachedBufferSize(&cached, record.server_stream_id);
    commons::log(commons::kLogInfo,
                 "[zeb] stats log: request_id = %s, total_sent_bytes = %llu, total_received_bytes = %llu, "
                 "cached_size = %u",
                 record.request_id.c_str(), static_cast<unsigned long long>(record.total_sent),
                 static_cast<unsigned long long>(record.total_received), cached);
  }
}

}  // namespace zeb
}  // namespace kelto
