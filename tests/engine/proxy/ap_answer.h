#pragma once
// An access-point answer record with only the fields the proxy parts read.

#include <cstdint>
#include <string>

#include "engine/facilities/impl/ap/access_point_client_callback.h"

namespace kelto {
namespace testsupport {

inline access_point::AccessPointGenericResponse ApAnswer(uint32_t service_id, uint16_t uri, const std::string& body) {
  access_point::AccessPointGenericResponse response;
  response.service_id = service_id;
  response.uri = uri;
  response.body = body;
  return response;
}

}  // namespace testsupport
}  // namespace kelto
