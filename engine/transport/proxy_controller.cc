/*
 * Keeps one proxy configuration with its manager and tells the helper which proxy is in use.
 * SetProxyConfiguration builds the manager without starting it; the next OnTransportCreating
 * starts it, the manager answers with a ready call, and UpdateProxyServer stores the client and
 * emits the signals. An idle stop clears started_, so a later transport starts the same manager
 * again. Ready and interrupted calls count only when they come from the current manager.
 */
#include "engine/transport/proxy_controller.h"

#include "engine/runtime/rte_string.h"
#include "engine/transport/network_transport_helper.h"
#include "engine/transport/transport_delegate.h"

namespace kelto {
namespace transport {

using commons::ip::sockaddr_t;

namespace {

// A fresh session id: an RFC 4122 version-4 UUID in its lowercase text form.
std::string NewSid() {
  rte_string_t text;
  rte_string_init(&text);
  std::string sid;
  // A nonzero result means success; on failure the id stays empty. The characters are copied
  // before the string that owns them is released.
  if (rte_uuid4_gen_string(&text) != 0) sid = rte_string_get_raw_str(&text);
  rte_string_deinit(&text);
  return sid;
}

}  // namespace

ProxyController::ProxyController(INetworkTransportHelper* helper) : helper_(helper) {
  helper_->RegisterTransportCreatingObserver(this);
  if (auto delegate = helper_->GetIoDelegate()) {
    delegate->Events().AddNetworkChangedEventHandler(this, [this](bool a, int b, int c) { OnNetworkChanged(a, b, c); });
  }
}

ProxyController::~ProxyController() {
  // Both callbacks are cut off first, so neither a network change nor a new transport reaches a
  // controller that is being taken apart.
  if (auto delegate = helper_->GetIoDelegate()) delegate->Events().RemoveNetworkChangedEventHandler(this);
  helper_->RegisterTransportCreatingObserver(nullptr);
  proxy_server_.reset();
  udp_proxy_.reset();
  tcp_proxy_.reset();
  config_.reset();
  manager_.reset();
}

void ProxyController::SetProxyConfiguration(const ProxyConfiguration& config) {
  if (config_ && *config_ == config) return;
  config_ = std::make_unique<ProxyConfiguration>(config);
  // The old manager is gone before its successor is made. The factory may return null, as it does
  // for kProxyTypeNone, and the controller then has no proxy to start.
  manager_.reset();
  manager_ = ProxyFactory::CreateProxyManager(helper_, config, this);
  if (manager_) {
    manager_->SetAutoStopIntervalInMs(kAutoStopIntervalMs);
    manager_->RegisterProxyVisitor(this);
  }
  started_ = false;
  UpdateProxyServer(kProxyTransportNone, nullptr, nullptr, nullptr);
}

void ProxyController::SetProxy(const ProxyConfiguration& config) {
  // A concrete type stays in force: with type 10 set this returns, with 4 or 16 the new
  // configuration goes through.
  if (config_ && config_->type != kProxyTypeAutoTls && config_->type != kProxyTypeNone) return;
  SetProxyConfiguration(config);
}

void ProxyController::ConfigureProxy(NetworkTransportConfiguration* cfg) const {
  if (!config_ || !cfg) return;
  // Copied even before the proxy has started, unlike the fields below.
  cfg->proxy_only = config_->proxy_only;
  if (!started_) return;
  // A borrowed pointer; tcp_proxy_ keeps the client alive until UpdateProxyServer replaces it.
  cfg->tcp_proxy = tcp_proxy_.get();
  cfg->proxy_type = config_->type;
  // A TCP transport cannot use the UDP proxy.
  if (cfg->kind == 1 && udp_proxy_) cfg->direct = true;
}

void ProxyController::OnTransportCreating() {
  if (!started_) InnerStartProxy();
}

void ProxyController::InnerStartProxy() {
  if (!manager_) return;
  // Set before StartProxy because a fixed relay reports ready inside that call; a transport
  // created by a signal handler would otherwise start the manager a second time.
  started_ = true;
  ProxyRequest request;
  if (auto delegate = helper_->GetIoDelegate()) {
    request.install_id = delegate->GetInstallId();
    request.app_id = delegate->GetAppId();
  }
  request.sid = NewSid();
  manager_->StartProxy(request);
}

void ProxyController::OnTcpProxyReady(IProxyManager* manager, std::shared_ptr<ProxyClientTcp> client) {
  if (manager != manager_.get()) return;
  UpdateProxyServer(manager->TransportType(), std::move(client), nullptr, manager->SelectedServer());
}

void ProxyController::OnUdpProxyReady(IProxyManager* manager, std::shared_ptr<Sock5ClientInterface> socks5) {
  if (manager != manager_.get()) return;
  UpdateProxyServer(manager->TransportType(), nullptr, std::move(socks5), manager->SelectedServer());
}

void ProxyController::OnProxyStopped() {
  started_ = false;
  if (manager_) manager_->StopProxy();
  UpdateProxyServer(kProxyTransportNone, nullptr, nullptr, nullptr);
}

void ProxyController::OnProxyInterrupted(IProxyManager* manager) {
  if (manager == manager_.get()) helper_->connection_changed.emit(rtc::kReasonProxyInterrupted);
}

void ProxyController::OnNetworkChanged(bool, int, int) {
  if (manager_) manager_->RestartProxy();
}

void ProxyController::UpdateProxyServer(ProxyTransportType type, std::shared_ptr<ProxyClientTcp> tcp,
                                        std::shared_ptr<Sock5ClientInterface> udp, const sockaddr_t* server) {
  tcp_proxy_ = std::move(tcp);
  udp_proxy_ = std::move(udp);
  helper_->SetUdpProxy(udp_proxy_);
  // May emit proxy_changed, which thus precedes connection_changed. The latter goes out even when
  // type and server are unchanged, since the client itself may be new.
  CheckProxyTypeChange(type, server);
  helper_->connection_changed.emit(rtc::kReasonProxyUpdated);
}

// Announces a change of type or server once. Going from type 1 on one server to type 1 on another
// is reported as 1 -> 1 with the new address, while clearing an already empty state is silent.
void ProxyController::CheckProxyTypeChange(ProxyTransportType type, const sockaddr_t* server) {
  if (type == proxy_type_) {
    if (!server && !proxy_server_) return;
    if (server && proxy_server_ && commons::ip::is_same_address(*server, *proxy_server_)) return;
  }
  // A type and a server must come together; a mismatched pair leaves the stored state as it was.
  if (type == kProxyTransportNone && server) return;
  if (type != kProxyTransportNone && !server) return;
  const ProxyTransportType previous = proxy_type_;
  proxy_type_ = type;
  proxy_server_ = server ? std::make_unique<sockaddr_t>(*server) : nullptr;
  // The signal carries the full address, the log line only the desensitized form.
  const std::string text = server ? commons::ip::to_string(*server) : std::string();
  helper_->proxy_changed.emit(static_cast<int>(previous), static_cast<int>(type), text);
  if (auto logger = helper_->GetIoDelegate() ? helper_->GetIoDelegate()->GetLogger() : nullptr) {
    logger->Write(kLogInfo, "[pc] proxy changed from %d -> %d, server: %s", static_cast<int>(previous),
                  static_cast<int>(type), server ? commons::ip::to_desensitize_string(*server).c_str() : "");
  }
}

}  // namespace transport
}  // namespace kelto
