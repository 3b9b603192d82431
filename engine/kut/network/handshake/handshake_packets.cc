/*
 * Turns initial packets and tag maps into bytes and sends resets; if serialization fails, the
 * result is an empty string or no reset at all.
 */
#include "engine/kut/network/handshake/handshake_packets.h"

namespace kelto {
namespace kut {

// Taken by value, so serializing works on a copy and leaves the caller's packet alone.
std::string SerializedBytes(InitialPacket packet) {
  memory::MemSlice slice;
  if (!packet.SerializeTo(&slice)) return std::string();
  return std::string(reinterpret_cast<const char*>(slice.data()), slice.length());
}

std::string SerializedBytes(KutTagValueMap map) {
  memory::MemSlice slice;
  if (!map.SerializeTo(&slice)) return std::string();
  return std::string(reinterpret_cast<const char*>(slice.data()), slice.length());
}

void SendResetInitialPacket(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                            const ConnectionKey& key, const InitialPacket* answered) {
  // Answering packet 7 passes 7 here and sets kAck below; with nothing to answer, version and
  // number are 0 and kAck stays off.
  InitialPacket reset(0, answered != nullptr ? answered->version() : 0,
                      answered != nullptr ? answered->packet_number() : 0);
  reset.set_flags(answered != nullptr ? (kRst | kAck) : kRst);
  if (key != ConnectionKey(peer)) reset.set_connection_id(key.GetHash());
  memory::MemSlice slice;
  if (!reset.SerializeTo(&slice)) return;
  memory::MemSliceSpan span;
  span.EmplaceBack(slice);
  network->SendBuffer(self, peer, std::move(span));
}

}  // namespace kut
}  // namespace kelto
