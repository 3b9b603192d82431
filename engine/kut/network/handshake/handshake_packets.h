#pragma once

#include <cstdint>
#include <string>

#include "engine/kut/base/tag_value_map.h"
#include "engine/kut/network/control_frame_manager.h"
#include "engine/kut/network/network_interface.h"
#include "engine/kut/protocol/initial_packet.h"

namespace kelto {
namespace kut {

// Small helpers the handshake sides and builders share for initial packets.
constexpr uint32_t kInitialPacketNumberMask = 0xFFFFFF;
constexpr uint32_t kConnectionIdHeaderFlag = 0x02;
// Back-off doubles per retry up to this shift.
constexpr uint32_t kMaxBackoffShift = 15;

inline bool HasTag(const InitialPacket& packet, uint32_t tag) { return packet.tags().count(tag) != 0; }
inline bool HasConnectionId(const InitialPacket& packet) { return (packet.header() & kConnectionIdHeaderFlag) != 0; }

// The wire bytes of a packet or map.
std::string SerializedBytes(InitialPacket packet);
std::string SerializedBytes(KutTagValueMap map);

// Sends one rst, with ack of the answered packet when there is one; a key other than the peer's address adds its
// connection id.
void SendResetInitialPacket(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                            const ConnectionKey& key, const InitialPacket* answered);

}  // namespace kut
}  // namespace kelto
