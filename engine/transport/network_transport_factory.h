#pragma once

#include "engine/transport/network_transport.h"

namespace kelto {
namespace transport {

// Picks the concrete transport of a creation record by its kind: UDP, TCP behind the TLS front, reliable UDP or the
// acceleration transport. Every failure is a null result: no delegate or observer, an unknown kind, no link allocator
// for UDP, no helper for the last two, or proxy-only without a proxy.
class NetworkTransportFactory {
 public:
  virtual ~NetworkTransportFactory() = default;
  virtual INetworkTransport* CreateNetworkTransportClient(INetworkTransportObserver* observer,
                                                          const NetworkTransportConfiguration& config);
  virtual INetworkTransport* CreateNetworkTransportServer(INetworkTransportObserver* observer,
                                                          INetworkTransportServerListener* listener,
                                                          const NetworkTransportConfiguration& config);

 private:
  INetworkTransport* CreateTcp(INetworkTransportObserver* observer, const NetworkTransportConfiguration& config);
};

}  // namespace transport
}  // namespace kelto
