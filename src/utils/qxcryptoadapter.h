#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "protocol/cryptohandler.h"
#include "src/utils/qxencryptutils.h"

namespace quorvix {

// The protocol's encryption hook on top of the core crypto interface: a fresh random AES key
// per negotiation, wrapped for the server with its RSA key; payloads cross as base64 text.
// Not locked: the key must not be changed while another thread uses the adapter.
class QXCryptoAdapter : public protocol::CryptoHandler {
 public:
  QXCryptoAdapter();
  ~QXCryptoAdapter() override;
  QXCryptoAdapter(const QXCryptoAdapter&) = delete;
  QXCryptoAdapter& operator=(const QXCryptoAdapter&) = delete;

  // Type 1: AES-128 (16-byte key), 2: AES-256 (32-byte key); any other type is kept but
  // leaves no key. False when no random key could be made (the adapter is then keyless,
  // type 0).
  bool initSymmetricEncrypt(int type) override;
  bool unInitSymmetricEncrypt() override;
  // Base64 of the cipher text; empty without a key or on failure.
  std::string symmetricEncrypt(const std::string& plain) override;
  // The plain bytes of base64 cipher text; empty on failure. Without a key the input comes
  // back unchanged.
  std::string symmetricDecrypt(const std::string& cipher) override;
  // Base64 of the key wrapped with the RSA public key (PEM or bare base64); empty without a
  // key, with an empty public key, or on failure.
  std::string encryptByRSAPublicKey(const std::string& publicKey) override;
  bool hasSymmetricKey() const override;

  int encryptType() const { return m_encryptType.load(); }

 private:
  void freeKey();

  std::unique_ptr<QXEncryptUtils> m_crypto;
  std::string m_key;
  std::atomic<int> m_keyLength{0};
  std::atomic<int> m_encryptType{0};
};

}  // namespace quorvix
