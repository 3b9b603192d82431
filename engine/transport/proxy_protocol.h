/*
 * Defines the messages exchanged with the TCP proxy and the UDP proxy relay, as plain structs over
 * one common base. A sender fills the public fields and calls marshall; a receiver builds an empty
 * message, often through its static create, and calls unmarshall to fill it. Each struct's
 * constructor passes its server type and uri to the base, and that pair identifies the message.
 * The base owns framing and the leftover check, so a struct supplies nothing but its body.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "engine/runtime/commons/packet.h"

namespace kelto {
namespace transport {
namespace proxy {
namespace protocol {

// Server type of the TCP proxy and of the UDP proxy relay.
constexpr uint16_t kTcpProxyServerType = 5;
// The uri numbers restart under this type, so a uri alone is ambiguous: 1 is PJoinReq under type 5
// and PProxyUdpLoginRequest under type 6.
constexpr uint16_t kUdpProxyServerType = 6;
// The link id that names no channel: configuration messages and their status answers.
constexpr uint16_t kConfigLink = 0xFFFF;
// Largest payloads a u16 frame length can carry: 65535 less the header and fields before them.
constexpr size_t kMaxUdpPayload = 65519;
// 65535 - 65525 leaves 10 bytes for what precedes a TCP payload, and 65535 - 65519 leaves 16 for
// UDP. The difference of 6 is the 4-byte ip and 2-byte port that only PUdpData carries. Adding a
// field before either payload means lowering its limit.
constexpr size_t kMaxTcpPayload = 65525;

// Details maps: ascending signed keys, first occurrence kept when read.
using Details = std::map<int32_t, std::string>;

// Base of every proxy message: reads its body within the frame and fails on leftover bytes, so a
// truncated or over-long body never reaches a handler.
class ProxyMessage : public commons::packet {
 public:
  using commons::packet::packet;
  // Final, so no message can skip the header or the check for leftover bytes; a subclass can vary
  // only WriteBody and ReadBody.
  void marshall(commons::packer& p) const final;
  void unmarshall(commons::unpacker& u) final;
  uint16_t get_uri() const final { return uri_; }

 protected:
  // Both work on the body alone, after the header has been handled. They must stream the same
  // fields in the same order, or a frame written by one is misread by the other.
  virtual void WriteBody(commons::packer& p) const = 0;
  virtual void ReadBody(commons::unpacker& u) = 0;
};

// Gives the static create functions one common signature, so they can be stored in a single table
// of plain function pointers. The caller owns the new message, whose fields still hold their
// defaults.
template <typename T>
std::unique_ptr<commons::packet> Create() {
  return std::unique_ptr<commons::packet>(new T());
}

// Server type 5.

struct PJoinReq : ProxyMessage {
  static constexpr uint16_t kUri = 1;
  PJoinReq() : ProxyMessage(kTcpProxyServerType, kUri) {}
  uint32_t login_kind = 0;
  std::string sid;
  std::string token;
  Details details;

 protected:
  void WriteBody(commons::packer& p) const override;
  void ReadBody(commons::unpacker& u) override;
};

// Carries no request id, unlike PAllocateChannelRes, so nothing in it tells two outstanding joins
// apart.
struct PJoinRes : ProxyMessage {
  static constexpr uint16_t kUri = 2;
  PJoinRes() : ProxyMessage(kTcpProxyServerType, kUri) {}
  static std::unique_ptr<commons::packet> create() { return Create<PJoinRes>(); }
  uint32_t code = 0;
  Details details;

 protected:
  void WriteBody(commons::packer& p) const override;
  void ReadBody(commons::unpacker& u) override;
};

struct PAllocateChannelReq : ProxyMessage {
  static constexpr uint16_t kUri = 3;
  static constexpr uint8_t kUdpChannel = 2;
  static constexpr uint8_t kTcpChannel = 4;
  PAllocateChannelReq() : ProxyMessage(kTcpProxyServerType, kUri) {}
  uint32_t request_id = 0;
  // The default 0 is neither kUdpChannel nor kTcpChannel, so the sender has to choose one before
  // marshalling.
  uint8_t channel_kind = 0;
  uint32_t ip = 0;  // most significant byte is the first octet
  uint16_t port = 0;

 protected:
  void WriteBody(commons::packer& p) const override;
  void ReadBody(commons::unpacker& u) override;
};

struct PAllocateChannelRes : ProxyMessage {
  static constexpr uint16_t kUri = 4;
  PAllocateChannelRes() : ProxyMessage(kTcpProxyServerType, kUri) {}
  static std::unique_ptr<commons::packet> create() { return Create<PAllocateChannelRes>(); }
  // Repeats the field of PAllocateChannelReq, which lets several allocations be open at once and
  // their answers come in any order.
  uint32_t request_id = 0;
  uint16_t code = 0;
  // The id that later data, status, configuration and release messages use to name this channel.
  uint16_t link_id = 0;

 protected:
  void WriteBody(commons::packer& p) const override;
  void ReadBody(commons::unpacker& u) override;
};

struct PReleaseChannelReq : ProxyMessage {
  static constexpr uint16_t kUri = 5;
  PReleaseChannelReq() : ProxyMessage(kTcpProxyServerType, kUri) {}
  uint16_t link_id = 0;

 protected:
  void WriteBody(commons::packer& p) const override;
  void ReadBody(commons::unpacker& u) override;
};

struct PChannelStatus : ProxyMessage {
  static constexpr uint16_t kUri = 6;
  PChannelStatus() : ProxyMessage(kTcpProxyServerType, kUri) {}
  static std::unique_ptr<commons::packet> create() { return Create<PChannelStatus>(); }
  uint16_t link_id = 0;
  uint16_t status = 0;
  std::string text;

 protected:
  void WriteBody(commons::packer& p) const override;
  void ReadBody(commons::unpacker& u) override;
};

// Carries an address with each datagram, since one UDP channel can exchange data with more than
// one peer; PTcpData needs only the link.
struct PUdpData : ProxyMessage {
  static constexpr uint16_t kUri = 7;
  PUdpData() : ProxyMessage(kTcpProxyServerType, kUri) {}
  static std::unique_ptr<commons::packet> create() { return Create<PUdpData>(); }
  uint32_t ip = 0;
  uint16_t port = 0;
  uint16_t link_id = 0;
  std::string payload;

 protected:
  void WriteBody(commons::packer& p) const override;
  void ReadBody(commons::unpacker& u) override;
};

struct PTcpData : ProxyMessage {
  static constexpr uint16_t kUri = 8;
  PTcpData() : ProxyMessage(kTcpProxyServerType, kUri) {}
  static std::unique_ptr<commons::packet> create() { return Create<PTcpData>(); }
  uint16_t link_id = 0;
  std::string payload;

 protected:
  void WriteBody(commons::packer& p) const override;
  void ReadBody(commons::unpacker& u) override;
};

struct PPing : ProxyMessage {
  static constexpr uint16_t kUri = 9;
  PPing() : ProxyMessage(kTcpProxyServerType, kUri) {}
  uint64_t timestamp = 0;

 protected:
  void WriteBody(commons::packer& p) const override;
  void ReadBody(commons::unpacker& u) override;
};

struct PPong : ProxyMessage {
  static constexpr uint16_t kUri = 10;
  PPong() : ProxyMessage(kTcpProxyServerType, kUri) {}
  static std::unique_ptr<commons::packet> create() { return Create<PPong>(); }
  uint64_t timestamp = 0;

 protected:
  void WriteBody(commons::packer& p) const override;
  void ReadBody(commons::unpacker& u) override;
};

// With link_id set to kConfigLink the details belong to no single channel; its default of 0 does
// not mean that, so the sender must set it.
struct PChannelConfig : ProxyMessage {
  static constexpr uint16_t kUri = 11;
  PChannelConfig() : ProxyMessage(kTcpProxyServerType, kUri) {}
  uint16_t link_id = 0;
  Details details;

 protected:
  void WriteBody(commons::packer& p) const override;
  void ReadBody(commons::unpacker& u) override;
};

// Server type 6.

struct PProxyUdpLoginRequest : ProxyMessage {
  static constexpr uint16_t kUri = 1;
  PProxyUdpLoginRequest() : ProxyMessage(kUdpProxyServerType, kUri) {}
  uint32_t login_kind = 0;
  std::string sid;
  std::string token;
  std::string app_id;
  Details details;

 protected:
  void WriteBody(commons::packer& p) const override;
  void ReadBody(commons::unpacker& u) override;
};

struct PProxyUdpLoginResponse : ProxyMessage {
  static constexpr uint16_t kUri = 2;
  PProxyUdpLoginResponse() : ProxyMessage(kUdpProxyServerType, kUri) {}
  static std::unique_ptr<commons::packet> create() { return Create<PProxyUdpLoginResponse>(); }
  uint32_t code = 0;
  uint32_t connection_id = 0;
  Details details;

 protected:
  void WriteBody(commons::packer& p) const override;
  void ReadBody(commons::unpacker& u) override;
};

struct PProxyUdpReset : ProxyMessage {
  static constexpr uint16_t kUri = 3;
  PProxyUdpReset() : ProxyMessage(kUdpProxyServerType, kUri) {}
  static std::unique_ptr<commons::packet> create() { return Create<PProxyUdpReset>(); }
  uint32_t code = 0;
  uint32_t connection_id = 0;
  Details details;

 protected:
  void WriteBody(commons::packer& p) const override;
  void ReadBody(commons::unpacker& u) override;
};

// Unlike PPing, the body also holds a details map, which is streamed even when empty; the two
// pings are not interchangeable on the wire.
struct PProxyUdpPing : ProxyMessage {
  static constexpr uint16_t kUri = 4;
  PProxyUdpPing() : ProxyMessage(kUdpProxyServerType, kUri) {}
  uint64_t timestamp = 0;
  Details details;

 protected:
  void WriteBody(commons::packer& p) const override;
  void ReadBody(commons::unpacker& u) override;
};

struct PProxyUdpPong : ProxyMessage {
  static constexpr uint16_t kUri = 5;
  PProxyUdpPong() : ProxyMessage(kUdpProxyServerType, kUri) {}
  static std::unique_ptr<commons::packet> create() { return Create<PProxyUdpPong>(); }
  uint64_t timestamp = 0;
  Details details;

 protected:
  void WriteBody(commons::packer& p) const override;
  void ReadBody(commons::unpacker& u) override;
};

// Has no body at all, so the message is its header. The leftover check still applies: a single
// byte after the header makes unmarshall fail it.
struct PProxyUdpQuit : ProxyMessage {
  static constexpr uint16_t kUri = 6;
  PProxyUdpQuit() : ProxyMessage(kUdpProxyServerType, kUri) {}

 protected:
  void WriteBody(commons::packer&) const override {}
  void ReadBody(commons::unpacker&) override {}
};

// Has no sequence member of its own, so a number to be matched with the answer can travel only
// inside details.
struct PProxyUdpConfigRequest : ProxyMessage {
  static constexpr uint16_t kUri = 7;
  PProxyUdpConfigRequest() : ProxyMessage(kUdpProxyServerType, kUri) {}
  Details details;

 protected:
  void WriteBody(commons::packer& p) const override;
  void ReadBody(commons::unpacker& u) override;
};

struct PProxyUdpConfigResponse : ProxyMessage {
  static constexpr uint16_t kUri = 8;
  PProxyUdpConfigResponse() : ProxyMessage(kUdpProxyServerType, kUri) {}
  static std::unique_ptr<commons::packet> create() { return Create<PProxyUdpConfigResponse>(); }
  uint16_t code = 0;
  // Text on the wire, not an integer; ParseSequence converts it and rejects whatever does not fit
  // 32 bits.
  std::string sequence;

 protected:
  void WriteBody(commons::packer& p) const override;
  void ReadBody(commons::unpacker& u) override;
};

// The decimal sequence text of a configuration answer; false for an empty text, a non-digit or a
// value beyond 32 bits, which then matches no request.
bool ParseSequence(const std::string& text, uint32_t* value);

}  // namespace protocol
}  // namespace proxy
}  // namespace transport
}  // namespace kelto
