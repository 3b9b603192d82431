#pragma once

#include <string>

namespace quorvix {
namespace protocol {

// Encryption hook of the frame writer and parser. Every result is a byte string,
// empty on failure.
class CryptoHandler {
public:
    virtual ~CryptoHandler() = default;

    // Makes a fresh symmetric key of the given type (1 AES-128, 2 AES-256); other
    // types leave no key.
    virtual bool initSymmetricEncrypt(int type) = 0;
    virtual bool unInitSymmetricEncrypt() = 0;
    virtual std::string symmetricEncrypt(const std::string& plain) = 0;
    // Without a key the input comes back unchanged.
    virtual std::string symmetricDecrypt(const std::string& cipher) = 0;
    // The symmetric key wrapped with the server's RSA public key.
    virtual std::string encryptByRSAPublicKey(const std::string& publicKey) = 0;

    // True while a symmetric key is set. The parser needs it to tell an empty
    // payload on a plain link from a payload that failed to decrypt.
    virtual bool hasSymmetricKey() const = 0;
};

}  // namespace protocol
}  // namespace quorvix
