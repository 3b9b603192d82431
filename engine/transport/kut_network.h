#pragma once

#include <memory>
#include <vector>

#include "engine/kut/network/network_interface.h"
#include "engine/transport/kut_platform.h"
#include "engine/transport/network_transport.h"

namespace kelto {
namespace transport {

// kut's network over one UDP transport made by the helper; every datagram goes to the one remote address.
class KutNetwork : public KutPeerNetwork, public INetworkTransportObserver {
 public:
  // Null for a null helper or visitor, or when the UDP transport cannot be made or refuses to connect.
  static KutNetwork* Create(INetworkTransportHelper* helper, SdkNetworkVisitor* visitor,
                            const commons::ip::sockaddr_t& remote, bool direct, bool share_link);
  ~KutNetwork() override;

  void RegisterEventCallback(EventCallback* callback) override { callback_ = callback; }
  // False before the UDP transport connected; `to` and `from` are not used.
  using KutPeerNetwork::SendBuffer;
  bool SendBuffer(const kut::NetworkAddress& to, memory::MemSliceSpan&& data) override;

  void OnConnect(INetworkTransport* t, bool connected) override;
  // Reported to the visitor from a fresh loop turn, at most one pending.
  void OnError(INetworkTransport* t, TransportErrorType err) override;
  int OnData(INetworkTransport* t, const char* data, size_t len) override;

  INetworkTransport* transport() const { return transport_; }

 private:
  KutNetwork(INetworkTransportHelper* helper, SdkNetworkVisitor* visitor, const commons::ip::sockaddr_t& remote)
      : helper_(helper), visitor_(visitor), remote_(remote) {}
  void OnDeferredError();

  INetworkTransportHelper* helper_;
  SdkNetworkVisitor* visitor_;
  [[maybe_unused]] commons::ip::sockaddr_t remote_;
  INetworkTransport* transport_ = nullptr;
  std::unique_ptr<TimerInterface> error_timer_;
  EventCallback* callback_ = nullptr;
  // Set by the transport's own report: the allocator-backed transport counts as connected before it reports.
  bool reported_connected_ = false;
  // A multi-slice datagram is joined here; kept so that sending allocates nothing once it has grown.
  std::vector<uint8_t> joined_;
};

}  // namespace transport
}  // namespace kelto
