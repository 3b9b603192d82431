#include "testing/engine/kut/zeb_transport_peer.h"

#include "engine/transport/zeb_transport.h"

namespace kelto {
namespace testing {

ZebTransportPeer::HoldSendEnds::HoldSendEnds() { transport::ZebTransport::SendEndTicksHeld() = true; }

ZebTransportPeer::HoldSendEnds::~HoldSendEnds() { transport::ZebTransport::SendEndTicksHeld() = false; }

void ZebTransportPeer::TickSendEnd(transport::INetworkTransport* zeb, uint32_t ticks) {
  auto* transport = static_cast<transport::ZebTransport*>(zeb);
  for (uint32_t i = 0; i < ticks && !transport->destroy_pending_; ++i) transport->OnSendEndTick();
}

uint32_t ZebTransportPeer::IdleTicks(transport::INetworkTransport* zeb, uint16_t stream) {
  auto* transport = static_cast<transport::ZebTransport*>(zeb);
  auto it = transport->streams_.find(stream);
  return it == transport->streams_.end() || !it->second.send_waiting ? 0 : it->second.idle_ticks;
}

bool ZebTransportPeer::Unacknowledged(transport::INetworkTransport* zeb, uint16_t stream) {
  auto* transport = static_cast<transport::ZebTransport*>(zeb);
  auto it = transport->streams_.find(stream);
  return it != transport->streams_.end() && it->second.stream != nullptr && it->second.stream->unacked_send_bytes() > 0;
}

kut::SessionInterface* ZebTransportPeer::Session(transport::INetworkTransport* zeb) {
  return static_cast<transport::ZebTransport*>(zeb)->session_.get();
}

}  // namespace testing
}  // namespace kelto
