#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/transport/network_transport.h"

namespace kelto {
namespace access_point {

enum AccessPointServerType : uint32_t {
  kServerPlain = 0,  // UDP or TCP without crypto
  kServerKut = 1,    // the reliable UDP transport with its own crypto
  kServerTls = 2,    // TLS over TCP
};

enum NetworkType : uint32_t {
  kNetworkIpv4 = 1,
  kNetworkNat64 = 2,
  kNetworkIpv6 = 4,
};

// Selects the on-premises root for TLS transports.
constexpr int kSniOnPremises = 3;

namespace interfaces {

class ITimer {
 public:
  virtual ~ITimer() = default;
  // Stops the timer for good.
  virtual void Cancel() = 0;
};

struct TransportConfig {
  bool direct = false;
  int sni_type = -1;
};

// Timers, transports and the clock of the access-point clients.
class IAccessPointFactory {
 public:
  virtual ~IAccessPointFactory() = default;
  // Runs `fn` every `period_ms` until the timer is cancelled or destroyed.
  virtual std::unique_ptr<ITimer> CreateTimer(std::function<void()> fn, uint64_t period_ms) = 0;
  virtual transport::INetworkTransport* CreateUdpTransport(transport::INetworkTransportObserver* observer,
                                                           const TransportConfig& config) = 0;
  virtual transport::INetworkTransport* CreateTcpTransport(transport::INetworkTransportObserver* observer,
                                                           const TransportConfig& config) = 0;
  virtual transport::INetworkTransport* CreateKutTransport(transport::INetworkTransportObserver* observer,
                                                           const TransportConfig& config) = 0;
  virtual transport::INetworkTransport* CreateTcpCryptoTransport(transport::INetworkTransportObserver* observer,
                                                                 const TransportConfig& config) = 0;
  // Wall-clock ms since the epoch; a factory may run its own clock.
  virtual uint64_t TickInMilliSeconds() const;
};

}  // namespace interfaces
}  // namespace access_point
}  // namespace kelto
