#pragma once

#include <cstdint>

namespace kelto {
namespace kut {
class SessionInterface;
}  // namespace kut
namespace transport {
class INetworkTransport;
}  // namespace transport
namespace testing {

// Shows what kut holds of a ZEB transport's send side unacknowledged, and its session. Call on the transport's loop
// thread.
class ZebTransportPeer {
 public:
  // Whether kut holds bytes given to the send side of `stream` that the peer has not acknowledged yet.
  static bool Unacknowledged(transport::INetworkTransport* zeb, uint16_t stream);
  // The transport's kut session; null without one.
  static kut::SessionInterface* Session(transport::INetworkTransport* zeb);
};

}  // namespace testing
}  // namespace kelto
