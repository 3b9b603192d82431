#include "engine/kut/crypto/crypto_utils.h"

#include <cstring>
#include <vector>

#include "engine/kut/base/data_writer.h"
#include "engine/kut/base/kut_logging.h"
#include "engine/kut/crypto/encrypter_interface.h"
#include "engine/kut/crypto/hkdf.h"

namespace kelto {
namespace kut {

const char kPreSharedKeyLabel[] = "QUIC PSK";

namespace {

constexpr char kDiversificationLabel[] = "QUIC key diversification";

}  // namespace

const char (*CryptoUtils::Diversification::nonce() const)[32] {
  if (mode_ != NOW) KUT_CHECK_FAILED("(mode_) == (NOW)");
  return nonce_;
}

void CryptoUtils::GenerateNonce(time::Time now, Random* random, strings::StringPiece orbit, std::string* nonce) {
  nonce->assign(32, '\0');
  uint32_t seconds = static_cast<uint32_t>(now.ToMicroseconds() / 1000000);
  (*nonce)[0] = static_cast<char>(seconds >> 24);
  (*nonce)[1] = static_cast<char>(seconds >> 16);
  (*nonce)[2] = static_cast<char>(seconds >> 8);
  (*nonce)[3] = static_cast<char>(seconds);
  size_t offset = 4;
  if (orbit.size() == 8) {
    std::memcpy(&(*nonce)[offset], orbit.data(), 8);
    offset += 8;
  }
  random->RandBytes(&(*nonce)[offset], 32 - offset);
}

bool CryptoUtils::DeriveKeys(strings::StringPiece premaster_secret, uint32_t aead, strings::StringPiece client_nonce,
                             strings::StringPiece server_nonce, strings::StringPiece pre_shared_key,
                             const std::string& hkdf_input, Perspective perspective, Diversification diversification,
                             CrypterPair* crypters, std::string* subkey_secret) {
  std::vector<char> psk_premaster;
  if (!pre_shared_key.empty()) {
    const size_t label_len = 8;
    size_t size = label_len + 1 + pre_shared_key.size() + 8 + premaster_secret.size() + 8;
    psk_premaster.assign(size, 0);
    DataWriter writer(size, psk_premaster.data());
    if (!writer.WriteBytes(kPreSharedKeyLabel, label_len) || !writer.WriteValue(uint8_t{0}) ||
        !writer.WriteBytes(pre_shared_key.data(), pre_shared_key.size()) ||
        !writer.WriteValue(static_cast<uint64_t>(pre_shared_key.size())) ||
        !writer.WriteBytes(premaster_secret.data(), premaster_secret.size()) ||
        !writer.WriteValue(static_cast<uint64_t>(premaster_secret.size())) || writer.remaining() != 0) {
      return false;
    }
    premaster_secret = strings::StringPiece(psk_premaster.data(), psk_premaster.size());
  }

  crypters->encrypter = EncrypterInterface::Create(aead);
  crypters->decrypter = DecrypterInterface::Create(aead);
  if (!crypters->encrypter || !crypters->decrypter) return false;
  EncrypterInterface* encrypter = crypters->encrypter.get();
  DecrypterInterface* decrypter = crypters->decrypter.get();

  size_t key_bytes = encrypter->GetKeySize();
  size_t nonce_prefix_bytes = encrypter->GetNoncePrefixSize();
  size_t subkey_secret_bytes = subkey_secret ? premaster_secret.size() : 0;

  std::string salt;
  if (server_nonce.empty()) {
    salt = client_nonce.as_string();
  } else {
    salt = client_nonce.as_string() + server_nonce.as_string();
  }
  HKDF hkdf(premaster_secret, strings::StringPiece(salt.data(), salt.size()),
            strings::StringPiece(hkdf_input.data(), hkdf_input.size()), key_bytes, nonce_prefix_bytes,
            subkey_secret_bytes);

  switch (diversification.mode()) {
    case Diversification::NEVER:
      if (perspective == kServer) {
        if (!encrypter->SetKey(hkdf.server_write_key()) || !encrypter->SetNoncePrefix(hkdf.server_write_iv()) ||
            !encrypter->SetHeaderProtectionKey(hkdf.server_hp_key()) || !decrypter->SetKey(hkdf.client_write_key()) ||
            !decrypter->SetNoncePrefix(hkdf.client_write_iv()) ||
            !decrypter->SetHeaderProtectionKey(hkdf.client_hp_key())) {
          return false;
        }
      } else {
        if (!encrypter->SetKey(hkdf.client_write_key()) || !encrypter->SetNoncePrefix(hkdf.client_write_iv()) ||
            !encrypter->SetHeaderProtectionKey(hkdf.client_hp_key()) || !decrypter->SetKey(hkdf.server_write_key()) ||
            !decrypter->SetNoncePrefix(hkdf.server_write_iv()) ||
            !decrypter->SetHeaderProtectionKey(hkdf.server_hp_key())) {
          return false;
        }
      }
      break;
    case Diversification::PENDING:
      if (perspective == kServer) {
        KUT_LOG(4) << "Pending diversification is only for clients.";
        return false;
      }
      if (!encrypter->SetKey(hkdf.client_write_key()) || !encrypter->SetNoncePrefix(hkdf.client_write_iv()) ||
          !encrypter->SetHeaderProtectionKey(hkdf.client_hp_key()) ||
          !decrypter->SetPreliminaryKey(hkdf.server_write_key()) ||
          !decrypter->SetNoncePrefix(hkdf.server_write_iv()) ||
          !decrypter->SetHeaderProtectionKey(hkdf.server_hp_key())) {
        return false;
      }
      break;
    case Diversification::NOW: {
      if (perspective == kClient) {
        KUT_LOG(4) << "Immediate diversification is only for servers.";
        return false;
      }
      std::string key;
      std::string nonce_prefix;
      DecrypterInterface::DiversifyPreliminaryKey(hkdf.server_write_key(), hkdf.server_write_iv(),
                                                  *diversification.nonce(), key_bytes, nonce_prefix_bytes, &key,
                                                  &nonce_prefix);
      if (!decrypter->SetKey(hkdf.client_write_key()) || !decrypter->SetNoncePrefix(hkdf.client_write_iv()) ||
          !decrypter->SetHeaderProtectionKey(hkdf.client_hp_key()) ||
          !encrypter->SetKey(strings::StringPiece(key.data(), key.size())) ||
          !encrypter->SetNoncePrefix(strings::StringPiece(nonce_prefix.data(), nonce_prefix.size())) ||
          !encrypter->SetHeaderProtectionKey(hkdf.server_hp_key())) {
        return false;
      }
      break;
    }
    default:
      KUT_CHECK_FAILED("false");
  }

  if (subkey_secret) *subkey_secret = hkdf.subkey_secret().as_string();
  return true;
}

void DecrypterInterface::DiversifyPreliminaryKey(strings::StringPiece preliminary_key,
                                                 strings::StringPiece nonce_prefix, const char (&nonce)[32],
                                                 size_t key_size, size_t nonce_prefix_size, std::string* out_key,
                                                 std::string* out_nonce_prefix) {
  std::string secret = preliminary_key.as_string() + nonce_prefix.as_string();
  HKDF hkdf(strings::StringPiece(secret.data(), secret.size()), strings::StringPiece(nonce, 32),
            strings::StringPiece(kDiversificationLabel, sizeof(kDiversificationLabel) - 1), 0, key_size, 0,
            nonce_prefix_size, 0);
  *out_key = hkdf.server_write_key().as_string();
  *out_nonce_prefix = hkdf.server_write_iv().as_string();
}

uint64_t CryptoUtils::FNV1a_64_Hash(strings::StringPiece data) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  for (size_t i = 0; i < data.size(); ++i) {
    hash ^= p[i];
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace kut
}  // namespace kelto
