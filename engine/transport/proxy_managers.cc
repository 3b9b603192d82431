/*
 * Runs proxies from server selection to idle stop and builds the right manager for a
 * configuration. StartProxy stores the request and asks the selector; its answer arrives in
 * OnProxyServerSelected, which creates a client, and the client's OnConnected starts the idle
 * check and passes the proxy to the observer. A disconnect or restart selects again with the
 * stored request and then tells the visitor. The fixed relay skips all this and is ready at once.
 * ProxyFactory fills the selector first and returns no manager when the configuration lacks
 * servers or ports.
 */
#include "engine/transport/proxy_managers.h"

#include "engine/runtime/rte_platform.h"
#include "engine/transport/network_transport_helper.h"
#include "engine/transport/transport_delegate.h"

namespace kelto {
namespace transport {

using commons::ip::sockaddr_t;

namespace {

uint64_t MonotonicMs() { return rte_monotonic_ns() / 1000000; }
uint64_t WallMs() { return static_cast<uint64_t>(rte_current_time()); }

bool IsAddress(const sockaddr_t& address) { return commons::ip::is_ipv4(address) || commons::ip::is_ipv6(address); }

}  // namespace

ProxyManagerBase::ProxyManagerBase(IProxyManagerObserver* observer, std::unique_ptr<IProxySelector> selector,
                                   INetworkTransportHelper* helper, std::function<uint64_t()> clock)
    : observer_(observer), selector_(std::move(selector)), helper_(helper), clock_(std::move(clock)) {
  if (selector_) selector_->SetObserver(this);
}

// The timer's callback holds a raw this. clock_ is declared after idle_timer_ and would be
// destroyed before it, so the timer is released here first.
ProxyManagerBase::~ProxyManagerBase() { idle_timer_.reset(); }

void ProxyManagerBase::StartProxy(const ProxyRequest& request) {
  // Kept so that later selections after a disconnect or restart use the same session id.
  request_ = std::make_unique<ProxyRequest>(request);
  SelectAgain();
}

void ProxyManagerBase::SelectAgain() {
  if (request_ && selector_) {
    // The copy keeps the strings alive during the call, even if request_ is replaced or reset
    // before it returns.
    const ProxyRequest request = *request_;
    selector_->SelectProxyServer(request.install_id, request.app_id, request.value, request.sid, false);
  }
}

void ProxyManagerBase::StartIdleCheck() {
  auto delegate = helper_ ? helper_->GetIoDelegate() : nullptr;
  // Replaces a timer left from an earlier connection. Without a delegate there is no timer, and
  // the proxy is not stopped for being idle.
  if (delegate) idle_timer_ = delegate->CreateTimer([this] { OnCheckStopProxy(); }, kIdleCheckMs, true);
}

void ProxyManagerBase::OnCheckStopProxy() {
  // With no proxy to watch or an interval of 0 the check ends itself; the next OnConnected starts
  // it again.
  if (!HasProxy() || auto_stop_ms_ == 0) {
    idle_timer_.reset();
    return;
  }
  // A proxy still logging in is left alone, and the timer keeps running.
  if (!IsReady()) return;
  // Both times must share one time base. With the last send at 50000 and an interval of 10000, the
  // check at 60000 does nothing and the one at 61000 stops the proxy.
  if (LastSendTs() + auto_stop_ms_ < clock_() && observer_) observer_->OnProxyStopped();
}

ProxyManagerTcp::ProxyManagerTcp(IProxyManagerObserver* observer, bool tls, std::unique_ptr<IProxySelector> selector,
                                 INetworkTransportHelper* helper, ProxyEnv env)
    : ProxyManagerBase(observer, std::move(selector), helper, MonotonicMs), tls_(tls), env_(env) {}

// Plain TCP is 3 whatever env says; TLS is 4, or 10004 with a nonzero env.
ProxyTransportType ProxyManagerTcp::TransportType() const {
  if (!tls_) return 3;
  return env_ != 0 ? 10004 : 4;
}

void ProxyManagerTcp::OnProxyServerSelected(const sockaddr_t* server, const std::string& token, const uint32_t& vid) {
  if (!server || !request_) return;
  // server_ and client_ are both stored before Initialize, because OnConnected hands client_ to
  // the observer, which then asks for SelectedServer.
  server_ = std::make_unique<sockaddr_t>(*server);
  client_ = std::make_shared<ProxyClientTcp>(this, helper_);
  // The idle check compares clock_ with the client's last send time, so both must read the same
  // clock.
  client_->SetClock(clock_);
  client_->Initialize(*server, tls_, request_->sid, request_->app_id, token, vid);
}

void ProxyManagerTcp::OnConnected() {
  StartIdleCheck();
  if (observer_) observer_->OnTcpProxyReady(this, client_);
}

void ProxyManagerTcp::OnDisconnected() {
  // Cleared before SelectAgain: a selector that answers inside that call fills these members anew,
  // and a later reset would throw the new client away.
  client_.reset();
  server_.reset();
  idle_timer_.reset();
  SelectAgain();
  if (visitor_) visitor_->OnProxyInterrupted(this);
}

void ProxyManagerTcp::StopProxy() {
  if (selector_) selector_->Stop();
  idle_timer_.reset();
  server_.reset();
  client_.reset();
}

void ProxyManagerTcp::RestartProxy() {
  if (selector_) selector_->Stop();
  idle_timer_.reset();
  server_.reset();
  // Never started, so there is nothing to select again and no interruption to report. This covers
  // a network change before the first transport.
  if (!request_) return;
  SelectAgain();
  if (visitor_) visitor_->OnProxyInterrupted(this);
}

ProxyManagerUdp::ProxyManagerUdp(IProxyManagerObserver* observer, std::unique_ptr<IProxySelector> selector,
                                 INetworkTransportHelper* helper)
    : ProxyManagerBase(observer, std::move(selector), helper, WallMs) {}

// Asks the SOCKS5 client, which carries the transports' traffic, rather than the login client.
uint64_t ProxyManagerUdp::LastSendTs() const { return socks5_ ? socks5_->LastTransportSendTs() : 0; }

void ProxyManagerUdp::OnProxyServerSelected(const sockaddr_t* server, const std::string& token, const uint32_t& vid) {
  if (!server || !request_) return;
  auto delegate = helper_ ? helper_->GetIoDelegate() : nullptr;
  if (!delegate) return;
  // One SOCKS5 client serves both the login below and, once OnConnected reports it, the
  // transports.
  socks5_ = delegate->CreateSock5Client(commons::ip::address_to_ip(*server), commons::ip::address_to_port(*server));
  server_ = std::make_unique<sockaddr_t>(*server);
  client_ = std::make_shared<ProxyClientUdp>(helper_, this, socks5_);
  client_->Initialize(request_->sid, request_->app_id, token, vid);
}

void ProxyManagerUdp::OnConnected() {
  StartIdleCheck();
  if (observer_) observer_->OnUdpProxyReady(this, socks5_);
}

// server_ keeps its old value, but SelectedServer returns null until a new SOCKS5 client exists.
void ProxyManagerUdp::OnDisconnected() {
  client_.reset();
  socks5_.reset();
  idle_timer_.reset();
  SelectAgain();
  if (visitor_) visitor_->OnProxyInterrupted(this);
}

void ProxyManagerUdp::StopProxy() {
  if (selector_) selector_->Stop();
  idle_timer_.reset();
  // Dropped before Quit: without a request SelectAgain does nothing and a late selection answer is
  // ignored, so a stopped proxy does not come back by itself.
  request_.reset();
  if (client_) client_->Quit();
  client_.reset();
  socks5_.reset();
}

void ProxyManagerUdp::RestartProxy() {
  if (selector_) selector_->Stop();
  idle_timer_.reset();
  client_.reset();
  if (!request_) return;
  SelectAgain();
  if (visitor_) visitor_->OnProxyInterrupted(this);
}

ProxyManagerUdpRelay::ProxyManagerUdpRelay(IProxyManagerObserver* observer, const sockaddr_t& address,
                                           INetworkTransportHelper* helper)
    : observer_(observer), helper_(helper), address_(address) {
  auto delegate = helper_ ? helper_->GetIoDelegate() : nullptr;
  if (delegate) {
    // Made once and kept for the manager's life; StopProxy only clears running_, and a new start
    // hands out the same client.
    socks5_ = delegate->CreateSock5Client(commons::ip::address_to_ip(address), commons::ip::address_to_port(address));
  }
}

void ProxyManagerUdpRelay::StartProxy(const ProxyRequest&) {
  // Must precede the ready call: SelectedServer returns null until it is set, and the controller
  // ignores type 2 without a server.
  running_ = true;
  if (observer_) observer_->OnUdpProxyReady(this, socks5_);
}

std::unique_ptr<IProxySelector> ProxyFactory::CreateProxySelector(INetworkTransportHelper* helper,
                                                                  const ProxyConfiguration& config) {
  if (!helper) return nullptr;
  const ProxyType type = config.type;
  // Types 0 and 4 to 9 get no selector; of these only 0, the fixed relay, still leads to a
  // manager.
  const bool known = (type >= 1 && type <= 3) || (type >= 10 && type <= 16);
  if (!known) return nullptr;
  return std::make_unique<ApProxySelector>(type, helper, config.env);
}

std::unique_ptr<IProxyManager> ProxyFactory::CreateProxyManager(INetworkTransportHelper* helper,
                                                                const ProxyConfiguration& config,
                                                                IProxyManagerObserver* observer) {
  if (!observer) return nullptr;
  std::unique_ptr<IProxySelector> selector = CreateProxySelector(helper, config);
  const ProxyType type = config.type;
  if (type == 0) {
    if (config.servers.empty() || config.port == 0) return nullptr;
    const sockaddr_t address = commons::ip::to_address(config.servers.front(), config.port);
    if (!IsAddress(address)) return nullptr;
    return std::make_unique<ProxyManagerUdpRelay>(observer, address, helper);
  }
  // Stays null for types 3, 12 and 15, which name their proxy servers directly. The cases below
  // that dereference it are those for which it is set, so a new type must be added in both places.
  const ApDefaultConfig* family = nullptr;
  if (type == 1 || type == 2) family = &config.ap.udp;
  if (type == 10 || type == 11) family = &config.ap.tcp;
  if (type == 13 || type == 14 || type == 16) family = &config.ap.tls;
  bool prepared = false;
  switch (type) {
    case 1:
    case 10:
    case 13:
    case 16:
      prepared = InitializeApDomains(config, selector.get(), *family);
      break;
    case 2:
    case 11:
    case 14:
      prepared = SetSpecificApIps(config, selector.get(), *family);
      break;
    case 3:
    case 12:
    case 15:
      prepared = SetSpecificProxyServers(config, selector.get());
      break;
    default:
      break;
  }
  // Also the way out for unknown types and for a null helper, which yields no selector.
  if (!prepared) return nullptr;
  // The order of these tests matters, as each relies on the lower types being gone. Type 11 fails
  // the first and passes the second, giving plain TCP; 14 gives TLS; 16 is what remains.
  if (type <= 3) return std::make_unique<ProxyManagerUdp>(observer, std::move(selector), helper);
  if (type <= 12) return std::make_unique<ProxyManagerTcp>(observer, false, std::move(selector), helper, 0);
  if (type <= 15) return std::make_unique<ProxyManagerTcp>(observer, true, std::move(selector), helper, config.env);
  return std::make_unique<ProxyManagerTcpAuto>(observer, config.env, std::move(selector), helper);
}

bool ProxyFactory::InitializeApDomains(const ProxyConfiguration& config, IProxySelector* selector,
                                       const ApDefaultConfig& family) {
  if (!selector) return false;
  // Configured servers replace both domain lists of the family; its default IPs are still added
  // below.
  if (!config.servers.empty()) {
    selector->InitializeApDomainList(config.servers);
    selector->InitializeApTlsDomainList(config.servers);
  } else if (family.domains.empty() && family.tls_domains.empty() && family.default_ips.empty() &&
             family.tls_default_ips.empty()) {
    return false;
  } else {
    selector->InitializeApDomainList(family.domains);
    selector->InitializeApTlsDomainList(family.tls_domains);
  }
  selector->InitializeApDefaultIpList(family.default_ips);
  selector->InitializeApTlsDefaultIpList(family.tls_default_ips);
  if (config.port != 0) {
    // A configured port replaces all three lists: port 8443 makes each of them {8443}. With port
    // 0, one nonempty family list is enough.
    const std::list<uint16_t> port{config.port};
    selector->InitializeApDefaultPorts(port);
    selector->InitializeApKutDefaultPorts(port);
    selector->InitializeApTlsDefaultPorts(port);
  } else if (family.default_ports.empty() && family.kut_default_ports.empty() && family.tls_default_ports.empty()) {
    // The selector is partly filled by now; the caller discards it together with the failed
    // configuration.
    return false;
  } else {
    selector->InitializeApDefaultPorts(family.default_ports);
    selector->InitializeApKutDefaultPorts(family.kut_default_ports);
    selector->InitializeApTlsDefaultPorts(family.tls_default_ports);
  }
  return true;
}

bool ProxyFactory::SetSpecificApIps(const ProxyConfiguration& config, IProxySelector* selector,
                                    const ApDefaultConfig& family) {
  if (!selector || config.servers.empty()) return false;
  // Ports may come from the family lists or from the configuration; only when both are missing is
  // the setup refused.
  if (family.default_ports.empty() && family.kut_default_ports.empty() && family.tls_default_ports.empty() &&
      config.port == 0) {
    return false;
  }
  selector->InitializeApDefaultPorts(family.default_ports);
  selector->InitializeApKutDefaultPorts(family.kut_default_ports);
  selector->InitializeApTlsDefaultPorts(family.tls_default_ports);
  // The port may be 0 here, in which case the family lists set above are the only ports given.
  selector->SetSpecificApList(config.servers, config.port);
  return true;
}

bool ProxyFactory::SetSpecificProxyServers(const ProxyConfiguration& config, IProxySelector* selector) {
  if (!selector || config.servers.empty() || config.port == 0) return false;
  std::list<sockaddr_t> servers;
  for (const std::string& entry : config.servers) {
    const sockaddr_t address = commons::ip::to_address(entry, config.port);
    // Entries that do not give an IPv4 or IPv6 address are skipped, so three entries with one
    // unusable leave two servers. The setup fails only when none is left.
    if (IsAddress(address)) servers.push_back(address);
  }
  if (servers.empty()) return false;
  selector->SetSpecificProxyServers(servers);
  return true;
}

}  // namespace transport
}  // namespace kelto
