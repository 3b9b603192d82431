#include "engine/transport/auto_fallback_manager.h"

#include "engine/transport/network_transport_helper.h"

namespace kelto {
namespace transport {

AutoFallbackManager::AutoFallbackManager(INetworkTransportHelper* helper)
    : delegate_(helper->GetIoDelegate()), helper_(helper) {
  if (delegate_) {
    delegate_->Events().AddNetworkChangedEventHandler(this, [](bool, int, int) {});
    delegate_->Events().AddTransportProxyChangedEventHandler(this, [](int, int) {});
  }
}

AutoFallbackManager::~AutoFallbackManager() {
  if (delegate_) {
    delegate_->Events().RemoveNetworkChangedEventHandler(this);
    delegate_->Events().RemoveTransportProxyChangedEventHandler(this);
  }
  helper_->SetUdpLinkVisitor(nullptr);
  delegate_.reset();
}

void AutoFallbackManager::SetAutoFallback(const AutoFallbackConfiguration& config) { ap_ = config.ap; }

}  // namespace transport
}  // namespace kelto
