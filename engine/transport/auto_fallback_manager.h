#pragma once

#include <cstdint>
#include <memory>

#include "engine/transport/proxy_configuration.h"
#include "engine/transport/proxy_controller.h"
#include "engine/transport/signal.h"
#include "engine/transport/udp_link_allocator.h"

namespace kelto {
namespace transport {

class INetworkTransportHelper;
class TransportDelegateInterface;

class IAutoFallbackManager {
 public:
  virtual ~IAutoFallbackManager() = default;
  virtual void SetAutoFallback(const AutoFallbackConfiguration& config) = 0;
  virtual void SetExecutor(IAutoFallbackExecutor* executor) = 0;
  virtual void OnUdpDataReceived() = 0;
};

// Automatic fallback to a proxy; it stays in mode 0, so nothing is ever started.
class AutoFallbackManager : public IAutoFallbackManager, public IUdpLinkAllocatorVisitor, public has_slots<thread::st> {
 public:
  explicit AutoFallbackManager(INetworkTransportHelper* helper);
  ~AutoFallbackManager() override;

  void SetAutoFallback(const AutoFallbackConfiguration& config) override;
  void SetExecutor(IAutoFallbackExecutor* executor) override { executor_ = executor; }
  void OnUdpDataReceived() override {}

 private:
  uint32_t mode_ = 0;
  std::shared_ptr<TransportDelegateInterface> delegate_;
  INetworkTransportHelper* helper_;
  IAutoFallbackExecutor* executor_ = nullptr;
  ProxyConfigAp ap_;
};

}  // namespace transport
}  // namespace kelto
