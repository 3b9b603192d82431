#pragma once
// Reads what the proxy service's listeners hold, on the major worker, so tests can show that connections are let go.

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
};

}  // namespace testing
}  // namespace kelto
