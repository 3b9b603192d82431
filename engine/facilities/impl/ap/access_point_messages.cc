/*
 * Converts access-point requests and responses to and from their packed form, and flattens a
 * response into the plain record that the client's owner receives. Each marshall() has an
 * unmarshall() that reads the same fields in the same order.
 */
#include "engine/facilities/impl/ap/access_point_messages.h"

#include <arpa/inet.h>

namespace kelto {
namespace access_point {
namespace protocol {

commons::packer& operator<<(commons::packer& p, const MessageBody& b) { return p << b.uri << b.body; }

commons::unpacker& operator>>(commons::unpacker& u, MessageBody& b) { return u >> b.uri >> b.body; }

// The base packet goes first. The format carries no field names here, so a field added or moved
// must change in unmarshall() as well.
void GenericRequest::marshall(commons::packer& p) const {
  packet::marshall(p);
  p << sid << opid << send_ts << key << extra << details << bodies;
}

void GenericRequest::unmarshall(commons::unpacker& u) {
  packet::unmarshall(u);
  u >> sid >> opid >> send_ts >> key >> extra >> details >> bodies;
}

void GenericResponse::marshall(commons::packer& p) const {
  packet::marshall(p);
  p << opid << service_id << aux1 << aux2 << code << wan_ip << details << body;
}

void GenericResponse::unmarshall(commons::unpacker& u) {
  packet::unmarshall(u);
  u >> opid >> service_id >> aux1 >> aux2 >> code >> wan_ip >> details >> body;
}

// The length alone decides the family: 4 bytes are IPv4, 16 are IPv6, and anything else gives an
// empty string.
std::string AddressBytesToText(const uint8_t* bytes, size_t length) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (length == 4) return inet_ntop(AF_INET, bytes, text, sizeof(text)) ? text : "";
  if (length == 16) return inet_ntop(AF_INET6, bytes, text, sizeof(text)) ? text : "";
  return std::string();
}

// Leaves elapsed_ms and embedded_ip at their defaults, as the response holds neither.
AccessPointGenericResponse ToRecord(const GenericResponse& response) {
  AccessPointGenericResponse record;
  record.wan_ip = AddressBytesToText(response.wan_ip.data(), response.wan_ip.size());
  record.service_id = response.service_id;
  record.aux2 = response.aux2;
  record.uri = response.body.uri;
  record.body = response.body.body;
  // For example, code 20013 splits into major 2 and minor 13.
  record.code_major = response.code / 10000;
  record.code_minor = response.code % 10000;
  auto detail = response.details.find(GenericResponse::kDetailServerAddress);
  if (detail != response.details.end()) record.detail = detail->second;
  return record;
}

}  // namespace protocol
}  // namespace access_point
}  // namespace kelto
