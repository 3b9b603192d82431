#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/runtime/commons/ip.h"
#include "engine/transport/ap_proxy_selector.h"
#include "engine/transport/proxy_client_tcp.h"
#include "engine/transport/proxy_client_udp.h"
#include "engine/transport/proxy_configuration.h"

namespace kelto {
namespace transport {

class INetworkTransportHelper;
class Sock5ClientInterface;
class TimerInterface;

// One start of a proxy: who logs in and under which session.
struct ProxyRequest {
  std::string install_id;
  std::string app_id;
  uint32_t value = 0;
  std::string sid;
};

class IProxyManager;

class IProxyManagerObserver {
 public:
  virtual ~IProxyManagerObserver() = default;
  virtual void OnTcpProxyReady(IProxyManager* manager, std::shared_ptr<ProxyClientTcp> client) = 0;
  virtual void OnUdpProxyReady(IProxyManager* manager, std::shared_ptr<Sock5ClientInterface> socks5) = 0;
  virtual void OnProxyStopped() = 0;
};

class IProxyManagerVisitor {
 public:
  virtual ~IProxyManagerVisitor() = default;
  virtual void OnProxyInterrupted(IProxyManager* manager) = 0;
};

// Starts and stops one proxy for the controller.
class IProxyManager {
 public:
  virtual ~IProxyManager() = default;
  virtual ProxyTransportType TransportType() const = 0;
  virtual void RegisterProxyVisitor(IProxyManagerVisitor* visitor) = 0;
  virtual void StartProxy(const ProxyRequest& request) = 0;
  virtual void StopProxy() = 0;
  virtual void RestartProxy() = 0;
  virtual void SetAutoStopIntervalInMs(uint32_t ms) = 0;
  virtual bool IsReady() const = 0;
  // The server in use, or null.
  virtual const commons::ip::sockaddr_t* SelectedServer() const = 0;
};

// What the TCP and UDP managers share: selector, request and idle check.
class ProxyManagerBase : public IProxyManager, public IProxyClientVisitor, public IProxySelectorObserver {
 public:
  static constexpr unsigned kIdleCheckMs = 1000;

  ProxyManagerBase(IProxyManagerObserver* observer, std::unique_ptr<IProxySelector> selector,
                   INetworkTransportHelper* helper, std::function<uint64_t()> clock);
  ~ProxyManagerBase() override;

  void RegisterProxyVisitor(IProxyManagerVisitor* visitor) override { visitor_ = visitor; }
  void StartProxy(const ProxyRequest& request) override;
  void SetAutoStopIntervalInMs(uint32_t ms) override { auto_stop_ms_ = ms; }

  // One idle check; the idle-check timer runs it every second while the proxy is up.
  void OnCheckStopProxy();
  // Replaces the millisecond tick of the idle check, which a TCP manager also gives the clients it makes (tests
  // drive time through it).
  void SetClock(std::function<uint64_t()> clock) { clock_ = std::move(clock); }
  bool idle_check_running() const { return idle_timer_ != nullptr; }

 protected:
  void SelectAgain();
  void StartIdleCheck();
  // Whether there is something to watch, and when it last carried traffic.
  virtual bool HasProxy() const = 0;
  virtual uint64_t LastSendTs() const = 0;

  IProxyManagerObserver* observer_;
  std::unique_ptr<IProxySelector> selector_;
  INetworkTransportHelper* helper_;
  IProxyManagerVisitor* visitor_ = nullptr;
  std::unique_ptr<ProxyRequest> request_;
  std::unique_ptr<commons::ip::sockaddr_t> server_;
  std::unique_ptr<TimerInterface> idle_timer_;
  uint32_t auto_stop_ms_ = 0;
  std::function<uint64_t()> clock_;
};

// A TCP proxy, with or without TLS, on the server its selector picks.
class ProxyManagerTcp : public ProxyManagerBase {
 public:
  ProxyManagerTcp(IProxyManagerObserver* observer, bool tls, std::unique_ptr<IProxySelector> selector,
                  INetworkTransportHelper* helper, ProxyEnv env);

  ProxyTransportType TransportType() const override;
  void StopProxy() override;
  void RestartProxy() override;
  bool IsReady() const override { return client_ && client_->Connected(); }
  const commons::ip::sockaddr_t* SelectedServer() const override { return server_.get(); }

