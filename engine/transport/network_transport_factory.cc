/*
 * Turns a creation record into a concrete transport, with `kind` choosing the branch. Within the
 * UDP and TCP kinds, `direct` set to true bypasses the proxy choices, and otherwise a TCP proxy in
 * the record takes precedence over a plain link. TCP is the only kind built from two objects, a
 * front that faces the caller and an inner link that reports to the front.
 */
#include "engine/transport/network_transport_factory.h"

#include "engine/transport/generic_tcp_transport.h"
#include "engine/transport/kut_transport.h"
#include "engine/transport/tcp_transport.h"
#include "engine/transport/transport_with_tcp_proxy.h"
#include "engine/transport/udp_link_allocator.h"
#include "engine/transport/udp_transport_with_allocator.h"
#include "engine/transport/zeb_transport.h"

namespace kelto {
namespace transport {

INetworkTransport* NetworkTransportFactory::CreateNetworkTransportClient(INetworkTransportObserver* observer,
                                                                         const NetworkTransportConfiguration& config) {
  if (!config.delegate || !observer) return nullptr;
  switch (config.kind) {
    case 0:
      // Tested before the allocator, so a UDP channel through the TCP proxy works with a null
      // link_allocator.
      if (!config.direct && config.tcp_proxy) return new TransportWithTcpProxy(observer, config.tcp_proxy, kChannelUdp);
      if (!config.link_allocator) return nullptr;
      // Proxy-only refuses a plain link here, unless the caller asked for a direct one.
      if (!config.direct && config.proxy_only && !config.link_allocator->IsProxySet()) return nullptr;
      return new UdpTransportWithAllocator(observer, nullptr, config);
    case 1:
      return CreateTcp(observer, config);
    case 2:
      // Both transports open their links through the helper.
      if (!config.helper) return nullptr;
      return new KutTransport(observer, config.delegate, config.helper, config.direct, config.share_link);
    case 3:
      if (!config.helper) return nullptr;
      return new ZebTransport(observer, config.delegate, config.helper, config.transport_type,
                              config.universal_network, config.crypto);
    default:
      return nullptr;
  }
}

INetworkTransport* NetworkTransportFactory::CreateTcp(INetworkTransportObserver* observer,
                                                      const NetworkTransportConfiguration& config) {
  // Refuse before anything is allocated, so this return has nothing to release.
  if (!config.direct && !config.tcp_proxy && config.proxy_only) return nullptr;
  // The front must exist first because the inner link takes it as observer; the caller's observer
  // is known to the front alone.
  auto* generic = new GenericTcpTransport(observer, config.use_tls, config.server_name, config.cert_names);
  NetworkTransportPtr inner;
  if (!config.direct && config.tcp_proxy) {
    inner.reset(new TransportWithTcpProxy(generic, config.tcp_proxy, kChannelTcp));
  } else {
    inner.reset(new TcpTransport(generic, config.delegate));
  }
  // Joins the two halves; the caller receives the front and never sees the inner link.
  generic->RegisterTransport(inner);
  return generic;
}

INetworkTransport* NetworkTransportFactory::CreateNetworkTransportServer(INetworkTransportObserver* observer,
                                                                         INetworkTransportServerListener* listener,
                                                                         const NetworkTransportConfiguration& config) {
  // Serving exists for kind 0 alone; the other kinds yield null.
  if (!config.delegate || !observer || config.kind != 0) return nullptr;
  if (!config.direct && config.tcp_proxy) return new TransportWithTcpProxy(observer, config.tcp_proxy, kChannelUdp);
  if (!config.link_allocator) return nullptr;
  return new UdpTransportWithAllocator(observer, listener, config);
}

}  // namespace transport
}  // namespace kelto
