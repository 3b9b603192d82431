/*
 * Logs in to a proxy server over one TCP connection and carries the UDP and TCP channels of
 * several observers over it. Initialize opens the transport, a successful connect sends the join
 * request, and the join response unlocks channel requests, pings and config messages. Channels
 * asked for earlier wait in pending_ and go out at that point. A link moves from the request table
 * to the link table when its id arrives, and incoming data is then routed by that id. A lost
 * connection voids the ids but leaves the links in their lists, marked closed, until their
 * observers close them.
 */
#include "engine/transport/proxy_client_tcp.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>

#include "engine/runtime/rte_platform.h"
#include "engine/transport/network_transport_helper.h"
#include "engine/transport/transport_delegate.h"

namespace kelto {
namespace transport {

using namespace proxy::protocol;
using commons::ip::sockaddr_t;

namespace {

// Addresses of a family other than IPv4 or IPv6 compare unequal even to themselves, so
// CreateChannel never sees such a destination as already routed.
bool SameDestination(const sockaddr_t& a, const sockaddr_t& b) {
  if (a.sa.sa_family != b.sa.sa_family) return false;
  if (a.sa.sa_family == AF_INET) return a.v4.sin_addr.s_addr == b.v4.sin_addr.s_addr && a.v4.sin_port == b.v4.sin_port;
  if (a.sa.sa_family == AF_INET6) return commons::ipv6::operator==(a.v6, b.v6);
  return false;
}

bool IsUsableIpv4(const sockaddr_t& address) {
  return address.sa.sa_family == AF_INET && address.v4.sin_addr.s_addr != 0;
}

// Whole milliseconds, rounded down: 2500000 ns gives 2.
uint64_t MonotonicMs() { return rte_monotonic_ns() / 1000000; }

}  // namespace

ProxyClientTcp::ProxyClientTcp(IProxyClientVisitor* visitor, INetworkTransportHelper* helper)
    : visitor_(visitor), helper_(helper), clock_(MonotonicMs) {
  channel_sid_ = helper_ ? helper_->Sid() : std::string();
  // Adapts a member handler to the dispatcher's callback signature; the sender address and the
  // flag are dropped because no handler here uses them.
  auto bind = [this](void (ProxyClientTcp::*handler)(commons::packet&)) {
    return [this, handler](commons::packet& message, const sockaddr_t*, bool) { (this->*handler)(message); };
  };
  // Each uri must be paired with the create function of the type its handler casts to, since the
  // handlers use an unchecked static_cast on the message.
  dispatcher_.add_handler(PJoinRes::kUri, &PJoinRes::create, bind(&ProxyClientTcp::OnJoinResponse));
  dispatcher_.add_handler(PAllocateChannelRes::kUri, &PAllocateChannelRes::create,
                          bind(&ProxyClientTcp::OnAllocateChannelResponse));
  dispatcher_.add_handler(PChannelStatus::kUri, &PChannelStatus::create, bind(&ProxyClientTcp::OnChannelStatus));
  dispatcher_.add_handler(PUdpData::kUri, &PUdpData::create, bind(&ProxyClientTcp::OnUdpData));
  dispatcher_.add_handler(PTcpData::kUri, &PTcpData::create, bind(&ProxyClientTcp::OnTcpData));
  dispatcher_.add_handler(PPong::kUri, &PPong::create, bind(&ProxyClientTcp::OnPong));
  if (helper_) helper_->join_channel.connect(this, [this](const std::string& sid) { OnJoinChannel(sid); });
}

ProxyClientTcp::~ProxyClientTcp() {
  // Observers are told while the transport still exists, so a CloseChannel made from
  // OnProxyDestroyed can still send its release. A route removed by an earlier callback has an
  // expired weak reference and is skipped.
  for (auto& weak : AllWrappers()) {
    if (auto wrapper = weak.lock()) wrapper->observer->OnProxyDestroyed();
  }
  if (transport_) transport_->Destroy();
}

void ProxyClientTcp::Initialize(const sockaddr_t& server, bool tls, const std::string& sid,
                                const std::string& app_id, const std::string& token, const uint32_t& vid) {
  server_ = server;
  tls_ = tls;
  sid_ = sid;
  app_id_ = app_id;
  token_ = token;
  vid_ = vid;
  EstablishConnection();
}

// A socket that is up but has no accepted join yet does not count as connected; channel requests
// and payload sends depend on this.
bool ProxyClientTcp::Connected() const { return transport_ && transport_->IsConnected() && logged_in_; }

void ProxyClientTcp::Log(int level, const char* format, ...) {
  auto delegate = helper_ ? helper_->GetIoDelegate() : nullptr;
  auto logger = delegate ? delegate->GetLogger() : nullptr;
  if (!logger) return;
  // Longer messages are cut to 511 characters plus the terminator.
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  // The finished text is passed as an argument, not as the format, so a percent sign inside it is
  // not interpreted a second time.
  logger->Write(static_cast<LogLevel>(level), "%s", line);
}

// Returns null when there is no delegate, in which case the step never runs by timer. The callback
// keeps a raw this, so the timers are held in members of the same object.
std::unique_ptr<TimerInterface> ProxyClientTcp::MakeTimer(void (ProxyClientTcp::*step)(), unsigned interval_ms,
                                                          bool repeat) {
  auto delegate = helper_ ? helper_->GetIoDelegate() : nullptr;
  if (!delegate) return nullptr;
  return delegate->CreateTimer([this, step] { (this->*step)(); }, interval_ms, repeat);
}

// Callers take 0 as success; without a transport the result is kNotConnected.
int ProxyClientTcp::Send(const commons::packet& message) {
  return transport_ ? transport_->SendMessage(message) : kNotConnected;
}

void ProxyClientTcp::EstablishConnection() {
  logged_in_ = false;
  // A connection that is still up is reported to the observers as lost before it is replaced,
  // which also voids link ids that belong to it.
  if (transport_ && transport_->IsConnected()) NotifyObserversDisconnected();
  connect_timer_ = MakeTimer(&ProxyClientTcp::OnConnectTimeout, kConnectTimeoutMs, false);
  INetworkTransport* next = helper_ ? helper_->CreateTcpTransport(this, true, tls_, nullptr, {}) : nullptr;
  if (transport_) transport_->Destroy();
  // Must be set before Connect, because OnConnect and OnError ignore events from a transport other
  // than transport_.
  transport_ = next;
  if (transport_) transport_->Connect(server_);
}

// Tells only the visitor. The timer covers just the connect step: OnConnect cancels it on either
// outcome, so the wait for the join response is not bounded by it.
void ProxyClientTcp::OnConnectTimeout() {
  connect_timer_.reset();
  Log(kLogInfo, "[tcp-proxy] connect with %s timeout",
      transport_ ? commons::ip::to_desensitize_string(transport_->RemoteAddress()).c_str() : "no transport");
  if (visitor_) visitor_->OnDisconnected();
}

void ProxyClientTcp::OnConnect(INetworkTransport* t, bool connected) {
  // An event from a transport that has since been replaced must not touch the state of the current
  // one.
  if (t != transport_) return;
  connect_timer_.reset();
  Log(kLogInfo, "[tcp-proxy] %s with %s", connected ? "connected" : "disconnected",
      commons::ip::to_desensitize_string(t->RemoteAddress()).c_str());
  if (connected) {
    Log(kLogInfo, "[tcp-proxy] sending login request, sid: %s", sid_.c_str());
    PJoinReq join;
    join.login_kind = 1;
    join.sid = sid_;
    join.token = token_;
    // Key 1 of the join details carries the app id.
    join.details[1] = app_id_;
    Send(join);
    return;
  }
  // Link state is reset and the observers are told first, so the visitor, when called, already
  // finds the client logged out.
  NotifyObserversDisconnected();
  if (visitor_) visitor_->OnDisconnected();
}

void ProxyClientTcp::OnError(INetworkTransport* t, TransportErrorType) {
  if (t != transport_) return;
  Log(kLogInfo, "[tcp-proxy] socket error with %s", commons::ip::to_desensitize_string(t->RemoteAddress()).c_str());
  NotifyObserversDisconnected();
  if (visitor_) visitor_->OnDisconnected();
}

void ProxyClientTcp::OnPacket(INetworkTransport* t, commons::unpacker& body, uint16_t server_type, uint16_t uri) {
  // When dispatch fails, the uris registered in the constructor are logged as malformed, while an
  // unknown uri is ignored silently.
  if (dispatcher_.dispatch(t ? &t->RemoteAddress() : nullptr, body, server_type, uri, true)) return;
  switch (uri) {
    case PJoinRes::kUri:
    case PAllocateChannelRes::kUri:
    case PChannelStatus::kUri:
    case PUdpData::kUri:
    case PTcpData::kUri:
    case PPong::kUri:
      Log(kLogWarning, "[tcp-proxy] drop malformed packet, uri: %u", uri);
      break;
    default:
      break;
  }
}

void ProxyClientTcp::OnJoinResponse(commons::packet& message) {
  auto& response = static_cast<PJoinRes&>(message);
  Log(kLogInfo, "[tcp-proxy] join response: %d", static_cast<int>(response.code));
  // A refused login reaches only the visitor; the waiting channels stay in pending_.
  if (response.code != 0) {
    if (visitor_) visitor_->OnDisconnected();
    return;
  }
  // Set before the steps below, since OnSendVidInfo and OnUpdateSidInfo do nothing but arm their
  // timers while this is false.
  logged_in_ = true;
  // The timer may still be running from an earlier login; then it is kept rather than started
  // twice.
  if (!keepalive_timer_) keepalive_timer_ = MakeTimer(&ProxyClientTcp::OnKeepAlive, kKeepAliveMs, true);
  // Key 1 of the response holds the WAN address. If it is absent, the previous value stays.
  auto wan = response.details.find(1);
  if (wan != response.details.end()) wan_ip_ = wan->second;
  std::vector<LinkInfo*> pending;
  // Emptying pending_ before sending ensures that a link is requested from this queue only once.
  pending.swap(pending_);
  for (LinkInfo* link : pending) SendAllocateChannelRequest(link);
  // Reaches the observers registered at this moment; a channel created after login gets no
  // OnProxyConnected for it.
  for (auto& weak : AllWrappers()) {
    if (auto wrapper = weak.lock()) wrapper->observer->OnProxyConnected();
  }
  OnSendVidInfo();
  OnUpdateSidInfo();
  if (visitor_) visitor_->OnConnected();
}

// True means the channel is registered, not that it is usable: the observer must wait for
// OnChannelCreated to learn its link id. TCP channels each get a link of their own, while UDP
// channels share links where they can.
bool ProxyClientTcp::CreateChannel(ITcpProxyObserver* observer, ChannelType kind, const sockaddr_t& destination) {
  if (!observer || (kind != kChannelUdp && kind != kChannelTcp)) return false;
  auto wrapper = std::make_shared<ObserverWrapper>(ObserverWrapper{observer});
  LinkInfo* link = nullptr;
  if (kind == kChannelUdp) {
    for (auto& candidate : udp_links_) {
      if (candidate->closed) continue;
      bool routed = false;
      // A link may serve many destinations but each only once, because OnUdpData finds the
      // observer by source address. With one link routed to host X port 10, a channel to X port 20
      // joins it, while a second channel to X port 10 needs another link.
      for (auto& route : candidate->routes) routed = routed || SameDestination(route.destination, destination);
      if (!routed) {
        link = candidate.get();
        break;
      }
    }
  }
  if (link) {
    link->routes.push_back({destination, wrapper});
    // The link already has its id, so no further allocation response will announce it. The
    // zero-delay timer does so instead, after CreateChannel has returned. Without an id yet, the
    // pending response will notify this route with the others.
    if (link->id_assigned) {
      wrapper->link_id = link->link_id;
      deferred_.push_back(wrapper);
      if (!deferred_timer_) deferred_timer_ = MakeTimer(&ProxyClientTcp::OnDeferredNotify, 0, false);
    }
    return true;
  }
  auto created = std::make_unique<LinkInfo>();
  created->kind = kind;
  created->routes.push_back({destination, wrapper});
  link = created.get();
  (kind == kChannelUdp ? udp_links_ : tcp_links_).push_back(std::move(created));
  if (Connected()) return SendAllocateChannelRequest(link);
  pending_.push_back(link);
  return true;
}

void ProxyClientTcp::OnDeferredNotify() {
  // The timer is cleared and the queue swapped out before the callbacks, so a CreateChannel made
  // from one of them can queue its own notice and arm a new timer.
  deferred_timer_.reset();
  std::vector<std::weak_ptr<ObserverWrapper>> deferred;
  deferred.swap(deferred_);
  for (auto& weak : deferred) {
    if (auto wrapper = weak.lock()) wrapper->observer->OnChannelCreated(wrapper->link_id);
  }
}

bool ProxyClientTcp::SendAllocateChannelRequest(LinkInfo* link) {
  // A link without routes or with a request already under way needs nothing, and that counts as
  // success.
  if (link->routes.empty() || link->request_sent) return true;
  uint32_t id = next_request_id_++;
  PAllocateChannelReq request;
  request.request_id = id;
  if (link->kind == kChannelUdp) {
    Log(kLogInfo, "[tcp-proxy] request: %u, creating udp channel", id);
    // No destination is sent for UDP, since every datagram carries its own.
    request.channel_kind = PAllocateChannelReq::kUdpChannel;
  } else {
    const sockaddr_t& destination = link->routes.front().destination;
    Log(kLogInfo, "[tcp-proxy] request: %u, creating tcp channel to %s", id,
        commons::ip::to_desensitize_string(destination).c_str());
    request.channel_kind = PAllocateChannelReq::kTcpChannel;
    if (destination.sa.sa_family == AF_INET) {
      // Socket addresses hold network byte order, the message fields host order: port bytes 0x1F
      // 0x90 become 8080.
      request.ip = ntohl(destination.v4.sin_addr.s_addr);
      request.port = ntohs(destination.v4.sin_port);
    }
  }
  // The request is recorded only after a successful send, so a failed one leaves no entry waiting
  // for an answer. Its id is used up all the same.
  if (Send(request) != 0) return false;
  link->request_sent = true;
  link->request_id = id;
  requests_[id] = link;
  return true;
}

void ProxyClientTcp::OnAllocateChannelResponse(commons::packet& message) {
  auto& response = static_cast<PAllocateChannelRes&>(message);
  Log(kLogInfo, "[tcp-proxy] create channel response: %u, request: %u, link: %u", response.code,
      response.request_id, response.link_id);
  auto found = requests_.find(response.request_id);
  // The channel was closed, or the connection state reset, while the request was under way. Nobody
  // wants the link any more, so it is given back to the server.
  if (found == requests_.end()) {
    ReleaseLink(response.link_id);
    return;
  }
  LinkInfo* link = found->second;
  requests_.erase(found);
  if (response.code != 0) {
    CloseLink(link);
    return;
  }
  links_[response.link_id] = link;
  link->link_id = response.link_id;
  link->id_assigned = true;
  // The snapshot is taken and every wrapper gets its id before the first callback. A callback may
  // close channels and thereby free the link, so the loop below must not touch it.
  auto wrappers = WrappersOf(*link);
  for (auto& route : link->routes) route.wrapper->link_id = response.link_id;
  for (auto& weak : wrappers) {
    if (auto wrapper = weak.lock()) wrapper->observer->OnChannelCreated(response.link_id);
  }
}

// Removes the observer's first route of this kind; false means it has none. A shared UDP link
// lives on until its last route is gone.
bool ProxyClientTcp::CloseChannel(ChannelType kind, ITcpProxyObserver* observer) {
  if (!observer || (kind != kChannelUdp && kind != kChannelTcp)) return false;
  LinkList& list = kind == kChannelUdp ? udp_links_ : tcp_links_;
  for (auto it = list.begin(); it != list.end(); ++it) {
    auto& routes = (*it)->routes;
    auto route = routes.begin();
    while (route != routes.end() && route->wrapper->observer != observer) ++route;
    if (route == routes.end()) continue;
    // Usually drops the last strong reference to the wrapper, so notification loops holding weak
    // references skip this observer from now on.
    routes.erase(route);
    if (!routes.empty()) return true;
    LinkInfo* link = it->get();
    // Without an id there is nothing to release yet; if a request is under way,
    // OnAllocateChannelResponse releases the link when the answer comes.
    if (link->id_assigned) ReleaseLink(link->link_id);
    // Drop every reference to the link; a late answer to its request then meets an unknown request id.
    for (auto p = pending_.begin(); p != pending_.end();) p = *p == link ? pending_.erase(p) : p + 1;
    for (auto r = requests_.begin(); r != requests_.end();) r = r->second == link ? requests_.erase(r) : std::next(r);
    for (auto l = links_.begin(); l != links_.end();) l = l->second == link ? links_.erase(l) : std::next(l);
    // Frees the link, so it has to come after the raw pointers to it are gone from the other
    // containers.
    list.erase(it);
    return true;
  }
  return false;
}

void ProxyClientTcp::ReleaseLink(uint16_t link_id) {
  // Data for a dead link can keep arriving, and each packet leads here. Three datagrams for link 7
  // cause one release request; the id is blocked until OnChannelStatus removes it from released_.
  if (!transport_ || !transport_->IsConnected() || released_.count(link_id)) return;
  PReleaseChannelReq release;
  release.link_id = link_id;
  Send(release);
  Log(kLogInfo, "[tcp-proxy] release link: %u", link_id);
  released_.insert(link_id);
}

// The link stays in its list, with its routes, until each observer calls CloseChannel. The flags
// change before the callbacks: closed keeps CreateChannel from reusing the link, and the cleared
// id_assigned keeps CloseChannel from releasing it.
void ProxyClientTcp::CloseLink(LinkInfo* link) {
  link->request_sent = false;
  link->id_assigned = false;
  link->closed = true;
  for (auto& weak : WrappersOf(*link)) {
    if (auto wrapper = weak.lock()) wrapper->observer->OnChannelClosed();
  }
}

void ProxyClientTcp::OnChannelStatus(commons::packet& message) {
  auto& status = static_cast<PChannelStatus&>(message);
  // This reserved id answers config messages and has no LinkInfo behind it. An error is only
  // logged; resending does not depend on it.
  if (status.link_id == kConfigLink) {
    if (status.status != 0) Log(kLogInfo, "[tcp-proxy] send config(vid & sid) info with error: %u", status.status);
    return;
  }
  Log(kLogInfo, "[tcp-proxy] link: %u, status: %u", status.link_id, status.status);
  // Any status for the link ends the wait for its release, so a later stray packet may trigger a
  // new request.
  released_.erase(status.link_id);
  if (status.status == 0) return;
  auto found = links_.find(status.link_id);
  if (found == links_.end()) return;
  LinkInfo* link = found->second;
  // Removed from the table before the callbacks, so data that still arrives for this id is treated
  // as belonging to an unknown link.
  links_.erase(found);
  CloseLink(link);
}

void ProxyClientTcp::OnUdpData(commons::packet& message) {
  auto& data = static_cast<PUdpData&>(message);
  auto found = links_.find(data.link_id);
  if (found == links_.end()) {
    Log(kLogDebug, "[tcp-proxy] receive udp packet from closed link: %u", data.link_id);
    ReleaseLink(data.link_id);
    return;
  }
  if (found->second->kind != kChannelUdp) {
    Log(kLogWarning, "[tcp-proxy] receive udp packet from link: %u, which should be tcp channel", data.link_id);
    ReleaseLink(data.link_id);
    return;
  }
  for (auto& route : found->second->routes) {
    const sockaddr_t& d = route.destination;
    // The message holds host byte order and is converted to match the stored address. A datagram
    // from a source without a route is dropped.
    if (d.sa.sa_family == AF_INET && d.v4.sin_addr.s_addr == htonl(data.ip) && d.v4.sin_port == htons(data.port)) {
      // The strong copy keeps the wrapper alive if the observer closes its channel inside
      // OnProxyData. The loop must end right after the call, since the routes may have changed.
      std::shared_ptr<ObserverWrapper> wrapper = route.wrapper;
      wrapper->observer->OnProxyData(data.payload.data(), data.payload.size());
      return;
    }
  }
}

void ProxyClientTcp::OnTcpData(commons::packet& message) {
  auto& data = static_cast<PTcpData&>(message);
  auto found = links_.find(data.link_id);
  if (found == links_.end()) {
    Log(kLogDebug, "[tcp-proxy] receive tcp packet from closed link: %u", data.link_id);
    ReleaseLink(data.link_id);
    return;
  }
  if (found->second->kind != kChannelTcp) {
    Log(kLogWarning, "[tcp-proxy] receive tcp packet from link: %u, which should be udp channel", data.link_id);
    ReleaseLink(data.link_id);
    return;
  }
  if (found->second->routes.empty()) return;
  // A TCP link has exactly one route, so no address lookup is needed. The copy protects the
  // wrapper during the callback, as for UDP.
  std::shared_ptr<ObserverWrapper> wrapper = found->second->routes.front().wrapper;
  wrapper->observer->OnProxyData(data.payload.data(), data.payload.size());
}

void ProxyClientTcp::OnPong(commons::packet& message) {
  auto& pong = static_cast<PPong&>(message);
  pong_received_ = true;
  // Subtracting as unsigned 32-bit values survives a wrap: sent at 4294967290 and received at
  // 4294967300 gives 4 minus 4294967290, which is 10 modulo 2^32.
  Log(kLogDebug, "[tcp-proxy] OnPong, rtt: %d",
      static_cast<int>(static_cast<uint32_t>(clock_()) - static_cast<uint32_t>(pong.timestamp)));
}

void ProxyClientTcp::OnKeepAlive() {
  if (!Connected()) {
    // The timer stops itself once the login is gone; the next successful join starts it again.
    keepalive_timer_.reset();
    return;
  }
  uint64_t now = clock_();
  // Only one ping is outstanding at a time. With a tick each 1000 ms and a last ping at 10000, the
  // tick at 11000 is too early (11500 >= 11000) and the one at 12000 sends.
  if (!pong_received_ || last_ping_time_ + kPingIntervalMs >= now) return;
  PPing ping;
  ping.timestamp = now;
  Send(ping);
  last_ping_time_ = now;
  pong_received_ = false;
}

void ProxyClientTcp::OnSendVidInfo() {
  // Armed before the checks, so that each early return leaves a retry scheduled. Only a successful
  // send stops it.
  if (!vid_timer_) vid_timer_ = MakeTimer(&ProxyClientTcp::OnSendVidInfo, kConfigRetryMs, true);
  if (!logged_in_) return;
  // Zero means the vid is not known yet; the helper is asked again on each retry.
  if (vid_ == 0) {
    vid_ = helper_ ? helper_->Vid() : 0;
    if (vid_ == 0) return;
  }
  auto delegate = helper_ ? helper_->GetIoDelegate() : nullptr;
  PChannelConfig config;
  config.link_id = kConfigLink;
  config.details[1] = std::to_string(vid_);
  config.details[3] = delegate ? delegate->GetSdkVersion() : std::string();
  if (!channel_sid_.empty()) config.details[2] = channel_sid_;
  Log(kLogInfo, "[tcp-proxy] send vid info.");
  // Key 0 is a sequence number shared with the sid message, and it grows with each attempt,
  // including a failed one.
  config.details[0] = std::to_string(++config_sequence_);
  // A successful local send is enough here; no answer from the server is awaited.
  if (Send(config) == 0) vid_timer_.reset();
}

void ProxyClientTcp::OnUpdateSidInfo() {
  // A channel joined before login also arms this timer, which then retries until the login is
  // complete and the sid is not empty.
  if (!sid_timer_) sid_timer_ = MakeTimer(&ProxyClientTcp::OnUpdateSidInfo, kConfigRetryMs, true);
  if (!logged_in_ || channel_sid_.empty()) return;
  PChannelConfig config;
  config.link_id = kConfigLink;
  config.details[2] = channel_sid_;
  Log(kLogInfo, "[tcp-proxy] send sid info.");
  config.details[0] = std::to_string(++config_sequence_);
  if (Send(config) == 0) sid_timer_.reset();
}

void ProxyClientTcp::OnJoinChannel(const std::string& sid) {
  channel_sid_ = sid;
  OnUpdateSidInfo();
}

void ProxyClientTcp::NotifyObserversDisconnected() {
  // All state is reset before the first callback. A CreateChannel made from OnProxyDisconnected
  // therefore finds no reusable link and queues a new one for the next login.
  logged_in_ = false;
  requests_.clear();
  links_.clear();
  released_.clear();
  pending_.clear();
  for (LinkList* list : {&udp_links_, &tcp_links_}) {
    for (auto& link : *list) {
      link->request_sent = false;
      link->id_assigned = false;
      link->closed = true;
    }
  }
  for (auto& weak : AllWrappers()) {
    if (auto wrapper = weak.lock()) wrapper->observer->OnProxyDisconnected();
  }
}

int ProxyClientTcp::SendUdpBuffer(uint16_t link, const sockaddr_t& destination, const char* data, size_t length) {
  // Stamped before the checks, so refused attempts count as well.
  last_send_time_ = clock_();
  // Login is checked before the arguments, so a bad payload sent too early yields kNotConnected
  // rather than kInvalidArgument.
  if (!Connected()) return kNotConnected;
  if (!IsUsableIpv4(destination) || !data || length == 0 || length > kMaxUdpPayload) return kInvalidArgument;
  PUdpData message;
  // Host byte order, the reverse of the conversion in OnUdpData.
  message.ip = ntohl(destination.v4.sin_addr.s_addr);
  message.port = ntohs(destination.v4.sin_port);
  message.link_id = link;
  message.payload.assign(data, length);
  return transport_->SendMessage(message);
}

int ProxyClientTcp::SendTcpBuffer(uint16_t link, const char* data, size_t length) {
  last_send_time_ = clock_();
  if (!Connected()) return kNotConnected;
  if (!data || length == 0 || length > kMaxTcpPayload) return kInvalidArgument;
  PTcpData message;
  message.link_id = link;
  message.payload.assign(data, length);
  return transport_->SendMessage(message);
}

int ProxyClientTcp::SocketFd() const { return transport_ ? transport_->SocketFd() : -1; }

// Callers walk this copy instead of the routes, because a callback may add or remove routes. Weak
// references let a removed one be recognised by a failed lock.
std::vector<std::weak_ptr<ProxyClientTcp::ObserverWrapper>> ProxyClientTcp::WrappersOf(const LinkInfo& link) {
  std::vector<std::weak_ptr<ObserverWrapper>> wrappers;
  for (auto& route : link.routes) wrappers.push_back(route.wrapper);
  return wrappers;
}

std::vector<std::weak_ptr<ProxyClientTcp::ObserverWrapper>> ProxyClientTcp::AllWrappers() const {
  std::vector<std::weak_ptr<ObserverWrapper>> wrappers;
  for (const LinkList* list : {&udp_links_, &tcp_links_}) {
    for (auto& link : *list) {
      for (auto& route : link->routes) wrappers.push_back(route.wrapper);
    }
  }
  return wrappers;
}

}  // namespace transport
}  // namespace kelto