  void OnProxyServerSelected(const commons::ip::sockaddr_t* server, const std::string& token,
                             const uint32_t& vid) override;
  void OnConnected() override;
  void OnDisconnected() override;

  ProxyClientTcp* client() const { return client_.get(); }

 protected:
  bool HasProxy() const override { return client_ != nullptr; }
  uint64_t LastSendTs() const override { return client_ ? client_->LastTransportSendTs() : 0; }

  bool tls_;
  ProxyEnv env_;
  std::shared_ptr<ProxyClientTcp> client_;
};

// The automatic TLS TCP proxy asked for by the fallback.
class ProxyManagerTcpAuto : public ProxyManagerTcp {
 public:
  ProxyManagerTcpAuto(IProxyManagerObserver* observer, ProxyEnv env, std::unique_ptr<IProxySelector> selector,
                      INetworkTransportHelper* helper)
      : ProxyManagerTcp(observer, true, std::move(selector), helper, env) {}
  ProxyTransportType TransportType() const override { return env_ != 0 ? 10005 : 5; }
};

// A UDP proxy: a login through a SOCKS5 client on the server its selector picks.
class ProxyManagerUdp : public ProxyManagerBase {
 public:
  ProxyManagerUdp(IProxyManagerObserver* observer, std::unique_ptr<IProxySelector> selector,
                  INetworkTransportHelper* helper);

  ProxyTransportType TransportType() const override { return 1; }
  void StopProxy() override;
  void RestartProxy() override;
  bool IsReady() const override { return client_ && client_->logged_in(); }
  const commons::ip::sockaddr_t* SelectedServer() const override { return socks5_ ? server_.get() : nullptr; }

  void OnProxyServerSelected(const commons::ip::sockaddr_t* server, const std::string& token,
                             const uint32_t& vid) override;
  void OnConnected() override;
  void OnDisconnected() override;

  ProxyClientUdp* client() const { return client_.get(); }

 protected:
  bool HasProxy() const override { return socks5_ != nullptr; }
  uint64_t LastSendTs() const override;

 private:
  std::shared_ptr<Sock5ClientInterface> socks5_;
  std::shared_ptr<ProxyClientUdp> client_;
};

// A fixed UDP relay: ready as soon as it is started.
class ProxyManagerUdpRelay : public IProxyManager {
 public:
  ProxyManagerUdpRelay(IProxyManagerObserver* observer, const commons::ip::sockaddr_t& address,
                       INetworkTransportHelper* helper);

  ProxyTransportType TransportType() const override { return 2; }
  void RegisterProxyVisitor(IProxyManagerVisitor*) override {}
  void StartProxy(const ProxyRequest& request) override;
  void StopProxy() override { running_ = false; }
  void RestartProxy() override {}
  void SetAutoStopIntervalInMs(uint32_t) override {}
  bool IsReady() const override { return running_; }
  const commons::ip::sockaddr_t* SelectedServer() const override { return running_ ? &address_ : nullptr; }

 private:
  IProxyManagerObserver* observer_;
  std::shared_ptr<Sock5ClientInterface> socks5_;
  bool running_ = false;
  INetworkTransportHelper* helper_;
  commons::ip::sockaddr_t address_;
};

// Turns a configuration into its manager and selector.
class ProxyFactory {
 public:
  static std::unique_ptr<IProxySelector> CreateProxySelector(INetworkTransportHelper* helper,
                                                             const ProxyConfiguration& config);
  // Null for a configuration that names no usable proxy.
  static std::unique_ptr<IProxyManager> CreateProxyManager(INetworkTransportHelper* helper,
                                                           const ProxyConfiguration& config,
                                                           IProxyManagerObserver* observer);
  static bool InitializeApDomains(const ProxyConfiguration& config, IProxySelector* selector,
                                  const ApDefaultConfig& family);
  static bool SetSpecificApIps(const ProxyConfiguration& config, IProxySelector* selector,
                               const ApDefaultConfig& family);
  static bool SetSpecificProxyServers(const ProxyConfiguration& config, IProxySelector* selector);
};

}  // namespace transport
}  // namespace kelto
