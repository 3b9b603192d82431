#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/facilities/impl/ap/access_point_client_callback.h"
#include "engine/runtime/commons/packet.h"

namespace kelto {
namespace access_point {
namespace protocol {

// One body of a request or response: its own uri and opaque payload.
struct MessageBody {
  uint16_t uri = 0;
  std::string body;
};

commons::packer& operator<<(commons::packer& p, const MessageBody& b);
commons::unpacker& operator>>(commons::unpacker& u, MessageBody& b);

// The access-point request: service type 0, uri 88.
class GenericRequest : public commons::packet {
 public:
  static constexpr uint16_t kUri = 88;
  GenericRequest() : packet(0, kUri) {}
  void unmarshall(commons::unpacker& u) override;
  void marshall(commons::packer& p) const override;
  uint16_t get_uri() const override { return kUri; }

  std::string sid;
  uint64_t opid = 0;
  uint64_t send_ts = 0;
  std::string key;
  std::vector<uint8_t> extra;
  std::map<int32_t, std::string> details;
  std::vector<MessageBody> bodies;
};

// The access-point response: service type 0, uri 89.
class GenericResponse : public commons::packet {
 public:
  static constexpr uint16_t kUri = 89;
  static constexpr int32_t kDetailServerAddress = 502;
  GenericResponse() : packet(0, kUri) {}
  void unmarshall(commons::unpacker& u) override;
  void marshall(commons::packer& p) const override;
  uint16_t get_uri() const override { return kUri; }

  uint64_t opid = 0;
  uint32_t service_id = 0;
  uint64_t aux1 = 0;
  uint64_t aux2 = 0;
  uint32_t code = 0;
  std::vector<uint8_t> wan_ip;
  std::map<int32_t, std::string> details;
  MessageBody body;
};

// Dotted IPv4 text for 4 bytes, IPv6 text for 16, empty for any other length.
std::string AddressBytesToText(const uint8_t* bytes, size_t length);

// The owner's record of a response; elapsed_ms and embedded_ip are the client's to fill.
AccessPointGenericResponse ToRecord(const GenericResponse& response);

}  // namespace protocol
}  // namespace access_point
}  // namespace kelto
