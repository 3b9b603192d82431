/*
 * Defines the request that asks access points for servers and the response that lists them, both
 * as packets that write and read their own fields. Fields carry no names in these streams, so
 * marshall and unmarshall must list them in the same order, and both peers must agree on it.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/commons/packet.h"

namespace kelto {
namespace access_point {
namespace protocol {

// One allocated server: the raw address bytes (4 for IPv4, 16 for IPv6) and the port.
struct EdgeServiceAddress {
  std::vector<uint8_t> ip;
  uint16_t port = 0;
};

// Address bytes first, then the port; the vector of edges in the response relies on this pair of
// operators.
inline commons::packer& operator<<(commons::packer& p, const EdgeServiceAddress& a) { return p << a.ip << a.port; }
inline commons::unpacker& operator>>(commons::unpacker& u, EdgeServiceAddress& a) { return u >> a.ip >> a.port; }

// Asks the access points for servers of one or more services.
struct UniLbsRequest : commons::packet {
  static constexpr uint16_t kUri = 12;
  UniLbsRequest() : packet(0, kUri) {}
  std::vector<uint32_t> service_ids;
  std::string app_id;
  std::string install_id;
  std::map<int32_t, std::string> detail;
  uint32_t value = 0;

  void marshall(commons::packer& p) const override {
    // The base class's part goes first, and unmarshall reads it first too.
    packet::marshall(p);
    p << service_ids << app_id << install_id << detail << value;
  }
  void unmarshall(commons::unpacker& u) override {
    packet::unmarshall(u);
    u >> service_ids >> app_id >> install_id >> detail >> value;
  }
  uint16_t get_uri() const override { return kUri; }
};

// The answer to a UniLbsRequest.
struct UniLbsResponse : commons::packet {
  static constexpr uint16_t kUri = 2;
  UniLbsResponse() : packet(0, kUri) {}
  // Makes an empty response behind the base type, ready for unmarshall to fill.
  static std::unique_ptr<commons::packet> create() { return std::unique_ptr<commons::packet>(new UniLbsResponse()); }
  uint32_t code = 0;
  uint32_t request_id = 0;
  std::string message;
  uint8_t flag = 0;
  std::string ticket;
  std::vector<EdgeServiceAddress> edges;
  std::map<int32_t, std::string> detail;

  void marshall(commons::packer& p) const override {
    packet::marshall(p);
    p << code << request_id << message << flag << ticket << edges << detail;
  }
  // Adding, dropping or moving a field here needs the same change in marshall.
  void unmarshall(commons::unpacker& u) override {
    packet::unmarshall(u);
    u >> code >> request_id >> message >> flag >> ticket >> edges >> detail;
  }
  uint16_t get_uri() const override { return kUri; }
};

}  // namespace protocol
}  // namespace access_point
}  // namespace kelto
