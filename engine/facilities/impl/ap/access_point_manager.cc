/*
 * Turns lists of IP texts and ports into the address collections that clients draw from, and
 * adapts the engine's transport framework to the client factory interface. Configured addresses
 * enter through AppendServerList() and resolved ones through SetDnsResult(); both use BuildLists()
 * to split them by network family and pair them with ports, then store them in the shared map
 * under family and server type. A DNS result also marks the manager as initialized and is
 * announced to the registered clients. CreateApClient() gives each client the same map, so later
 * changes reach clients that already exist.
 */
#include "engine/facilities/impl/ap/access_point_manager.h"

#include <algorithm>

#include "engine/facilities/impl/ap/deployment_settings.h"
#include "engine/utils/crypto/cert_collection.h"
#include "engine/utils/log/random.h"

namespace kelto {
namespace access_point {

namespace {

// One list per NetworkType. An IPv4 input lands in both v4 and nat64, the second time in its IPv6
// form.
struct AddressLists {
  std::list<ServerAddress> v4, nat64, v6;
};

// Appends each accepted address with each port, in rounds that shift the starting port by one.
// With addresses A, B, C and ports 1, 2 the first round gives A:1, B:2, C:1 and the second A:2,
// B:1, C:2. Each round thus names every accepted address once before any comes back with another
// port. An empty port list yields nothing, and repeated addresses yield repeated entries.
void FillList(const std::vector<std::string>& ips, const std::vector<uint16_t>& ports,
              const std::function<bool(const std::string&)>& accept,
              const std::function<std::string(const std::string&)>& convert, std::list<ServerAddress>* out) {
  size_t count = ports.size();
  for (size_t offset = 0; offset < count; ++offset) {
    size_t p = offset;
    for (const auto& ip : ips) {
      // A rejected address leaves `p` alone, so the ports rotate evenly over the accepted ones
      // even in a mixed list.
      if (!accept(ip)) continue;
      out->emplace_back(convert(ip), ports[p]);
      p = (p + 1) % count;
    }
  }
}

// Expects IPv4 text, which the is_v4 filter in BuildLists() ensures. The port is 0 because only
// the address text is wanted; FillList() attaches the real port.
std::string Nat64Text(const std::string& ipv4) {
  return commons::ipv6::to_string(commons::ipv4::to_ipv6_nat64_address(commons::ipv4::to_address(commons::ipv4::from_string(ipv4), 0)));
}

// Text that is neither IPv4 nor IPv6 is dropped without notice. Two IPv4 addresses and one IPv6
// address with three ports give 6 entries in v4, 6 in nat64 and 3 in v6.
AddressLists BuildLists(const std::vector<std::string>& ips, const std::vector<uint16_t>& ports) {
  AddressLists lists;
  auto is_v4 = [](const std::string& ip) { return commons::ip::is_ipv4(ip); };
  auto is_v6 = [](const std::string& ip) { return commons::ip::is_ipv6(ip); };
  auto same = [](const std::string& ip) { return ip; };
  FillList(ips, ports, is_v4, same, &lists.v4);
  FillList(ips, ports, is_v4, Nat64Text, &lists.nat64);
  FillList(ips, ports, is_v6, same, &lists.v6);
  return lists;
}

}  // namespace

std::vector<uint16_t> DefaultPortList(AccessPointServerType type) {
  const DeploymentSettings& settings = DeploymentSettings::Get();
  switch (type) {
    case kServerPlain:
      return settings.plain_ports;
    case kServerKut:
      return {settings.kut_port};
    case kServerTls:
      return {settings.tls_port};
  }
  // Reached for a value outside the enum. AppendServerList() ignores an empty port list, so such a
  // type adds no servers.
  return {};
}

// Starts from the built-in values and overrides them field by field. A null `config` changes
// nothing and an empty list keeps its default, but the server type is taken from any non-null
// `config`, even one whose lists are both empty.
std::unique_ptr<AccessPointManager> AccessPointManager::Create(interfaces::IAccessPointFactory* factory,
                                                               const AccessPointConfig* config) {
  AccessPointConfig effective;
  effective.ip_list = DeploymentSettings::Get().embedded_ips;
  effective.port_list = DefaultPortList(kServerKut);
  effective.server_type = kServerKut;
  if (config) {
    if (!config->ip_list.empty()) effective.ip_list = config->ip_list;
    if (!config->port_list.empty()) effective.port_list = config->port_list;
    effective.server_type = config->server_type;
  }
  return std::make_unique<AccessPointManager>(factory, std::move(effective));
}

AccessPointManager::AccessPointManager(interfaces::IAccessPointFactory* factory, AccessPointConfig config)
    : factory_(factory), config_(std::move(config)), servers_(std::make_shared<ServerMap>()) {
  InitializeConfigServerAddresses();
}

// Clients are not deleted here and may live on. Without the null visitor they would call into a
// destroyed manager; the address map stays alive through their own shared pointers.
AccessPointManager::~AccessPointManager() {
  for (auto* client : clients_) client->SetVisitor(nullptr);
}

void AccessPointManager::InitializeConfigServerAddresses() {
  ClearServerList();
  AppendServerList(config_.ip_list, config_.server_type);
}

// Empties the map rather than replacing it, because the clients hold the same object and would
// otherwise go on using the old one.
void AccessPointManager::ClearServerList() {
  servers_->clear();
  initialized_ = false;
}

void AccessPointManager::AppendServerList(const std::vector<std::string>& ips, AccessPointServerType type) {
  AppendServerList(ips, DefaultPortList(type), type);
}

void AccessPointManager::AppendServerList(const std::list<std::string>& ips, AccessPointServerType type) {
  AppendServerList(std::vector<std::string>(ips.begin(), ips.end()), DefaultPortList(type), type);
}

void AccessPointManager::AppendServerList(const std::list<std::string>& ips, uint16_t port,
                                          AccessPointServerType type) {
  AppendServerList(std::vector<std::string>(ips.begin(), ips.end()), std::vector<uint16_t>{port}, type);
}

void AccessPointManager::AppendServerList(const std::list<std::string>& ips, const std::vector<uint16_t>& ports,
                                          AccessPointServerType type) {
  AppendServerList(std::vector<std::string>(ips.begin(), ips.end()), ports, type);
}

// The other overloads end here. An address is recorded in known_ before the split by family, as
// originally written, so OnGetIfEmbeddedIp() matches the caller's text and not the NAT64 form.
void AccessPointManager::AppendServerList(const std::vector<std::string>& ips, const std::vector<uint16_t>& ports,
                                          AccessPointServerType type) {
  if (ips.empty() || ports.empty()) return;
  known_.insert(ips.begin(), ips.end());
  AddressLists lists = BuildLists(ips, ports);
  std::pair<NetworkType, std::list<ServerAddress>*> order[] = {
      {kNetworkIpv4, &lists.v4}, {kNetworkNat64, &lists.nat64}, {kNetworkIpv6, &lists.v6}};
  for (auto& entry : order) {
    if (entry.second->empty()) continue;
    auto& collections = (*servers_)[entry.first];
    // The first collection for a family and type stays: configured addresses do not replace it,
    // nor any DNS servers it holds.
    if (collections.count(type)) continue;
    collections[type] = std::make_unique<ServerAddressCollection>(std::move(*entry.second), order_by_rtt_, false);
  }
}

// An empty result returns before anything changes, so a failed lookup neither sets initialized_
// nor wakes the clients. The addresses are not added to known_ and therefore do not count as
// embedded.
void AccessPointManager::SetDnsResult(const std::vector<std::string>& ips, const std::vector<uint16_t>& ports,
                                      AccessPointServerType type) {
  if (ips.empty() || ports.empty()) return;
  initialized_ = true;
  // Shuffled before ports are paired, so v4 and nat64 share one random order and the port rotation
  // of FillList() still holds.
  std::vector<std::string> shuffled = ips;
  std::shuffle(shuffled.begin(), shuffled.end(), commons::getRndGenerator());
  AddressLists lists = BuildLists(shuffled, ports);
  std::pair<NetworkType, std::list<ServerAddress>*> order[] = {
      {kNetworkIpv4, &lists.v4}, {kNetworkNat64, &lists.nat64}, {kNetworkIpv6, &lists.v6}};
  for (auto& entry : order) {
    if (entry.second->empty()) continue;
    auto& collections = (*servers_)[entry.first];
    auto it = collections.find(type);
    // With no configured servers for this family and type, the DNS addresses found the collection;
    // otherwise they join the existing one through SetDnsServers().
    if (it == collections.end()) {
      collections[type] = std::make_unique<ServerAddressCollection>(std::move(*entry.second), order_by_rtt_, true);
    } else {
      it->second->SetDnsServers(*entry.second);
    }
  }
  // Iterates over a copy because OnDestroyClient() erases from clients_, which would invalidate
  // the loop's iterator if it ran during a call.
  std::set<AccessPointClient*> clients = clients_;
  for (auto* client : clients) client->OnSetDnsResult(type);
}

// The caller gets a raw pointer and ends the client with Destroy(), since the destructor is
// private. Registration in clients_ is what brings it DNS notifications and the detaching in the
// manager's destructor.
AccessPointClient* AccessPointManager::CreateApClient(IAccessPointClientCallback* callback, const std::string& key,
                                                      const std::string& sid) {
  auto* client = new AccessPointClient(this, servers_, callback, factory_, key, sid);
  clients_.insert(client);
  return client;
}

namespace {

class TimerImpl : public interfaces::ITimer {
 public:
  explicit TimerImpl(std::unique_ptr<transport::TimerInterface> timer) : timer_(std::move(timer)) {}
  // Releasing the framework timer is what stops it, so destroying the wrapper has the same effect,
  // and a second Cancel() does nothing.
  void Cancel() override { timer_.reset(); }

