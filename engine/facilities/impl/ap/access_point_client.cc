/*
 * Carries one request to the access point servers and repeats it over several transports until an
 * answer ends it, it is stopped or it times out. SendRequest resets the state and runs the first
 * DoProcess; the process timer repeats DoProcess, which opens a new batch of transports whenever
 * next_process_ts_ is reached. DoConnect picks an address and starts the connection, the message
 * leaves with the connect or from OnConnect, and OnPacket decides whether the request is over.
 * Answers and silences are reported to the server collections in servers_, from which later picks
 * are made. Callbacks may destroy the client, so the methods that make them hold a Guard.
 */
#include "engine/facilities/impl/ap/access_point_client.h"

#include <cstdarg>
#include <cstdio>
#include <iterator>

#include "engine/utils/log/logging.h"
#include "engine/utils/tools/tools.h"

namespace kelto {
namespace access_point {

int g_kut_log_mode = 1;

uint64_t interfaces::IAccessPointFactory::TickInMilliSeconds() const { return commons::now_ms(); }

namespace {

// Elapsed ms since the request started (below the first value) -> interval to the next attempt; the last interval
// holds beyond. Plain constants: a timer of a client nobody released may still read them while the process exits.
struct RequestInterval {
  uint64_t elapsed_below;
  uint64_t interval;
};
constexpr RequestInterval kRequestIntervals[] = {
    {10000, 2000}, {20000, 4000}, {40000, 8000}, {80000, 16000}, {160000, 30000}};

// (UDP-kind, TCP-kind) transports of one attempt.
std::pair<int, int> StrategyCounts(RequestStrategyType strategy, int32_t attempts) {
  switch (strategy) {
    case kStrategy0:
      // The first pass opens three UDP-kind transports and one TCP-kind; each later pass opens a
      // single UDP-kind one.
      return attempts == 0 ? std::make_pair(3, 1) : std::make_pair(1, 0);
    case kStrategy1:
      // Passes 0 to 10 open transports and later ones open none. Those empty passes count as idle
      // in DoProcess, which leads to OnNeedReinitialize.
      return attempts <= 10 ? std::make_pair(3, 1) : std::make_pair(0, 0);
    case kStrategy2:
      return attempts <= 10 ? std::make_pair(3, 1) : std::make_pair(1, 1);
    case kStrategy3:
      return std::make_pair(1, 1);
  }
  return std::make_pair(0, 0);
}

const NetworkType kFamilies[] = {kNetworkIpv4, kNetworkNat64, kNetworkIpv6};

std::string Masked(const commons::ip::sockaddr_t& address) { return commons::ip::to_desensitize_string(address); }

}  // namespace

AccessPointClient::Guard::~Guard() {
  // Guards nest, as when DoProcess calls CheckTransportTimeout, so only the outermost one deletes.
  // No member may be touched once that one has gone.
  if (--client_->guard_count_ == 0 && client_->destroy_pending_) delete client_;
}

AccessPointClient::AccessPointClient(IAccessPointClientVisitor* visitor, std::shared_ptr<ServerMap> servers,
                                     IAccessPointClientCallback* callback, interfaces::IAccessPointFactory* factory,
                                     const std::string& default_key, const std::string& default_sid)
    : visitor_(visitor),
      servers_(std::move(servers)),
      callback_(callback),
      factory_(factory),
      default_key_(default_key),
      default_sid_(default_sid) {}

AccessPointClient::~AccessPointClient() {
  // Transports and timers go first: the visitor may release what they were made from.
  process_timer_.reset();
  sweep_timer_.reset();
  transports_.clear();
  request_.reset();
  if (visitor_) visitor_->OnDestroyClient(this);
}

// Called from inside a guarded callback, this only notes the wish; the code after the callback can
// still use its members, and the last Guard deletes the client.
void AccessPointClient::Destroy() {
  if (guard_count_ == 0) {
    delete this;
    return;
  }
  destroy_pending_ = true;
}

uint64_t AccessPointClient::Now() const {
  return factory_ ? factory_->TickInMilliSeconds() : commons::now_ms();
}

void AccessPointClient::Log(int severity, const char* format, ...) const {
  if (!IsKutLoggingEnabled()) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  // A longer line is cut to 1023 characters plus the terminator. It is then passed on as an
  // argument, not as a format, so a percent sign in it does no harm.
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  logging::Log(severity, "[ap-%u] %s", service_id_, line);
}

void AccessPointClient::SendRequest(uint16_t uri, uint32_t service_id, const std::string& body, uint32_t family_mask,
                                    bool append, const std::string& key, const std::string& sid) {
  uri_ = uri;
  service_id_ = service_id;
  family_mask_ = family_mask;
  Log(1, "client: SendRequest");
  // With append the new body joins those the request still holds, and all of them travel in one
  // message. The key and sid are replaced in either case.
  if (!append || !request_) request_.reset(new protocol::GenericRequest());
  request_->key = key.empty() ? default_key_ : key;
  request_->sid = sid.empty() ? default_sid_ : sid;
  request_->bodies.push_back(protocol::MessageBody{uri, body});
  // Zero makes the DoProcess call at the end open transports at once instead of waiting out the
  // interval of an earlier request.
  next_process_ts_ = 0;
  start_ = Now();
  finished_ = false;
  opids_.clear();
  idle_attempts_ = 0;
  attempts_ = 0;
  designated_cursor_ = 0;
  sweep_timer_.reset();
  CloseAllTransports();
  if (!process_timer_ && factory_) {
    process_timer_ = factory_->CreateTimer([this] { OnProcessTimer(); }, kProcessPeriodMs);
  }
  // Must stay the last statement: a callback inside may call Destroy, and the client is then
  // deleted when DoProcess returns.
  DoProcess(start_);
}

void AccessPointClient::SetDesignatedServers(const std::vector<std::string>& servers, uint16_t port) {
  designated_ = servers;
  designated_port_ = port;
  // The cursor is an index into the old list and could lie beyond the end of a shorter new one.
  designated_cursor_ = 0;
}

void AccessPointClient::SetSniType(int sni_type) {
  if (sni_type == sni_type_) return;
  sni_type_ = sni_type;
  // servers_ is shared, so this enables the addresses again for every client that uses the same
  // map.
  for (auto& family : *servers_) {
    for (auto& collection : family.second) collection.second->EnableAll();
  }
}

void AccessPointClient::StopRequest() {
  Log(1, "client: StopRequest");
  process_timer_.reset();
  sweep_timer_.reset();
  CloseAllTransports();
  // The callback is not told. The flag keeps a later network change or DNS result from reviving
  // the request; only SendRequest clears it.
  finished_ = true;
  DropBodies();
}

void AccessPointClient::OnConnectionChanged() {
  if (finished_) return;
  for (auto& family : *servers_) {
    for (auto& collection : family.second) collection.second->EnableAll();
  }
  // Makes the DoProcess below due at once. start_ and attempts_ are kept, so the overall timeout
  // runs on and the strategy does not return to its first-pass counts.
  next_process_ts_ = 0;
  sweep_timer_.reset();
  CloseAllTransports();
  uint64_t now = Now();
  Log(1, "client: OnConnectionChanged now: %llu", static_cast<unsigned long long>(now));
  DoProcess(now);
}

void AccessPointClient::OnSetDnsResult(AccessPointServerType dns_type) {
  if (!process_timer_ || finished_ || !designated_.empty()) return;
  Log(1, "client: OnSetDnsResult, will try to use DNS to connect");
  uint64_t now = Now();
  for (NetworkType family : kFamilies) {
    if (!(family_mask_ & family)) continue;
    auto it = servers_->find(family);
    if (it == servers_->end()) continue;
    // Asks for one UDP-kind transport per family, which opens only if dns_type fits: kServerKut
    // with crypto, kServerPlain without. Under force_tcp_ it becomes a TCP-kind one, and crypto
    // then needs kServerTls. The pass counter and the next due time are left alone.
    CreateTransport(1, 0, now, &it->second, true, dns_type);
  }
}

void AccessPointClient::OnProcessTimer() {
  if (finished_) {
    process_timer_.reset();
    return;
  }
  uint64_t now = Now();
  Log(0, "client: OnProcessTimer now: %llu", static_cast<unsigned long long>(now));
  DoProcess(now);
}

void AccessPointClient::DoProcess(uint64_t now) {
  Guard guard(this);
  // A timeout of -1 means no limit. The comparison is strict: started at 1000 with a timeout of
  // 5000, the request ends on the first pass at 6001 or later.
  if (!finished_ && timeout_ != -1 && start_ + static_cast<uint64_t>(timeout_) < now) {
    finished_ = true;
    DropBodies();
    Log(2, "request timeout");
    if (callback_) callback_->OnTimeout();
    return;
  }
  // Runs before the due-time check so that silent transports are noticed on every tick, not just
  // when a new batch is due.
  CheckTransportTimeout(now);
  if (next_process_ts_ > now) {
    Log(0, "client: not time to DoProcess, now: %llu next_process_ts_: %llu", static_cast<unsigned long long>(now),
        static_cast<unsigned long long>(next_process_ts_));
    return;
  }
  if (!visitor_ || !request_) return;
  SweepExpiredOpids(now);
  // The callback made by CheckTransportTimeout may have called StopRequest; nothing new may be
  // opened then.
  if (finished_) return;
  Log(1, "client: DoProcess, now: %llu, retry times: %d", static_cast<unsigned long long>(now), attempts_);
  auto counts = StrategyCounts(strategy_, attempts_);
  int udp = counts.first;
  int tcp = counts.second;
  bool any = false;
  // DoConnect sets this as soon as a collection yields an address, even if the connect then fails.
  // It tells "no address was free" from "an address was tried in vain".
  selected_in_attempt_ = false;
  if (!designated_.empty()) {
    any = CreateTransport(udp, tcp, now, nullptr, false, kServerPlain);
  } else {
    // With exactly NAT64 and IPv6 in the mask, the UDP-kind count is shared between them and
    // rounded up: 3 becomes 2 for each, and 1 stays 1. The TCP-kind count is not divided.
    int split_udp = family_mask_ == (kNetworkNat64 | kNetworkIpv6) ? (udp + 1) / 2 : udp;
    for (NetworkType family : kFamilies) {
      if (!(family_mask_ & family)) continue;
      auto it = servers_->find(family);
      if (it == servers_->end()) continue;
      // The call stands left of the || on purpose: the other way round, one success would skip the
      // remaining families.
      any = CreateTransport(family == kNetworkIpv4 ? udp : split_udp, tcp, now, &it->second, false, kServerPlain) ||
            any;
    }
  }
  if (!any && !selected_in_attempt_ && designated_.empty() && AddressHandedOutAt(now)) {
    // Another request of the manager took the usable addresses in this very millisecond. Two requests started
    // together tick together, so waiting the whole interval would meet the same request again: try at the next tick.
    Log(1, "client: every usable server was handed out at %llu, will try again", static_cast<unsigned long long>(now));
    // The counters and the due time stay as they are, so this pass does not count as an attempt.
    return;
  }
  if (!any) {
    // The old value is compared, so the third idle pass in a row is the first to call back, and
    // each further one calls again until a transport starts.
    if (idle_attempts_++ >= 2 && callback_) callback_->OnNeedReinitialize();
  } else {
    idle_attempts_ = 0;
  }
  ++attempts_;
  next_process_ts_ = NextProcessTime(now);
}

bool AccessPointClient::AddressHandedOutAt(uint64_t now) const {
  for (NetworkType family : kFamilies) {
    if (!(family_mask_ & family)) continue;
    auto it = servers_->find(family);
    if (it == servers_->end()) continue;
    for (auto& collection : it->second) {
      if (collection.second->HandedOutAt(now)) return true;
    }
  }
  return false;
}

uint64_t AccessPointClient::NextProcessTime(uint64_t now) const {
  uint64_t elapsed = now - start_;
  uint64_t interval = std::end(kRequestIntervals)[-1].interval;
  // The first step whose limit lies above the elapsed time wins: 9999 ms gives 2000, 10000 ms
  // gives 4000, and from 160000 ms on the preset 30000 stays.
  for (const RequestInterval& step : kRequestIntervals) {
    if (elapsed < step.elapsed_below) {
      interval = step.interval;
      break;
    }
  }
  Log(0, "next request interval is %llu", static_cast<unsigned long long>(interval));
  return now + interval;
}

bool AccessPointClient::CreateTransport(int udp, int tcp, uint64_t now, ServerCollections* collections,
                                        bool from_dns, AccessPointServerType dns_type) {
  if (!factory_) return false;
  bool crypto = visitor_ && visitor_->OnGetCryptoAccess();
  interfaces::TransportConfig config{direct_, sni_type_};
  bool any = false;
  if (force_tcp_) {
    // The larger count is kept, so (3, 1) turns into three TCP-kind transports and none of the UDP
    // kind.
    tcp = std::max(udp, tcp);
    udp = 0;
  }
  auto attach = [&](transport::INetworkTransport* t, AccessPointServerType type, bool send_now) {
    // A transport enters transports_ only once its connection has started. Until then nothing owns
    // it, so a refused one has to be destroyed here.
    if (DoConnect(t, type, collections, now, send_now)) {
      transports_[t] = TransportItem{now, transport::NetworkTransportPtr(t)};
      any = true;
    } else if (t) {
      t->Destroy();
    }
  };
  for (int i = 0; i < udp; ++i) {
    if (crypto) {
      // Every round of this loop would use the same server type, so one mismatch ends it.
      if (from_dns && dns_type != kServerKut) break;
      attach(factory_->CreateKutTransport(this, config), kServerKut, true);
    } else {
      if (from_dns && dns_type != kServerPlain) break;
      attach(factory_->CreateUdpTransport(this, config), kServerPlain, false);
    }
  }
  for (int i = 0; i < tcp; ++i) {
    if (crypto) {
      if (from_dns && dns_type != kServerTls) break;
      attach(factory_->CreateTcpCryptoTransport(this, config), kServerTls, false);
    } else {
      if (from_dns && dns_type != kServerPlain) break;
      attach(factory_->CreateTcpTransport(this, config), kServerPlain, false);
    }
  }
  // Created on demand, because the methods that close all transports also drop this timer.
  if (!sweep_timer_) sweep_timer_ = factory_->CreateTimer([this] { OnTransportSweepTimer(); }, kSweepPeriodMs);
  return any;
}

bool AccessPointClient::DoConnect(transport::INetworkTransport* t, AccessPointServerType server_type,
                                  ServerCollections* collections, uint64_t now, bool send_now) {
  if (!t) return false;
  commons::ip::sockaddr_t address{};
  bool selected = false;
  if (!designated_.empty()) {
    // Without a designated port, plain servers get 8000 and the other types 8443.
    uint16_t port = designated_port_ ? designated_port_ : server_type == kServerPlain ? 8000 : 8443;
    address = commons::ip::to_address(designated_[designated_cursor_], port);
    // Takes the servers in turn, also across passes: with two of them the order is first, second,
    // first.
    designated_cursor_ = (designated_cursor_ + 1) % designated_.size();
    selected = true;
  } else if (collections) {
    auto it = collections->find(server_type);
    if (it == collections->end()) return false;
    selected = it->second->SelectServer(&address, now, attempts_ > 0);
    selected_in_attempt_ = selected_in_attempt_ || selected;
  }
  if (!selected || !request_ || !visitor_) {
    Log(2, "Select Server failed, transport type = %d, server_type = %u", t->Type(), server_type);
    return false;
  }
  // If the message is not sent with the connect, OnConnect draws a fresh id for it later.
  uint64_t opid = AllocateOpid(now);
  bool started;
  if (send_now) {
    commons::packer p;
    request_->pack(p);
    if (p.failed()) {
      Log(3, "request does not fit in one message");
      return false;
    }
    started = t->Connect(address, std::vector<uint8_t>(p.data(), p.data() + p.length()));
  } else {
    started = t->Connect(address);
  }
  if (!started) {
    Log(2, "Select Server failed, transport type = %d, server_type = %u", t->Type(), server_type);
    return false;
  }
  Log(1, "%s%s, with opid: %llu, transport type = %d, send ts = %llu", send_now ? "send message to: " : "connect to: ",
      Masked(address).c_str(), static_cast<unsigned long long>(opid), t->Type(),
      static_cast<unsigned long long>(request_->send_ts));
  return true;
}

uint64_t AccessPointClient::AllocateOpid(uint64_t now) {
  uint64_t opid = visitor_->OnGetAvailableOpId();
  // The time stored under the id is what ReportByOpid later subtracts to get the round trip. All
  // transports share request_, so the id and send time must be set right before each pack.
  opids_.emplace(opid, now);
  request_->opid = opid;
  request_->send_ts = now;
  return opid;
}

void AccessPointClient::OnConnect(transport::INetworkTransport* t, bool connected) {
  // Such a transport was given its message in Connect, so sending here would repeat it.
  if (t->UseEarlyData()) return;
  Log(1, "%s to %s, transport type = %d", connected ? "connected" : "disconnected", Masked(t->RemoteAddress()).c_str(),
      t->Type());
  // A connection that comes up after the request has ended is closed without sending anything.
  if (!connected || finished_) {
    CloseTransport(t);
    return;
  }
  if (!request_ || !visitor_) {
    Log(2, "request or visitor is not set when OnConnect");
    return;
  }
  uint64_t now = Now();
  uint64_t opid = AllocateOpid(now);
  commons::packer p;
  request_->pack(p);
  if (p.failed()) {
    Log(3, "request does not fit in one message");
    return;
  }
  t->SendBuffer(p.data(), p.length());
  Log(1, "send message to: %s with opid: %llu, transport type = %d, send ts = %llu", Masked(t->RemoteAddress()).c_str(),
      static_cast<unsigned long long>(opid), t->Type(), static_cast<unsigned long long>(request_->send_ts));
}

void AccessPointClient::OnError(transport::INetworkTransport* t, transport::TransportErrorType error) {
  Log(3, "OnError to %s, transport type = %d, error type = %d", Masked(t->RemoteAddress()).c_str(), t->Type(), error);
  CloseTransport(t);
}

void AccessPointClient::CheckTransportTimeout(uint64_t now) {
  Guard guard(this);
  if (transports_.empty()) return;
  std::list<commons::ip::sockaddr_t> timed_out;
  for (auto& entry : transports_) {
    // One silent transport is one failure of its address: counted again on every pass, it would disable the
    // address anew each time its back-off ended, for as long as the transport is kept.
    if (!entry.second.timed_out && entry.second.created + kTransportTimeoutMs < now) {
      // The transport itself stays open and may still answer until the sweep timer removes it.
      entry.second.timed_out = true;
      timed_out.push_back(entry.first->RemoteAddress());
      ApplyResult(entry.first->RemoteAddress(), GetServerType(entry.first), false, 0, now);
    }
  }
  // Called after the loop because the callback may stop the request, which empties transports_ and
  // would invalidate the iterator.
  if (!timed_out.empty() && callback_) callback_->OnTransportsTimeout(timed_out);
}

void AccessPointClient::OnTransportSweepTimer() {
  uint64_t now = Now();
  for (auto it = transports_.begin(); it != transports_.end();) {
    if (it->second.created + kTransportLifetimeMs < now) {
      it = transports_.erase(it);
    } else {
      ++it;
    }
  }
}

void AccessPointClient::SweepExpiredOpids(uint64_t now) {
  // Keeps the unsigned subtraction below from wrapping when the clock is still smaller than the
  // lifetime.
  if (now < kOpidLifetimeMs) return;
  for (auto it = opids_.begin(); it != opids_.end();) {
    // Stopping at the first recent entry relies on the ids being walked in the order they were
    // drawn.
    if (it->second > now - kOpidLifetimeMs) break;
    it = opids_.erase(it);
  }
}

void AccessPointClient::OnPacket(transport::INetworkTransport* t, commons::unpacker& body, uint16_t, uint16_t uri) {
  if (uri != protocol::GenericResponse::kUri || !t) return;
  Guard guard(this);
  protocol::GenericResponse response;
  response.unmarshall(body);
  if (body.failed()) {
    Log(2, "malformed response from %s dropped", Masked(t->RemoteAddress()).c_str());
    return;
  }
  uint64_t now = Now();
  AccessPointGenericResponse record = protocol::ToRecord(response);
  auto item = transports_.find(t);
  // Counted from the creation of the transport, so connecting is included; 0 if the transport is
  // no longer listed.
  record.elapsed_ms = item != transports_.end() ? now - item->second.created : 0;
  record.embedded_ip = visitor_ && visitor_->OnGetIfEmbeddedIp(record.detail);

  // Address and type are read before the callback, which may stop the request and thereby release
  // t.
  const commons::ip::sockaddr_t address = t->RemoteAddress();
  AccessPointServerType server_type = GetServerType(t);
  bool result = false;
  if (response.code == 0) {
    Log(1, "response from %s success, opid: %llu, service_id: %u, uri: %u", Masked(address).c_str(),
        static_cast<unsigned long long>(response.opid), response.service_id, record.uri);
    // The request ends unless the callback sets this to false.
    bool done = true;
    if (callback_) callback_->OnPacket(t, record, &done);
    result = done;
  } else {
    uint32_t minor = response.code % 10000;
    // Codes 1010000 to 1019999 are retried unless their last four digits are 0100 to 0104. So
    // 1010005 waits for the next pass unreported, while 1010101 and 1020007 end the request by
    // default and reach the callback.
    bool terminal = (minor >= 100 && minor <= 104) || response.code < 1010000 || response.code > 1019999;
    Log(2, "response from %s failed, code: %u, %s, opid: %llu, service_id: %u, uri: %u", Masked(address).c_str(),
        response.code, terminal ? "terminated" : "retry later", static_cast<unsigned long long>(response.opid),
        response.service_id, record.uri);
    if (terminal) {
      bool done = true;
      if (callback_) callback_->OnPacket(t, record, &done);
      result = done;
    }
  }
  // The old value is kept in the result because the callback may already have stopped the request.
  finished_ = finished_ || result;
  // An error code also counts as a success for the address: the server was reached and replied.
  ReportByOpid(response.opid, address, server_type, now);
  CloseTransport(t);
  if (finished_) DropBodies();
}

void AccessPointClient::ReportByOpid(uint64_t opid, const commons::ip::sockaddr_t& address,
                                     AccessPointServerType type, uint64_t now) {
  auto it = opids_.find(opid);
  // An id that was swept, already answered or cleared by a new SendRequest gives no measurement.
  if (it == opids_.end()) return;
  uint16_t rtt = static_cast<uint16_t>(now - it->second);
  ApplyResult(address, type, true, rtt, now);
  opids_.erase(it);
}

void AccessPointClient::ApplyResult(const commons::ip::sockaddr_t& address, AccessPointServerType type, bool success,
                                    uint16_t rtt, uint64_t now) {
  // The caller does not know the family, so the collection of this server type is told in each of
  // them.
  for (auto& family : *servers_) {
    auto it = family.second.find(type);
    if (it == family.second.end()) continue;
    if (success) {
      it->second->ReportSuccess(address, rtt);
    } else {
      it->second->ReportFailure(address, now);
    }
  }
}

// Has to agree with the types CreateTransport attaches, or results would be reported to the wrong
// collection.
AccessPointServerType AccessPointClient::GetServerType(transport::INetworkTransport* t) const {
  if (!t || !visitor_) return kServerPlain;
  switch (t->Type()) {
    case transport::kTransportTcp:
    case transport::kTransportTcpTcpProxy:
      return visitor_->OnGetCryptoAccess() ? kServerTls : kServerPlain;
    case transport::kTransportKut:
      return kServerKut;
    default:
      return kServerPlain;
  }
}

void AccessPointClient::CloseTransport(transport::INetworkTransport* t) { transports_.erase(t); }

void AccessPointClient::CloseAllTransports() { transports_.clear(); }

void AccessPointClient::DropBodies() {
  // Only the bodies go. The request object stays, so a later SendRequest with append starts from
  // an empty list.
  if (request_) request_->bodies.clear();
}

}  // namespace access_point
}  // namespace kelto
