#pragma once

#include <cstdint>

namespace kelto {
namespace transport {
class INetworkTransport;
}  // namespace transport
namespace testing {

// Runs a ZEB transport's bound of closed send sides by hand, as though its once-a-second tick fired, so tests reach
// the bound without waiting for it, and shows what it knows of a send side's acknowledgements. Call on the
// transport's loop thread.
class ZebTransportPeer {
 public:
  // Runs the tick `ticks` times (stops early once the transport goes).
  static void TickSendEnd(transport::INetworkTransport* zeb, uint32_t ticks);
  // Ticks the closed send side of `stream` has waited without an ack moving it; 0 when it does not wait.
  static uint32_t IdleTicks(transport::INetworkTransport* zeb, uint16_t stream);
  // Whether the transport counts bytes given to the open send side of `stream` as possibly unacknowledged (it looks
  // again at its next send or read of the stream).
  static bool Unacknowledged(transport::INetworkTransport* zeb, uint16_t stream);
};

}  // namespace testing
}  // namespace kelto
