// Reads outside bytes as an access-point response and as an edge-list answer: every read must stay within the
// message, whatever its declared lengths.
#include <cstddef>
#include <cstdint>

#include "engine/facilities/impl/ap/access_point_messages.h"
#include "engine/facilities/impl/ap/uni_lbs_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  {
    kelto::commons::unpacker u(bytes, size);
    kelto::access_point::protocol::GenericResponse response;
    response.unmarshall(u);
    if (!u.failed()) kelto::access_point::protocol::ToRecord(response);
  }
  {
    kelto::commons::unpacker u(bytes, size);
    kelto::access_point::protocol::UniLbsResponse answer;
    answer.unmarshall(u);
  }
  return 0;
}
