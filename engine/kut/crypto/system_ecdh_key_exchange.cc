/*
 * Performs P-256 key agreement through the engine's rte functions. A key pair sits in a shared
 * handle, its public half is exported once when the exchange is created, and a peer's point is
 * later combined with it into the secret. SystemCryptoPrivateKey hands its one pair to each
 * exchange it creates, so they share the private key while each has its own peer slot and
 * operation.
 */
#include "engine/kut/crypto/system_ecdh_key_exchange.h"

#include <vector>

namespace kelto {
namespace kut {
namespace {

constexpr size_t kSecretBufferSize = 4096;

AsymmKeyPairHandle Hold(rte_asymm_key_pair_t* pair) {
  // A shared_ptr given a deleter runs it even for a null pointer, so null is returned as an empty
  // handle instead.
  if (!pair) return nullptr;
  return AsymmKeyPairHandle(pair, rte_asymm_key_pair_destroy);
}

// The X9.62 point 04 || X || Y of the pair's public key, or empty.
std::string ExportAnsiPoint(rte_asymm_key_pair_t* pair) {
  size_t der_size = rte_asymm_key_pair_get_public_key_size(pair);
  if (der_size == 0) return std::string();
  // The buffer is one byte longer than the key; the calls below pass der_size, so the spare byte
  // is not taken as key data.
  std::vector<char> der(der_size + 1);
  if (rte_asymm_key_pair_export_public(pair, der.data(), der.size()) == 0) return std::string();
  size_t ansi_size = rte_ecc_public_key_ansi_size(der.data(), der_size);
  if (ansi_size == 0) return std::string();
  std::vector<uint8_t> point(ansi_size);
  size_t written = rte_ecc_public_key_der_to_ansi(der.data(), der_size, point.data(), point.size());
  if (written == 0) return std::string();
  // Caps the reported length at the buffer size. A P-256 point takes 1 + 32 + 32 = 65 bytes.
  return std::string(reinterpret_cast<const char*>(point.data()), std::min(written, ansi_size));
}

}  // namespace

AsymmKeyPairHandle NewEcdhKeyPair(size_t bits) { return Hold(rte_asymm_key_pair_create_ecdh(bits)); }

std::unique_ptr<SystemEcdhKeyExchange> SystemEcdhKeyExchange::New() { return New(NewEcdhKeyPair(256)); }

std::unique_ptr<SystemEcdhKeyExchange> SystemEcdhKeyExchange::New(AsymmKeyPairHandle key_pair) {
  if (!key_pair) return nullptr;
  std::unique_ptr<SystemEcdhKeyExchange> exchange(new SystemEcdhKeyExchange());
  exchange->own_ = std::move(key_pair);
  // A failure to create this slot or the operation below does not stop creation; it shows up later
  // as false from CalculateSharedKeySync.
  exchange->peer_ = Hold(rte_asymm_key_pair_create_ecdh_empty(0));
  rte_asymmetric_t* op = rte_asymmetric_create_ecdh();
  if (op) exchange->shared_secret_.reset(op, rte_asymmetric_destroy);
  exchange->public_value_ = ExportAnsiPoint(exchange->own_.get());
  return exchange;
}

bool SystemEcdhKeyExchange::CalculateSharedKeySync(strings::StringPiece peer_public_value,
                                                   std::string* shared_key) const {
  if (!own_ || !peer_ || !shared_secret_) return false;
  const auto* point = reinterpret_cast<const uint8_t*>(peer_public_value.data());
  // Although the method is const, this overwrites the key behind peer_, replacing the one from any
  // earlier call.
  if (!rte_asymm_key_pair_import_public_ansi(peer_.get(), point, peer_public_value.size())) return false;
  std::vector<uint8_t> secret(kSecretBufferSize, 0);
  size_t n = rte_asymmetric_share_secret(shared_secret_.get(), own_.get(), peer_.get(), secret.data(), secret.size());
  if (n == 0) return false;
  // Only the n bytes produced are copied, not the whole buffer; on the failure paths above
  // shared_key keeps its old contents.
  shared_key->assign(reinterpret_cast<const char*>(secret.data()), n);
  return true;
}

std::unique_ptr<SynchronousKeyExchange> SystemCryptoPrivateKey::CreateLocalSynchronousKeyExchange() const {
  return SystemEcdhKeyExchange::New(key_pair_);
}

}  // namespace kut
}  // namespace kelto
