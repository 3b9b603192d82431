/*
 * Reads a transport's private stream table and session for tests; both methods cast without a
 * check, so the argument must really be a ZebTransport.
 */
#include "testing/engine/kut/zeb_transport_peer.h"

#include "engine/transport/zeb_transport.h"

namespace kelto {
namespace testing {

bool ZebTransportPeer::Unacknowledged(transport::INetworkTransport* zeb, uint16_t stream) {
  auto* transport = static_cast<transport::ZebTransport*>(zeb);
  auto it = transport->streams_.find(stream);
  // An unknown stream, or an entry without a kut stream, counts as having nothing unacknowledged.
  return it != transport->streams_.end() && it->second.stream != nullptr && it->second.stream->unacked_send_bytes() > 0;
}

kut::SessionInterface* ZebTransportPeer::Session(transport::INetworkTransport* zeb) {
  return static_cast<transport::ZebTransport*>(zeb)->session_.get();
}

}  // namespace testing
}  // namespace kelto
