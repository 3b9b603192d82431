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

// Runs a ZEB transport's bound of closed send sides by hand, as though its once-a-second tick fired, so tests reach
// the bound without waiting for it, and shows what kut holds of a send side unacknowledged. Call on the
// transport's loop thread.
class ZebTransportPeer {
 public:
  // While one lives, no transport arms the tick of its bound on the loop: only TickSendEnd runs it, so a test's
  // progress cannot race the real 30 s.
  class HoldSendEnds {
   public:
    HoldSendEnds();
    ~HoldSendEnds();
    HoldSendEnds(const HoldSendEnds&) = delete;
    HoldSendEnds& operator=(const HoldSendEnds&) = delete;
  };

  // Runs the tick `ticks` times (stops early once the transport goes).
  static void TickSendEnd(transport::INetworkTransport* zeb, uint32_t ticks);
  // Ticks the closed send side of `stream` has waited without an ack moving it; 0 when it does not wait.
  static uint32_t IdleTicks(transport::INetworkTransport* zeb, uint16_t stream);
  // Whether kut holds bytes given to the send side of `stream` that the peer has not acknowledged yet.
  static bool Unacknowledged(transport::INetworkTransport* zeb, uint16_t stream);
  // The transport's kut session; null without one.
  static kut::SessionInterface* Session(transport::INetworkTransport* zeb);
};

}  // namespace testing
}  // namespace kelto
