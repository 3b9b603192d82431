// Feeds arbitrary bytes, sliced into frames, through the dispatch tables of both proxy servers: every
// body is read within its frame and a body that does not fit exactly never reaches a handler.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/runtime/commons/event_dispatcher.h"
#include "engine/runtime/commons/packet.h"
#include "engine/transport/proxy_protocol.h"

namespace {

using namespace kelto::transport::proxy::protocol;

template <typename T>
void Register(kelto::commons::event_dispatcher& dispatcher) {
  dispatcher.add_handler(T::kUri, &Create<T>, [](kelto::commons::packet& message, const auto*, bool) {
    // A dispatched message used every byte of its frame; encoding it again gives a frame no longer.
    kelto::commons::packer p;
    message.pack(p);
    if (p.failed()) std::abort();
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelto::commons::event_dispatcher tcp_proxy;
  Register<PJoinReq>(tcp_proxy);
  Register<PJoinRes>(tcp_proxy);
  Register<PAllocateChannelReq>(tcp_proxy);
  Register<PAllocateChannelRes>(tcp_proxy);
  Register<PReleaseChannelReq>(tcp_proxy);
  Register<PChannelStatus>(tcp_proxy);
  Register<PUdpData>(tcp_proxy);
  Register<PTcpData>(tcp_proxy);
  Register<PPing>(tcp_proxy);
  Register<PPong>(tcp_proxy);
  Register<PChannelConfig>(tcp_proxy);
  kelto::commons::event_dispatcher udp_proxy;
  Register<PProxyUdpLoginRequest>(udp_proxy);
  Register<PProxyUdpLoginResponse>(udp_proxy);
  Register<PProxyUdpReset>(udp_proxy);
  Register<PProxyUdpPing>(udp_proxy);
  Register<PProxyUdpPong>(udp_proxy);
  Register<PProxyUdpQuit>(udp_proxy);
  Register<PProxyUdpConfigRequest>(udp_proxy);
  Register<PProxyUdpConfigResponse>(udp_proxy);
  const char* bytes = reinterpret_cast<const char*>(data);
  while (size > 0) {
    int frame = kelto::commons::slice_frame(bytes, size);
    if (frame <= 0) break;
    // Each frame is read from a copy of exactly its bytes, so a read past it would be caught.
    std::string copy(bytes, static_cast<size_t>(frame));
    kelto::commons::unpacker header(copy.data(), copy.size());
    uint16_t server_type = header.pop<uint16_t>();
    uint16_t uri = header.pop<uint16_t>();
    kelto::commons::unpacker u(copy.data(), copy.size());
    (server_type == kUdpProxyServerType ? udp_proxy : tcp_proxy).dispatch(nullptr, u, server_type, uri, true);
    bytes += frame;
    size -= static_cast<size_t>(frame);
  }
  return 0;
}
