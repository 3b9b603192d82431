/*
 * Turns proxy messages into wire bytes and back. marshall and unmarshall fix the layout of a
 * frame: the shared packet header goes first, then the fields that the message's WriteBody or
 * ReadBody streams. The bodies write no names or tags, so the order of a << chain is the wire
 * format and the matching >> chain must repeat it exactly. A separate helper turns the text
 * sequence of a configuration answer into a number.
 */
#include "engine/transport/proxy_protocol.h"

namespace kelto {
namespace transport {
namespace proxy {
namespace protocol {

using commons::packer;
using commons::unpacker;

void ProxyMessage::marshall(packer& p) const {
  commons::packet::marshall(p);
  WriteBody(p);
}

// A body that runs short has already failed the unpacker by the time the leftover check runs, and
// neither branch clears that state. With 3 bytes left over, three pops succeed and the fourth
// passes the end.
void ProxyMessage::unmarshall(unpacker& u) {
  commons::packet::unmarshall(u);
  ReadBody(u);
  // Bytes left after the body mean the frame does not hold this message: reading past the frame's
  // end marks the unpacker failed, so the dispatcher drops it.
  if (u.remaining() == 0) return;
  while (!u.failed()) u.pop<uint8_t>();
}

void PJoinReq::WriteBody(packer& p) const { p << login_kind << sid << token << details; }
void PJoinReq::ReadBody(unpacker& u) { u >> login_kind >> sid >> token >> details; }

void PJoinRes::WriteBody(packer& p) const { p << code << details; }
void PJoinRes::ReadBody(unpacker& u) { u >> code >> details; }

void PAllocateChannelReq::WriteBody(packer& p) const { p << request_id << channel_kind << ip << port; }
void PAllocateChannelReq::ReadBody(unpacker& u) { u >> request_id >> channel_kind >> ip >> port; }

// code takes 16 bits here but 32 in PJoinRes: the widths come from the member types, so changing a
// member's type changes the frame.
void PAllocateChannelRes::WriteBody(packer& p) const { p << request_id << code << link_id; }
void PAllocateChannelRes::ReadBody(unpacker& u) { u >> request_id >> code >> link_id; }

void PReleaseChannelReq::WriteBody(packer& p) const { p << link_id; }
void PReleaseChannelReq::ReadBody(unpacker& u) { u >> link_id; }

void PChannelStatus::WriteBody(packer& p) const { p << link_id << status << text; }
void PChannelStatus::ReadBody(unpacker& u) { u >> link_id >> status >> text; }

// The address comes before link_id here, while PTcpData starts with link_id, so the two data
// bodies cannot share a reader.
void PUdpData::WriteBody(packer& p) const { p << ip << port << link_id << payload; }
void PUdpData::ReadBody(unpacker& u) { u >> ip >> port >> link_id >> payload; }

void PTcpData::WriteBody(packer& p) const { p << link_id << payload; }
void PTcpData::ReadBody(unpacker& u) { u >> link_id >> payload; }

void PPing::WriteBody(packer& p) const { p << timestamp; }
void PPing::ReadBody(unpacker& u) { u >> timestamp; }

void PPong::WriteBody(packer& p) const { p << timestamp; }
void PPong::ReadBody(unpacker& u) { u >> timestamp; }

void PChannelConfig::WriteBody(packer& p) const { p << link_id << details; }
void PChannelConfig::ReadBody(unpacker& u) { u >> link_id >> details; }

void PProxyUdpLoginRequest::WriteBody(packer& p) const { p << login_kind << sid << token << app_id << details; }
void PProxyUdpLoginRequest::ReadBody(unpacker& u) { u >> login_kind >> sid >> token >> app_id >> details; }

void PProxyUdpLoginResponse::WriteBody(packer& p) const { p << code << connection_id << details; }
void PProxyUdpLoginResponse::ReadBody(unpacker& u) { u >> code >> connection_id >> details; }

void PProxyUdpReset::WriteBody(packer& p) const { p << code << connection_id << details; }
void PProxyUdpReset::ReadBody(unpacker& u) { u >> code >> connection_id >> details; }

void PProxyUdpPing::WriteBody(packer& p) const { p << timestamp << details; }
void PProxyUdpPing::ReadBody(unpacker& u) { u >> timestamp >> details; }

void PProxyUdpPong::WriteBody(packer& p) const { p << timestamp << details; }
void PProxyUdpPong::ReadBody(unpacker& u) { u >> timestamp >> details; }

void PProxyUdpConfigRequest::WriteBody(packer& p) const { p << details; }
void PProxyUdpConfigRequest::ReadBody(unpacker& u) { u >> details; }

void PProxyUdpConfigResponse::WriteBody(packer& p) const { p << code << sequence; }
void PProxyUdpConfigResponse::ReadBody(unpacker& u) { u >> code >> sequence; }

// *value is written only on success. Leading zeros pass, so "007" gives 7; a sign or a space does
// not.
bool ParseSequence(const std::string& text, uint32_t* value) {
  if (text.empty()) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit sum cannot wrap however long the text is.
    // "4294967296" reaches 429496729 after nine digits, then 4294967296, one above the limit, and
    // fails.
    if (result > UINT32_MAX) return false;
  }
  *value = static_cast<uint32_t>(result);
  return true;
}

}  // namespace protocol
}  // namespace proxy
}  // namespace transport
}  // namespace kelto
