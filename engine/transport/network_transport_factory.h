#pragma once

#include "engine/transport/network_transport.h"

namespace kelto {
namespace transport {

// Picks the concrete transport of a creation record by its kind. Reliable-UDP kinds are not built here yet.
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
