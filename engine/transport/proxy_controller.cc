#include "engine/transport/proxy_controller.h"

#include "engine/transport/network_transport_helper.h"

namespace kelto {
namespace transport {

std::unique_ptr<IProxyManager> ProxyFactory::CreateProxyManager(INetworkTransportHelper*, const ProxyConfiguration&,
                                                                ProxyController*) {
  return nullptr;
}

ProxyController::ProxyController(INetworkTransportHelper* helper) : helper_(helper) {
  helper_->RegisterTransportCreatingObserver(this);
  if (auto delegate = helper_->GetIoDelegate()) {
    delegate->Events().AddNetworkChangedEventHandler(this, [this](bool a, int b, int c) { OnNetworkChanged(a, b, c); });
  }
}

ProxyController::~ProxyController() {
  if (auto delegate = helper_->GetIoDelegate()) delegate->Events().RemoveNetworkChangedEventHandler(this);
}

void ProxyController::SetProxyConfiguration(const ProxyConfiguration& config) {
  if (config_ && *config_ == config) return;
  config_ = std::make_unique<ProxyConfiguration>(config);
  manager_.reset();
  manager_ = ProxyFactory::CreateProxyManager(helper_, config, this);
  started_ = false;
  proxy_type_ = kProxyTransportNone;
}

void ProxyController::SetProxy(const ProxyConfiguration& config) {
  if (config_ && config_->type != kProxyTypeAutoTls && config_->type != kProxyTypeNone) return;
  SetProxyConfiguration(config);
}

void ProxyController::ConfigureProxy(NetworkTransportConfiguration* cfg) const {
  if (!config_ || !cfg) return;
  cfg->proxy_only = config_->proxy_only;
  if (!started_) return;
  cfg->proxy_type = config_->type;
  if (cfg->kind == 1 && proxy_type_ == kProxyTransportUdp) cfg->direct = true;
}

void ProxyController::OnTransportCreating() {
  if (started_ || !manager_) return;
  started_ = true;
}

}  // namespace transport
}  // namespace kelto
