#pragma once

#include <memory>

#include "engine/transport/network_transport.h"
#include "engine/transport/proxy_configuration.h"
#include "engine/transport/signal.h"

namespace kelto {
namespace transport {

class INetworkTransportHelper;

class IAutoFallbackExecutor {
 public:
  virtual ~IAutoFallbackExecutor() = default;
  virtual void SetProxy(const ProxyConfiguration& config) = 0;
};

// Starts and stops one proxy for the controller.
class IProxyManager {
 public:
  virtual ~IProxyManager() = default;
  virtual ProxyTransportType TransportType() const = 0;
};

class ProxyController;

class ProxyFactory {
 public:
  // The manager of a configuration. No proxy manager is built here yet: every type answers null.
  static std::unique_ptr<IProxyManager> CreateProxyManager(INetworkTransportHelper* helper,
                                                           const ProxyConfiguration& config, ProxyController* observer);
};

// The helper's one owner of the current proxy: holds the configuration and completes every transport configuration.
class ProxyController : public has_slots<thread::st>, public ITransportCreatingObserver, public IAutoFallbackExecutor {
 public:
  explicit ProxyController(INetworkTransportHelper* helper);
  ~ProxyController() override;

  void SetProxyConfiguration(const ProxyConfiguration& config);
  // Only replaces an absent, "none" or automatic configuration.
  void SetProxy(const ProxyConfiguration& config) override;
  ProxyTransportType GetProxyType() const { return proxy_type_; }
  void ConfigureProxy(NetworkTransportConfiguration* cfg) const;
  void OnTransportCreating() override;

 private:
  void OnNetworkChanged(bool, int, int) {}

  INetworkTransportHelper* helper_;
  std::unique_ptr<ProxyConfiguration> config_;
  std::unique_ptr<IProxyManager> manager_;
  bool started_ = false;
  ProxyTransportType proxy_type_ = kProxyTransportNone;
};

}  // namespace transport
}  // namespace kelto
