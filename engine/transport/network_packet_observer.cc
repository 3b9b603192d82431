/*
 * Cuts engine frames out of a transport's bytes: the length field decides whether to wait, discard
 * or hand one frame to OnPacket.
 */
#include "engine/transport/network_packet_observer.h"

#include <cstring>

namespace kelto {
namespace transport {

int INetworkPacketObserver::OnData(INetworkTransport* t, const char* data, size_t len) {
  if (len < 3) return 0;
  uint16_t total;
  std::memcpy(&total, data, 2);
  // With total 10 and 25 bytes held, 10 are consumed and 15 remain.
  if (total > len) return 0;
  if (total <= 6) return static_cast<int>(len);
  uint16_t server_type, uri;
  std::memcpy(&server_type, data + 2, 2);
  std::memcpy(&uri, data + 4, 2);
  commons::unpacker body(data, total);
  OnPacket(t, body, server_type, uri);
  return total;
}

}  // namespace transport
}  // namespace kelto
