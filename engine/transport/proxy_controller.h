/*
 * Declares the link between the helper, which says when a transport is about to be created, and
 * the proxy manager, which says when a proxy is ready, stopped or interrupted. While the
 * controller lives, the stored clients change only through UpdateProxyServer, and
 * CheckProxyTypeChange filters out repeated announcements.
 */
#pragma once

#include <cstdint>
#include <memory>

#include "engine/runtime/commons/ip.h"
#include "engine/transport/network_transport.h"
#include "engine/transport/proxy_configuration.h"
#include "engine/transport/proxy_managers.h"
#include "engine/transport/signal.h"

namespace kelto {
namespace transport {

class INetworkTransportHelper;
class ProxyClientTcp;
class Sock5ClientInterface;

class IAutoFallbackExecutor {
 public:
  virtual ~IAutoFallbackExecutor() = default;
  virtual void SetProxy(const ProxyConfiguration& config) = 0;
};

// The helper's one owner of the current proxy: holds the configuration, starts its manager when the first transport
// is about to be created, completes every transport configuration and announces changes.
class ProxyController : public has_slots<thread::st>,
                        public ITransportCreatingObserver,
                        public IProxyManagerObserver,
                        public IProxyManagerVisitor,
                        public IAutoFallbackExecutor {
 public:
  // Selector-based managers check once a second, so a stop comes about a second after ten idle
  // seconds at the latest; a fixed relay ignores the interval.
  static constexpr uint32_t kAutoStopIntervalMs = 10000;

  explicit ProxyController(INetworkTransportHelper* helper);
  ~ProxyController() override;

  void SetProxyConfiguration(const ProxyConfiguration& config);
  // Only replaces an absent, "none" or automatic configuration.
  void SetProxy(const ProxyConfiguration& config) override;
  // The kind the manager reports, not the type in the configuration: type 16 with env 0 shows up
  // here as 5.
  ProxyTransportType GetProxyType() const { return proxy_type_; }
  void ConfigureProxy(NetworkTransportConfiguration* cfg) const;

  void OnTcpProxyReady(IProxyManager* manager, std::shared_ptr<ProxyClientTcp> client) override;
  void OnUdpProxyReady(IProxyManager* manager, std::shared_ptr<Sock5ClientInterface> socks5) override;
  void OnProxyStopped() override;
  void OnProxyInterrupted(IProxyManager* manager) override;
  void OnTransportCreating() override;

  // The current manager, or null.
  IProxyManager* manager() const { return manager_.get(); }

 private:
  void OnNetworkChanged(bool, int, int);
  void InnerStartProxy();
  void UpdateProxyServer(ProxyTransportType type, std::shared_ptr<ProxyClientTcp> tcp,
                         std::shared_ptr<Sock5ClientInterface> udp, const commons::ip::sockaddr_t* server);
  void CheckProxyTypeChange(ProxyTransportType type, const commons::ip::sockaddr_t* server);

  // Not owned; it must outlive the controller, whose destructor still calls it.
  INetworkTransportHelper* helper_;
  std::unique_ptr<IProxyManager> manager_;
  std::unique_ptr<ProxyConfiguration> config_;
  // Shared with the manager. After an interruption the old client stays here until the next ready
  // call or a clear.
  std::shared_ptr<ProxyClientTcp> tcp_proxy_;
  std::shared_ptr<Sock5ClientInterface> udp_proxy_;
  // Changes together with proxy_server_, which is set exactly when this is not
  // kProxyTransportNone.
  ProxyTransportType proxy_type_ = kProxyTransportNone;
  std::unique_ptr<commons::ip::sockaddr_t> proxy_server_;
  bool started_ = false;
};

}  // namespace transport
}  // namespace kelto
