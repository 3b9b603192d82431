/*
 * Moves an executor between the automatic TLS proxy and no proxy, depending on whether UDP data
 * arrives. In modes 1 and 2 OnLaterStart registers for UDP data and sets up a repeating timer
 * whose callback requests the proxy; the first data drops the timer and normally asks for no
 * proxy. Network changes restart this cycle.
 */
#include "engine/transport/auto_fallback_manager.h"

#include "engine/transport/network_transport_helper.h"
#include "engine/transport/transport_delegate.h"

namespace kelto {
namespace transport {

namespace {

bool IsAutomaticProxy(int type) { return type == 5 || type == 10005; }

}  // namespace

AutoFallbackManager::AutoFallbackManager(INetworkTransportHelper* helper)
    : delegate_(helper->GetIoDelegate()), helper_(helper) {
  if (delegate_) {
    auto& events = delegate_->Events();
    events.AddNetworkChangedEventHandler(this, [this](bool a, int b, int c) { OnNetworkChanged(a, b, c); });
    events.AddTransportProxyChangedEventHandler(this, [this](int from, int to) { OnTransportProxyChanged(from, to); });
  }
}

AutoFallbackManager::~AutoFallbackManager() {
  // The handlers capture this and are keyed by it, so both are removed before the members they use
  // go away.
  if (delegate_) {
    delegate_->Events().RemoveNetworkChangedEventHandler(this);
    delegate_->Events().RemoveTransportProxyChangedEventHandler(this);
  }
  helper_->SetUdpLinkVisitor(nullptr);
  timer_.reset();
  udp_test_.reset();
  delegate_.reset();
}

// Takes nothing from the configuration: the mode stays 0.
void AutoFallbackManager::SetAutoFallback(const AutoFallbackConfiguration&) {}

void AutoFallbackManager::OnLaterStart() {
  if (mode_ != 1 && mode_ != 2) return;
  helper_->SetUdpLinkVisitor(this);
  if (delegate_) timer_ = delegate_->CreateTimer([this] { OnExecute(); }, start_delay_ms_, true);
}

void AutoFallbackManager::OnExecute() {
  if (!executor_) return;
  ProxyConfiguration config;
  if (mode_ == 1 || mode_ == 2) {
    config.type = kProxyTypeAutoTls;
    config.env = mode_ == 1 ? 1 : 0;
    config.ap = ap_;
  }
  executor_->SetProxy(config);
}

void AutoFallbackManager::OnUdpDataReceived() {
  // Makes later data a no-op until OnStopAutoFallback clears the flag.
  if (data_received_) return;
  data_received_ = true;
  timer_.reset();
  udp_test_.reset();
  if (keep_proxy_ && auto_proxy_) return;
  if (executor_) executor_->SetProxy(ProxyConfiguration());
}

void AutoFallbackManager::OnStopAutoFallback() {
  timer_.reset();
  udp_test_.reset();
  data_received_ = false;
  helper_->SetUdpLinkVisitor(nullptr);
  if (executor_) executor_->SetProxy(ProxyConfiguration());
}

void AutoFallbackManager::OnNetworkChanged(bool, int, int) {
  // Stopping comes first because it clears the timer and the visitor that the start sets up again.
  OnStopAutoFallback();
  OnLaterStart();
}

void AutoFallbackManager::OnTransportProxyChanged(int, int to) {
  // Types 5 and 10005 count as automatic; another type clears the flag.
  auto_proxy_ = IsAutomaticProxy(to);
  if (auto_proxy_ && !keep_proxy_) udp_test_ = std::make_unique<UdpConnectionTest>(helper_);
}

}  // namespace transport
}  // namespace kelto
