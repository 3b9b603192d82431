#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/kut/base/kut_types.h"
#include "engine/kut/base/packet_number.h"
#include "engine/kut/base/tag_value_map.h"
#include "engine/kut/crypto/crypter_pair.h"
#include "engine/kut/crypto/key_exchange.h"
#include "engine/kut/protocol/initial_packet.h"

namespace kelto {
namespace kut {

// Associated data of sealed early data.
extern const char kEarlyDataTag[];

// Key derivation and early-data sealing shared by both handshake sides.
class CryptoHandshakeUtils {
 public:
  // Sets "CPTO" of the packet to the serialised block.
  static void FillCryptoInfo(const KutTagValueMap& info, InitialPacket* packet);
  // Null when a field is missing, the peer named another method or AEAD, or a step fails.
  static std::unique_ptr<CrypterPair> DeriveCryptoPairForClient(const SynchronousKeyExchange& kex,
                                                                const KutTagValueMap& own, const KutTagValueMap& peer,
                                                                Perspective perspective);
  static std::unique_ptr<CrypterPair> DeriveCryptoPairForServer(strings::StringPiece premaster,
                                                                const InitialPacket& client_hello,
                                                                const KutTagValueMap& server_config);
  // Empty for a missing pair, empty data or a failed seal or open.
  static std::vector<uint8_t> EncryptEarlyData(CrypterPair* pair, PacketNumber packet_number,
                                               const std::vector<uint8_t>& data);
  static std::vector<uint8_t> DecryptEarlyData(CrypterPair* pair, PacketNumber packet_number,
                                               const std::vector<uint8_t>& data);
};

}  // namespace kut
}  // namespace kelto
