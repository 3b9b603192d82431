/*
 * Implements the helper that services ask for transports. Each Create method fills a configuration
 * record from its arguments, adds what the helper shares (delegate, link allocator, or the helper
 * itself) and passes it to the factory, whose null result goes back to the caller unchanged. For
 * UDP and TCP the proxy controller also edits the record just before that step. The setters mostly
 * forward to the allocator, the controller or the fallback manager, which live as long as the
 * helper.
 */
#include "engine/transport/network_transport_helper.h"

#include "engine/runtime/commons/ip.h"
#include "engine/transport/auto_fallback_manager.h"
#include "engine/transport/proxy_controller.h"
#include "engine/transport/udp_link_allocator.h"
#include "engine/utils/crypto/cert_collection.h"
#include "engine/utils/crypto/rte_crypto.h"

#include <fstream>
#include <sstream>

namespace kelto {
namespace transport {

// The settings are never destroyed: a TLS link on an engine worker may still read them while the process exits.
std::string& TlsSettings::OnPremisesHost() {
  static std::string& host = *new std::string("localhost");
  return host;
}

std::string& TlsSettings::DefaultHost() {
  static std::string& host = *new std::string();
  return host;
}

std::string& TlsSettings::OnPremisesRootPath() {
  static std::string& path = *new std::string();
  return path;
}

namespace {

// Loads the on-premises root from its path setting, when one is set and readable.
void LoadOnPremisesRoot() {
  const std::string& path = TlsSettings::OnPremisesRootPath();
  if (path.empty()) return;
  std::ifstream file(path, std::ios::binary);
  // An unreadable file ends like an unset path: the setter is not called, so the root configured
  // earlier stays in force.
  if (!file) return;
  std::ostringstream pem;
  pem << file.rdbuf();
  utils::crypto::internal::CertCollection::SetOnPremisesRootCA(pem.str());
}

}  // namespace

NetworkTransportHelper::NetworkTransportHelper(std::shared_ptr<TransportDelegateInterface> delegate)
    : delegate_(std::move(delegate)) {
  // Built in the body rather than the initializer list: delegate_ is declared last in the class,
  // so only here is it sure to be set.
  allocator_ = std::make_unique<UdpLinkAllocator>(delegate_);
  controller_ = std::make_unique<ProxyController>(this);
  fallback_ = std::make_unique<AutoFallbackManager>(this);
  // Copied once, so a later change to OnPremisesHost() reaches only helpers constructed after it.
  default_tls_host_ = TlsSettings::OnPremisesHost();
  // Each emission overwrites sid_, so Sid() returns the latest one.
  join_channel.connect(this, [this](const std::string& sid) { sid_ = sid; });
}

NetworkTransportHelper::~NetworkTransportHelper() {
  // The executor is a raw pointer to the controller, so it is detached before the controller goes
  // away. The fallback manager and controller were also given `this`, and both are destroyed while
  // the allocator, delegate and signals still exist.
  fallback_->SetExecutor(nullptr);
  fallback_.reset();
  controller_.reset();
  allocator_.reset();
  delegate_.reset();
  has_slots<thread::st>::disconnect_all();
  connection_changed.disconnect_all();
  proxy_changed.disconnect_all();
  join_channel.disconnect_all();
}

// The table is indexed by TransportType values 0 to 5. Anything else, such as kTransportNone (9),
// gives an empty string.
std::string NetworkTransportHelper::TransportTypeName(int type) {
  static const char* const kNames[] = {"udp", "tcp", "udp-proxy", "udp-tcpproxy", "tcp-tcpproxy", "kut"};
  return type >= 0 && type < 6 ? kNames[type] : "";
}

// 0x2D is binary 101101, so bits 0, 2, 3 and 5 mark the types carried over UDP, kut among them.
// Type 4 shifts to binary 10, whose low bit is 0, hence false. The range test must come first,
// since shifting by a negative or too large count is undefined.
bool NetworkTransportHelper::TransportTypeIsUdp(int type) { return type >= 0 && type < 6 && ((0x2D >> type) & 1); }
bool NetworkTransportHelper::TransportTypeIsTcp(int type) { return type == 1 || type == 4; }
bool NetworkTransportHelper::TransportTypeIsKut(int type) { return type == 5; }

bool NetworkTransportHelper::SetProxyConfiguration(const ProxyConfiguration& cfg) {
  // A manual proxy setting replaces automatic fallback: the manager goes back to a default
  // configuration before the controller takes cfg.
  fallback_->SetAutoFallback(AutoFallbackConfiguration());
  controller_->SetProxyConfiguration(cfg);
  return true;
}

void NetworkTransportHelper::SetAutoFallbackConfiguration(const AutoFallbackConfiguration& cfg) {
  // The executor is attached before the configuration that may need it. A zero `enable` leaves an
  // earlier executor attached; the destructor is what detaches it.
  if (cfg.enable != 0) fallback_->SetExecutor(controller_.get());
  fallback_->SetAutoFallback(cfg);
}

void NetworkTransportHelper::SetLocalIP(const std::string& ip) {
  if (auto logger = delegate_ ? delegate_->GetLogger() : nullptr) {
    logger->Write(kLogInfo, "set local ip for binding: %s", commons::ip::to_desensitize_string(ip).c_str());
  }
  // The allocator gets the address before the signal goes out, so a slot that opens a new link in
  // response already finds it set.
  allocator_->SetLocalIP(ip);
  connection_changed.emit(rtc::kReasonLocalIpChanged);
}

// The name is ignored; the call leaves only a warning in the log.
void NetworkTransportHelper::SetLocalNetworkInterface(const std::string&) {
  if (auto logger = delegate_ ? delegate_->GetLogger() : nullptr) {
    logger->Write(kLogWarning, "current os not support for setting local network interface");
  }
}

void NetworkTransportHelper::SetUdpIpTos(bool on) { allocator_->SetIpTos(on); }

// Called first by the UDP, kut and UDP server methods, so the observer hears of an attempt even if
// the factory then returns null. The TCP and zeb methods do not call it.
void NetworkTransportHelper::NotifyCreating() {
  if (creating_observer_) creating_observer_->OnTransportCreating();
}

// Fields not set here or by the Create method keep the defaults of the record. A null delegate_
// passes through and makes the factory refuse.
NetworkTransportConfiguration NetworkTransportHelper::BaseConfiguration(uint32_t kind) const {
  NetworkTransportConfiguration config;
  config.kind = kind;
  config.delegate = delegate_;
  return config;
}

INetworkTransport* NetworkTransportHelper::CreateUdpTransport(INetworkTransportObserver* observer, bool direct,
                                                              const std::shared_ptr<Sock5ClientInterface>& sock5,
                                                              bool share_link) {
  NotifyCreating();
  NetworkTransportConfiguration config = BaseConfiguration(0);
  config.link_allocator = allocator_.get();
  config.direct = direct;
  config.udp_proxy = sock5;
  config.share_link = share_link;
  // Comes after the other fields because the controller receives a pointer to the record: it can
  // read `direct` and has the last word on the proxy fields.
  controller_->ConfigureProxy(&config);
  return factory_.CreateNetworkTransportClient(observer, config);
}

INetworkTransport* NetworkTransportHelper::CreateTcpTransport(INetworkTransportObserver* observer, bool direct,
                                                              bool use_tls, const char* server_name,
                                                              const std::list<std::string>& cert_names) {
  NetworkTransportConfiguration config = BaseConfiguration(1);
  config.direct = direct;
  config.use_tls = use_tls;
  config.cert_names = cert_names;
  if (use_tls) {
    bool on_premises = false;
    for (auto& name : cert_names) {
      // A single matching name is enough to switch the whole connection to the on-premises root
      // and host.
      if (name == rte_cert_get_on_premises_root_ca()) on_premises = true;
    }
    if (on_premises) LoadOnPremisesRoot();
    // The on-premises host wins even over an explicit server_name. Otherwise server_name is used,
    // and a null one falls back to DefaultHost(), which is read anew on each call.
    config.server_name = on_premises ? default_tls_host_ : server_name ? server_name : TlsSettings::DefaultHost();
  }
  controller_->ConfigureProxy(&config);
  return factory_.CreateNetworkTransportClient(observer, config);
}

INetworkTransport* NetworkTransportHelper::CreateKutTransport(INetworkTransportObserver* observer, bool direct,
                                                              bool share_link) {
  NotifyCreating();
  NetworkTransportConfiguration config = BaseConfiguration(2);
  // The transport gets the helper instead of an allocator, and no proxy settings are applied to
  // this record.
  config.helper = this;
  config.direct = direct;
  config.share_link = share_link;
  return factory_.CreateNetworkTransportClient(observer, config);
}

INetworkTransport* NetworkTransportHelper::CreateZebTransport(INetworkTransportObserver* observer, TransportType type,
                                                              KutNetworkUniversal* network, bool crypto) {
  NetworkTransportConfiguration config = BaseConfiguration(3);
  config.transport_type = type;
  config.helper = this;
  config.universal_network = network;
  config.crypto = crypto;
  return factory_.CreateNetworkTransportClient(observer, config);
}

INetworkTransport* NetworkTransportHelper::CreateUdpServerTransport(INetworkTransportObserver* observer,
                                                                    INetworkTransportServerListener* listener) {
  NotifyCreating();
  NetworkTransportConfiguration config = BaseConfiguration(0);
  config.link_allocator = allocator_.get();
  // The record's default is true, so a server has to turn link sharing off explicitly.
  config.share_link = false;
  controller_->ConfigureProxy(&config);
  return factory_.CreateNetworkTransportServer(observer, listener, config);
}

TransportGroup* NetworkTransportHelper::CreateTransportGroup(INetworkTransportObserver* observer) {
  // The helper keeps no pointer to the group, so the caller must delete it, and must not use
  // group->helper after the helper is gone.
  auto* group = new TransportGroup();
  group->helper = this;
  group->observer = observer;
  return group;
}

bool NetworkTransportHelper::IsCloudProxy() const { return controller_->GetProxyType() == kProxyTransportUdp; }

void NetworkTransportHelper::SetUdpLinkVisitor(IUdpLinkAllocatorVisitor* visitor) {
  if (allocator_) allocator_->SetVisitor(visitor);
}

void NetworkTransportHelper::SetUdpProxy(std::shared_ptr<Sock5ClientInterface> sock5) {
  // Applies to the shared allocator, whereas the sock5 argument of CreateUdpTransport goes into
  // the record of one transport.
  allocator_->SetProxyServer(sock5);
}

int NetworkTransportHelper::GetProxyType() const { return static_cast<int>(controller_->GetProxyType()); }

}  // namespace transport
}  // namespace kelto
