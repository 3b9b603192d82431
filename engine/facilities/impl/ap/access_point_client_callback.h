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

// One access-point answer as the client hands it to its owner.
struct AccessPointGenericResponse {
  std::string wan_ip;       // the owner's public address as the server saw it; empty unless 4 or 16 bytes came
  uint32_t service_id = 0;
  uint64_t aux2 = 0;
  uint64_t elapsed_ms = 0;  // from the carrying transport's creation; 0 when that transport is gone
  uint16_t uri = 0;         // of the answer's body
  std::string body;
  uint32_t code_major = 0;  // code / 10000
  uint32_t code_minor = 0;  // code % 10000
  std::string detail;       // detail 502: the answering server's address
  bool embedded_ip = false; // `detail` is one of the factory's configured addresses
};

class IAccessPointClientCallback {
 public:
  virtual ~IAccessPointClientCallback() = default;
  // `done` starts true; leaving it false keeps the request going.
  virtual void OnPacket(transport::INetworkTransport* transport, const AccessPointGenericResponse& response,
                        bool* done) = 0;
  virtual void OnNeedReinitialize() { OnTimeout(); }
  virtual void OnTimeout() {}
  virtual void OnTransportsTimeout(const std::list<commons::ip::sockaddr_t>&) {}
};

}  // namespace access_point
}  // namespace kelto