 private:
  std::unique_ptr<transport::TimerInterface> timer_;
};

}  // namespace

std::unique_ptr<interfaces::ITimer> AccessPointFactorySdkImpl::CreateTimer(std::function<void()> fn,
                                                                          uint64_t period_ms) {
  // Without a delegate there is no timer, and the caller receives null.
  if (!delegate_) return nullptr;
  return std::make_unique<TimerImpl>(delegate_->CreateTimer(std::move(fn), static_cast<unsigned>(period_ms), true));
}

transport::INetworkTransport* AccessPointFactorySdkImpl::CreateUdpTransport(
    transport::INetworkTransportObserver* observer, const interfaces::TransportConfig& config) {
  return helper_->CreateUdpTransport(observer, config.direct, nullptr, true);
}

transport::INetworkTransport* AccessPointFactorySdkImpl::CreateTcpTransport(
    transport::INetworkTransportObserver* observer, const interfaces::TransportConfig& config) {
  return helper_->CreateTcpTransport(observer, config.direct, false, nullptr, {});
}

transport::INetworkTransport* AccessPointFactorySdkImpl::CreateKutTransport(
    transport::INetworkTransportObserver* observer, const interfaces::TransportConfig& config) {
  return helper_->CreateKutTransport(observer, config.direct, true);
}

transport::INetworkTransport* AccessPointFactorySdkImpl::CreateTcpCryptoTransport(
    transport::INetworkTransportObserver* observer, const interfaces::TransportConfig& config) {
  std::list<std::string> names;
  // Only the on-premises type names a root certificate; other values, such as the default -1, pass
  // an empty list.
  if (config.sni_type == kSniOnPremises) names.push_back(utils::crypto::internal::CertCollection::kCertOnPremisesRootCA);
  return helper_->CreateTcpTransport(observer, config.direct, true, nullptr, names);
}

}  // namespace access_point
}  // namespace kelto
