#pragma once
// Reads what the proxy service's listeners and its edge client hold, on the major worker, so tests can show that
// connections are let go.

#include <cstddef>

namespace kelto {
namespace zeb {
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
};

}  // namespace testing
}  // namespace kelto
