/*
 * Turns the key material exchanged in a handshake into packet crypters and uses them to seal and
 * open early data. Each side publishes its tags through FillCryptoInfo; the two derive functions
 * read nonces and algorithm tags back, and both end in Derive. The two ends get matching keys only
 * if they feed in the same premaster, algorithm and nonce order. Failures come back as a null pair
 * or an empty vector.
 */
#include "engine/kut/network/handshake/crypto_handshake_utils.h"

#include <string>

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/crypto/crypto_utils.h"
#include "engine/kut/network/handshake/handshake_tags.h"

namespace kelto {
namespace kut {

const char kEarlyDataTag[] = "KUT early data";

namespace {

// Leaves out the terminating zero: the array has 15 bytes, the tag 14.
constexpr size_t kEarlyDataTagLength = sizeof(kEarlyDataTag) - 1;

// Null when derivation fails, so a half-filled pair never reaches a caller.
std::unique_ptr<CrypterPair> Derive(strings::StringPiece premaster, uint32_t aead, strings::StringPiece client_nonce,
                                    strings::StringPiece server_nonce, Perspective perspective) {
  auto pair = std::make_unique<CrypterPair>();
  if (!CryptoUtils::DeriveKeys(premaster, aead, client_nonce, server_nonce, strings::StringPiece(), std::string(),
                               perspective, CryptoUtils::Diversification::Never(), pair.get(), nullptr)) {
    return nullptr;
  }
  return pair;
}

}  // namespace

void CryptoHandshakeUtils::FillCryptoInfo(const KutTagValueMap& info, InitialPacket* packet) {
  // Serializes a copy, which leaves the caller's map untouched.
  KutTagValueMap copy = info;
  memory::MemSlice serialized;
  copy.SerializeTo(&serialized);
  packet->set_tag(kCPTO, strings::StringPiece(reinterpret_cast<const char*>(serialized.data()), serialized.length()));
}

std::unique_ptr<CrypterPair> CryptoHandshakeUtils::DeriveCryptoPairForClient(const SynchronousKeyExchange& kex,
                                                                             const KutTagValueMap& own,
                                                                             const KutTagValueMap& peer,
                                                                             Perspective perspective) {
  strings::StringPiece peer_public, peer_nonce, own_nonce;
  uint32_t peer_kex = 0, peer_aead = 0, own_aead = 0;
  // All six tags must be present before any key is computed; one missing tag on either side ends
  // the derivation.
  if (!peer.get_tag(kPUBS, &peer_public) || !peer.get_tag(kNONC, &peer_nonce) || !peer.get_tag(kKEXS, &peer_kex) ||
      !peer.get_tag(kAEAD, &peer_aead) || !own.get_tag(kAEAD, &own_aead) || !own.get_tag(kNONC, &own_nonce)) {
    KUT_LOG(1) << "crypto info not valid in config ";
    return nullptr;
  }
  // Both algorithms must match exactly, as there is no fallback choice here: differing tags would
  // give the two ends different keys.
  if (peer_kex != kex.type() || peer_aead != own_aead) {
    KUT_LOG(1) << "crypto params negotiation fail, aead: " << KutTagToString(peer_aead) << ":"
               << KutTagToString(own_aead) << ", key exchange: " << KutTagToString(peer_kex) << ":"
               << KutTagToString(kex.type()) << ", reconnect";
    return nullptr;
  }
  std::string premaster;
  if (!kex.CalculateSharedKeySync(peer_public, &premaster)) {
    KUT_LOG(1) << "crypto key exchange fail";
    return nullptr;
  }
  // The nonces are ordered by role, not by owner. With kClient the own nonce is the client nonce,
  // with the other perspective it is the peer's, so both ends pass the same pair in the same
  // order.
  strings::StringPiece client_nonce = perspective == kClient ? own_nonce : peer_nonce;
  strings::StringPiece server_nonce = perspective == kClient ? peer_nonce : own_nonce;
  std::unique_ptr<CrypterPair> pair = Derive(premaster, own_aead, client_nonce, server_nonce, perspective);
  if (!pair) KUT_LOG(1) << "derive symmetric key fail";
  return pair;
}

// Takes a premaster that is already computed, so no key exchange runs here. The client contributes
// only its nonce; the algorithm comes from the server configuration.
std::unique_ptr<CrypterPair> CryptoHandshakeUtils::DeriveCryptoPairForServer(strings::StringPiece premaster,
                                                                             const InitialPacket& client_hello,
                                                                             const KutTagValueMap& server_config) {
  strings::StringPiece crypto;
  // Declared at function scope because the client nonce is a view taken from this map and is still
  // needed when Derive runs.
  KutTagValueMap client_block;
  if (!client_hello.get_tag(kCPTO, &crypto) || !client_block.SerializeFrom(crypto)) return nullptr;
  strings::StringPiece client_nonce, server_nonce;
  uint32_t kex = 0, aead = 0;
  if (!client_block.get_tag(kNONC, &client_nonce) || !server_config.get_tag(kNONC, &server_nonce) ||
      !server_config.get_tag(kKEXS, &kex) || !server_config.get_tag(kAEAD, &aead)) {
    return nullptr;
  }
  return Derive(premaster, aead, client_nonce, server_nonce, kServer);
}

std::vector<uint8_t> CryptoHandshakeUtils::EncryptEarlyData(CrypterPair* pair, PacketNumber packet_number,
                                                            const std::vector<uint8_t>& data) {
  // An empty result means no encrypter, no data or a failed encryption; the caller cannot tell
  // these apart.
  if (pair == nullptr || !pair->encrypter || data.empty()) return {};
  std::vector<uint8_t> out(pair->encrypter->GetCiphertextSize(data.size()));
  size_t length = 0;
  // The tag goes in as associated data: it is authenticated but not sent, so decryption has to
  // supply the same bytes and the same packet number.
  if (!pair->encrypter->EncryptPacket(packet_number.value(), strings::StringPiece(kEarlyDataTag, kEarlyDataTagLength),
                                      strings::StringPiece(reinterpret_cast<const char*>(data.data()), data.size()),
                                      reinterpret_cast<char*>(out.data()), &length, out.size())) {
    return {};
  }
  return out;
}

std::vector<uint8_t> CryptoHandshakeUtils::DecryptEarlyData(CrypterPair* pair, PacketNumber packet_number,
                                                            const std::vector<uint8_t>& data) {
  if (pair == nullptr || !pair->decrypter || data.empty()) return {};
  // The plaintext is no longer than the ciphertext, so the input size is enough room.
  std::vector<uint8_t> out(data.size());
  size_t length = 0;
  if (!pair->decrypter->DecryptPacket(packet_number.value(), strings::StringPiece(kEarlyDataTag, kEarlyDataTagLength),
                                      strings::StringPiece(reinterpret_cast<const char*>(data.data()), data.size()),
                                      reinterpret_cast<char*>(out.data()), &length, out.size())) {
    KUT_LOG(1) << "Fail to decrypt early data";
    return {};
  }
  // Cuts off the unused tail, leaving just the bytes the decrypter reported.
  out.resize(length);
  return out;
}

}  // namespace kut
}  // namespace kelto
