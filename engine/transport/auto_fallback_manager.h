#pragma once

#include <cstdint>
#include <memory>

#include "engine/transport/proxy_configuration.h"
#include "engine/transport/proxy_controller.h"
#include "engine/transport/signal.h"
#include "engine/transport/udp_connection_test.h"
#include "engine/transport/udp_link_allocator.h"

namespace kelto {
namespace transport {

class INetworkTransportHelper;
class TimerInterface;
class TransportDelegateInterface;

class IAutoFallbackManager {
 public:
  virtual ~IAutoFallbackManager() = default;
  virtual void SetAutoFallback(const AutoFallbackConfiguration& config) = 0;
  virtual void SetExecutor(IAutoFallbackExecutor* executor) = 0;
  virtual void OnUdpDataReceived() = 0;
};

// Falls back to the automatic TLS TCP proxy while direct UDP data does not arrive, and back to none once it does.
// A configuration sets no mode, so the manager stays in mode 0 and never starts watching; network and
// transport-proxy changes raised by a host still stop it, ask for no proxy and run the UDP connection test.
class AutoFallbackManager : public IAutoFallbackManager, public IUdpLinkAllocatorVisitor, public has_slots<thread::st> {
 public:
  static constexpr uint32_t kStartDelayMs = 2000;

  explicit AutoFallbackManager(INetworkTransportHelper* helper);
  ~AutoFallbackManager() override;

  void SetAutoFallback(const AutoFallbackConfiguration& config) override;
  void SetExecutor(IAutoFallbackExecutor* executor) override { executor_ = executor; }
  // Only the first data after a start counts.
  void OnUdpDataReceived() override;

  // Steps, run by the start-delay timer and the delegate's events.
  void OnLaterStart();
  void OnExecute();
  void OnStopAutoFallback();
  void OnNetworkChanged(bool, int, int);
  void OnTransportProxyChanged(int from, int to);

  bool udp_test_running() const { return udp_test_ != nullptr; }

 private:
  uint32_t mode_ = 0;
  uint32_t start_delay_ms_ = kStartDelayMs;
  std::shared_ptr<TransportDelegateInterface> delegate_;
  bool data_received_ = false;
  INetworkTransportHelper* helper_;
  IAutoFallbackExecutor* executor_ = nullptr;
  std::unique_ptr<UdpConnectionTest> udp_test_;
  std::unique_ptr<TimerInterface> timer_;
  ProxyConfigAp ap_;
  bool auto_proxy_ = false;
  bool keep_proxy_ = false;
};

}  // namespace transport
}  // namespace kelto
