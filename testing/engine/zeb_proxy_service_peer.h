#pragma once
// Reads what the proxy service's listeners and its edge client hold, on the major worker, so tests can show that
// connections are let go.

#include <cstddef>
#include <cstdint>

namespace kelto {
namespace zeb {
class ZebClient;
namespace service {
class KeltoZebService;
}  // namespace service
}  // namespace zeb

namespace testing {

class KeltoZebServicePeer {
 public:
  // Connections held by the HTTP proxy and every transparent proxy of the service.
  static size_t Connections(zeb::service::KeltoZebService& service);
  // Connections the service's edge client holds (each with its server link once made); 0 when not started.
  static size_t EdgeClientConnections(zeb::service::KeltoZebService& service);
  // The connection state of the service's edge client (ConnectionStateType); 0 when not started.
  static int EdgeClientState(zeb::service::KeltoZebService& service);
  // Runs the once-a-second tick of every server link's closed send sides `ticks` times, as though that much time
  // passed without an acknowledgement (see ZebTransportPeer).
  static void TickSendEnds(zeb::service::KeltoZebService& service, uint32_t ticks);

 private:
  // The service's edge client; null when not started. On the major worker, under the service's mutex.
  static zeb::ZebClient* EdgeClientOf(zeb::service::KeltoZebService& service);
};

}  // namespace testing
}  // namespace kelto
