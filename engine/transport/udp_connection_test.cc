/*
 * Prepares an access point request and cycles a UDP transport through a list of addresses.
 * Construction packs the request into request_bytes_ and notes the time. Ping creates the
 * transport on first use, connects it to the current address, and moves on after a set number of
 * calls. A successful connect calls Ping again through OnConnect, and matching access point
 * responses are parsed and counted.
 */
#include "engine/transport/udp_connection_test.h"

#include "engine/facilities/impl/ap/uni_lbs_messages.h"
#include "engine/runtime/rte_string.h"
#include "engine/transport/network_transport_helper.h"
#include "engine/transport/transport_delegate.h"
#include "engine/utils/tools/tools.h"

namespace kelto {
namespace transport {

namespace {

std::string NewSessionId() {
  rte_string_t text;
  rte_string_init(&text);
  rte_uuid4_gen_string(&text);
  // Copied into a std::string before deinit releases the text.
  std::string result = rte_string_get_raw_str(&text);
  rte_string_deinit(&text);
  return result;
}

}  // namespace

UdpConnectionTest::UdpConnectionTest(INetworkTransportHelper* helper)
    : helper_(helper),
      delegate_(helper ? helper->GetIoDelegate() : nullptr),
      current_(access_points_.end()),
      install_id_(delegate_ ? delegate_->GetInstallId() : std::string()),
      app_id_(delegate_ ? delegate_->GetAppId() : std::string()),
      session_id_(NewSessionId()) {
  InitializeAPList(false);
  RequireVoetAddr();
}

UdpConnectionTest::~UdpConnectionTest() {
  if (transport_) transport_->Destroy();
}

// The value is passed for every line; a format without a placeholder simply ignores it.
void UdpConnectionTest::Log(const char* line, uint32_t value) {
  auto logger = delegate_ ? delegate_->GetLogger() : nullptr;
  if (logger) logger->Write(kLogInfo, line, value);
}

void UdpConnectionTest::InitializeAPList(bool) { Log("[uct] initialized ap list", 0); }

void UdpConnectionTest::RequireVoetAddr() {
  access_point::protocol::UniLbsRequest request;
  request.service_ids = {kServiceId};
  request.app_id = app_id_;
  request.install_id = install_id_;
  request.detail[11] = delegate_ ? delegate_->GetAreaName() : std::string();
  request.detail[501] = std::string();
  request.value = request_value_;
  commons::packer packer;
  request.pack(packer);
  // Keeps its own copy of the bytes, since the packer is local and ends with this method.
  request_bytes_.assign(packer.data(), packer.length());
  Log("[uct] Send AP Request, service_id = %u", kServiceId);
  request_time_ = static_cast<uint64_t>(base::TickInMilliSeconds());
}

// Each call takes one step: connect, count or move on. With two addresses and a limit of 3, three
// calls on a connected transport raise ping_count_ to 3, and the fourth connects to the second
// address and resets the count.
void UdpConnectionTest::Ping() {
  if (!transport_) {
    if (!helper_) return;
    transport_ = helper_->CreateUdpTransport(this, true, nullptr, true);
    if (!transport_) return;
  }
  // Without an address there is nothing to ping.
  if (access_points_.empty()) return;
  if (current_ == access_points_.end()) current_ = access_points_.begin();
  if (!transport_->IsConnected()) {
    transport_->Connect(*current_);
    return;
  }
  if (ping_count_ < kPingsPerAddress) {
    ++ping_count_;
    return;
  }
  // Wraps to the front at the end of the list, so a single address is simply connected again.
  if (++current_ == access_points_.end()) current_ = access_points_.begin();
  transport_->Connect(*current_);
  ping_count_ = 0;
}

void UdpConnectionTest::OnConnect(INetworkTransport*, bool connected) {
  if (connected) Ping();
}

void UdpConnectionTest::OnPacket(INetworkTransport*, commons::unpacker&, uint16_t, uint16_t) {
  Log("[uct] received pong in autofallback tcp mode.", 0);
}

void UdpConnectionTest::OnPacket(INetworkTransport*, const access_point::AccessPointGenericResponse& response,
                                 bool*) {
  // Drops responses that are empty, for another service or of another type before any parsing.
  if (response.body.empty() || response.service_id != kServiceId ||
      response.uri != access_point::protocol::UniLbsResponse::kUri) {
    return;
  }
  commons::unpacker u(response.body.data(), response.body.size());
  access_point::protocol::UniLbsResponse answer;
  answer.unmarshall(u);
  // Counted only if unpacking succeeded, so a truncated body leaves the count unchanged.
  if (!u.failed()) ++answers_parsed_;
}

}  // namespace transport
}  // namespace kelto
