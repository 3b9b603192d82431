#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "engine/runtime/commons/ip.h"

namespace kelto {
namespace transport {
class INetworkTransport;
}  // namespace transport

namespace access_point {

// An access-point answer: the service that answered and the message it carries, framed with its own length.
struct AccessPointGenericResponse {
  uint32_t service_id = 0;
  uint16_t uri = 0;
  std::string body;
};

class IAccessPointClientCallback {
 public:
  virtual ~IAccessPointClientCallback() = default;
  virtual void OnPacket(transport::INetworkTransport* transport, const AccessPointGenericResponse& response,
                        bool* handled) = 0;
  virtual void OnNeedReinitialize() { OnTimeout(); }
  virtual void OnTimeout() {}
  virtual void OnTransportsTimeout(const std::list<commons::ip::sockaddr_t>&) {}
};

}  // namespace access_point
}  // namespace kelto
