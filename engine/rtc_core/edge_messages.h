/*
 * Defines the packets spoken with the edge server and how their fields are laid out. Each class
 * hands the shared server type and its own uri to the packet base, then packs the base part
 * followed by its fields. Nothing in the packed form written here names a field, so unmarshall has
 * to read exactly the order that marshall writes, and a change to one side must be made on the
 * other and at the peer.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/commons/packet.h"

namespace kelto {
namespace zeb {
namespace protocol {

constexpr uint16_t kEdgeServerType = 200;

// The upstream target of a proxied connection: port, kind (1 first option text, 2 second, 0 none), address bytes.
struct UpstreamAddress {
  uint16_t port = 0;
  uint8_t kind = 0;
  std::vector<uint8_t> address;
};

// With this pair of operators a packet streams its target like a plain field. Both list port, kind
// and address in the same order, which must stay so.
inline commons::packer& operator<<(commons::packer& p, const UpstreamAddress& a) {
  return p << a.port << a.kind << a.address;
}
inline commons::unpacker& operator>>(commons::unpacker& u, UpstreamAddress& a) {
  return u >> a.port >> a.kind >> a.address;
}

// Joins the client link; travels as the link's early data.
class PJoinDDDClientReq : public commons::packet {
 public:
  // Used twice: the constructor gives it to the base and get_uri returns it, so both always agree.
  static constexpr uint16_t kUri = 1;
  PJoinDDDClientReq() : packet(kEdgeServerType, kUri) {}
  void marshall(commons::packer& p) const override {
    // The base part goes first because unmarshall lets the base read first; the fields would be
    // misread otherwise.
    packet::marshall(p);
    p << edge_ticket << instance_id << client_connection_id;
  }
  void unmarshall(commons::unpacker& u) override {
    packet::unmarshall(u);
    u >> edge_ticket >> instance_id >> client_connection_id;
  }
  uint16_t get_uri() const override { return kUri; }

  std::string edge_ticket;
  std::string instance_id;
  std::string client_connection_id;
};

class PJoinDDDClientRes : public commons::packet {
 public:
  static constexpr uint16_t kUri = 2;
  PJoinDDDClientRes() : packet(kEdgeServerType, kUri) {}
  // The caller owns the new packet and holds it as the base type; the virtual unmarshall still
  // reaches this class and fills its fields.
  static std::unique_ptr<commons::packet> create() { return std::unique_ptr<commons::packet>(new PJoinDDDClientRes()); }
  void marshall(commons::packer& p) const override {
    packet::marshall(p);
    p << code << server_ts;
  }
  void unmarshall(commons::unpacker& u) override {
    packet::unmarshall(u);
    u >> code >> server_ts;
  }
  uint16_t get_uri() const override { return kUri; }

  // Starts at 0, so a 0 alone does not tell a received answer from an object that was never
  // unmarshalled.
  uint32_t code = 0;
  uint64_t server_ts = 0;
};

// Asks the edge to connect a proxied connection to its upstream target.
class PConnectDDDClientReq : public commons::packet {
 public:
  static constexpr uint16_t kUri = 3;
  PConnectDDDClientReq() : packet(kEdgeServerType, kUri) {}
  void marshall(commons::packer& p) const override {
    packet::marshall(p);
    // The target unfolds in place, so the order after the base part is opid, chain_id, vid, port,
    // kind, address, request_id.
    p << opid << chain_id << vid << target << request_id;
  }
  void unmarshall(commons::unpacker& u) override {
    packet::unmarshall(u);
    u >> opid >> chain_id >> vid >> target >> request_id;
  }
  uint16_t get_uri() const override { return kUri; }

  uint64_t opid = 0;
  uint32_t chain_id = 0;
  uint32_t vid = 0;
  UpstreamAddress target;
  std::string request_id;
};

class PConnectDDDClientRes : public commons::packet {
 public:
  static constexpr uint16_t kUri = 4;
  PConnectDDDClientRes() : packet(kEdgeServerType, kUri) {}
  static std::unique_ptr<commons::packet> create() {
    return std::unique_ptr<commons::packet>(new PConnectDDDClientRes());
  }
  void marshall(commons::packer& p) const override {
    packet::marshall(p);
    // The six fields are written whatever code holds, so a reader has to take the strings off the
    // stream even when it only wants the code.
    p << opid << code << client_meta << virtual_id << server_join_data << server_meta;
  }
  void unmarshall(commons::unpacker& u) override {
    packet::unmarshall(u);
    u >> opid >> code >> client_meta >> virtual_id >> server_join_data >> server_meta;
  }
  uint16_t get_uri() const override { return kUri; }

  uint64_t opid = 0;
  uint32_t code = 0;
  std::string client_meta;
  uint64_t virtual_id = 0;
  std::string server_join_data;
  std::string server_meta;
};

// Joins a connection's server link; packed and kept as that link's early data.
class PJoinDDDServerReqV2 : public commons::packet {
 public:
  // The messages above use 1 to 4. A new message needs a number not yet taken under the same
  // server type, or a receiver could not tell the two apart.
  static constexpr uint16_t kUri = 14;
  PJoinDDDServerReqV2() : packet(kEdgeServerType, kUri) {}
  void marshall(commons::packer& p) const override {
    packet::marshall(p);
    p << instance_id << server_connection_id << server_join_data << client_facts;
  }
  void unmarshall(commons::unpacker& u) override {
    packet::unmarshall(u);
    u >> instance_id >> server_connection_id >> server_join_data >> client_facts;
  }
  uint16_t get_uri() const override { return kUri; }

  std::string instance_id;
  std::string server_connection_id;
  std::string server_join_data;
  // Keyed by number, so a fact can be left out without shifting the others, and no key occurs
  // twice.
  std::map<uint32_t, std::string> client_facts;  // 1: engine version, 2: install id
};

}  // namespace protocol
}  // namespace zeb
}  // namespace kelto
