/*
 * Maintains a control session with a UDP proxy, reached through the local port of a SOCKS5 client.
 * Initialize connects, and OnConnect sends the login, which a timer repeats until an answer
 * arrives or the attempts run out. An accepted login starts periodic pings and the config
 * exchange, and hands the connection id and WAN address to the SOCKS5 client. Pongs refresh the
 * time and round trip by which each ping tick judges the session. Most failures end in
 * NotifyDisconnected, which drops the transport and tells the visitor.
 */
#include "engine/transport/proxy_client_udp.h"

#include <cstdarg>
#include <cstdio>

#include "engine/runtime/rte_platform.h"
#include "engine/transport/network_transport_helper.h"
#include "engine/transport/proxy_protocol.h"
#include "engine/transport/transport_delegate.h"

namespace kelto {
namespace transport {

using namespace proxy::protocol;

namespace {

uint64_t MonotonicMs() { return rte_monotonic_ns() / 1000000; }

const char* TypeName(INetworkTransport* t) {
  if (!t) return "none";
  switch (t->Type()) {
    case kTransportUdp:
      return "udp";
    case kTransportUdpProxy:
      return "udp-proxy";
    default:
      return "other";
  }
}

}  // namespace

ProxyClientUdp::ProxyClientUdp(INetworkTransportHelper* helper, IProxyClientVisitor* visitor,
                               std::shared_ptr<Sock5ClientInterface> socks5)
    : helper_(helper),
      delegate_(helper ? helper->GetIoDelegate() : nullptr),
      visitor_(visitor),
      socks5_(std::move(socks5)),
      clock_(MonotonicMs) {
  // Control messages go to the SOCKS5 client's port on the loopback interface; without such a
  // client the port is 0.
  control_destination_ = commons::ip::to_address("127.0.0.1", socks5_ ? socks5_->GetLocalPort() : 0);
  channel_sid_ = helper_ ? helper_->Sid() : std::string();
  auto bind = [this](void (ProxyClientUdp::*handler)(commons::packet&)) {
    return [this, handler](commons::packet& message, const commons::ip::sockaddr_t*, bool) {
      (this->*handler)(message);
    };
  };
  dispatcher_.add_handler(PProxyUdpLoginResponse::kUri, &PProxyUdpLoginResponse::create,
                          bind(&ProxyClientUdp::OnLoginResponse));
  dispatcher_.add_handler(PProxyUdpReset::kUri, &PProxyUdpReset::create, bind(&ProxyClientUdp::OnConnectionReset));
  dispatcher_.add_handler(PProxyUdpPong::kUri, &PProxyUdpPong::create, bind(&ProxyClientUdp::OnPong));
  dispatcher_.add_handler(PProxyUdpConfigResponse::kUri, &PProxyUdpConfigResponse::create,
                          bind(&ProxyClientUdp::OnResponseConfigs));
  if (helper_) helper_->join_channel.connect(this, [this](const std::string& sid) { OnJoinChannel(sid); });
}

ProxyClientUdp::~ProxyClientUdp() {
  if (transport_) transport_->Destroy();
}

void ProxyClientUdp::Log(int level, const char* format, ...) {
  auto logger = delegate_ ? delegate_->GetLogger() : nullptr;
  if (!logger) return;
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  logger->Write(static_cast<LogLevel>(level), "%s", line);
}

std::string ProxyClientUdp::Server() const {
  return socks5_ ? commons::ip::to_desensitize_string(socks5_->GetLocalIp()) : std::string();
}

// The timers made here repeat, so a step that is done has to reset its own timer.
std::unique_ptr<TimerInterface> ProxyClientUdp::MakeTimer(void (ProxyClientUdp::*step)(), unsigned interval_ms) {
  if (!delegate_) return nullptr;
  return delegate_->CreateTimer([this, step] { (this->*step)(); }, interval_ms, true);
}

int ProxyClientUdp::SendControl(const commons::packet& message) {
  if (!transport_) return -1;
  // Brackets the send with StartIgnoreLastTs and StopIgnoreLastTs. The destructor runs after the
  // return value is computed, so the stop call cannot be missed, and the shared copy ensures both
  // calls reach the same client.
  struct IgnoreLastTs {
    explicit IgnoreLastTs(std::shared_ptr<Sock5ClientInterface> c) : client(std::move(c)) {
      if (client) client->StartIgnoreLastTs();
    }
    ~IgnoreLastTs() {
      if (client) client->StopIgnoreLastTs();
    }
    std::shared_ptr<Sock5ClientInterface> client;
  } guard(socks5_);
  return transport_->SendMessage(message);
}

void ProxyClientUdp::Initialize(const std::string& sid, const std::string& app_id, const std::string& token,
                                const uint32_t& vid) {
  login_attempts_left_ = 3;
  sid_ = sid;
  app_id_ = app_id;
  token_ = token;
  vid_ = vid;
  INetworkTransport* next = helper_ ? helper_->CreateUdpTransport(this, true, socks5_, true) : nullptr;
  if (transport_) transport_->Destroy();
  // Set before Connect, since events from a transport other than transport_ are ignored.
  transport_ = next;
  if (transport_) transport_->Connect(control_destination_);
}

// Sends the quit message only; the transport and timers stay as they are until NotifyDisconnected
// clears them.
void ProxyClientUdp::Quit() {
  logged_in_ = false;
  if (transport_ && transport_->IsConnected()) SendControl(PProxyUdpQuit());
}

void ProxyClientUdp::OnConnect(INetworkTransport* t, bool connected) {
  if (t != transport_) return;
  if (connected) {
    SendLoginRequest();
    return;
  }
  Log(kLogWarning, "[proxy-udp] %s connect failed with %s", TypeName(t), Server().c_str());
}

void ProxyClientUdp::OnError(INetworkTransport* t, TransportErrorType) {
  if (t != transport_) return;
  // Logged first because NotifyDisconnected destroys the transport that t points to.
  Log(kLogWarning, "[proxy-udp] %s socket error with %s", TypeName(t), Server().c_str());
  NotifyDisconnected();
}

void ProxyClientUdp::OnPacket(INetworkTransport* t, commons::unpacker& body, uint16_t server_type, uint16_t uri) {
  if (dispatcher_.dispatch(t ? &t->RemoteAddress() : nullptr, body, server_type, uri, true)) return;
  switch (uri) {
    case PProxyUdpLoginResponse::kUri:
    case PProxyUdpReset::kUri:
    case PProxyUdpPong::kUri:
    case PProxyUdpConfigResponse::kUri:
      Log(kLogWarning, "[proxy-udp] drop malformed packet, uri: %u", uri);
      break;
    default:
      break;
  }
}

void ProxyClientUdp::SendLoginRequest() {
  // Armed before the connection check, so an attempt that cannot be sent now is still followed by
  // another tick.
  if (!login_timer_) login_timer_ = MakeTimer(&ProxyClientUdp::OnLoginTimer, kLoginRetryMs);
  if (!transport_ || !transport_->IsConnected()) return;
  Log(kLogInfo, "[proxy-udp] login to %s", Server().c_str());
  // Each request restarts the give-up period that OnLoginTimer measures.
  last_exchange_time_ = clock_();
  PProxyUdpLoginRequest login;
  login.login_kind = 1;
  login.sid = sid_;
  login.token = token_;
  login.app_id = app_id_;
  SendControl(login);
}

void ProxyClientUdp::OnLoginTimer() {
  if (logged_in_) {
    login_timer_.reset();
    return;
  }
  // Starting from 3, the first two ticks find 3 and 2 and resend, which makes three requests with
  // the initial one. The third tick finds 1 and from then on only the give-up time counts.
  if (login_attempts_left_-- >= 2) {
    SendLoginRequest();
    return;
  }
  if (last_exchange_time_ + kLoginGiveUpMs < clock_()) {
    login_timer_.reset();
    NotifyDisconnected();
  }
}

void ProxyClientUdp::OnLoginResponse(commons::packet& message) {
  // Several requests may have been sent, so more than one answer can arrive; those after a success
  // are ignored.
  if (logged_in_) return;
  auto& response = static_cast<PProxyUdpLoginResponse&>(message);
  uint64_t tick = clock_();
  // Any answer ends the retries, including a refusal, which goes on to NotifyDisconnected.
  login_timer_.reset();
  logged_in_ = response.code == 0;
  last_exchange_time_ = tick;
  Log(kLogInfo, "[proxy-udp] login %s from %s with code %u, id: %u", logged_in_ ? "success" : "failed",
      Server().c_str(), response.code, response.connection_id);
  if (!logged_in_) {
    NotifyDisconnected();
    return;
  }
  auto wan = response.details.find(1);
  if (wan != response.details.end()) {
    wan_ip_ = wan->second;
    // Key 1 of the details is the WAN address, which the SOCKS5 client needs as well.
    if (socks5_) socks5_->SetWanIp(wan_ip_);
  }
  ping_timer_ = MakeTimer(&ProxyClientUdp::OnPingTimer, kPingMs);
  // OnConnectionReset later compares against this id to tell whether a reset concerns this
  // session.
  if (socks5_) socks5_->SetConnectionId(response.connection_id);
  // Pinging at once gives a first round trip time without waiting for the timer.
  SendPing(tick);
  OnSendConfigs();
  // Last, so that the visitor finds the session completely set up.
  if (visitor_) visitor_->OnConnected();
}

void ProxyClientUdp::SendPing(uint64_t tick) {
  if (!transport_ || !transport_->IsConnected()) return;
  Log(kLogDebug, "[proxy-udp] ping %llu, to %s", static_cast<unsigned long long>(tick), Server().c_str());
  PProxyUdpPing ping;
  ping.timestamp = tick;
  SendControl(ping);
}

void ProxyClientUdp::OnPingTimer() {
  uint64_t now = clock_();
  // Only login traffic and pongs move last_exchange_time_, not the pings sent. The session is kept
  // while the last exchange is recent enough and the last measured round trip is within the limit.
  if (last_exchange_time_ + kPongOverdueMs >= now && rtt_ <= kMaxRttMs) {
    SendPing(now);
    return;
  }
  // Must come before NotifyDisconnected, which destroys the transport the quit message needs.
  Quit();
  NotifyDisconnected();
}

void ProxyClientUdp::OnPong(commons::packet& message) {
  auto& pong = static_cast<PProxyUdpPong&>(message);
  uint64_t now = clock_();
  last_exchange_time_ = now;
  // The unsigned 32-bit difference stays correct when the tick count passes 2^32 between ping and
  // pong.
  rtt_ = static_cast<uint16_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(pong.timestamp));
  Log(kLogDebug, "[proxy-udp] OnPong from %s, rtt: %u", Server().c_str(), rtt_);
}

void ProxyClientUdp::OnSendConfigs() {
  // Keeps resending until OnResponseConfigs sees the matching answer; a successful send alone does
  // not stop it.
  if (!config_timer_) config_timer_ = MakeTimer(&ProxyClientUdp::OnSendConfigs, kConfigRetryMs);
  if (!logged_in_) return;
  // Zero means the vid is still unknown, so the helper is asked again at each tick.
  if (vid_ == 0) {
    vid_ = helper_ ? helper_->Vid() : 0;
    if (vid_ == 0) return;
  }
  Log(kLogInfo, "[proxy-udp] on send config");
  PProxyUdpConfigRequest request;
  request.details[1] = std::to_string(vid_);
  request.details[3] = delegate_ ? delegate_->GetSdkVersion() : std::string();
  if (!channel_sid_.empty()) request.details[2] = channel_sid_;
  if (!transport_ || !transport_->IsConnected()) return;
  // Counted up only when a send follows, so config_sequence_ always names the latest request.
  request.details[0] = std::to_string(++config_sequence_);
  transport_->SendMessage(request);
}

void ProxyClientUdp::OnResponseConfigs(commons::packet& message) {
  auto& response = static_cast<PProxyUdpConfigResponse&>(message);
  // The timer is left running after an error, so the config is sent again.
  if (response.code != 0) {
    Log(kLogInfo, "[proxy-udp] response config detail with error code: %d, ", static_cast<int>(response.code));
    return;
  }
  uint32_t sequence = 0;
  // Only the answer to the latest request counts. If requests 1 and 2 are out, an answer to 1 may
  // predate a new sid and is passed over, while an answer to 2 stops the timer.
  if (ParseSequence(response.sequence, &sequence) && sequence == config_sequence_) config_timer_.reset();
}

void ProxyClientUdp::OnConnectionReset(commons::packet& message) {
  auto& reset = static_cast<PProxyUdpReset&>(message);
  Log(kLogInfo, "[proxy-udp] connection %u is reset with code %u from %s", reset.connection_id, reset.code,
      Server().c_str());
  // A reset that names another connection id, perhaps an earlier session, leaves this one alone.
  if (socks5_ && reset.connection_id == socks5_->GetConnectionId()) NotifyDisconnected();
}

// The stored sid replaces the old one even before login; the config then goes out once the login
// succeeds.
void ProxyClientUdp::OnJoinChannel(const std::string& sid) {
  channel_sid_ = sid;
  OnSendConfigs();
}

void ProxyClientUdp::NotifyDisconnected() {
  // config_timer_ is not reset here; its step returns early while logged_in_ is false.
  ping_timer_.reset();
  login_timer_.reset();
  if (transport_) {
    transport_->Destroy();
    // Cleared so that late events from the destroyed transport fail the comparison in OnConnect
    // and OnError.
    transport_ = nullptr;
  }
  logged_in_ = false;
  last_exchange_time_ = 0;
  rtt_ = 0;
  login_attempts_left_ = 0;
  // Called after all state is reset and with nothing following, so a visitor that calls Initialize
  // from here does not have its new session overwritten.
  if (visitor_) visitor_->OnDisconnected();
}

}  // namespace transport
}  // namespace kelto
