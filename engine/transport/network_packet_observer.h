#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/runtime/commons/packet.h"
#include "engine/transport/network_transport.h"

namespace kelto {
namespace transport {

// Observes a transport by engine frames: u16 little-endian total length, u16 server type, u16 uri, body.
class INetworkPacketObserver : public INetworkTransportObserver {
 public:
  // 0 while a frame is incomplete; everything for a frame of 6 bytes or less; else the frame's length after
  // OnPacket with an unpacker positioned after the length field.
  int OnData(INetworkTransport* t, const char* data, size_t len) override;
  virtual void OnPacket(INetworkTransport* t, commons::unpacker& body, uint16_t server_type, uint16_t uri) = 0;
};

}  // namespace transport
}  // namespace kelto
